#pragma once

#include "platform/InstallerImage.h"

namespace Korvane
{
namespace Platform
{

// A bare Debian package (such as the one a patch builds): nothing to
// attach, the package is the file itself. Installed with dpkg like the
// package inside a squashfs image; installing needs root.
class DebianPackageInstaller : public IInstallerImage
{
  public:
    DebianPackageInstaller(const boost::filesystem::path& package, const InstallerTools& tools);

    InstallerKind Kind() const override { return InstallerKind::DebianPackage; }
    const boost::filesystem::path& Image() const override { return mPackage; }
    // Mounts nothing and makes no mount point: the package is ready as it is.
    InstallerStepResult Attach(const boost::filesystem::path& mountPoint) override;
    bool IsAttached() const override { return mAttached; }
    const boost::filesystem::path& MountPoint() const override { return mNoMountPoint; }
    // The package itself, once attached.
    FoundPackage FindPackage() const override;
    InstallerStepResult Install(const boost::filesystem::path& package) override;
    InstallerStepResult Detach() override;
    InstallerStepResult OpenForUser(const boost::filesystem::path& file) override;

  private:
    boost::filesystem::path mPackage;
    InstallerTools mTools;
    bool mAttached = false;
    const boost::filesystem::path mNoMountPoint;
};

} // namespace Platform
} // namespace Korvane
