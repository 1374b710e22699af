/*
 * Creates, replaces, reads and removes files by name without following a link at the final name.
 * New files use O_EXCL, so nothing already there is reused. Writes are full and fsynced before
 * success, and a file made here is removed again on later failure. A replacement is a temporary
 * sibling renamed over the target.
 */
#include "platform/SafeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace Korvane
{
namespace Platform
{
namespace
{
constexpr mode_t kFileMode = 0644;

FileIdentity IdentityOf(const struct stat& status)
{
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool WriteAll(int fd, const std::string& contents)
{
    size_t written = 0;
    while (written < contents.size())
    {
        const ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        // A zero-byte write would loop forever, so it counts as failure like an error; only EINTR
        // is retried.
        if (count <= 0)
            return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

// The rename is only durable once the folder's entry is on disk too.
void SyncFolder(const boost::filesystem::path& folder)
{
    // An empty parent means a bare file name in the current folder; failures here are ignored
    // because the rename already happened.
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}
} // namespace

std::optional<FileIdentity> RegularFileIdentity(const boost::filesystem::path& path)
{
    struct stat status
    {
    };
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return IdentityOf(status);
}

bool IsNameTaken(const boost::filesystem::path& path)
{
    struct stat status
    {
    };
    // Any lstat failure other than ENOENT counts as taken, so an uncheckable name is never treated
    // as free; a dangling link also counts.
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

bool CreateNewFile(const boost::filesystem::path& path, FileIdentity& identity)
{
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return false;
    struct stat status
    {
    };
    const bool measured = ::fstat(fd, &status) == 0;
    ::close(fd);
    // The file was made here, so it is removed when its identity cannot be known.
    if (!measured)
    {
        ::unlink(path.c_str());
        return false;
    }
    identity = IdentityOf(status);
    return true;
}

bool WriteNewFile(const boost::filesystem::path& path, const std::string& contents)
{
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, contents) && ::fsync(fd) == 0;
    // A close failure can report a delayed write error, so it fails the call just like a write
    // failure.
    if (::close(fd) != 0 || !written)
    {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool ReplaceFileAtomically(const boost::filesystem::path& path, const std::string& contents)
{
    const boost::filesystem::path folder = path.parent_path();
    // The temporary sits in the same folder so rename stays within one file system and is atomic;
    // for /d/x.conf the pattern is /d/.x.conf.XXXXXX.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates with O_EXCL: nothing planted at the temporary name is used.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkstemp files start at mode 0600; fchmod sets the final mode before rename makes the file
    // visible under the real name.
    const bool written = ::fchmod(fd, kFileMode) == 0 && WriteAll(fd, contents) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(name.data(), path.c_str()) != 0)
    {
        ::unlink(name.data());
        return false;
    }
    SyncFolder(folder);
    return true;
}

std::optional<std::string> ReadBoundedFile(const boost::filesystem::path& path, size_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat status
    {
    };
    std::optional<std::string> result;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) <= maxBytes)
    {
        // One byte more than fstat saw tells a file that grew since (a large
        // bound costs nothing for a small file).
        std::vector<char> buffer(
            std::min<uint64_t>(maxBytes, static_cast<uint64_t>(status.st_size)) + 1);
        size_t total = 0;
        while (total < buffer.size())
        {
            const ssize_t count = ::read(fd, buffer.data() + total, buffer.size() - total);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
            {
                if (count == 0)
                    result = std::string(buffer.data(), total);
                break;
            }
            total += static_cast<size_t>(count);
        }
        // A full buffer means more than st_size bytes arrived, so the file grew and is rejected;
        // for st_size 100 the buffer is 101, and reading 100 then end gives the text.
        if (total >= buffer.size())
            result.reset();
    }
    ::close(fd);
    return result;
}

bool RemoveName(const boost::filesystem::path& path)
{
    // An already missing name counts as removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace Platform
} // namespace Korvane
