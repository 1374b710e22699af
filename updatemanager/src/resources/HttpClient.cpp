#include "resources/HttpClient.h"

#include "basictools/logger/CLog.h"
#include "http/ResponseFraming.h"
#include "http/TlsClientContext.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <typeinfo>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
const char* const kChannel = "web";
const char* const kPasswordMask = "********";
// Connecting, sending, and waiting for a response head.
const Poco::Timespan kTimeout(10, 0);
// Waiting for body bytes: short, so that the rate, the deadline and an abort
// are looked at between receives.
const Poco::Timespan kBodyPoll(1, 0);

template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog(kChannel, level, parts...);
}

// Streams the status line and header fields only when the line is written,
// so the formatting costs nothing while the channel is quiet.
struct ResponseHead
{
    const Poco::Net::HTTPResponse& mResponse;
};

std::ostream& operator<<(std::ostream& out, const ResponseHead& head)
{
    head.mResponse.write(out);
    return out;
}

std::string ExceptionText(const std::exception& error)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error))
        return poco->displayText();
    return error.what();
}

// The URI as text with its password masked, fit for the log.
std::string LoggableUri(Poco::URI uri)
{
    const std::string userInfo = uri.getUserInfo();
    const size_t colon = userInfo.find(':');
    if (colon != std::string::npos)
        uri.setUserInfo(userInfo.substr(0, colon + 1) + kPasswordMask);
    return uri.toString();
}
// The caller's URL for the log: unchanged unless it carries a password.
std::string LoggableUrl(const std::string& callerUrl, const Poco::URI& uri, bool schemeAdded)
{
    if (uri.getUserInfo().find(':') == std::string::npos)
        return callerUrl;
    const std::string masked = LoggableUri(uri);
    return schemeAdded ? masked.substr(std::string("http://").size()) : masked;
}

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsHttpOrHttps(const std::string& scheme)
{
    return scheme == "http" || scheme == "https";
}

// A proxy setting as curl takes it: "[http://][user:password@]host[:port]",
// port 1080 when none is given.
Poco::URI ProxyUri(const std::string& setting)
{
    Poco::URI proxy;
    try
    {
        proxy = Poco::URI(HttpClient::WithDefaultScheme(setting));
    }
    catch (const Poco::SyntaxException&)
    {
        // The library's message may quote the setting, password and all.
        throw Poco::InvalidArgumentException("unparsable proxy setting");
    }
    if (boost::algorithm::to_lower_copy(proxy.getScheme()) != "http")
        throw Poco::InvalidArgumentException("unsupported proxy scheme", LoggableUri(proxy));
    if (proxy.getHost().empty())
        throw Poco::InvalidArgumentException("proxy without a host", LoggableUri(proxy));
    if (proxy.getSpecifiedPort() == 0)
        proxy.setPort(1080);
    return proxy;
}

void UseProxy(Poco::Net::HTTPClientSession& session, const Poco::URI& proxy)
{
    Poco::Net::HTTPClientSession::ProxyConfig config;
    config.host = proxy.getHost();
    config.port = proxy.getPort();
    const std::string userInfo = proxy.getUserInfo();
    const size_t colon = userInfo.find(':');
    config.username = userInfo.substr(0, colon);
    config.password = colon == std::string::npos ? "" : userInfo.substr(colon + 1);
    config.authMethod = config.username.empty()
                            ? Poco::Net::HTTPClientSession::PROXY_AUTH_NONE
                            : Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
    session.setProxyConfig(config);
}

// What the library says when a proxy answers CONNECT with anything but 200.
const char* const kProxyRefusal = "Cannot establish proxy connection";

std::string HostAndPort(const Poco::URI& uri)
{
    return uri.getHost() + ":" + std::to_string(uri.getPort());
}

// The status whose standard reason phrase is `reason`; 0 for another phrase.
int StatusOfReason(const std::string& reason)
{
    for (int status = 100; status < 600; ++status)
    {
        const std::string& standard = Poco::Net::HTTPResponse::getReasonForStatus(
            static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        if (standard != Poco::Net::HTTPResponse::HTTP_REASON_UNKNOWN && standard == reason)
            return status;
    }
    return 0;
}

// No connection came about at all (as opposed to one that broke or was refused later).
bool IsConnectFailure(const std::exception& error)
{
    return dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&error) != nullptr ||
           dynamic_cast<const Poco::Net::DNSException*>(&error) != nullptr ||
           dynamic_cast<const Poco::TimeoutException*>(&error) != nullptr ||
           // "Network is unreachable", "No route to host".
           typeid(error) == typeid(Poco::Net::NetException);
}

// Whether `error` says that a kept-alive connection was gone before the
// server answered a byte: closed ("No message received"), reset or broken
// while the request went out. A server (or proxy) may close an idle
// connection at any time, even without saying "Connection: close".
bool IsStaleConnection(const std::exception& error)
{
    if (dynamic_cast<const Poco::Net::NoMessageException*>(&error) != nullptr ||
        dynamic_cast<const Poco::Net::ConnectionResetException*>(&error) != nullptr ||
        dynamic_cast<const Poco::Net::ConnectionAbortedException*>(&error) != nullptr ||
        dynamic_cast<const Poco::Net::SSLConnectionUnexpectedlyClosedException*>(&error) != nullptr)
        return true;
    // A broken pipe comes as a plain I/O error with the system's code.
    const auto* io = dynamic_cast<const Poco::IOException*>(&error);
    return io != nullptr && (io->code() == EPIPE || io->code() == ECONNRESET);
}

// Why a connection failed; `secureChannel` tells whether TLS refused it.
std::string ConnectionFailure(const std::exception& error, bool& secureChannel)
{
    const std::string verification = TlsClientContext::TakeVerificationFailure();
    secureChannel =
        !verification.empty() || dynamic_cast<const Poco::Net::SSLException*>(&error) != nullptr;
    if (verification.empty())
        return ExceptionText(error);
    return ExceptionText(error) + " (certificate refused: " + verification + ")";
}
} // namespace

HttpClient::HttpClient(NetworkSettings network)
    : mNetwork(std::move(network)), mReceiveBuffer(kReceiveBufferSize)
{
}

HttpClient& HttpClient::UseNetwork(const NetworkSettings& network)
{
    if (network == mNetwork)
        return *this;
    mNetwork = network;
    // Connections and TLS settings made under the old settings go.
    if (mResponseStream != nullptr)
        DropBody();
    ResetConnection();
    mSessionOrigin.clear();
    mTlsContext = nullptr;
    return *this;
}

std::string HttpClient::WithDefaultScheme(const std::string& url)
{
    const size_t separator = url.find("://");
    const bool hasScheme =
        separator != std::string::npos && separator > 0 &&
        std::isalpha(static_cast<unsigned char>(url[0])) != 0 &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator),
                    [](unsigned char c)
                    { return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.'; });
    return hasScheme ? url : "http://" + url;
}

HttpClient& HttpClient::StartingAt(int64_t offset)
{
    mStartingAt.store(offset);
    return *this;
}

HttpClient& HttpClient::LimitBodyTo(int64_t bytes)
{
    mBodyLimit = bytes;
    return *this;
}

HttpClient& HttpClient::LimitSlowTransfer(Clock::duration window, int64_t bytesPerSecond)
{
    mSlowWindow = window;
    mSlowRate = bytesPerSecond;
    return *this;
}

HttpClient& HttpClient::LimitTransferTime(Clock::duration limit)
{
    mTransferTimeLimit = limit;
    return *this;
}

void HttpClient::Abort()
{
    mAborted.store(true);
    ShutDownSocket();
}

void HttpClient::ShutDownSocket()
{
    std::lock_guard<std::mutex> lock(mSocketMutex);
    // Wakes a receive blocked on the socket; the descriptor stays open until
    // the owning thread closes it.
    if (mSocket >= 0)
        ::shutdown(mSocket, SHUT_RDWR);
}

void HttpClient::ClearAbort()
{
    if (!mAborted.exchange(false))
        return;
    if (mResponseStream != nullptr)
        DropBody();
    ResetConnection();
}

void HttpClient::RegisterSocket(int socket)
{
    std::lock_guard<std::mutex> lock(mSocketMutex);
    mSocket = socket;
    if ((mAborted.load() || mHeadWatchdog.HasFired()) && mSocket >= 0)
        ::shutdown(mSocket, SHUT_RDWR);
}

HttpClient& HttpClient::Setup(const std::string& url)
{
    StartTransfer();
    const std::string fullUrl = WithDefaultScheme(url);
    const bool schemeAdded = fullUrl != url;
    Poco::URI uri(fullUrl);
    uri.setScheme(boost::algorithm::to_lower_copy(uri.getScheme()));
    if (!IsHttpOrHttps(uri.getScheme()))
    {
        Log(eLogError, "Unsupported scheme in ", LoggableUrl(url, uri, schemeAdded));
        RefuseBecause(LoggableUrl(url, uri, schemeAdded) + " is not an http or https address");
        return *this;
    }

    int64_t offset = mStartingAt.load();
    for (int hop = 0;; ++hop)
    {
        Exchanged exchanged = Exchanged::Answer;
        try
        {
            const std::string cut = CutReason();
            if (!cut.empty())
                throw Poco::IOException(cut);
            mFailureUrl = LoggableUri(uri);
            UseOriginOf(uri);
            exchanged = ExchangeRetryingStaleConnection(uri, offset);
        }
        catch (const std::exception& error)
        {
            bool secureChannel = false;
            const std::string cut = CutReason();
            const std::string failure = cut.empty() ? ConnectionFailure(error, secureChannel) : cut;
            Log(eLogError, "Error connecting to ",
                hop == 0 ? LoggableUrl(url, uri, schemeAdded) : LoggableUri(uri), ": ", failure);
            if (secureChannel)
                mTlsFailure = failure;
            RecordConnectionFailure(error, uri, cut.empty() ? failure : cut, secureChannel);
            mSetupSucceeded = false;
            mResponseStream = nullptr;
            ResetConnection();
            mResult = HttpResultConnectionError;
            return *this;
        }
        if (mResult == HttpResultConnectionError || mResult == HttpResultFailed)
            return *this;
        if (exchanged == Exchanged::Answer)
            break;
        if (exchanged == Exchanged::WrongRange)
        {
            // Asked once more, for all of it; a wrong range again fails.
            if (offset == 0)
            {
                RefuseBecause("the server sent another range than the one asked for, twice");
                return *this;
            }
            offset = 0;
            continue;
        }
        if (hop == kMaxRedirects)
        {
            Log(eLogError, "Too many redirects: more than ", kMaxRedirects, " from ",
                LoggableUrl(url, Poco::URI(fullUrl), schemeAdded));
            RefuseBecause("more than " + std::to_string(kMaxRedirects) + " redirects");
            return *this;
        }
        const std::optional<Poco::URI> next = RedirectTarget(uri);
        if (!next)
            return *this;
        uri = *next;
    }

    if (!mSetupSucceeded && mResult == HttpResultNone)
        RecordStatusFailure(uri);
    UpdateProgress();
    return *this;
}

void HttpClient::StartTransfer()
{
    mTlsFailure.clear();
    mFailure = HttpFailure();
    mFailureUrl.clear();
    mLastStatus = 0;
    mLastReason.clear();
    mResult = HttpResultNone;
    mSetupSucceeded = false;
    mProgress.store(0.0);
    mBytesRead = 0;
    mRangeIgnored.store(false);
    // A body abandoned half way would still sit on the connection and be
    // taken for the next response head.
    if (mResponseStream != nullptr)
        DropBody();
    mPendingBegin = mPendingEnd = 0;
    mBytesReceived = 0;
    mChunked.reset();
    // A reason left over from an earlier handshake must not be reported for this one.
    TlsClientContext::TakeVerificationFailure();
    mHeadLate = false;
    mDeadline.reset();
    if (mTransferTimeLimit > Clock::duration::zero())
        mDeadline = Clock::now() + mTransferTimeLimit;
}

void HttpClient::RecordRefusal(const std::string& why)
{
    if (!mFailure.IsNone())
        return;
    mFailure.mKind = HttpFailure::Kind::Refused;
    mFailure.mWhere = mFailureUrl;
    mFailure.mDetail = why;
}

void HttpClient::RefuseBecause(const std::string& why)
{
    RecordRefusal(why);
    Refuse();
}

void HttpClient::RecordStatusFailure(const Poco::URI& uri)
{
    mFailure = HttpFailure();
    mFailure.mKind = HttpFailure::Kind::Status;
    mFailure.mWhere = LoggableUri(uri);
    mFailure.mStatus = mLastStatus;
    mFailure.mDetail = mLastReason;
    const std::string proxySetting = mNetwork.ProxyFor(uri.getScheme(), uri.getHost());
    if (!proxySetting.empty())
        mFailure.mProxy = HostAndPort(ProxyUri(proxySetting));
}

void HttpClient::RecordConnectionFailure(const std::exception& error, const Poco::URI& uri,
                                         const std::string& text, bool secureChannel)
{
    mFailure = HttpFailure();
    mFailure.mDetail = text;
    std::string proxySetting;
    try
    {
        proxySetting = mNetwork.ProxyFor(uri.getScheme(), uri.getHost());
        if (!proxySetting.empty())
            proxySetting = HostAndPort(ProxyUri(proxySetting));
    }
    catch (const std::exception&)
    {
        // An unusable proxy setting: the failure is told by its own text.
        proxySetting = "(unusable proxy setting)";
    }
    const auto* httpError = dynamic_cast<const Poco::Net::HTTPException*>(&error);
    if (secureChannel)
    {
        mFailure.mKind = HttpFailure::Kind::Tls;
        mFailure.mWhere = HostAndPort(uri);
    }
    else if (!proxySetting.empty() && httpError != nullptr &&
             httpError->message().rfind(kProxyRefusal, 0) == 0)
    {
        // The library keeps only the reason phrase of the proxy's answer.
        mFailure.mKind = HttpFailure::Kind::ProxyRefused;
        mFailure.mWhere = proxySetting;
        mFailure.mTarget = HostAndPort(uri);
        const std::string message = httpError->message();
        const size_t colon = message.find(": ");
        mFailure.mDetail = colon == std::string::npos ? std::string() : message.substr(colon + 2);
        mFailure.mStatus = StatusOfReason(mFailure.mDetail);
    }
    else if (!proxySetting.empty() && IsConnectFailure(error))
    {
        mFailure.mKind = HttpFailure::Kind::ProxyUnreachable;
        mFailure.mWhere = proxySetting;
    }
    else if (proxySetting.empty() && dynamic_cast<const Poco::Net::DNSException*>(&error))
    {
        mFailure.mKind = HttpFailure::Kind::HostNotFound;
        mFailure.mWhere = uri.getHost();
    }
    else
    {
        mFailure.mKind = HttpFailure::Kind::Unreachable;
        mFailure.mWhere =
            HostAndPort(uri) + (proxySetting.empty() ? "" : " through the proxy " + proxySetting);
    }
    // The library names the address in its text ("Connection refused:
    // 127.0.0.1:8723"); it is told once, as mWhere.
    for (const std::string& address : {proxySetting, HostAndPort(uri), uri.getHost()})
    {
        const std::string suffix = ": " + address;
        std::string& detail = mFailure.mDetail;
        if (!address.empty() && detail.size() > suffix.size() &&
            detail.compare(detail.size() - suffix.size(), suffix.size(), suffix) == 0)
            detail.erase(detail.size() - suffix.size());
    }
}

void HttpClient::Refuse()
{
    mSetupSucceeded = false;
    if (mResponseStream != nullptr)
        DropBody();
    mResult = HttpResultFailed;
}

void HttpClient::UseOriginOf(const Poco::URI& uri)
{
    const std::string& scheme = uri.getScheme();
    const std::string proxySetting = mNetwork.ProxyFor(scheme, uri.getHost());
    const std::string origin =
        scheme + "://" + uri.getHost() + ":" + std::to_string(uri.getPort()) + " " + proxySetting;
    Log(eLogDebug, "Request URI: ", LoggableUri(uri),
        proxySetting.empty() ? std::string() : " via proxy " + LoggableUri(ProxyUri(proxySetting)));
    if (mSession != nullptr && origin == mSessionOrigin)
        return;

    ResetConnection();
    mSessionOrigin.clear();
    std::unique_ptr<HttpBodySession> session;
    if (scheme == "https")
        session = std::make_unique<TlsBodySession>(TlsContext());
    else
        session = std::make_unique<PlainBodySession>();
    session->OnConnected([this](int socket) { RegisterSocket(socket); });
    Poco::Net::HTTPClientSession& http = session->Session();
    http.setHost(uri.getHost());
    http.setPort(uri.getPort());
    http.setTimeout(kTimeout);
    http.setKeepAlive(true);
    if (!proxySetting.empty())
        UseProxy(http, ProxyUri(proxySetting));
    {
        // The old session's socket closes with it: no abort may reach it.
        std::lock_guard<std::mutex> lock(mSocketMutex);
        mSocket = -1;
        mSession = std::move(session);
    }
    mSessionOrigin = origin;
}

Poco::Net::Context::Ptr HttpClient::TlsContext()
{
    if (mTlsContext.isNull())
        mTlsContext = TlsClientContext::Create(mNetwork.caFile);
    return mTlsContext;
}

HttpClient::Exchanged HttpClient::Exchange(const Poco::URI& uri, int64_t offset)
{
    mRedirectLocation.clear();
    Poco::Net::HTTPResponse response;
    std::istream* stream = nullptr;
    WatchForTheHead();
    try
    {
        SendRequest(uri, offset);
        stream = &mSession->Session().receiveResponse(response);
    }
    catch (const Poco::SyntaxException& error)
    {
        if (EndHeadWatch())
            throw;
        // A head that parsed but whose framing the library cannot read, such
        // as a Content-Length beyond 64 bits.
        Log(eLogError, "Bad response header: ", error.displayText());
        ResetConnection();
        RefuseBecause("bad response header: " + error.displayText());
        return Exchanged::Answer;
    }
    catch (...)
    {
        EndHeadWatch();
        throw;
    }
    // Came in time, but the socket may have been shut down meanwhile.
    if (EndHeadWatch())
        throw Poco::TimeoutException("response head");
    std::istream& body = *stream;
    mResponseStream = &body;
    if (body.fail() || body.bad())
    {
        mSetupSucceeded = false;
        mResponseStream = nullptr;
        ResetConnection();
        mResult = HttpResultConnectionError;
        return Exchanged::Answer;
    }
    Log(eLogDebug, "Response Header: ", ResponseHead{response});

    const int status = StatusCode(response);
    mLastStatus = status;
    mLastReason = response.getReason();
    mContentLength.store(0);
    if (status == Poco::Net::HTTPResponse::HTTP_OK ||
        status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
    {
        const ResponseFraming framing = ResponseFraming::Of(response, offset);
        if (framing.mVerdict == ResponseFraming::Verdict::OtherRange)
        {
            Log(eLogWarning, "Range refused, asking for the whole resource: ", framing.mProblem);
            DropBody();
            return Exchanged::WrongRange;
        }
        if (framing.mVerdict == ResponseFraming::Verdict::Malformed)
        {
            Log(eLogError, "Bad response header: ", framing.mProblem);
            RefuseBecause("bad response header: " + framing.mProblem);
            return Exchanged::Answer;
        }
        TakeBody(framing);
        return Exchanged::Answer;
    }
    if (status == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        HandleRangeNotSatisfiable(response.get("Content-Range", ""));
    if (!mSetupSucceeded)
        DropBody();
    if (IsRedirect(status) && response.has("Location"))
    {
        mRedirectLocation = response.get("Location");
        return Exchanged::Redirect;
    }
    return Exchanged::Answer;
}

HttpClient::Exchanged HttpClient::ExchangeRetryingStaleConnection(const Poco::URI& uri,
                                                                  int64_t offset)
{
    const bool reused = mSession->Session().connected();
    try
    {
        return Exchange(uri, offset);
    }
    catch (const std::exception& error)
    {
        // What curl does: a request that a reused connection lost before
        // any answer is sent once more, on a new connection. A new
        // connection that fails is a failure.
        if (!reused || !IsStaleConnection(error) || !CutReason().empty())
            throw;
        Log(eLogInfo, "Kept-alive connection to ", LoggableUri(uri), " closed before an answer (",
            ExceptionText(error), "), asking on a new one");
        ResetConnection();
        return Exchange(uri, offset);
    }
}

void HttpClient::SendRequest(const Poco::URI& uri, int64_t offset)
{
    const std::string target = uri.getPathAndQuery().empty() ? "/" : uri.getPathAndQuery();
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    const std::string userInfo = uri.getUserInfo();
    if (!userInfo.empty())
    {
        const size_t colon = userInfo.find(':');
        const std::string user = userInfo.substr(0, colon);
        const std::string password = colon == std::string::npos ? "" : userInfo.substr(colon + 1);
        Log(eLogDebug, "Authenticate with ", user, ":", kPasswordMask);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    }
    if (offset > 0)
        request.set("Range", "bytes=" + std::to_string(offset) + "-");
    // The body's short receive time-out of a kept-alive connection must not
    // apply to the next head.
    UseReceiveTimeout(kTimeout);
    mSession->Session().sendRequest(request);
}

void HttpClient::TakeBody(const ResponseFraming& framing)
{
    if (framing.mLength && mBodyLimit > 0 && *framing.mLength > mBodyLimit)
    {
        Log(eLogError, "Body too large: ", *framing.mLength, " bytes, more than ", mBodyLimit);
        RefuseBecause("body of " + std::to_string(*framing.mLength) + " bytes, more than " +
                      std::to_string(mBodyLimit));
        return;
    }
    const int64_t startingAt = mStartingAt.load();
    if (startingAt > 0 && framing.mBodyStart == 0)
    {
        // The whole resource comes back: the caller restarts its sink at 0.
        mRangeIgnored.store(true);
        mPosition.store(0);
    }
    if (framing.mLength && *framing.mLength > std::numeric_limits<int64_t>::max() - TransferStart())
    {
        Log(eLogError, "Bad response header: length ", *framing.mLength, " from offset ",
            TransferStart());
        RefuseBecause("bad response header: length out of range");
        return;
    }
    if (framing.mChunked)
        mChunked.emplace();
    // -1: unknown until a chunked body has ended.
    mContentLength.store(framing.mLength.value_or(-1));
    mSetupSucceeded = true;
    mBodyStart = Clock::now();
    mSliceBytes.fill(0);
    mSlice = 0;
    UseReceiveTimeout(kBodyPoll);
}

std::optional<Poco::URI> HttpClient::RedirectTarget(const Poco::URI& from)
{
    Poco::URI target(from);
    try
    {
        target.resolve(mRedirectLocation);
    }
    catch (const Poco::SyntaxException& error)
    {
        Log(eLogError, "Redirect refused: bad Location ", error.displayText());
        RefuseBecause("redirect refused: bad Location " + error.displayText());
        return std::nullopt;
    }
    target.setScheme(boost::algorithm::to_lower_copy(target.getScheme()));
    if (!IsHttpOrHttps(target.getScheme()))
    {
        Log(eLogError, "Redirect refused: unsupported scheme in ", LoggableUri(target));
        RefuseBecause("redirect refused: " + LoggableUri(target) +
                      " is not an http or https address");
        return std::nullopt;
    }
    if (from.getScheme() == "https" && target.getScheme() == "http")
    {
        Log(eLogError, "Redirect refused: from https to http (", LoggableUri(from), " -> ",
            LoggableUri(target), ")");
        RefuseBecause("redirect refused: from https to http (" + LoggableUri(from) + " -> " +
                      LoggableUri(target) + ")");
        return std::nullopt;
    }
    return target;
}

void HttpClient::HandleRangeNotSatisfiable(const std::string& contentRange)
{
    const size_t slash = contentRange.rfind('/');
    if (slash == std::string::npos)
        return;
    const std::optional<int64_t> fullSize = ParseByteCount(contentRange.substr(slash + 1));
    if (!fullSize)
    {
        Log(eLogError, "Bad response header: Content-Range: ", contentRange);
        RecordRefusal("bad response header: Content-Range: " + contentRange);
        mResult = HttpResultFailed;
        return;
    }
    // Both are at least 0: the difference cannot overflow.
    mContentLength.store(*fullSize - mStartingAt.load());
    mSetupSucceeded = mContentLength.load() == 0;
}

bool HttpClient::HasBytesToRead()
{
    if (mResponseStream == nullptr)
        return false;
    // Bytes that arrived before the body ended or broke are handed over first.
    if (PendingBytes() > 0)
        return true;

    // A plain body without a length counts as ended at once (length -1); a
    // chunked one ends where its framing says.
    const int64_t contentLength = mContentLength.load();
    const bool lengthKnown = contentLength >= 0;
    const bool cutShort = lengthKnown && mBytesRead < contentLength;
    const bool ended = mResponseStream->eof() && !mResponseStream->bad();
    if ((ended || (!mChunked && mBytesRead >= contentLength)) && !cutShort)
    {
        if (mChunked)
            mContentLength.store(mBytesReceived);
        UpdateProgress();
        mResult = HttpResultComplete;
        DropBody();
        return false;
    }
    if (mResponseStream->good())
        return true;

    // Broken, or closed by the server before the announced length: the
    // connection is gone even when the stream merely reports its end, and a
    // kept-alive session must not send the resumed request over it.
    ResetConnection();
    DropBody();
    if (mFailure.IsNone())
    {
        mFailure.mKind = HttpFailure::Kind::Broken;
        mFailure.mWhere = mFailureUrl;
        mFailure.mDetail = std::to_string(mBytesRead) + " bytes of the body received";
    }
    if (mResult == HttpResultNone)
        mResult = !lengthKnown || mPosition.load() < TransferStart() + contentLength
                      ? HttpResultInterrupted
                      : HttpResultFailed;
    return false;
}

int64_t HttpClient::Read(std::ostream& sink)
{
    if (mResponseStream == nullptr)
        return 0;
    FillPending();
    const int64_t count = std::min<int64_t>(PendingBytes(), kChunkSize);
    if (count > 0)
    {
        sink.write(mReceiveBuffer.data() + mPendingBegin, static_cast<std::streamsize>(count));
        mPendingBegin += count;
        mPosition.store(sink.good() ? static_cast<int64_t>(sink.tellp()) : -1);
        UpdateProgress();
        mBytesRead += count;
    }
    if (mResponseStream->bad())
        ResetConnection();
    return count;
}

void HttpClient::FillPending()
{
    while (PendingBytes() < static_cast<int64_t>(kChunkSize) && mResponseStream->good())
    {
        // Keeps the unread tail at the front, so a receive always has room.
        if (mPendingBegin > 0)
        {
            std::copy(mReceiveBuffer.begin() + mPendingBegin, mReceiveBuffer.begin() + mPendingEnd,
                      mReceiveBuffer.begin());
            mPendingEnd -= mPendingBegin;
            mPendingBegin = 0;
        }
        ReceiveMore();
    }
}

void HttpClient::ReceiveMore()
{
    // A plain body is read no further than its announced length: on a
    // kept-alive connection the next response follows. A chunked body ends
    // where its framing says (the next response cannot come before the next
    // request).
    const int64_t room = static_cast<int64_t>(mReceiveBuffer.size()) - mPendingEnd;
    const int64_t capacity =
        mChunked ? room : std::min(room, mContentLength.load() - mBytesReceived);
    if (capacity <= 0)
    {
        mResponseStream->setstate(std::ios::eofbit);
        return;
    }
    char* into = mReceiveBuffer.data() + mPendingEnd;
    int received = 0;
    try
    {
        received = mSession->ReadBody(into, capacity);
        if (received <= 0)
        {
            // The server closed the connection; for a plain body HasBytesToRead
            // tells a complete body from a short one.
            mResponseStream->setstate(mChunked ? std::ios::badbit : std::ios::eofbit);
            return;
        }
    }
    catch (const Poco::TimeoutException&)
    {
        received = 0;
    }
    catch (const std::exception&)
    {
        mResponseStream->setstate(std::ios::badbit);
        return;
    }

    const int64_t body =
        mChunked
            ? static_cast<int64_t>(mChunked->DecodeInPlace(into, static_cast<size_t>(received)))
            : received;
    mPendingEnd += body;
    mBytesReceived += body;
    CountReceived(received, Clock::now());
    if (mChunked && mChunked->Failed())
    {
        Log(eLogError, "Bad chunked body: ", mChunked->Problem());
        RecordRefusal("bad chunked body: " + mChunked->Problem());
        mResult = HttpResultFailed;
        mResponseStream->setstate(std::ios::badbit);
        return;
    }
    if (mChunked && mBodyLimit > 0 && mBytesReceived > mBodyLimit)
    {
        // Nothing past the limit reaches the caller.
        mPendingEnd -= mBytesReceived - mBodyLimit;
        mBytesReceived = mBodyLimit;
        Log(eLogError, "Body too large: more than ", mBodyLimit, " bytes");
        RecordRefusal("body longer than " + std::to_string(mBodyLimit) + " bytes");
        mResult = HttpResultFailed;
        mResponseStream->setstate(std::ios::badbit);
        return;
    }
    // The whole body is in: the connection is ready for the next request.
    if (mChunked ? mChunked->Done() : mBytesReceived == mContentLength.load())
    {
        if (mChunked && mChunked->Excess() > 0)
            ResetConnection();
        mResponseStream->setstate(std::ios::eofbit);
        return;
    }
    const std::string cut = CutReason();
    if (!cut.empty())
    {
        Log(eLogError, "Transfer cut: ", cut);
        mResponseStream->setstate(std::ios::badbit);
    }
}

void HttpClient::WatchForTheHead()
{
    mHeadLate = false;
    std::optional<Clock::time_point> deadline = mDeadline;
    if (mSlowWindow > Clock::duration::zero())
    {
        const Clock::time_point windowEnd = Clock::now() + mSlowWindow;
        deadline = deadline ? std::min(*deadline, windowEnd) : windowEnd;
    }
    if (deadline)
        mHeadWatchdog.Arm(*deadline);
}

bool HttpClient::EndHeadWatch()
{
    mHeadLate = mHeadWatchdog.Disarm();
    return mHeadLate;
}

std::string HttpClient::CutReason()
{
    if (mAborted.load())
        return "aborted";
    const Clock::time_point now = Clock::now();
    if (mDeadline && now >= *mDeadline)
        return "time limit passed";
    if (mHeadLate)
        return "no response head within " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(mSlowWindow).count()) +
               " ms";
    if (mResponseStream == nullptr || mSlowWindow <= Clock::duration::zero() ||
        now - mBodyStart < mSlowWindow)
        return std::string();
    CountReceived(0, now);
    int64_t received = 0;
    for (const int64_t bytes : mSliceBytes)
        received += bytes;
    const double seconds = std::chrono::duration<double>(mSlowWindow).count();
    if (static_cast<double>(received) >= static_cast<double>(mSlowRate) * seconds)
        return std::string();
    return "too slow: " + std::to_string(received) + " bytes in the last " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(mSlowWindow).count()) +
           " ms";
}

void HttpClient::CountReceived(int64_t bytes, Clock::time_point now)
{
    if (mSlowWindow <= Clock::duration::zero())
        return;
    const Clock::duration slice = mSlowWindow / static_cast<int64_t>(kRateSlices);
    const int64_t current = slice > Clock::duration::zero() ? (now - mBodyStart) / slice : 0;
    // Slices that passed without a receive held nothing.
    const int64_t cleared = std::min<int64_t>(current - mSlice, static_cast<int64_t>(kRateSlices));
    for (int64_t step = 1; step <= cleared; ++step)
        mSliceBytes[static_cast<size_t>((mSlice + step) % static_cast<int64_t>(kRateSlices))] = 0;
    mSlice = std::max(mSlice, current);
    mSliceBytes[static_cast<size_t>(mSlice % static_cast<int64_t>(kRateSlices))] += bytes;
}

void HttpClient::DropBody()
{
    // Unless the body was read to its end, the connection still carries part
    // of it and cannot serve another request.
    if (mResponseStream != nullptr && (!mResponseStream->eof() || mResponseStream->bad()))
        ResetConnection();
    mResponseStream = nullptr;
    mPendingBegin = mPendingEnd = 0;
}

void HttpClient::ResetConnection()
{
    if (mSession == nullptr)
        return;
    {
        // Closed below: no abort may reach the descriptor once it is free.
        std::lock_guard<std::mutex> lock(mSocketMutex);
        mSocket = -1;
    }
    try
    {
        mSession->Session().reset();
    }
    catch (const std::exception&)
    {
        // Closing a socket that already broke has nothing left to report.
    }
}

void HttpClient::UseReceiveTimeout(Poco::Timespan timeout)
{
    Poco::Net::HTTPClientSession& session = mSession->Session();
    try
    {
        if (session.connected())
            session.socket().setReceiveTimeout(timeout);
    }
    catch (const std::exception&)
    {
        // A broken connection is found by the next send or receive.
    }
}

void HttpClient::UpdateProgress()
{
    const int64_t total = GetTotalLenght();
    mProgress.store(total > 0 ? static_cast<double>(mPosition.load()) / static_cast<double>(total)
                              : 0.0);
}

} // namespace UpdateManager
} // namespace Korvane
