/*
 * Creates the helper's state tree and stops at the first failure, leaving its reason in `error`.
 * The state root's parents are made one component at a time. The state root and its four
 * subdirectories are then each made or checked as root-owned real directories narrowed to 0700.
 */
#include "SystemLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Korvane
{
namespace Helper
{
namespace
{
// A directory of the helper's own: made 0700 when missing; an existing one
// must be a real directory owned by root, and is narrowed to 0700.
bool PrepareDirectory(const boost::filesystem::path& directory, std::string& error)
{
    // EEXIST is accepted so that an existing entry gets checked below instead of refused.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot create " + directory.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat status
    {
    };
    // lstat does not follow links, so a symlink in the directory's place fails S_ISDIR and is
    // refused.
    if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0)
    {
        error = directory.string() + " is not a directory owned by root";
        return false;
    }
    // Masking with 07777 also catches setuid, setgid and sticky bits, so 01700 is narrowed too.
    if ((status.st_mode & 07777) != 0700 && chmod(directory.c_str(), 0700) != 0)
    {
        error = "cannot restrict " + directory.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool MakeParents(const boost::filesystem::path& directory, std::string& error)
{
    boost::filesystem::path partial;
    for (const boost::filesystem::path& part : directory)
    {
        partial /= part;
        // Existing components are accepted as they are; new ones get 0755, less the umask main set
        // to 022.
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
        {
            error = "cannot create " + partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}
} // namespace

bool PrepareStateDirectories(const SystemLayout& layout, std::string& error)
{
    // The root comes first because the subdirectories are made inside it.
    if (!MakeParents(layout.StateRoot().parent_path(), error) ||
        !PrepareDirectory(layout.StateRoot(), error))
        return false;
    for (const boost::filesystem::path& directory :
         {layout.RecordDirectory(), layout.StagingDirectory(), layout.MountDirectory(),
          layout.RequestDirectory()})
        if (!PrepareDirectory(directory, error))
            return false;
    return true;
}

} // namespace Helper
} // namespace Korvane
