#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Korvane
{
namespace Platform
{
namespace Detail
{

// Connected stream socket to `path`, or -1.
int ConnectUnixSocket(const std::string& path);
// Writes every byte (no SIGPIPE); false on any failure.
bool WriteAll(int fd, const std::string& bytes);
// Writes every byte of a frame, `descriptors` (SCM_RIGHTS) with the first
// ones; false on any failure.
bool WriteFrame(int fd, const std::string& frame, const std::vector<int>& descriptors);
// One recvmsg: up to `capacity` bytes into `buffer` and the descriptors
// that came with them (close-on-exec). The result as recv's; a truncated set
// of descriptors (more than a frame may carry) is an error (-1, EMSGSIZE),
// with whatever did arrive closed.
ssize_t ReceiveWithDescriptors(int fd, char* buffer, size_t capacity, std::vector<int>& descriptors,
                               int flags);
// A pipe whose ends are close-on-exec; false on failure.
bool MakeWakePipe(int fds[2]);
void DrainPipe(int fd);

} // namespace Detail
} // namespace Platform
} // namespace Korvane
