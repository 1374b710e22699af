#include "resources/HttpClient.h"

#include "basictools/logger/CLog.h"
#include "resources/TlsClientContext.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLException.h>
#include <Poco/NumberParser.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
const char* const kChannel = "web";
const char* const kPasswordMask = "********";
constexpr long kTimeoutSeconds = 10;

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
    Poco::URI proxy(HttpClient::WithDefaultScheme(setting));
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
    mSession.reset();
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
        Refuse();
        return *this;
    }

    for (int hop = 0;; ++hop)
    {
        std::optional<Poco::URI> redirect;
        try
        {
            UseOriginOf(uri);
            redirect = Exchange(uri);
        }
        catch (const std::exception& error)
        {
            bool secureChannel = false;
            const std::string failure = ConnectionFailure(error, secureChannel);
            Log(eLogError, "Error connecting to ",
                hop == 0 ? LoggableUrl(url, uri, schemeAdded) : LoggableUri(uri), ": ", failure);
            if (secureChannel)
                mTlsFailure = failure;
            mSetupSucceeded = false;
            mResponseStream = nullptr;
            ResetConnection();
            mResult = HttpResultConnectionError;
            return *this;
        }
        if (mResult == HttpResultConnectionError || mResult == HttpResultFailed)
            return *this;
        if (!redirect)
            break;
        if (hop == kMaxRedirects)
        {
            Log(eLogError, "Too many redirects: more than ", kMaxRedirects, " from ",
                LoggableUrl(url, Poco::URI(fullUrl), schemeAdded));
            Refuse();
            return *this;
        }
        uri = *redirect;
    }

    UpdateProgress();
    return *this;
}

void HttpClient::StartTransfer()
{
    mTlsFailure.clear();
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
    mSession.reset();
    mSessionOrigin.clear();
    std::unique_ptr<HttpBodySession> session;
    if (scheme == "https")
        session = std::make_unique<TlsBodySession>(TlsContext());
    else
        session = std::make_unique<PlainBodySession>();
    Poco::Net::HTTPClientSession& http = session->Session();
    http.setHost(uri.getHost());
    http.setPort(uri.getPort());
    http.setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
    http.setKeepAlive(true);
    if (!proxySetting.empty())
        UseProxy(http, ProxyUri(proxySetting));
    mSession = std::move(session);
    mSessionOrigin = origin;
}

Poco::Net::Context::Ptr HttpClient::TlsContext()
{
    if (mTlsContext.isNull())
        mTlsContext = TlsClientContext::Create(mNetwork.caFile);
    return mTlsContext;
}

std::optional<Poco::URI> HttpClient::Exchange(const Poco::URI& uri)
{
    mRedirectLocation.clear();
    const std::string target = uri.getPathAndQuery().empty() ? "/" : uri.getPathAndQuery();
    ReadResponseHead(target, uri.getUserInfo());
    if (mRedirectLocation.empty())
        return std::nullopt;
    return RedirectTarget(uri);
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
        Refuse();
        return std::nullopt;
    }
    target.setScheme(boost::algorithm::to_lower_copy(target.getScheme()));
    if (!IsHttpOrHttps(target.getScheme()))
    {
        Log(eLogError, "Redirect refused: unsupported scheme in ", LoggableUri(target));
        Refuse();
        return std::nullopt;
    }
    if (from.getScheme() == "https" && target.getScheme() == "http")
    {
        Log(eLogError, "Redirect refused: from https to http (", LoggableUri(from), " -> ",
            LoggableUri(target), ")");
        Refuse();
        return std::nullopt;
    }
    return target;
}

void HttpClient::ReadResponseHead(const std::string& target, const std::string& userInfo)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (!userInfo.empty())
    {
        const size_t colon = userInfo.find(':');
        const std::string user = userInfo.substr(0, colon);
        const std::string password = colon == std::string::npos ? "" : userInfo.substr(colon + 1);
        Log(eLogDebug, "Authenticate with ", user, ":", kPasswordMask);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    }
    const int64_t startingAt = mStartingAt.load();
    if (startingAt > 0)
        request.set("Range", "bytes=" + std::to_string(startingAt) + "-");

    Poco::Net::HTTPClientSession& session = mSession->Session();
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    mResponseStream = &body;
    if (body.fail() || body.bad())
    {
        mSetupSucceeded = false;
        mResponseStream = nullptr;
        ResetConnection();
        mResult = HttpResultConnectionError;
        return;
    }
    Log(eLogDebug, "Response Header: ", ResponseHead{response});
    mChunkedBody = response.getChunkedTransferEncoding();

    mContentLength.store(response.getContentLength64());
    const auto status = response.getStatus();
    mSetupSucceeded = status == Poco::Net::HTTPResponse::HTTP_OK ||
                      status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT;
    if (status == Poco::Net::HTTPResponse::HTTP_OK && startingAt > 0)
    {
        // The whole resource comes back: the caller restarts its sink at 0.
        mRangeIgnored.store(true);
        mPosition.store(0);
    }
    if (status == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        HandleRangeNotSatisfiable(response.get("Content-Range"));
    if (IsRedirect(status) && response.has("Location"))
        mRedirectLocation = response.get("Location");
    if (!mSetupSucceeded)
        DropBody();
}

void HttpClient::HandleRangeNotSatisfiable(const std::string& contentRange)
{
    const size_t slash = contentRange.rfind('/');
    if (slash == std::string::npos)
        return;
    Poco::UInt64 fullSize = 0;
    if (!Poco::NumberParser::tryParseUnsigned64(contentRange.substr(slash + 1), fullSize))
    {
        Log(eLogError, "Bad response header: Content-Range: ", contentRange);
        mResult = HttpResultFailed;
        return;
    }
    mContentLength.store(static_cast<int64_t>(fullSize) - mStartingAt.load());
    mSetupSucceeded = mContentLength.load() == 0;
}

bool HttpClient::HasBytesToRead()
{
    if (mResponseStream == nullptr)
        return false;
    // Bytes that arrived before the body ended or broke are handed over first.
    if (PendingBytes() > 0)
        return true;

    const int64_t contentLength = mContentLength.load();
    const bool cutShort = contentLength >= 0 && mBytesRead < contentLength;
    if ((mResponseStream->eof() || mBytesRead >= contentLength) && !cutShort)
    {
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
    mResult = mPosition.load() < TransferStart() + contentLength ? HttpResultInterrupted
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
    // where its stream says.
    const int64_t room = static_cast<int64_t>(mReceiveBuffer.size()) - mPendingEnd;
    const int64_t capacity =
        mChunkedBody ? room : std::min(room, mContentLength.load() - mBytesReceived);
    if (capacity <= 0)
    {
        mResponseStream->setstate(std::ios::eofbit);
        return;
    }
    char* into = mReceiveBuffer.data() + mPendingEnd;
    try
    {
        const std::streamsize count =
            mChunkedBody ? ReceiveFromStream(into, capacity) : mSession->ReadBody(into, capacity);
        if (count <= 0)
        {
            mResponseStream->setstate(std::ios::eofbit);
            return;
        }
        mPendingEnd += count;
        mBytesReceived += count;
        // The whole body is in: the connection is ready for the next request.
        if (!mChunkedBody && mBytesReceived == mContentLength.load())
            mResponseStream->setstate(std::ios::eofbit);
    }
    catch (const std::exception&)
    {
        mResponseStream->setstate(std::ios::badbit);
    }
}

std::streamsize HttpClient::ReceiveFromStream(char* into, std::streamsize capacity)
{
    // Takes only what the stream holds, so no byte is lost when the
    // connection breaks in the middle of a read.
    std::streambuf& source = *mResponseStream->rdbuf();
    while (true)
    {
        const std::streamsize buffered = source.in_avail();
        if (buffered > 0)
            return source.sgetn(into, std::min(buffered, capacity));
        if (source.sgetc() == std::char_traits<char>::eof())
            return 0;
    }
}

void HttpClient::DropBody()
{
    // Unless the body was read to its end, the connection still carries part
    // of it and cannot serve another request.
    if (mResponseStream != nullptr && !mResponseStream->eof())
        ResetConnection();
    mResponseStream = nullptr;
    mPendingBegin = mPendingEnd = 0;
}

void HttpClient::ResetConnection()
{
    if (mSession == nullptr)
        return;
    try
    {
        mSession->Session().reset();
    }
    catch (const std::exception&)
    {
        // Closing a socket that already broke has nothing left to report.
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
