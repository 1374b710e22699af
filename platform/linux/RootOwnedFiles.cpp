/*
 * Vets and reads files that only root may change. WritableByOthersReason walks each existing
 * prefix of an absolute path, and walks again on the resolved path when a root-owned link was
 * crossed. ReadRootOwnedFiles checks the directory through its own descriptor and opens each
 * sorted entry relative to it, so checks and reads concern the same objects. An empty reason means
 * no objection. A link or non-root entry refuses the whole set, while other per-file failures are
 * only listed as unreadable.
 */
#include "platform/RootOwnedFiles.h"
#include "platform/OwnedDescriptor.h"

#include <boost/filesystem/operations.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Platform
{
namespace
{
using Descriptor = Platform::OwnedDescriptor;

// A directory on the way: root's, and either closed to others' writes or
// sticky.
std::string AncestorReason(const std::string& path, const struct stat& status)
{
    if (status.st_uid != 0)
        return path + " is not owned by root";
    // World-writable sticky folders such as /tmp pass, since others there can only remove their
    // own entries; group write is not judged here.
    if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0)
        return path + " is writable by others";
    return std::string();
}

// The existing prefixes of `path` ("/", "/a", "/a/b", ...), checked with
// lstat: nothing on the way is followed.
std::string ChainReason(const fs::path& path, bool& sawLink)
{
    fs::path prefix;
    for (const fs::path& part : path)
    {
        // For "/a/b" the boost iteration yields "/", "a", "b", so prefix becomes "/", "/a", "/a/b"
        // in turn.
        prefix /= part;
        struct stat status
        {
        };
        // A missing prefix ends the walk with no objection, since nothing beyond it exists; any
        // other lstat error is a refusal.
        if (lstat(prefix.c_str(), &status) != 0)
            return errno == ENOENT
                       ? std::string()
                       : prefix.string() + " cannot be checked: " + std::strerror(errno);
        if (S_ISLNK(status.st_mode))
        {
            if (status.st_uid != 0)
                return prefix.string() + " is a link not owned by root";
            // A root-owned link is passed over here; the caller sees sawLink and checks the
            // resolved path as well.
            sawLink = true;
            continue;
        }
        if (!S_ISDIR(status.st_mode))
            continue;
        const std::string reason = AncestorReason(prefix.string(), status);
        if (!reason.empty())
            return reason;
    }
    return std::string();
}

std::string OwnedByRootReason(const std::string& path, const struct stat& status)
{
    if (status.st_uid != 0)
        return path + " is not owned by root";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " is writable by group or others";
    return std::string();
}

bool EndsWith(const std::string& name, const std::string& suffix)
{
    // Strictly longer: a name that is only the suffix, such as ".x" for suffix ".x", does not
    // match, while "a.x" does.
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> EntryNames(int directory, const std::string& extension, int& error)
{
    std::vector<std::string> names;
    // fdopendir takes the descriptor: it gets one of its own.
    DIR* listing = fdopendir(dup(directory));
    if (listing == nullptr)
    {
        error = errno;
        return names;
    }
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // only a nonzero errno afterwards marks an error.
    errno = 0;
    while (const dirent* entry = readdir(listing))
    {
        const std::string name = entry->d_name;
        if (EndsWith(name, extension))
            names.push_back(name);
        errno = 0;
    }
    error = errno;
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the whole file (at most `maxSize` bytes); false with `why` otherwise.
bool ReadAll(int fd, size_t maxSize, std::string& text, std::string& why)
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
        {
            why = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (count == 0)
            return true;
        text.append(buffer, static_cast<size_t>(count));
        // Checked after each chunk, so a file of exactly maxSize bytes passes; with maxSize 10000
        // the third 4096-byte chunk makes 12288 and fails.
        if (text.size() > maxSize)
        {
            why = "is over " + std::to_string(maxSize) + " bytes";
            return false;
        }
    }
}
} // namespace

std::string WritableByOthersReason(const fs::path& path)
{
    if (!path.is_absolute())
        return path.string() + " is not an absolute path";
    bool sawLink = false;
    std::string reason = ChainReason(path, sawLink);
    if (!reason.empty() || !sawLink)
        return reason;
    boost::system::error_code error;
    // weakly_canonical resolves links in the part that exists and keeps a missing tail as written,
    // so the second walk checks where the path really leads.
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error)
        return path.string() + " cannot be resolved: " + error.message();
    return ChainReason(resolved, sawLink);
}

RootOwnedFiles ReadRootOwnedFiles(const fs::path& directory, const std::string& extension,
                                  size_t maxSize)
{
    RootOwnedFiles result;
    // O_NOFOLLOW makes a link at the directory's name fail with ELOOP and O_DIRECTORY makes a
    // non-directory fail with ENOTDIR; both become a refusal below.
    const Descriptor folder(
        open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0)
    {
        if (errno == ENOENT)
            result.mMissing = true;
        else if (errno == ELOOP || errno == ENOTDIR)
            result.mRefusal = directory.string() + " is a link or not a directory";
        else
            result.mRefusal = directory.string() + " cannot be opened: " + std::strerror(errno);
        return result;
    }
    struct stat status
    {
    };
    if (fstat(folder.Get(), &status) != 0)
    {
        result.mRefusal = directory.string() + " cannot be checked: " + std::strerror(errno);
        return result;
    }
    result.mRefusal = OwnedByRootReason(directory.string(), status);
    if (!result.mRefusal.empty())
        return result;

    int listError = 0;
    const std::vector<std::string> names = EntryNames(folder.Get(), extension, listError);
    if (listError != 0)
    {
        result.mRefusal = directory.string() + " cannot be listed: " + std::strerror(listError);
        return result;
    }
    for (const std::string& name : names)
    {
        const std::string path = (directory / name).string();
        // Opening relative to the checked directory's descriptor means a renamed parent cannot
        // redirect the open; O_NONBLOCK keeps a FIFO from stalling it, and such entries fail the
        // regular-file test below.
        const Descriptor file(
            openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.Get() < 0)
        {
            if (errno == ELOOP)
            {
                result.mRefusal = path + " is a link";
                return result;
            }
            result.mUnreadable.push_back(path + ": cannot be opened: " + std::strerror(errno));
            continue;
        }
        if (fstat(file.Get(), &status) != 0)
        {
            result.mUnreadable.push_back(path + ": cannot be checked");
            continue;
        }
        // Ownership is judged before type, so a non-root entry of any kind refuses the set;
        // `status` is reused from the directory check.
        result.mRefusal = OwnedByRootReason(path, status);
        if (!result.mRefusal.empty())
            return result;
        if (!S_ISREG(status.st_mode))
        {
            result.mUnreadable.push_back(path + ": is not a regular file");
            continue;
        }
        RootOwnedFiles::File read;
        read.mName = path;
        std::string why;
        if (ReadAll(file.Get(), maxSize, read.mText, why))
            result.mFiles.push_back(std::move(read));
        else
            result.mUnreadable.push_back(path + ": " + why);
    }
    return result;
}

} // namespace Platform
} // namespace Korvane
