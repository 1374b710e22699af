#pragma once

#include "http/ChunkedBodyDecoder.h"
#include "http/DeadlineWatchdog.h"
#include "http/HttpBodySession.h"
#include "http/NetworkSettings.h"
#include "resources/HttpFailure.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
struct ResponseFraming;

// Result of the last transfer (GetResult). 2 is never produced.
enum HttpResult
{
    HttpResultNone = 0,            // set-up started, body still running, or an unhandled status
    HttpResultComplete = 1,        // the whole announced body has been read
    HttpResultFailed = 3,          // broken after the last byte, or a bad "Content-Range"
    HttpResultInterrupted = 4,     // broken before the last byte: resume from GetPosition()
    HttpResultConnectionError = 5, // no connection, no response, or no usable body
};

// One HTTP GET at a time over a kept-alive connection, optionally from a byte
// offset ("Range: bytes=N-"), with the body handed over in chunks of at most
// 8192 bytes (full chunks unless the body ends or breaks) out of one fixed
// receive buffer, filled from the socket in pieces of up to 64 KiB. Log
// lines go to channel "web".
//
// "http://" and "https://" addresses; https goes over TLS 1.2 or later with
// the server's certificate verified (system CAs plus NetworkSettings::caFile)
// and naming the host; a certificate that fails is a refused connection.
// Redirects (301, 302, 303, 307, 308) are followed up to kMaxRedirects hops,
// a relative Location against the current address, the Range kept; a
// redirect from https to http is refused. Requests go through the proxy
// that the NetworkSettings name for their scheme and host (https through a
// CONNECT tunnel). A connection is reused only for the same scheme, host,
// port and proxy; a request that a reused connection loses before the first
// byte of the answer (the server closed it while idle) is sent once more on
// a new connection.
//
// Calling order for one transfer, all on the owning thread:
//   StartingAt (optional) -> Setup -> HasSetupSucceeded -> [RangeIgnored] ->
//   while (HasBytesToRead()) Read(sink) -> GetResult.
// GetProgress, GetTotalLenght, GetPosition and RangeIgnored may be called from
// any thread at any time.
//
// A server may answer a ranged request with 200 and the whole resource. The
// client then counts the transfer from byte 0 (total = announced length,
// position and progress start at 0) and RangeIgnored() is true. The caller
// must read RangeIgnored() after Setup and before its first Read, and when it
// is true empty its sink (e.g. reopen the file with std::ios::trunc) so that
// the body starts at offset 0; nothing has been written to the sink by then.
// A 206 that starts elsewhere than asked is dropped and the whole resource
// asked for instead, with the same outcome.
//
// Bounds: a body is never read past its announced length; a chunked body is
// read to its end, at most LimitBodyTo bytes, and its length is known once
// it has ended. A transfer whose rate stays below the slow-transfer rate for
// a whole window is cut (result 4, resumable); so is one that outlives the
// transfer time limit, when one is set. Abort() cuts a transfer from any
// thread at once.
class HttpClient
{
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kChunkSize = 8192;
    static constexpr size_t kReceiveBufferSize = 64 * 1024;
    static constexpr int kMaxRedirects = 5;
    // Production bounds of a transfer's rate: below kSlowRate bytes per
    // second over a whole kSlowWindow, the transfer is cut.
    static constexpr std::chrono::seconds kSlowWindow{30};
    static constexpr int64_t kSlowRate = 1024;

    explicit HttpClient(NetworkSettings network = NetworkSettings());
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Proxies and CAs for every later Setup.
    HttpClient& UseNetwork(const NetworkSettings& network);
    const NetworkSettings& Network() const { return mNetwork; }

    // `url` with "http://" in front when it does not start with a scheme
    // ("name://").
    static std::string WithDefaultScheme(const std::string& url);

    // Offset to ask for on every later Setup; 0 asks for the whole resource.
    HttpClient& StartingAt(int64_t offset);

    // A body longer than `bytes` (announced, or found while reading a
    // chunked one) fails (result 3). 0 or less: no bound. For later Setups.
    HttpClient& LimitBodyTo(int64_t bytes);
    // Cuts a transfer that receives less than `bytesPerSecond` on average
    // over `window` (see kSlowWindow, kSlowRate). For later Setups.
    HttpClient& LimitSlowTransfer(Clock::duration window, int64_t bytesPerSecond);
    // Cuts a transfer still running `limit` after its Setup began, response
    // head and redirects included; zero: no limit. For later Setups.
    HttpClient& LimitTransferTime(Clock::duration limit);

    // Ends the running transfer at once from any thread: a blocked receive
    // returns, the transfer ends as interrupted (result 4, or 5 during
    // Setup). Every later Setup fails the same way until ClearAbort().
    void Abort();
    // Lets Setups run again after Abort(); the connection an abort may have
    // shut down is not reused. On the owning thread, between transfers.
    void ClearAbort();

    // Sends the GET for `url` (see WithDefaultScheme), follows redirects and
    // reads the final response head. Connection failures (a refused
    // certificate among them) end as result 5; a refused redirect, too many
    // redirects, a scheme other than http and https, or a head whose lengths
    // and ranges do not add up end as result 3; a URL that Poco::URI rejects
    // throws its exception.
    HttpClient& Setup(const std::string& url);

    bool HasSetupSucceeded() const { return mSetupSucceeded; }

    // True when another Read will find body bytes. The first false after a
    // transfer settles the result.
    bool HasBytesToRead();

    // Reads one chunk into `sink`; returns the number of bytes read (0 when
    // none). Call only right after HasBytesToRead() returned true.
    int64_t Read(std::ostream& sink);

    double GetProgress() const { return mProgress.load(); }
    // Full size of the resource: the transfer's start plus the body's length
    // (for a chunked body, -1 plus the start until it has ended).
    int64_t GetTotalLenght() const { return TransferStart() + mContentLength.load(); }
    // The sink's writing position after the last chunk; -1 when the sink failed.
    int64_t GetPosition() const { return mPosition.load(); }
    int GetResult() const { return mResult; }
    // Why TLS refused the last Setup's connection (an untrusted certificate,
    // a wrong host name, ...); empty when it did not.
    const std::string& GetTlsFailure() const { return mTlsFailure; }
    // Why the last transfer failed (a connection, a status, a refused
    // redirect or head, a broken body), for the user; None when it did not.
    // On the owning thread, or after the transfer's end has been seen.
    const HttpFailure& GetFailure() const { return mFailure; }
    // Whether the last Setup asked for a range and got the whole resource (200).
    bool RangeIgnored() const { return mRangeIgnored.load(); }
    // The HTTP status of the last Setup's final response (after redirects);
    // 0 when none came.
    int GetStatus() const { return mLastStatus; }

  private:
    enum class Exchanged
    {
        Answer,     // a final response head (or a failure, in mResult)
        Redirect,   // mRedirectLocation names the next address
        WrongRange, // a 206 from another offset: ask again for the whole resource
    };

    int64_t TransferStart() const { return mRangeIgnored.load() ? 0 : mStartingAt.load(); }
    void StartTransfer();
    void UseOriginOf(const Poco::URI& uri);
    Poco::Net::Context::Ptr TlsContext();
    // Sends the request and reads the head.
    Exchanged Exchange(const Poco::URI& uri, int64_t offset);
    // Exchange, once more on a new connection when a reused one turns out to
    // have been closed before the first byte of the answer.
    Exchanged ExchangeRetryingStaleConnection(const Poco::URI& uri, int64_t offset);
    // The head of a response must be in one slow-transfer window after the
    // request starts out (and within the transfer's time limit): a peer that
    // drips it would otherwise hold the transfer for days.
    void WatchForTheHead();
    // Ends that watch; returns whether the head came too late.
    bool EndHeadWatch();
    void SendRequest(const Poco::URI& uri, int64_t offset);
    void TakeBody(const ResponseFraming& framing);
    std::optional<Poco::URI> RedirectTarget(const Poco::URI& from);
    void Refuse();
    // Refuse, telling why in GetFailure (unless a failure is told already).
    void RefuseBecause(const std::string& why);
    void RecordRefusal(const std::string& why);
    void RecordStatusFailure(const Poco::URI& uri);
    void RecordConnectionFailure(const std::exception& error, const Poco::URI& uri,
                                 const std::string& text, bool secureChannel);
    void HandleRangeNotSatisfiable(const std::string& contentRange);
    int64_t PendingBytes() const { return mPendingEnd - mPendingBegin; }
    void FillPending();
    void ReceiveMore();
    // Why the transfer must stop now (abort, deadline, too slow); empty to go on.
    std::string CutReason();
    void CountReceived(int64_t bytes, Clock::time_point now);
    void DropBody();
    void ResetConnection();
    void UseReceiveTimeout(Poco::Timespan timeout);
    void UpdateProgress();
    void RegisterSocket(int socket);
    // Wakes whatever waits on the socket; the owning thread closes it.
    void ShutDownSocket();

    NetworkSettings mNetwork;
    Poco::Net::Context::Ptr mTlsContext;
    std::unique_ptr<HttpBodySession> mSession;
    // Scheme, host, port and proxy of mSession's connection.
    std::string mSessionOrigin;
    std::string mRedirectLocation;
    std::istream* mResponseStream = nullptr;
    // Set for a chunked body, which is decoded as it arrives.
    std::optional<ChunkedBodyDecoder> mChunked;
    // Body bytes received but not yet handed over: [mPendingBegin, mPendingEnd).
    std::vector<char> mReceiveBuffer;
    int64_t mPendingBegin = 0;
    int64_t mPendingEnd = 0;
    int64_t mBytesReceived = 0;
    int64_t mBytesRead = 0;
    std::atomic<double> mProgress{0.0};
    std::atomic<int64_t> mPosition{0};
    int mResult = HttpResultNone;
    bool mSetupSucceeded = false;
    std::string mTlsFailure;
    HttpFailure mFailure;
    // The address of the exchange now running (credentials masked), and the
    // status and reason of its last response head.
    std::string mFailureUrl;
    int mLastStatus = 0;
    std::string mLastReason;
    std::atomic<int64_t> mContentLength{0};
    std::atomic<int64_t> mStartingAt{0};
    std::atomic<bool> mRangeIgnored{false};

    // Bounds.
    int64_t mBodyLimit = 0;
    Clock::duration mSlowWindow = kSlowWindow;
    int64_t mSlowRate = kSlowRate;
    Clock::duration mTransferTimeLimit = Clock::duration::zero();
    std::optional<Clock::time_point> mDeadline;
    // Bytes received per slice of the slow-transfer window, as a ring: the
    // sum is what the last window brought.
    static constexpr size_t kRateSlices = 16;
    std::array<int64_t, kRateSlices> mSliceBytes{};
    int64_t mSlice = 0; // the slice now filled, counted from the body's start
    Clock::time_point mBodyStart;
    // The head of the last exchange did not come in time.
    bool mHeadLate = false;

    // Abort: the flag, and the socket another thread may shut down.
    std::atomic<bool> mAborted{false};
    std::mutex mSocketMutex;
    int mSocket = -1;
    // Shuts the socket down when a response head is late. Last, so that its
    // thread has stopped before the socket's guard goes.
    DeadlineWatchdog mHeadWatchdog{[this] { ShutDownSocket(); }};
};

} // namespace UpdateManager
} // namespace Korvane
