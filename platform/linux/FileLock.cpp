#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace Korvane
{
namespace Platform
{
namespace
{
constexpr auto kRetryInterval = std::chrono::milliseconds(10);
}

FileLock::FileLock(const boost::filesystem::path& path, std::chrono::milliseconds wait)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Polled rather than blocking, so that the wait has a bound.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
    mFd = fd;
}

FileLock::~FileLock()
{
    Release();
}

FileLock::FileLock(FileLock&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other)
    {
        Release();
        mFd = std::exchange(other.mFd, -1);
    }
    return *this;
}

void FileLock::Release()
{
    // Closing the only descriptor of the open file releases its lock.
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

} // namespace Platform
} // namespace Korvane
