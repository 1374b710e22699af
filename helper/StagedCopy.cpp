/*
 * Copies the installer open at a caller's descriptor into a staging file the helper creates, and
 * checks the bytes it copied. Make first checks that the source is a regular file of the expected
 * size. It then creates the target exclusively through openat on a directory opened without
 * following symlinks. It reads with pread from offset 0 while hashing, then compares the byte
 * count and the SHA-256 and syncs the file. Any failure after creation unlinks the partial file.
 * SpaceRefusal is a separate statvfs check of free space.
 */
#include "StagedCopy.h"
#include "platform/OwnedDescriptor.h"

#include "trust/Sha256Digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Korvane
{
namespace Helper
{
namespace
{
// Each read and write moves up to 64 KiB.
constexpr size_t kChunkSize = 64 * 1024;

using Descriptor = Platform::OwnedDescriptor;

// The returned Result keeps mCopied false and carries only the reason.
StagedCopy::Result Refused(std::string reason)
{
    StagedCopy::Result result;
    result.mReason = std::move(reason);
    return result;
}

bool WriteAll(int fd, const char* bytes, size_t count)
{
    while (count > 0)
    {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so this loop cannot spin without end.
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Copies and hashes at most `limit` + 1 bytes, so that a file that grows
// while it is read shows as too large instead of being read without end.
std::string CopyAndHash(int source, int target, int64_t limit, int64_t& copied, std::string& error)
{
    Trust::Sha256Digest digest;
    std::vector<char> buffer(kChunkSize);
    copied = 0;
    // The loop goes on while copied <= limit, so one more read past the expected size is tried.
    // With limit 100 and 100 bytes copied, that pread either returns 0 and ends the loop, or
    // returns more bytes and copied then exceeds the limit.
    while (copied <= limit)
    {
        // pread reads at offset copied, so the descriptor's own offset is neither used nor moved.
        const ssize_t count = pread(source, buffer.data(), buffer.size(), copied);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
        {
            error = std::string("the installer cannot be read: ") + std::strerror(errno);
            return std::string();
        }
        if (count == 0)
            break;
        digest.Update(buffer.data(), static_cast<size_t>(count));
        if (!WriteAll(target, buffer.data(), static_cast<size_t>(count)))
        {
            error = std::string("the copy cannot be written: ") + std::strerror(errno);
            return std::string();
        }
        copied += count;
    }
    // A hash is returned even for a short copy; the caller compares copied against the expected
    // size.
    return digest.FinishHex();
}
} // namespace

StagedCopy::Result StagedCopy::Make(int source, const boost::filesystem::path& directory,
                                    const std::string& name, int64_t expectedSize,
                                    const std::string& expectedSha256)
{
    struct stat status
    {
    };
    // fstat runs on the descriptor itself, so the file checked is the same file that is read.
    if (fstat(source, &status) != 0 || !S_ISREG(status.st_mode))
        return Refused("the installer handed over is not a regular file");
    // kMaxInstallerSize is 8 GiB; a negative size is also refused.
    if (expectedSize < 0 || expectedSize > kMaxInstallerSize)
        return Refused("the signed answer gives no usable installer size");
    // The size is checked before anything is created, so a refusal here leaves no file to remove.
    if (status.st_size != expectedSize)
        return Refused("the installer has " + std::to_string(status.st_size) +
                       " bytes, the signed answer says " + std::to_string(expectedSize));

    // O_NOFOLLOW refuses a staging path whose last component is a symlink.
    const Descriptor folder(
        open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0)
        return Refused("the staging directory cannot be opened");
    // O_EXCL makes creation fail when the name already exists, including a copy left over from
    // earlier.
    const Descriptor target(openat(folder.Get(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.Get() < 0)
        return Refused("the staging copy cannot be created: " + std::string(std::strerror(errno)));

    int64_t copied = 0;
    std::string error;
    const std::string sha256 = CopyAndHash(source, target.Get(), expectedSize, copied, error);
    // The first failure wins: read or write error, then byte count, then hash, then fsync.
    if (error.empty() && copied != expectedSize)
        error = "the installer changed while it was copied (" + std::to_string(copied) +
                " bytes, the signed answer says " + std::to_string(expectedSize) + ")";
    else if (error.empty() && sha256 != expectedSha256)
        error = "the installer's SHA-256 " + sha256 + " is not the signed " + expectedSha256;
    else if (error.empty() && fsync(target.Get()) != 0)
        error = "the staging copy cannot be synced";
    if (!error.empty())
    {
        // The name is unlinked relative to the directory descriptor already opened.
        unlinkat(folder.Get(), name.c_str(), 0);
        return Refused(error);
    }
    Result result;
    result.mCopied = true;
    result.mFile = directory / name;
    return result;
}

std::string StagedCopy::SpaceRefusal(const boost::filesystem::path& directory, int64_t size,
                                     int64_t reserved)
{
    struct statvfs space
    {
    };
    if (statvfs(directory.c_str(), &space) != 0)
        return "the staging directory's free space cannot be read: " +
               std::string(std::strerror(errno));
    const unsigned long long available =
        static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
    // For example, a 100 MiB copy with 50 MiB reserved and the 64 MiB margin needs 214 MiB.
    const unsigned long long needed = static_cast<unsigned long long>(size) +
                                      static_cast<unsigned long long>(reserved) +
                                      static_cast<unsigned long long>(kFreeSpaceMargin);
    // An empty string means there is room.
    if (available >= needed)
        return std::string();
    return "not enough space to copy the installer (" + std::to_string(available) +
           " bytes free, " + std::to_string(needed) + " needed)";
}

} // namespace Helper
} // namespace Korvane
