/*
 * Chooses which installer class handles a file, from the kind DetectInstallerKind reports for it.
 */
#include "platform/InstallerImage.h"
#include "platform/linux/DebianPackageInstaller.h"
#include "platform/linux/DiskImageInstaller.h"
#include "platform/linux/SquashfsInstaller.h"

namespace Korvane
{
namespace Platform
{

std::unique_ptr<IInstallerImage> InstallerImageFor(const boost::filesystem::path& file,
                                                   const InstallerTools& tools)
{
    switch (DetectInstallerKind(file))
    {
    case InstallerKind::Squashfs:
        return std::make_unique<SquashfsInstaller>(file, tools);
    case InstallerKind::DebianPackage:
        return std::make_unique<DebianPackageInstaller>(file, tools);
    // DiskImage leaves the switch, so it and any kind the switch does not list get the disk image
    // installer.
    case InstallerKind::DiskImage:
        break;
    }
    return std::make_unique<DiskImageInstaller>(file, tools);
}

} // namespace Platform
} // namespace Korvane
