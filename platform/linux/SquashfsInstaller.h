#pragma once

#include "platform/InstallerImage.h"
#include "platform/ProcessRunner.h"

#include <string>
#include <vector>

namespace Korvane
{
namespace Platform
{

// A squashfs image with a Debian package at its top level: loop-mounted
// read-only (nosuid, nodev, noexec) by the system's mount tool, installed
// with dpkg, opened for the user with xdg-open. Attaching, installing and
// detaching need root.
class SquashfsInstaller : public IInstallerImage
{
  public:
    SquashfsInstaller(const boost::filesystem::path& image, const InstallerTools& tools);
    ~SquashfsInstaller() override;
    SquashfsInstaller(const SquashfsInstaller&) = delete;
    SquashfsInstaller& operator=(const SquashfsInstaller&) = delete;

    InstallerKind Kind() const override { return InstallerKind::Squashfs; }
    const boost::filesystem::path& Image() const override { return mImage; }
    InstallerStepResult Attach(const boost::filesystem::path& mountPoint) override;
    bool IsAttached() const override { return !mMountPoint.empty(); }
    const boost::filesystem::path& MountPoint() const override { return mMountPoint; }
    FoundPackage FindPackage() const override;
    InstallerStepResult Install(const boost::filesystem::path& package) override;
    InstallerStepResult Detach() override;
    InstallerStepResult OpenForUser(const boost::filesystem::path& file) override;

  private:
    CapturedRun RunTool(const std::vector<std::string>& arguments,
                        std::chrono::seconds timeLimit) const;
    bool IsMounted() const;
    InstallerStepResult Unmount();

    boost::filesystem::path mImage;
    InstallerTools mTools;
    boost::filesystem::path mMountPoint;
    // The mount point as /proc/self/mountinfo names it (links resolved).
    boost::filesystem::path mMountedAs;
};

} // namespace Platform
} // namespace Korvane
