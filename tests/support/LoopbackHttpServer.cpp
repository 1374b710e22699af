/*
 * Serves scripted HTTP/1.1 responses on a kernel-chosen loopback port for tests. One accept thread
 * hands each connection to a thread of its own, which parses request heads, records them under
 * mMutex, asks the Handler for a ScriptedResponse and writes it out with optional delays, drips,
 * stalls, chunked framing or cuts. mChanged wakes both test threads waiting for requests or stalls
 * and server threads sleeping in delays or stalls; the wake pipe pulls poll out when the
 * destructor sets mStopping. The ScriptedResponse builders turn contents or a file into 200, 206
 * or 416 replies for an open-ended Range.
 */
#include "support/LoopbackHttpServer.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace Korvane
{
namespace Testing
{
namespace
{
// Upper bound on waiting for the send queue to empty before an abortive reset.
constexpr auto kSendDrainBound = std::chrono::seconds(10);

std::string ReasonFor(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Requested Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    // Codes not listed get the reason phrase "Status".
    default:
        return "Status";
    }
}

// The N of "bytes=N-"; nullopt for anything else.
std::optional<uint64_t> OpenRangeStart(const std::optional<std::string>& range)
{
    // Example: "bytes=100-" gives 100; "bytes=0-99", "bytes=-5", "bytes=-" and a missing header
    // give nullopt.
    if (!range || !boost::algorithm::starts_with(*range, "bytes=") || range->back() != '-')
        return std::nullopt;
    // Drops the six characters of "bytes=" and the final "-".
    const std::string digits = range->substr(6, range->size() - 7);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    return std::stoull(digits);
}

std::string ChunkedEncoding(const std::string& body, size_t chunkSize, const std::string& tail)
{
    std::string encoded;
    // A chunk size of zero is raised to one so the loop always advances.
    const size_t step = std::max<size_t>(1, chunkSize);
    for (size_t at = 0; at < body.size(); at += step)
    {
        const std::string chunk = body.substr(at, step);
        std::ostringstream size;
        // Sizes are written in hex; 10 bytes in chunks of 4 give chunks headed "4", "4" and "2",
        // followed by the tail.
        size << std::hex << chunk.size();
        encoded += size.str() + "\r\n" + chunk + "\r\n";
    }
    return encoded + tail;
}

bool ParseHead(const std::string& head, RecordedRequest& request)
{
    std::istringstream lines(head);
    std::string line;
    if (!std::getline(lines, line))
        return false;
    boost::algorithm::trim_right(line);
    std::istringstream requestLine(line);
    std::string version;
    // A request line of fewer than three words fails, and Serve then drops the connection.
    if (!(requestLine >> request.mMethod >> request.mTarget >> version))
        return false;
    while (std::getline(lines, line))
    {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Trimming also removes the "\r" that getline leaves at each line's end.
        request.mHeaders.emplace_back(boost::algorithm::trim_copy(line.substr(0, colon)),
                                      boost::algorithm::trim_copy(line.substr(colon + 1)));
    }
    return true;
}
} // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const
{
    // Compared without case, as HTTP header names are; of repeated headers the first wins.
    for (const auto& [key, value] : mHeaders)
        if (boost::algorithm::iequals(key, name))
            return value;
    return std::nullopt;
}

ScriptedResponse ScriptedResponse::Status(int status, std::string body)
{
    ScriptedResponse response;
    response.mStatus = status;
    response.mBody = std::move(body);
    return response;
}

ScriptedResponse ScriptedResponse::Resource(const std::string& contents,
                                            const RecordedRequest& request, bool honourRange)
{
    const std::optional<uint64_t> start =
        honourRange ? OpenRangeStart(request.Header("Range")) : std::nullopt;
    // Without a usable Range, or with honourRange false, the whole contents go out as 200.
    if (!start)
        return Status(200, contents);
    const uint64_t size = contents.size();
    if (*start >= size)
    {
        ScriptedResponse response = Status(416);
        response.mHeaders.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return response;
    }
    ScriptedResponse response = Status(206, contents.substr(*start));
    // Example: start 4 on 10 bytes sends the last 6 bytes with "bytes 4-9/10".
    response.mHeaders.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                        std::to_string(size - 1) + "/" +
                                                        std::to_string(size));
    return response;
}

ScriptedResponse ScriptedResponse::File(const boost::filesystem::path& file,
                                        const RecordedRequest& request, bool honourRange)
{
    std::ifstream in(file.string(), std::ios::binary);
    // A file that cannot be opened is answered as 404.
    if (!in)
        return Status(404);
    const std::string contents((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    return Resource(contents, request, honourRange);
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : mHandler(std::move(handler))
{
    if (pipe2(mWakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("LoopbackHttpServer: pipe failed");
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into mPort.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(mListener, 16) != 0 ||
        getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("LoopbackHttpServer: cannot listen on 127.0.0.1");
    mPort = ntohs(address.sin_port);
    mAcceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Order matters: mStopping is set before the wake byte, released stalls and the shutdowns, so
    // every loop that wakes sees it, and the notify lets WaitFor and stalled sends re-check before
    // any thread is joined.
    mStopping = true;
    const char wake = 1;
    (void)!write(mWakePipe[1], &wake, 1);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStallReleased = true;
        // Unblocks sends to clients that stopped reading.
        for (int connection : mOpenConnections)
            shutdown(connection, SHUT_RDWR);
    }
    mChanged.notify_all();
    // Joined before the connection threads are walked, since only the accept thread appends to
    // mConnectionThreads.
    mAcceptThread.join();
    for (std::thread& thread : mConnectionThreads)
        thread.join();
    // Descriptors close only after every thread that polls them has stopped.
    close(mListener);
    close(mWakePipe[0]);
    close(mWakePipe[1]);
}

std::string LoopbackHttpServer::HostAndPort() const
{
    return "127.0.0.1:" + std::to_string(mPort);
}

std::string LoopbackHttpServer::Url(const std::string& path) const
{
    return "http://" + HostAndPort() + path;
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy, so the caller reads it while connection threads keep appending.
    return mRequests;
}

bool LoopbackHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // False when the bound passes with fewer than `count` requests recorded.
    return mChanged.wait_for(lock, bound, [&] { return mRequests.size() >= count; });
}

bool LoopbackHttpServer::WaitForStall(std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // True once at least one connection is held in a stall.
    return mChanged.wait_for(lock, bound, [&] { return mStalled > 0; });
}

void LoopbackHttpServer::ReleaseStall()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The release is permanent: any later stall passes straight through.
        mStallReleased = true;
    }
    mChanged.notify_all();
}

size_t LoopbackHttpServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Counts every accepted connection, closed ones included.
    return mConnections;
}

void LoopbackHttpServer::AcceptLoop()
{
    while (WaitReadable(mListener))
    {
        const int connection = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is ignored and the loop waits again.
        if (connection < 0)
            continue;
        // Taken under the lock, so a connection is either registered before the destructor's
        // shutdown pass or refused once mStopping is set.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
        {
            close(connection);
            break;
        }
        ++mConnections;
        mOpenConnections.insert(connection);
        mConnectionThreads.emplace_back([this, connection] { Serve(connection); });
    }
}

bool LoopbackHttpServer::WaitReadable(int fd)
{
    // The wake pipe is never drained, so once written every later wait returns false at once.
    pollfd fds[2] = {{fd, POLLIN, 0}, {mWakePipe[0], POLLIN, 0}};
    while (!mStopping)
    {
        const int ready = poll(fds, 2, -1);
        // A signal interrupting poll just retries it.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[1].revents & POLLIN) != 0)
            return false;
        // Any event on fd, hang-up and error included, counts as readable so that the following
        // read reports it.
        if (fds[0].revents != 0)
            return true;
    }
    return false;
}

bool LoopbackHttpServer::WaitFor(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Sleeps for `delay` but wakes early when the destructor notifies; false means the server is
    // stopping.
    mChanged.wait_for(lock, delay, [&] { return mStopping.load(); });
    return !mStopping;
}

void LoopbackHttpServer::Serve(int connection)
{
    std::string buffer;
    bool open = true;
    while (open && !mStopping)
    {
        // Reads until the buffer holds a head ending in a blank line; bytes after it stay in the
        // buffer for the next request on a kept-open connection.
        size_t headEnd = std::string::npos;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        {
            char chunk[4096];
            if (!WaitReadable(connection))
                break;
            const ssize_t received = recv(connection, chunk, sizeof(chunk), 0);
            if (received <= 0)
                break;
            buffer.append(chunk, static_cast<size_t>(received));
            // What does not start with a method (a TLS handshake, say) is
            // no request: like any HTTP server, close rather than wait for
            // a head that never comes.
            if (!std::isupper(static_cast<unsigned char>(buffer[0])))
                break;
        }
        RecordedRequest request;
        // An incomplete or unparseable head ends the connection.
        if (headEnd == std::string::npos || !ParseHead(buffer.substr(0, headEnd), request))
            break;
        buffer.erase(0, headEnd + 4);
        // A request body is not used; it is skipped as far as it has arrived.
        const std::optional<std::string> bodyLength = request.Header("Content-Length");
        if (bodyLength)
            buffer.erase(0, std::min<size_t>(buffer.size(), std::stoul(*bodyLength)));

        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Recorded before the handler runs, so WaitForRequests can return while this response
            // is still delayed or stalled.
            mRequests.push_back(request);
        }
        mChanged.notify_all();
        // SendResponse reports whether the connection may carry another request.
        open = SendResponse(connection, request, mHandler(request));
        const std::optional<std::string> connectionHeader = request.Header("Connection");
        if (connectionHeader && boost::algorithm::iequals(*connectionHeader, "close"))
            open = false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Removed under the lock before close, so the destructor never shuts down a descriptor number
    // that was closed and reused.
    mOpenConnections.erase(connection);
    close(connection);
}

bool LoopbackHttpServer::SendResponse(int connection, const RecordedRequest& request,
                                      ScriptedResponse response)
{
    // A delay cut short by stopping ends the connection without a response.
    if (response.mDelayBeforeHead.count() > 0 && !WaitFor(response.mDelayBeforeHead))
        return false;
    // Sends nothing; returning false makes Serve close the connection.
    if (response.mNoResponse)
        return false;

    if (response.mChunkSize)
    {
        response.mBody = ChunkedEncoding(response.mBody, *response.mChunkSize,
                                         response.mChunkedTail.value_or("0\r\n\r\n"));
        response.mHeaders.emplace_back("Transfer-Encoding", "chunked");
        // Content-Length is left out, as chunked framing carries the length.
        response.mAnnounceLength = false;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(response.mStatus) + " " + ReasonFor(response.mStatus) + "\r\n";
    for (const auto& [name, value] : response.mHeaders)
        head += name + ": " + value + "\r\n";
    if (response.mAnnounceLength)
        head += "Content-Length: " +
                std::to_string(response.mAnnouncedLength.value_or(
                    static_cast<int64_t>(response.mBody.size()))) +
                "\r\n";
    const bool framed = response.mAnnounceLength || response.mChunkSize.has_value();
    // Example: a 200 with an announced length and no cut stays open; a cut, mCloseAfter,
    // mCloseUnannounced or a body with neither length nor chunking closes it.
    const bool keepOpen = framed && !response.mCloseAfter && !response.mCloseUnannounced &&
                          response.mCut == ScriptedResponse::Cut::None;
    if (!keepOpen && !response.mCloseUnannounced)
        head += "Connection: close\r\n";
    head += "\r\n";
    if (response.mDripHead && !Drip(connection, head, response))
        return false;
    if (!response.mDripHead && !SendAll(connection, head.data(), head.size()))
        return false;

    // A HEAD request gets the head alone, whose length is still that of the full body.
    const std::string& body = request.mMethod == "HEAD" ? std::string() : response.mBody;
    size_t limit = body.size();
    if (response.mCut != ScriptedResponse::Cut::None)
        limit = std::min(limit, response.mCutAfter);
    size_t sent = 0;
    if (response.mStallAfter)
    {
        // Sends the body up to the stall point, then parks this thread, counted in mStalled, until
        // ReleaseStall or the destructor.
        const size_t stallAt = std::min(limit, *response.mStallAfter);
        if (!SendAll(connection, body.data(), stallAt))
            return false;
        sent = stallAt;
        std::unique_lock<std::mutex> lock(mMutex);
        ++mStalled;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mStallReleased || mStopping.load(); });
        --mStalled;
        if (mStopping)
            return false;
    }
    if (response.mDripInterval.count() > 0)
    {
        // Drips what is left after any stall, up to the cut limit.
        if (!Drip(connection, body.substr(sent, limit - sent), response))
            return false;
        sent = limit;
    }
    // After a drip nothing is left, so this sends zero bytes.
    if (!SendAll(connection, body.data() + sent, limit - sent))
        return false;

    if (response.mCut == ScriptedResponse::Cut::Reset)
    {
        // Closing with unsent data would drop it; let the client get it first.
        WaitUntilSent(connection);
        const linger abortive{1, 0};
        // Linger on with a zero timeout makes the later close send a reset instead of an orderly
        // end.
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    }
    else if (response.mCut == ScriptedResponse::Cut::Close || !keepOpen)
    {
        // Half-closes the write side so the client sees the end of the stream; Serve closes the
        // socket when its loop ends.
        shutdown(connection, SHUT_WR);
    }
    return keepOpen;
}

bool LoopbackHttpServer::Drip(int connection, const std::string& data,
                              const ScriptedResponse& response)
{
    // Sends `data` in pieces of mDripBytes, at least one byte each, waiting mDripInterval before
    // every piece; with a zero interval each wait returns at once.
    const size_t piece = std::max<size_t>(1, response.mDripBytes);
    for (size_t sent = 0; sent < data.size(); sent += piece)
    {
        if (!WaitFor(response.mDripInterval))
            return false;
        if (!SendAll(connection, data.data() + sent, std::min(piece, data.size() - sent)))
            return false;
    }
    return true;
}

bool LoopbackHttpServer::SendAll(int connection, const char* data, size_t size)
{
    while (size > 0)
    {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
        // end the test process.
        const ssize_t written = send(connection, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero bytes written also counts as failure, so the loop cannot spin.
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void LoopbackHttpServer::WaitUntilSent(int connection)
{
    const auto deadline = std::chrono::steady_clock::now() + kSendDrainBound;
    int unsent = 0;
    // SIOCOUTQ reports the bytes still queued on the socket; it is polled every millisecond until
    // it empties, the bound passes, the ioctl fails or the server stops.
    while (!mStopping && std::chrono::steady_clock::now() < deadline &&
           ioctl(connection, SIOCOUTQ, &unsent) == 0 && unsent > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace Testing
} // namespace Korvane
