#pragma once

#include "platform/InstallerImage.h"
#include "platform/ProcessRunner.h"

#include <string>
#include <vector>

namespace Korvane
{
namespace Platform
{

// A disk image with a `.pkg` at its top level: attached with
// `hdiutil attach IMAGE -mountpoint DIR`, installed with
// `installer -verboseR -target / -pkg PKG`, detached with `umount -f DIR`,
// opened for the user with `open -W`.
class DiskImageInstaller : public IInstallerImage
{
  public:
    DiskImageInstaller(const boost::filesystem::path& image, const InstallerTools& tools);
    ~DiskImageInstaller() override;
    DiskImageInstaller(const DiskImageInstaller&) = delete;
    DiskImageInstaller& operator=(const DiskImageInstaller&) = delete;

    InstallerKind Kind() const override { return InstallerKind::DiskImage; }
    const boost::filesystem::path& Image() const override { return mImage; }
    InstallerStepResult Attach(const boost::filesystem::path& mountPoint) override;
    bool IsAttached() const override { return !mMountPoint.empty(); }
    const boost::filesystem::path& MountPoint() const override { return mMountPoint; }
    FoundPackage FindPackage() const override;
    InstallerStepResult Install(const boost::filesystem::path& package) override;
    InstallerStepResult Detach() override;
    // Returns when the user quits the opened installer; the tool's exit
    // status says only whether it could open the file.
    InstallerStepResult OpenForUser(const boost::filesystem::path& file) override;

  private:
    InstallerStepResult RunTool(const std::vector<std::string>& arguments, const std::string& what,
                                std::chrono::seconds timeLimit, bool cleanEnvironment) const;

    boost::filesystem::path mImage;
    InstallerTools mTools;
    boost::filesystem::path mMountPoint;
};

} // namespace Platform
} // namespace Korvane
