#include "platform/InstallerImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Korvane
{
namespace Platform
{
namespace
{
constexpr char kSquashfsMagic[] = {'h', 's', 'q', 's'};
constexpr char kArchiveMagic[] = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};

std::string UnderRoot(const std::string& platformRoot, const std::string& absolutePath)
{
    return platformRoot.empty() ? absolutePath : platformRoot + absolutePath;
}

// Reads up to `count` bytes from the start; fewer at the end of the file.
size_t ReadPrefix(int descriptor, char* buffer, size_t count)
{
    size_t got = 0;
    while (got < count)
    {
        const ssize_t read = ::read(descriptor, buffer + got, count - got);
        if (read > 0)
            got += static_cast<size_t>(read);
        else if (read == 0 || errno != EINTR)
            break;
    }
    return got;
}

// The first bytes of the regular file `file` (at most sizeof kArchiveMagic);
// empty for anything else.
std::string Prefix(const boost::filesystem::path& file)
{
    // O_NONBLOCK: a fifo planted at the name must not hang the caller; it is
    // refused below as not a regular file.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return std::string();
    struct stat status;
    char prefix[sizeof kArchiveMagic];
    size_t got = 0;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode))
        got = ReadPrefix(descriptor, prefix, sizeof prefix);
    ::close(descriptor);
    return std::string(prefix, got);
}

template <size_t Size> bool StartsWith(const std::string& prefix, const char (&magic)[Size])
{
    return prefix.size() >= Size && std::memcmp(prefix.data(), magic, Size) == 0;
}
} // namespace

InstallerTools InstallerToolsUnderRoot(const std::string& platformRoot)
{
    InstallerTools tools;
    tools.mDiskImageTool = UnderRoot(platformRoot, tools.mDiskImageTool);
    tools.mDiskImageDetachTool = UnderRoot(platformRoot, tools.mDiskImageDetachTool);
    tools.mPackageInstaller = UnderRoot(platformRoot, tools.mPackageInstaller);
    tools.mOpenTool = UnderRoot(platformRoot, tools.mOpenTool);
    tools.mXdgOpen = UnderRoot(platformRoot, tools.mXdgOpen);
    return tools;
}

const char* InstallerKindName(InstallerKind kind)
{
    switch (kind)
    {
    case InstallerKind::DiskImage:
        return "disk image";
    case InstallerKind::Squashfs:
        return "squashfs image";
    case InstallerKind::DebianPackage:
        return "Debian package";
    }
    return "unknown";
}

InstallerKind DetectInstallerKind(const boost::filesystem::path& file)
{
    const std::string prefix = Prefix(file);
    if (StartsWith(prefix, kSquashfsMagic))
        return InstallerKind::Squashfs;
    if (StartsWith(prefix, kArchiveMagic))
        return InstallerKind::DebianPackage;
    return InstallerKind::DiskImage;
}

} // namespace Platform
} // namespace Korvane
