#pragma once

// Steps both installer image kinds share: checking the mount point, finding
// the package at the image's top level, turning a tool run into a result.

#include "platform/InstallerImage.h"
#include "platform/ProcessRunner.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Korvane
{
namespace Platform
{

// Why `mountPoint` must not be used (empty when it may): it must be an
// absolute path whose name is free, in an existing directory (not a link)
// owned by root or by us that nobody else can write to, unless it is sticky
// (then nobody else can swap our entry).
std::string MountPointRefusal(const boost::filesystem::path& mountPoint);

// Why `image` must not be attached (empty when it may): it must be a regular
// file, not a link.
std::string ImageRefusal(const boost::filesystem::path& image);

// The first regular file (never a link) named "*.<extension>" at the top
// level of `directory`, in name order.
FoundPackage FirstPackageAtTopLevel(const boost::filesystem::path& directory,
                                    const std::string& extension);

// The step's result from the tool's run: ok when it exited with 0, otherwise
// a reason naming `what` and how the tool ended.
InstallerStepResult ResultOfRun(const CapturedRun& run, const std::string& what,
                                std::chrono::seconds timeLimit);

// dpkg's command line that installs `package` into the database `tools`
// names, asking nobody anything and never downgrading.
std::vector<std::string> DpkgInstallCommand(const InstallerTools& tools,
                                            const boost::filesystem::path& package);

// Installs `package` with dpkg (DpkgInstallCommand, clean environment,
// the install time limit) and checks that dpkg's database then holds the
// package's own version: dpkg ends with status 0 also when it skipped the
// package (it will not downgrade), which must not read as installed.
InstallerStepResult InstallWithDpkg(const InstallerTools& tools,
                                    const boost::filesystem::path& package);

// Hands `file` to the desktop's opener (`tools`' xdg-open) in the user's own
// environment, which the opener needs to find their session.
InstallerStepResult OpenWithDesktop(const InstallerTools& tools,
                                    const boost::filesystem::path& file);

InstallerStepResult Refused(const std::string& reason);
InstallerStepResult Succeeded(const std::string& toolOutput = std::string());

} // namespace Platform
} // namespace Korvane
