#include "platform/InstallerImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Korvane
{
namespace Platform
{
namespace
{
constexpr char kSquashfsMagic[] = {'h', 's', 'q', 's'};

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

bool StartsWithSquashfsMagic(const boost::filesystem::path& file)
{
    // O_NONBLOCK: a fifo planted at the name must not hang the caller; it is
    // refused below as not a regular file.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return false;
    struct stat status;
    char prefix[sizeof kSquashfsMagic];
    const bool squashfs = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                          ReadPrefix(descriptor, prefix, sizeof prefix) == sizeof prefix &&
                          std::memcmp(prefix, kSquashfsMagic, sizeof prefix) == 0;
    ::close(descriptor);
    return squashfs;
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
    }
    return "unknown";
}

InstallerKind DetectInstallerKind(const boost::filesystem::path& file)
{
    return StartsWithSquashfsMagic(file) ? InstallerKind::Squashfs : InstallerKind::DiskImage;
}

} // namespace Platform
} // namespace Korvane
