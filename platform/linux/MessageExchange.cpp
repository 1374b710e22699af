#include "platform/MessageChannel.h"
#include "platform/linux/SocketSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
        if (mFd >= 0)
            close(mFd);
    }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    int Get() const { return mFd; }

  private:
    int mFd;
};

ExchangeStatus AwaitReply(int fd, std::chrono::milliseconds silenceLimit, MessageDictionary& reply)
{
    FrameAssembler assembler;
    char buffer[16384];
    for (;;)
    {
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(silenceLimit.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return ExchangeStatus::Silent;
        if (ready < 0)
            return ExchangeStatus::Broken;
        const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return ExchangeStatus::Broken;
        assembler.Append(buffer, static_cast<size_t>(count));
        for (;;)
        {
            MessageDictionary frame;
            FrameKind kind = FrameKind::Message;
            const FrameAssembler::Result result = assembler.Next(frame, kind);
            if (result == FrameAssembler::Result::Incomplete)
                break;
            if (result == FrameAssembler::Result::Malformed)
                return ExchangeStatus::Broken;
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
    reply.clear();
    const std::string frame = EncodeFrame(request, FrameKind::Request);
    if (frame.empty())
        return ExchangeStatus::Unsendable;
    const SocketHolder socket(Detail::ConnectUnixSocket(socketPath));
    if (socket.Get() < 0)
        return ExchangeStatus::Unreachable;
    if (!Detail::WriteFrame(socket.Get(), frame, FrameDescriptors(request)))
        return ExchangeStatus::Broken;
    return AwaitReply(socket.Get(), silenceLimit, reply);
}

} // namespace Platform
} // namespace Korvane
