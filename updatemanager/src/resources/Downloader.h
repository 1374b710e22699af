#pragma once

#include "http/NetworkSettings.h"
#include "platform/SafeFiles.h"
#include "resources/Active.h"
#include "resources/BackgroundDigest.h"
#include "resources/HttpClient.h"
#include "resources/SharedQueue.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// Downloads one product's installer on its own thread, appending to what is
// already on disk so that an interrupted download resumes where it stopped,
// then checks the file's size, MD5 and SHA-256.
//
// StartDownload, StopDownload, HasStopped and the reads of the public members
// are for the GUI thread; the transfer and the checks run on the worker
// thread, one job at a time. The GUI thread polls mTransferState (and, while
// it is TransferRunning, mTransferProgress); it reads mComputedChecksum only
// after it has seen TransferComplete. All log lines go to channel "download".
class DownloaderBackgrounder
{
  public:
    // One download. mResumeFrom is the number of bytes already in
    // mDestination; the job fetches from 0 when the file has another size.
    struct Data
    {
        std::string mUrl;
        boost::filesystem::path mDestination;
        std::string mExpectedChecksum; // lower-case MD5 hex; empty: not verified
        std::string mExpectedSha256;   // lower-case SHA-256 hex; empty: not verified
        // The release's size (0: unknown): a response announcing another
        // total is refused unread, and a body running past it is cut.
        int64_t mExpectedSize = 0;
        int64_t mResumeFrom = 0;
        NetworkSettings mNetwork; // proxies and CAs for this transfer
        // The file its owner made at mDestination: when set, the job writes
        // to that file only (never creating one, never emptying another),
        // and fails when the name now holds another.
        std::optional<Platform::FileIdentity> mIdentity;
        // Called on the worker once the job has published its final state.
        std::function<void()> mOnEnd;
    };

    enum TransferState
    {
        TransferIdle = 0,     // nothing running (a job may be queued)
        TransferRunning = 1,  // a transfer job runs
        TransferStopped = 2,  // ended early; resume from the file's size
        TransferComplete = 4, // complete and checked
        TransferFailed = 5,   // the transfer or a check failed
    };

    static constexpr const char* kDefaultScheme = "http";

    // Starts the worker thread, named `name` in its log lines.
    explicit DownloaderBackgrounder(const std::string& name);
    // Stops a running transfer and waits for it, then runs any job still
    // queued and ends the worker thread.
    ~DownloaderBackgrounder();

    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    // Sets TransferIdle and queues the transfer. Returns at once. An "ftp"
    // address queues a job that transfers nothing; an address without a
    // scheme gets "http://".
    void StartDownload(Data data);
    // Asks a running transfer to stop within one chunk (a queued one is not
    // affected); with `wait`, returns only once a running transfer has ended.
    void StopDownload(bool wait);
    // Whether the last transfer has ended (stopped, complete or failed).
    bool HasStopped() const;

    // The jobs, run on the worker thread.
    void HttpDownload(std::shared_ptr<Data> data);
    void FtpDownload(std::shared_ptr<Data> data);
    // The URL actually requested; throws Poco::SyntaxException for a URL that
    // cannot be parsed.
    std::string CreatePath(std::shared_ptr<Data> data);
    // Size against the server's total, then MD5 and SHA-256 against the
    // expected ones; a file whose SHA-256 does not match is removed.
    TransferState CheckDownload(std::shared_ptr<Data> data, boost::filesystem::path file);

  private:
    std::unique_ptr<ActiveDownloader> mActive;
    SharedQueue<int> mStopRequests;

  public:
    std::atomic<double> mTransferProgress{0.0};
    std::atomic<int> mTransferState{TransferIdle};
    // Bytes in the destination when the last transfer ended, as the job
    // wrote them; -1 when it could not open the file or a write failed. Set
    // before mTransferState leaves TransferRunning.
    std::atomic<int64_t> mWrittenSize{-1};

  private:
    HttpClient mClient;
    int64_t mDownloadedSize = 0;
    int64_t mTotalSize = 0;

  public:
    // Why the last transfer failed at the HTTP level (HttpFailure::Kind::None
    // when it did not), and the total size the server announced (-1 plus
    // the start while unknown). For the GUI thread once it has seen the
    // transfer end.
    HttpFailure LastTransferFailure() const { return mClient.GetFailure(); }
    int64_t AnnouncedTotal() const { return mClient.GetTotalLenght(); }

    std::string mComputedChecksum;
    std::string mComputedSha256;

  private:
    // The checks' source: the digest made while the file was written when
    // there is one, else a pass over the file.
    std::string ChecksumOf(const boost::filesystem::path& file) const;
    std::string Sha256Of(const boost::filesystem::path& file) const;
    bool MatchesChecksum(const Data& data, const boost::filesystem::path& file);
    bool MatchesSha256(const Data& data, const boost::filesystem::path& file);

    std::mutex mDownloadMutex;
    // Set by the transfer job for its own check only; worker thread.
    BackgroundDigest::Result mStreamedDigests;
};

} // namespace UpdateManager
} // namespace Korvane
