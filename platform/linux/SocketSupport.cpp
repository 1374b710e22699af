/*
 * Unix-domain stream helpers: connecting by path, writing whole frames whose descriptors travel as
 * SCM_RIGHTS with the first byte, receiving bytes with any descriptors that came along, and a
 * nonblocking pipe with a draining read. Sends use MSG_NOSIGNAL and calls are retried on EINTR.
 */
#include "platform/linux/SocketSupport.h"

#include "platform/MessageFrame.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Korvane
{
namespace Platform
{
namespace Detail
{

int ConnectUnixSocket(const std::string& path)
{
    sockaddr_un address{};
    // The path plus its terminating NUL must fit in sun_path; an empty path is refused.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result = 0;
    do
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; a zero-byte
        // send counts as failure.
        const ssize_t written = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool WriteFrame(int fd, const std::string& frame, const std::vector<int>& descriptors)
{
    if (descriptors.empty())
        return WriteAll(fd, frame);
    // Descriptors need at least one byte to ride on, and the control buffer below holds at most
    // kMaxFrameDescriptors of them.
    if (frame.empty() || descriptors.size() > kMaxFrameDescriptors)
        return false;
    // The descriptors ride on the first byte alone, so that they belong to
    // this frame whatever the receiver reads at once.
    char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)] = {};
    iovec vector{const_cast<char*>(frame.data()), 1};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // Only the space for the actual count is declared; for two descriptors that is CMSG_SPACE(2 *
    // sizeof(int)).
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    ssize_t sent = -1;
    do
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // Only the first byte went with the descriptors; for frame "abc" the rest, "bc", is written
    // plainly.
    if (sent != 1)
        return false;
    return WriteAll(fd, frame.substr(1));
}

ssize_t ReceiveWithDescriptors(int fd, char* buffer, size_t capacity, std::vector<int>& descriptors,
                               int flags)
{
    descriptors.clear();
    char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)] = {};
    iovec vector{buffer, capacity};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t count = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (count < 0)
        return count;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header))
    {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // Each descriptor is one int after the header, so a cmsg_len of CMSG_LEN(2 * sizeof(int))
        // gives two; memcpy avoids unaligned reads.
        const size_t found = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t index = 0; index < found; ++index)
        {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header) + index * sizeof(int), sizeof(int));
            descriptors.push_back(received);
        }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0)
    {
        for (int received : descriptors)
            close(received);
        descriptors.clear();
        errno = EMSGSIZE;
        return -1;
    }
    return count;
}

bool MakeWakePipe(int fds[2])
{
    // O_NONBLOCK lets DrainPipe stop with -1 once the pipe is empty instead of blocking.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    return true;
}

void DrainPipe(int fd)
{
    char buffer[64];
    // Ends at end of file, at an empty nonblocking pipe, or on any error.
    while (read(fd, buffer, sizeof(buffer)) > 0)
    {
    }
}

} // namespace Detail
} // namespace Platform
} // namespace Korvane
