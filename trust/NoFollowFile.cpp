/*
 * Reads a small regular file into a string while refusing symlinks, non-regular files and
 * oversized contents. ReadRegularFileNoFollow opens the name with O_NOFOLLOW and O_NONBLOCK and
 * checks the open descriptor with fstat, so the checks and the read concern the same file. It then
 * reads through ReadAtMost with a limit one past maxSize. The Descriptor wrapper closes the
 * descriptor on every return path.
 */
#include "trust/NoFollowFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Korvane
{
namespace Trust
{

namespace
{
// Owns one descriptor. Copying is deleted, so the descriptor is closed exactly once.
class Descriptor
{
  public:
    explicit Descriptor(int descriptor) : mDescriptor(descriptor) {}
    ~Descriptor()
    {
        if (mDescriptor >= 0)
            ::close(mDescriptor);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mDescriptor; }

  private:
    int mDescriptor;
};

std::string OpenError(int error)
{
    // O_NOFOLLOW reports a symlink at the name as ELOOP.
    if (error == ELOOP)
        return "is a symbolic link";
    return std::string("cannot be opened: ") + std::strerror(error);
}

// Reads at most `limit` bytes; the caller asks for one more than it accepts
// so that an oversized file shows without reading it all.
bool ReadAtMost(int descriptor, std::size_t limit, std::string& contents)
{
    contents.resize(limit);
    std::size_t total = 0;
    while (total < limit)
    {
        const ssize_t got = ::read(descriptor, &contents[total], limit - total);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        // End of file before the limit: the string is shrunk below to the bytes actually read.
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    contents.resize(total);
    return true;
}
} // namespace

std::optional<std::string> ReadRegularFileNoFollow(const boost::filesystem::path& file,
                                                   std::size_t maxSize, std::string& error)
{
    Descriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (descriptor.Get() < 0)
    {
        error = OpenError(errno);
        return std::nullopt;
    }
    struct stat status;
    // fstat works on the open descriptor, not on the name, so replacing the name after open does
    // not change what is checked.
    if (::fstat(descriptor.Get(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        error = "is not a regular file";
        return std::nullopt;
    }
    // The size is cast before comparing it with maxSize. With maxSize 4096, a 5000-byte file is
    // refused here without being read.
    if (static_cast<unsigned long long>(status.st_size) > maxSize)
    {
        error = "is over " + std::to_string(maxSize) + " bytes";
        return std::nullopt;
    }
    std::string contents;
    // Asking for maxSize + 1 bytes means that, with maxSize 4096, a file that has grown to 5000
    // bytes yields 4097 bytes, which the check below catches.
    if (!ReadAtMost(descriptor.Get(), maxSize + 1, contents))
    {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    // The file may have grown since fstat.
    if (contents.size() > maxSize)
    {
        error = "is over " + std::to_string(maxSize) + " bytes";
        return std::nullopt;
    }
    error.clear();
    return contents;
}

} // namespace Trust
} // namespace Korvane
