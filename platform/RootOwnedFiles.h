#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace Korvane
{
namespace Platform
{

// Checks for what root trusts (a maker's keys, the tools it runs): things
// only root may change.

// Why someone other than root could change what `path` names; empty when
// nobody can. Every directory from "/" down to `path` (those that exist)
// must be owned by root and not writable by others, unless it is sticky
// (such as /tmp: then others cannot rename or remove root's entries); a
// symbolic link on the way must be root's, and so must the directories of
// the path it leads to.
std::string WritableByOthersReason(const boost::filesystem::path& path);

// The files of a directory that only root may change.
struct RootOwnedFiles
{
    struct File
    {
        std::string mName; // the path, for reasons
        std::string mText;
    };
    // The directory does not exist: it holds no files.
    bool mMissing = false;
    // Why the directory or one of its files must not be trusted; empty when
    // all may.
    std::string mRefusal;
    std::vector<File> mFiles;
    // "<path>: <why>" for each file that could not be read (too large, not
    // a regular file, a read error).
    std::vector<std::string> mUnreadable;
};

// Opens `directory` (O_DIRECTORY | O_NOFOLLOW: a link there is refused) and
// each entry named "*<extension>" in it (O_NOFOLLOW, never blocking), and
// accepts the directory and each file only when the open descriptor shows it
// owned by root and not writable by group or others. Files over `maxSize`
// bytes are not read. Entries come in name order.
RootOwnedFiles ReadRootOwnedFiles(const boost::filesystem::path& directory,
                                  const std::string& extension, size_t maxSize);

} // namespace Platform
} // namespace Korvane
