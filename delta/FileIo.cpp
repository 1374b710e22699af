/*
 * Positioned reads and writes that loop until every byte is moved. Because they use pread and
 * pwrite, the descriptor's own file offset is never changed, and callers pass the offset each
 * time.
 */
#include "delta/FileIo.h"

#include <unistd.h>

#include <cerrno>

namespace Korvane
{
namespace Delta
{

bool ReadAt(int descriptor, void* data, std::size_t count, std::uint64_t offset)
{
    auto* bytes = static_cast<char*>(data);
    while (count > 0)
    {
        const ssize_t got = ::pread(descriptor, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 means the file ended before `count` bytes, which fails the same way an error
        // does.
        if (got <= 0)
            return false;
        bytes += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool WriteAt(int descriptor, const void* data, std::size_t count, std::uint64_t offset)
{
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0)
    {
        const ssize_t put = ::pwrite(descriptor, bytes, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes would otherwise repeat forever, so it is treated as a failure.
        if (put <= 0)
            return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

} // namespace Delta
} // namespace Korvane
