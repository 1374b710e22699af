#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Korvane
{
namespace Platform
{

// File operations for folders the user can write to (Downloads, the state
// folder): none of them follows a symbolic link planted at the name, so a
// link never makes the updater write, read or delete somewhere else.

// Which file a name stands for: the device and inode. A file the user put in
// place of ours under the same name has another identity.
struct FileIdentity
{
    uint64_t mDevice = 0;
    uint64_t mInode = 0;

    bool operator==(const FileIdentity& other) const
    {
        return mDevice == other.mDevice && mInode == other.mInode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the regular file at `path` (the name itself: a link is not
// followed); none when nothing is there or it is not a regular file.
std::optional<FileIdentity> RegularFileIdentity(const boost::filesystem::path& path);

// Whether anything at all has that name: a file, a folder, a link (even a
// dangling one). A name that cannot be looked up counts as taken.
bool IsNameTaken(const boost::filesystem::path& path);

// Creates an empty file that did not exist (O_CREAT | O_EXCL | O_NOFOLLOW,
// mode 0644) and gives its identity. False when the name is taken or the
// file cannot be created.
bool CreateNewFile(const boost::filesystem::path& path, FileIdentity& identity);

// Puts `contents` at `path` in one step: written to a new temporary file in
// the same folder (created exclusively), flushed to disk, then renamed over
// `path`. Whoever reads `path` sees the old or the new contents, never a mix;
// a link at `path` is replaced, not followed. False on any failure (the
// temporary file is removed then).
bool ReplaceFileAtomically(const boost::filesystem::path& path, const std::string& contents);

// Writes `contents` to a new file at `path` (O_CREAT | O_EXCL | O_NOFOLLOW,
// mode 0644) and flushes it to disk. False when the name is taken or the
// file cannot be written (a file it created is removed then).
bool WriteNewFile(const boost::filesystem::path& path, const std::string& contents);

// The contents of the regular file at `path` when it holds at most
// `maxBytes`; none when it is missing, a link, not a regular file, larger, or
// unreadable.
std::optional<std::string> ReadBoundedFile(const boost::filesystem::path& path, size_t maxBytes);

// Removes the name (a link is removed, not its target). True when nothing
// has that name any more.
bool RemoveName(const boost::filesystem::path& path);

} // namespace Platform
} // namespace Korvane
