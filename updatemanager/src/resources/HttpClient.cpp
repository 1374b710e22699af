#include "resources/HttpClient.h"

#include "basictools/logger/CLog.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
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
} // namespace

HttpClient::HttpClient() : mReceiveBuffer(kReceiveBufferSize)
{
    mSession.setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
    mSession.setKeepAlive(true);
}

HttpClient& HttpClient::StartingAt(int64_t offset)
{
    mStartingAt.store(offset);
    return *this;
}

HttpClient& HttpClient::Setup(const std::string& url)
{
    mResult = HttpResultNone;
    mProgress.store(0.0);
    mBytesRead = 0;
    mRangeIgnored.store(false);
    // A body abandoned half way would still sit on the connection and be
    // taken for the next response head.
    if (mResponseStream != nullptr)
        DropBody();
    mPendingBegin = mPendingEnd = 0;
    mBytesReceived = 0;

    const bool schemeAdded = !boost::algorithm::istarts_with(url, "http:/");
    const std::string fullUrl = schemeAdded ? "http://" + url : url;
    const Poco::URI uri(fullUrl);
    Log(eLogDebug, "Request URI: ", LoggableUri(uri));

    try
    {
        UseHostOf(uri.getHost(), uri.getPort());
        const std::string target = uri.getPathAndQuery().empty() ? "/" : uri.getPathAndQuery();
        ReadResponseHead(target, uri.getUserInfo());
    }
    catch (const std::exception& error)
    {
        Log(eLogError, "Error connecting to ", LoggableUrl(url, uri, schemeAdded), ": ",
            ExceptionText(error));
        mSetupSucceeded = false;
        mResponseStream = nullptr;
        ResetConnection();
        mResult = HttpResultConnectionError;
        return *this;
    }
    if (mResult == HttpResultConnectionError)
        return *this;

    UpdateProgress();
    return *this;
}

void HttpClient::UseHostOf(const std::string& host, uint16_t port)
{
    if (mSession.getHost() == host && mSession.getPort() == port)
        return;
    mSession.reset();
    mSession.setHost(host);
    mSession.setPort(port);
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

    mSession.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = mSession.receiveResponse(response);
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
            mChunkedBody ? ReceiveFromStream(into, capacity) : mSession.ReadBody(into, capacity);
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
    try
    {
        mSession.reset();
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
