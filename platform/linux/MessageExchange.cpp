/*
 * Sends one request frame over a Unix stream socket and waits for the reply frame to it.
 * ExchangeRequest encodes the request, connects, writes the frame with its descriptors, then hands
 * the socket to AwaitReply. AwaitReply polls the socket and feeds what it receives to a
 * FrameAssembler until a Reply frame arrives. Two limits bound the wait: a silence limit,
 * restarted by every chunk received, and a fixed total deadline. SocketHolder closes the socket on
 * every return path.
 */
#include "platform/MessageChannel.h"
#include "platform/linux/SocketSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace Korvane
{
namespace Platform
{
namespace
{
// Closes the socket whichever way the exchange ends.
class SocketHolder
{
  public:
    explicit SocketHolder(int fd) : mFd(fd) {}
    ~SocketHolder()
    {
        // A negative descriptor, as from a failed connect, is left alone.
        if (mFd >= 0)
            close(mFd);
    }
    // Copying is deleted so one descriptor is closed by one holder only.
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    int Get() const { return mFd; }

  private:
    int mFd;
};

ExchangeStatus AwaitReply(int fd, std::chrono::milliseconds silenceLimit,
                          std::chrono::steady_clock::time_point deadline, MessageDictionary& reply)
{
    FrameAssembler assembler;
    char buffer[16384];
    for (;;)
    {
        // The time left is recomputed on each pass, so the total deadline holds however many
        // non-reply frames arrive.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ExchangeStatus::TooLong;
        // Each poll waits for whichever limit is nearer. With 900 ms left and a 5000 ms silence
        // limit, it waits 900 ms, and a timeout then reports TooLong rather than Silent.
        const bool deadlineFirst = left < silenceLimit;
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(
            &readable, 1, static_cast<int>(deadlineFirst ? left.count() : silenceLimit.count()));
        // A signal interrupting poll is not a failure; retrying recomputes the time left.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return deadlineFirst ? ExchangeStatus::TooLong : ExchangeStatus::Silent;
        if (ready < 0)
            return ExchangeStatus::Broken;
        const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero bytes means the peer closed before replying, which is reported as Broken, like a
        // read error.
        if (count <= 0)
            return ExchangeStatus::Broken;
        assembler.Append(buffer, static_cast<size_t>(count));
        // One recv may hold several frames or only part of one, so every complete frame is drained
        // before polling again.
        for (;;)
        {
            MessageDictionary frame;
            FrameKind kind = FrameKind::Message;
            const FrameAssembler::Result result = assembler.Next(frame, kind);
            if (result == FrameAssembler::Result::Incomplete)
                break;
            if (result == FrameAssembler::Result::Malformed)
                return ExchangeStatus::Broken;
            // The first Reply frame ends the wait; any bytes after it are dropped with the
            // assembler.
            if (kind == FrameKind::Reply)
            {
                reply = std::move(frame);
                return ExchangeStatus::Replied;
            }
            // Anything else is a sign of life: the wait starts over.
        }
    }
}
} // namespace

ExchangeStatus ExchangeRequest(const std::string& socketPath, const MessageDictionary& request,
                               std::chrono::milliseconds silenceLimit, MessageDictionary& reply)
{
    // Bounded by the silence alone: a year stands for no total limit.
    return ExchangeRequest(socketPath, request, silenceLimit, std::chrono::hours(24 * 365), reply);
}

ExchangeStatus ExchangeRequest(const std::string& socketPath, const MessageDictionary& request,
                               std::chrono::milliseconds silenceLimit,
                               std::chrono::milliseconds totalLimit, MessageDictionary& reply)
{
    // Cleared first, so every status other than Replied leaves the reply empty.
    reply.clear();
    const std::string frame = EncodeFrame(request, FrameKind::Request);
    // An empty encoding means the request could not be framed, and nothing is connected.
    if (frame.empty())
        return ExchangeStatus::Unsendable;
    const SocketHolder socket(Detail::ConnectUnixSocket(socketPath));
    if (socket.Get() < 0)
        return ExchangeStatus::Unreachable;
    if (!Detail::WriteFrame(socket.Get(), frame, FrameDescriptors(request)))
        return ExchangeStatus::Broken;
    // The deadline starts after the write, so connecting and sending do not count against
    // totalLimit.
    return AwaitReply(socket.Get(), silenceLimit, std::chrono::steady_clock::now() + totalLimit,
                      reply);
}

} // namespace Platform
} // namespace Korvane
