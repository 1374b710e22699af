#include "resources/Downloader.h"

#include "basictools/logger/CLog.h"
#include "resources/Check.h"
#include "resources/DigestingFileSink.h"
#include "trust/Sha256Digest.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <ostream>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace UpdateManager
{
namespace
{
template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog("download", level, parts...);
}

// A response announcing another total than the release's size (when both
// are known) is not the installer, whatever it holds: nothing of it is
// written. A response without a length reports a total short of where it
// starts; it is judged by the checks at the end.
bool IsTheAnnouncedSize(const DownloaderBackgrounder::Data& data, int64_t total)
{
    const bool totalKnown = total > 0 && total >= data.mResumeFrom;
    return data.mExpectedSize <= 0 || !totalKnown || total == data.mExpectedSize;
}

// Bytes past the release's size cannot be the installer; a body without an
// announced end is cut there.
bool IsPastTheRelease(const DownloaderBackgrounder::Data& data, int64_t position)
{
    return data.mExpectedSize > 0 && position > data.mExpectedSize;
}

// Why a transfer got no body at all.
std::string SetupFailure(const HttpClient& client)
{
    if (!client.GetTlsFailure().empty())
        return "TLS refused the connection: " + client.GetTlsFailure();
    switch (client.GetResult())
    {
    case HttpResultConnectionError:
        return "no connection to the server, or no answer";
    case HttpResultFailed:
        return "the answer was refused (a refused redirect, too many redirects, or bad framing)";
    default:
        return "the server did not send the installer";
    }
}

void DiscardStopRequests(SharedQueue<int>& requests)
{
    int request = 0;
    while (requests.TryPop(request))
    {
    }
}
} // namespace

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
{
    // Started last, so that the thread never sees a member under construction.
    mActive = ActiveDownloader::createActive(name);
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    StopDownload(true);
    // The worker must be gone before the client, the queue and the mutex.
    mActive.reset();
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    auto shared = std::make_shared<Data>(std::move(data));
    mTransferState.store(TransferIdle);

    const std::string& url = shared->mUrl;
    if (url.size() >= 3 && boost::algorithm::iequals(url.substr(0, 3), "ftp"))
    {
        mActive->Send(std::bind(&DownloaderBackgrounder::FtpDownload, this, shared));
        return;
    }
    shared->mUrl = HttpClient::WithDefaultScheme(url);
    mActive->Send(std::bind(&DownloaderBackgrounder::HttpDownload, this, shared));
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    if (mTransferState.load() == TransferRunning)
    {
        mStopRequests.Push(1);
        // A receive waiting for a silent server returns at once.
        mClient.Abort();
    }
    if (wait)
    {
        std::lock_guard<std::mutex> untilTheJobEnds(mDownloadMutex);
    }
}

bool DownloaderBackgrounder::HasStopped() const
{
    const int state = mTransferState.load();
    return state != TransferIdle && state != TransferRunning;
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    Poco::URI uri(data->mUrl);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data> /*data*/) {}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    mStreamedDigests = {};
    // A request that reached the queue after the previous job had ended was
    // meant for that job, not for this one.
    DiscardStopRequests(mStopRequests);
    mClient.ClearAbort();

    const fs::path file = data->mDestination;
    mWrittenSize.store(-1);
    // Why the transfer did not complete; empty while it may.
    std::string failure;
    Log(eLogInfo, "HttpDownload Start ", data->mUrl, " -> ", file,
        " (expected size: ", data->mExpectedSize, ", checksum: ", data->mExpectedChecksum);

    try
    {
        const std::string url = CreatePath(data);
        mTransferState.store(TransferRunning);

        const int64_t existing = fs::exists(file) ? static_cast<int64_t>(fs::file_size(file)) : 0;
        // Emptied in place rather than deleted: the file stays the one its
        // owner created (the same inode), which is how the owner knows it.
        const bool restart = existing != data->mResumeFrom;
        if (restart)
            data->mResumeFrom = 0;

        double progress = 0.0;
        if (data->mExpectedSize > 0 && data->mResumeFrom >= 0)
            progress = std::min(1.0, static_cast<double>(data->mResumeFrom) /
                                         static_cast<double>(data->mExpectedSize));
        mTransferProgress.store(progress);

        // The user's Downloads folder (or wherever the file goes) may not exist yet.
        if (file.has_parent_path())
            fs::create_directories(file.parent_path());
        // The digests are computed on a second thread from the bytes as they
        // are written, so the check after the last byte need not read the file.
        const BackgroundDigest::Kinds digest{!data->mExpectedChecksum.empty(),
                                             !data->mExpectedSha256.empty()};
        DigestingFileSink sink;
        std::ostream out(&sink);
        const auto open = [&](bool truncate)
        {
            out.clear();
            if (!sink.Open(file, truncate, digest, data->mIdentity))
                out.setstate(std::ios::failbit);
        };
        open(restart);
        // Whoever sees the transfer end may measure the file at once to resume
        // from it: every byte accepted must be on disk before the state says so.
        const auto settle = [this, &out, &sink](TransferState state)
        {
            out.flush();
            mWrittenSize.store(out ? sink.Size() : -1);
            mTransferState.store(state);
        };
        if (!sink.IsOpen())
        {
            failure = "could not open the file, or it is no longer the one the updater made";
            Log(eLogError, "Could not open ", file,
                " to write, or it is no longer the file the updater made");
            settle(TransferFailed);
        }

        if (sink.IsOpen())
            mClient.UseNetwork(data->mNetwork).StartingAt(data->mResumeFrom).Setup(url);
        mTotalSize = mClient.GetTotalLenght();

        if (!sink.IsOpen())
        {
        }
        else if (mClient.HasSetupSucceeded() && !IsTheAnnouncedSize(*data, mTotalSize))
        {
            Log(eLogError, "Refusing ", data->mUrl, ": the server announces ", mTotalSize,
                " bytes in all while the release has ", data->mExpectedSize);
            failure = "the server announces " + std::to_string(mTotalSize) +
                      " bytes while the release has " + std::to_string(data->mExpectedSize);
            settle(TransferFailed);
        }
        else if (mClient.HasSetupSucceeded())
        {
            if (mClient.RangeIgnored())
            {
                // The server sent the whole resource (200) for a ranged request:
                // appending it would splice two copies together.
                Log(eLogInfo, "Server ignored the range for ", file, ", downloading from 0");
                data->mResumeFrom = 0;
                sink.Close();
                open(/*truncate=*/true);
            }
            mTransferProgress.store(mClient.GetProgress());
            while (mClient.HasBytesToRead())
            {
                if (mClient.Read(out) == 0)
                {
                    // A stop request aborts the receive that was waiting.
                    failure = mStopRequests.Empty()
                                  ? "the transfer broke off at byte " + std::to_string(sink.Size())
                                  : "stopped on request";
                    settle(TransferStopped);
                    break;
                }
                // A full disk: what follows could not be kept either.
                if (!out)
                {
                    Log(eLogError, "Could not write to ", file, ", ending the download");
                    failure = "could not write to the file";
                    settle(TransferFailed);
                    break;
                }
                if (IsPastTheRelease(*data, mClient.GetPosition()))
                {
                    Log(eLogError, "Ending the download of ", data->mUrl, ": more than the ",
                        data->mExpectedSize, " bytes of the release");
                    failure = "more than the " + std::to_string(data->mExpectedSize) +
                              " bytes of the release";
                    settle(TransferFailed);
                    break;
                }
                mTransferProgress.store(mClient.GetProgress());
                mDownloadedSize = mClient.GetPosition();
                int request = 0;
                if (!mStopRequests.Empty() && mStopRequests.TryPop(request))
                {
                    failure = "stopped on request";
                    settle(TransferStopped);
                    break;
                }
            }
            // A chunked body's length is known once it has ended.
            mTotalSize = mClient.GetTotalLenght();
            // A write failure has decided already.
            const bool writeFailed = mTransferState.load() == TransferFailed;
            if (!writeFailed && mClient.GetResult() == HttpResultInterrupted)
            {
                failure = "the transfer broke off at byte " + std::to_string(sink.Size());
                settle(TransferStopped);
            }
            else if (!writeFailed && mClient.GetResult() == HttpResultFailed)
            {
                failure = "the server's answer was refused";
                settle(TransferFailed);
            }
        }
        else
        {
            failure = SetupFailure(mClient);
            settle(mClient.GetResult() == HttpResultConnectionError ? TransferStopped
                                                                    : TransferFailed);
        }

        if (mTransferState.load() == TransferRunning)
            mWrittenSize.store(out ? sink.Size() : -1);
        sink.Close();
        if (mTransferState.load() == TransferRunning)
            Log(eLogInfo, "Download complete (", file, ")");
        else
            Log(eLogInfo, "Download failed (", file, "): ", failure, "; ", mWrittenSize.load(),
                " bytes in the file");
        if (mTransferState.load() == TransferRunning)
        {
            mStreamedDigests = sink.FinishDigest();
            const TransferState checked = CheckDownload(data, file);
            mStreamedDigests = {};
            mTransferState.store(checked);
        }
    }
    catch (const Poco::Exception& error)
    {
        Log(eLogError, "Error while downloading ", data->mUrl, " to ", file.string(), " : ",
            error.displayText());
        mTransferState.store(TransferFailed);
    }
    catch (const std::exception& error)
    {
        Log(eLogError, "Error while downloading ", data->mUrl, " to ", file.string(), " : ",
            error.what());
        mTransferState.store(TransferFailed);
    }

    // A stop asked after the transfer loop had ended must not stop the next one.
    int request = 0;
    if (!mStopRequests.Empty())
        mStopRequests.TryPop(request);
    if (data->mOnEnd)
        data->mOnEnd();
}

std::string DownloaderBackgrounder::ChecksumOf(const fs::path& file) const
{
    // The digest made during the transfer covers exactly the bytes written;
    // it stands for the file as long as nothing else changed the file's size.
    if (!mStreamedDigests.mHex.empty() && mStreamedDigests.mBytes == Check::ComputeSize(file))
        return mStreamedDigests.mHex;
    return Check::ComputeChecksum(file);
}

std::string DownloaderBackgrounder::Sha256Of(const fs::path& file) const
{
    if (!mStreamedDigests.mSha256Hex.empty() && mStreamedDigests.mBytes == Check::ComputeSize(file))
        return mStreamedDigests.mSha256Hex;
    return Trust::Sha256Digest::OfFile(file);
}

bool DownloaderBackgrounder::MatchesChecksum(const Data& data, const fs::path& file)
{
    if (data.mExpectedChecksum.empty())
        return true;
    mComputedChecksum = ChecksumOf(file);
    Log(eLogDebug, "Checksum : '", mComputedChecksum, "'. Expected: '", data.mExpectedChecksum,
        "'");
    if (mComputedChecksum == data.mExpectedChecksum)
        return true;
    Log(eLogError, "Bad checksum for ", file.string());
    return false;
}

bool DownloaderBackgrounder::MatchesSha256(const Data& data, const fs::path& file)
{
    if (data.mExpectedSha256.empty())
        return true;
    mComputedSha256 = Sha256Of(file);
    Log(eLogDebug, "SHA-256 : '", mComputedSha256, "'. Expected: '", data.mExpectedSha256, "'");
    if (mComputedSha256 == data.mExpectedSha256)
        return true;
    // Not the installer that was described (the SHA-256 is the signed one):
    // it must never reach an install, and no later attempt may resume on it.
    Log(eLogError, "Bad SHA-256 for ", file.string(), ", removed");
    boost::system::error_code ignored;
    fs::remove(file, ignored);
    return false;
}

DownloaderBackgrounder::TransferState
DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, fs::path file)
{
    TransferState result = TransferComplete;
    if (mTotalSize <= 0)
    {
        Log(eLogError, "Invalid expected size for ", data->mDestination.string(), " (", mTotalSize,
            ")");
    }
    else
    {
        mDownloadedSize = Check::ComputeSize(file);
        if (mDownloadedSize != mTotalSize)
        {
            Log(eLogError, "The size of ", file.string(), " is ", mDownloadedSize, " while ",
                mTotalSize, " is expected");
            result = TransferFailed;
        }
    }

    mComputedChecksum.clear();
    mComputedSha256.clear();
    if (data->mExpectedChecksum.empty() && data->mExpectedSha256.empty())
    {
        Log(eLogWarning, "No expected checksum for ", file.string(), ". Can't verify download.");
        return result;
    }
    // The MD5 first: a file that fails the SHA-256 check is removed.
    if (!MatchesChecksum(*data, file))
        result = TransferFailed;
    if (!MatchesSha256(*data, file))
        result = TransferFailed;
    return result;
}

} // namespace UpdateManager
} // namespace Korvane
