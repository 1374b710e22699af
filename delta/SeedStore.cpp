/*
 * Keeps one payload per product under <cache>/<sku> and hands it back only after checking it.
 * Every operation starts with OpenProductDirectory. It checks the sku, then opens the cache folder
 * and the product folder without following a symlink, and only when they belong to the effective
 * user and are not group- or world-writable. All later names are resolved relative to that
 * descriptor. Writers create a randomly named temporary file, fill and fsync it, then Publish
 * renames it to "<sha256>.payload" and deletes every other entry. Readers accept only regular
 * files whose names have that exact form and whose content hashes to the name.
 */
#include "delta/SeedStore.h"

#include "delta/DebianPayload.h"
#include "delta/FileHandle.h"
#include "delta/FileIo.h"
#include "delta/PayloadTarget.h"
#include "trust/Sha256Digest.h"

#include <boost/filesystem/operations.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Delta
{
namespace
{
// kSuffixSize counts ".payload" without its terminating NUL, so a seed name is 64 + 8 = 72
// characters.
constexpr char kSuffix[] = ".payload";
constexpr std::size_t kSuffixSize = sizeof(kSuffix) - 1;
// Temporary names never end in the suffix, so Recorded never lists them.
constexpr char kTemporaryPrefix[] = ".seed-";
constexpr std::size_t kShaSize = 64;

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Opens `name` below `parent` (or the absolute `name` when `parent` is
// AT_FDCWD) as a directory, creating it 0700 when missing, never through a
// symlink, and only when it is ours and nobody else may write it.
FileHandle OpenOwnDirectory(int parent, const std::string& name, std::string& error)
{
    // EEXIST is accepted so that an existing folder is reused. The 0700 mode is subject to the
    // umask, and the checks below apply in either case.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = SystemError("cannot create " + name);
        return FileHandle();
    }
    // O_NOFOLLOW refuses a symlink only as the last component; with AT_FDCWD and an absolute path,
    // the folders above it are followed.
    FileHandle directory(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status
    {
    };
    // fstat on the opened descriptor checks the very folder that was opened, not whatever the name
    // may point to later.
    if (!directory.IsOpen() || ::fstat(directory.Get(), &status) != 0)
    {
        error = SystemError("cannot open the folder " + name);
        return FileHandle();
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        error = "the folder " + name + " belongs to someone else or others may write it";
        return FileHandle();
    }
    return directory;
}

FileHandle OpenProductDirectory(const fs::path& cache, const std::string& sku, std::string& error)
{
    // The sku is checked first because it becomes a path component: IsValidSku excludes '/', and
    // refusing a leading '.' rules out "." and "..".
    if (!SeedStore::IsValidSku(sku))
    {
        error = "\"" + sku + "\" cannot name a folder";
        return FileHandle();
    }
    if (!cache.has_parent_path() || !cache.is_absolute())
    {
        error = "the cache folder is not known";
        return FileHandle();
    }
    // The folders above the cache folder are the user's own (~/.cache).
    boost::system::error_code ignored;
    // Failures here are ignored; a missing parent then shows up as an error from OpenOwnDirectory
    // below.
    fs::create_directories(cache.parent_path(), ignored);
    const FileHandle root = OpenOwnDirectory(AT_FDCWD, cache.string(), error);
    if (!root.IsOpen())
        return FileHandle();
    return OpenOwnDirectory(root.Get(), sku, error);
}

std::vector<std::string> EntryNames(int directory)
{
    std::vector<std::string> names;
    // fdopendir takes ownership of the descriptor it is given, and closedir closes it. A duplicate
    // is therefore listed so the caller's handle stays open, and when fdopendir fails the
    // duplicate is closed by hand.
    const int copy = ::dup(directory);
    if (copy < 0)
        return names;
    const auto close = [](DIR* opened) { ::closedir(opened); };
    std::unique_ptr<DIR, decltype(close)> listing(::fdopendir(copy), close);
    if (!listing)
    {
        ::close(copy);
        return names;
    }
    ::rewinddir(listing.get());
    while (const dirent* entry = ::readdir(listing.get()))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

std::string SeedName(const std::string& sha256)
{
    return sha256 + kSuffix;
}

// Moves the written temporary file to the seed's name and removes every
// other seed and leftover temporary file of the product.
bool Publish(int directory, const std::string& temporary, const std::string& sha256,
             std::string& error)
{
    const std::string name = SeedName(sha256);
    // renameat within one directory replaces an existing file of that name in one step, so a seed
    // with the same hash is overwritten, never duplicated.
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0)
    {
        error = SystemError("cannot rename the new seed");
        ::unlinkat(directory, temporary.c_str(), 0);
        return false;
    }
    ::fsync(directory);
    // Deletion failures are ignored, and flag 0 makes unlinkat skip any directory.
    for (const std::string& other : EntryNames(directory))
        if (other != name)
            ::unlinkat(directory, other.c_str(), 0);
    return true;
}

// A fresh file for a new seed in `directory`; `name` receives its name.
FileHandle CreateTemporary(int directory, std::string& name, std::string& error)
{
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        // Each name joins two random numbers. Only EEXIST leads to another try; any other error
        // returns at once with `error` set.
        name = kTemporaryPrefix + std::to_string(random()) + std::to_string(random());
        FileHandle file(::openat(directory, name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.IsOpen() || errno != EEXIST)
        {
            if (!file.IsOpen())
                error = SystemError("cannot create a seed file");
            return file;
        }
    }
    error = "cannot create a seed file: every name tried exists";
    return FileHandle();
}
} // namespace

SeedStore::SeedStore(fs::path cacheDirectory) : mCacheDirectory(std::move(cacheDirectory)) {}

bool SeedStore::KeepPackage(const std::string& sku, const fs::path& package,
                            std::string& error) const
{
    const FileHandle directory = OpenProductDirectory(mCacheDirectory, sku, error);
    if (!directory.IsOpen())
        return false;
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
    const FileHandle input(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!input.IsOpen())
    {
        error = SystemError("cannot open " + package.string());
        return false;
    }
    std::string temporary;
    const FileHandle output = CreateTemporary(directory.Get(), temporary, error);
    if (!output.IsOpen())
        return false;
    const DebianPayload::Written written = DebianPayload::Write(input.Get(), output.Get());
    // The fsync comes before Publish so the renamed file already has its content on disk. On
    // either failure the temporary is removed, and the previous seed is untouched.
    if (!written.mOk || ::fsync(output.Get()) != 0)
    {
        error = written.mOk ? SystemError("cannot write the seed") : written.mError;
        ::unlinkat(directory.Get(), temporary.c_str(), 0);
        return false;
    }
    // The seed's name comes from written.mSha256 as DebianPayload::Write reports it.
    return Publish(directory.Get(), temporary, written.mSha256, error);
}

bool SeedStore::KeepPayload(const std::string& sku, std::string_view payload,
                            const std::string& sha256, std::string& error) const
{
    // The hash is checked for form because it becomes the file name. Whether it matches `payload`
    // is checked only later, when Load hashes the seed again.
    if (!IsSha256Hex(sha256))
    {
        error = "the seed's SHA-256 is not 64 lower-case hex digits";
        return false;
    }
    const FileHandle directory = OpenProductDirectory(mCacheDirectory, sku, error);
    if (!directory.IsOpen())
        return false;
    std::string temporary;
    const FileHandle output = CreateTemporary(directory.Get(), temporary, error);
    if (!output.IsOpen())
        return false;
    if (!WriteAt(output.Get(), payload.data(), payload.size(), 0) || ::fsync(output.Get()) != 0)
    {
        error = SystemError("cannot write the seed");
        ::unlinkat(directory.Get(), temporary.c_str(), 0);
        return false;
    }
    return Publish(directory.Get(), temporary, sha256, error);
}

std::vector<std::string> SeedStore::Recorded(const std::string& sku) const
{
    std::vector<std::string> hashes;
    std::string error;
    const FileHandle directory = OpenProductDirectory(mCacheDirectory, sku, error);
    if (!directory.IsOpen())
        return hashes;
    for (const std::string& name : EntryNames(directory.Get()))
    {
        struct stat status
        {
        };
        // A name must be exactly 72 characters, end in ".payload" and start with 64 lower-case hex
        // digits. It must also name a regular file that is not itself a symlink. Temporaries and
        // anything else are skipped.
        if (name.size() == kShaSize + kSuffixSize &&
            name.compare(kShaSize, kSuffixSize, kSuffix) == 0 &&
            IsSha256Hex(std::string_view(name).substr(0, kShaSize)) &&
            ::fstatat(directory.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            hashes.push_back(name.substr(0, kShaSize));
    }
    return hashes;
}

std::optional<std::string> SeedStore::Load(const std::string& sku, const std::string& sha256,
                                           std::string& error) const
{
    // Checked before the name is built, so `sha256` cannot carry a path.
    if (!IsSha256Hex(sha256))
    {
        error = "no seed can have that SHA-256";
        return std::nullopt;
    }
    const FileHandle directory = OpenProductDirectory(mCacheDirectory, sku, error);
    if (!directory.IsOpen())
        return std::nullopt;
    const std::string name = SeedName(sha256);
    const FileHandle file(
        ::openat(directory.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0)
    {
        error = errno == ELOOP ? "the seed is a symbolic link" : SystemError("no seed");
        return std::nullopt;
    }
    // The size is capped by kMaxPayloadSize before a buffer of st_size bytes is allocated.
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kMaxPayloadSize)
    {
        error = "the seed is not a regular file of a payload's size";
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    if (!ReadAt(file.Get(), bytes.data(), bytes.size(), 0))
    {
        error = SystemError("cannot read the seed");
        return std::nullopt;
    }
    if (Trust::Sha256Digest::OfBytes(bytes) != sha256)
    {
        error = "the seed was altered since it was kept";
        ::unlinkat(directory.Get(), name.c_str(), 0);
        return std::nullopt;
    }
    return bytes;
}

void SeedStore::Forget(const std::string& sku) const
{
    std::string error;
    const FileHandle directory = OpenProductDirectory(mCacheDirectory, sku, error);
    if (!directory.IsOpen())
        return;
    // Removes temporaries as well. Failures are ignored, and the product folder itself remains.
    for (const std::string& name : EntryNames(directory.Get()))
        ::unlinkat(directory.Get(), name.c_str(), 0);
}

bool SeedStore::IsValidSku(const std::string& sku)
{
    // For example, "widget-1.2_x" passes, while ".hidden", "a/b" and an empty string do not.
    if (sku.empty() || sku.size() > 128 || sku.front() == '.')
        return false;
    for (const char character : sku)
        if (!((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
              (character >= '0' && character <= '9') || character == '.' || character == '-' ||
              character == '_'))
            return false;
    return true;
}

} // namespace Delta
} // namespace Korvane
