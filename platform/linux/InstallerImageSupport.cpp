/*
 * Holds the checks and tool runs that the Linux installer classes share. Each refusal function
 * returns an empty string when a path may be used and a readable reason otherwise, so callers test
 * the result with empty(). Tool runs go through RunProcessCapturingOutput, and ResultOfRun turns
 * each run into an InstallerStepResult. Refused and Succeeded build the other results.
 * InstallWithDpkg reads the package's own name and version, runs dpkg, and then queries dpkg's
 * database to confirm that this version is the one installed.
 */
#include "platform/linux/InstallerImageSupport.h"

#include "platform/DebianPackages.h"
#include "platform/SafeFiles.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Platform
{
namespace
{
// An image with more top-level entries than this is not an installer.
constexpr size_t kMaxTopLevelEntries = 10000;

// At least one character must come before the dot. With "pkg", "a.pkg" matches, but ".pkg" does
// not, because its size of 4 is not greater than the suffix's 4. The match is case-sensitive.
bool HasExtension(const std::string& name, const std::string& extension)
{
    const std::string suffix = "." + extension;
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string DirectoryRefusal(const fs::path& directory)
{
    // lstat, not stat, is used, so a link given as the folder is refused rather than followed.
    struct stat status;
    if (::lstat(directory.c_str(), &status) != 0)
        return "the folder " + directory.string() + " is missing (" + std::strerror(errno) + ")";
    if (!S_ISDIR(status.st_mode))
        return directory.string() + " is not a folder (a link is not followed)";
    // Only root or the effective user may own the folder.
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        return "the folder " + directory.string() + " belongs to another user";
    // Write access for group or others passes only with the sticky bit set. For example, mode 1777
    // passes, while 0775 owned by us is refused.
    const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersMayWrite && (status.st_mode & S_ISVTX) == 0)
        return "others may write to the folder " + directory.string();
    return std::string();
}
} // namespace

std::string MountPointRefusal(const fs::path& mountPoint)
{
    if (mountPoint.empty() || !mountPoint.is_absolute())
        return "the mount point \"" + mountPoint.string() + "\" is not an absolute path";
    // The last component of the normalized path must name an entry, not "." or "..". The parent of
    // the normalized path is what gets checked below.
    const fs::path normal = mountPoint.lexically_normal();
    if (!normal.has_filename() || normal.filename() == "." || normal.filename() == "..")
        return "the mount point \"" + mountPoint.string() + "\" names no folder";
    if (IsNameTaken(mountPoint))
        return "the mount point " + mountPoint.string() + " is taken";
    // Only the parent folder is inspected here, because whether the name itself is free was left
    // to IsNameTaken above.
    return DirectoryRefusal(normal.parent_path());
}

std::string ImageRefusal(const fs::path& image)
{
    if (!RegularFileIdentity(image))
        return image.string() + " is not a regular file (a link is not followed)";
    return std::string();
}

FoundPackage FirstPackageAtTopLevel(const fs::path& directory, const std::string& extension)
{
    FoundPackage found;
    std::vector<std::string> names;
    boost::system::error_code error;
    // The listing stops at the first error, and that error is reported instead of a partial
    // result.
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error))
    {
        const std::string name = entry->path().filename().string();
        if (HasExtension(name, extension))
            names.push_back(name);
        // Only matching names count toward the cap, so a folder with many other entries is listed
        // in full. Past kMaxTopLevelEntries matches, the loop stops, and the names gathered so far
        // are still searched.
        if (names.size() > kMaxTopLevelEntries)
            break;
    }
    if (error)
    {
        found.mReason = "cannot list " + directory.string() + ": " + error.message();
        return found;
    }
    // Sorting makes the choice independent of directory order. With b.pkg and a.pkg both present,
    // a.pkg is taken if it is a regular file.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        const fs::path candidate = directory / name;
        // symlink_status does not follow links, so a link named x.pkg is skipped. A candidate
        // whose check fails is skipped as well.
        if (fs::symlink_status(candidate, error).type() == fs::regular_file && !error)
        {
            found.mPath = candidate;
            return found;
        }
    }
    found.mReason = "no ." + extension + " file at the top level of the image";
    if (!names.empty())
        found.mReason += " (only links or folders with that name)";
    return found;
}

InstallerStepResult ResultOfRun(const CapturedRun& run, const std::string& what,
                                std::chrono::seconds timeLimit)
{
    InstallerStepResult result;
    result.mToolOutput = run.mOutput;
    // A timeout is reported first, whatever exit status came with it. A negative status is read as
    // the tool not being run at all. The tool's output is kept in every case.
    if (run.mTimedOut)
        result.mReason = what + " did not end within " + std::to_string(timeLimit.count()) +
                         " seconds and was stopped";
    else if (run.mExitStatus < 0)
        result.mReason = what + " could not be run";
    else if (run.mExitStatus != 0)
        result.mReason = what + " failed with exit status " + std::to_string(run.mExitStatus);
    else
        result.mOk = true;
    return result;
}

InstallerStepResult Refused(const std::string& reason)
{
    InstallerStepResult result;
    result.mReason = reason;
    return result;
}

InstallerStepResult Succeeded(const std::string& toolOutput)
{
    InstallerStepResult result;
    result.mOk = true;
    result.mToolOutput = toolOutput;
    return result;
}

InstallerStepResult InstallWithDpkg(const InstallerTools& tools,
                                    const boost::filesystem::path& package)
{
    // Reading the file's name and version first refuses a file dpkg-deb cannot describe. It also
    // gives the version to check against after the install.
    const DebianPackageVersion offered = ReadPackageFileVersion(package, tools);
    if (!offered.Read())
        return Refused(offered.mError);
    CaptureOptions options;
    options.mTimeLimit = tools.mInstallTimeLimit;
    options.mCleanEnvironment = true;
    InstallerStepResult result =
        ResultOfRun(RunProcessCapturingOutput(DpkgInstallCommand(tools, package), options),
                    "dpkg --install", tools.mInstallTimeLimit);
    if (!result)
        return result;
    std::string error;
    // For example, offering 1.2 while 1.3 is installed leaves 1.3 in place, so the step fails with
    // "dpkg --install left NAME at 1.3 instead of 1.2". A package that is still missing reads as
    // "no version".
    const std::optional<std::string> installed = ReadInstalledVersion(offered.mName, tools, error);
    if (!installed || *installed != offered.mVersion)
    {
        result.mOk = false;
        result.mReason = !installed ? "after dpkg --install: " + error
                                    : "dpkg --install left " + offered.mName + " at " +
                                          (installed->empty() ? "no version" : *installed) +
                                          " instead of " + offered.mVersion;
    }
    return result;
}

InstallerStepResult OpenWithDesktop(const InstallerTools& tools,
                                    const boost::filesystem::path& file)
{
    CaptureOptions options;
    options.mTimeLimit = tools.mOpenTimeLimit;
    options.mCleanEnvironment = false;
    return ResultOfRun(RunProcessCapturingOutput({tools.mXdgOpen, file.string()}, options),
                       "xdg-open", tools.mOpenTimeLimit);
}

std::vector<std::string> DpkgInstallCommand(const InstallerTools& tools,
                                            const boost::filesystem::path& package)
{
    // Each location option is added only when set, in the order root, admindir, instdir. The
    // package path comes last, right after --install.
    std::vector<std::string> command = {tools.mDpkg};
    const DpkgLocation& location = tools.mDpkgLocation;
    if (!location.mRootDirectory.empty())
        command.push_back("--root=" + location.mRootDirectory);
    if (!location.mAdminDirectory.empty())
        command.push_back("--admindir=" + location.mAdminDirectory);
    if (!location.mInstallDirectory.empty())
        command.push_back("--instdir=" + location.mInstallDirectory);
    // Nobody answers questions: a configuration file the user changed is
    // kept, otherwise the package's default is taken. An older version than
    // the installed one is never installed, whoever checked before.
    command.insert(command.end(), {"--force-confdef", "--force-confold", "--refuse-downgrade",
                                   "--install", package.string()});
    return command;
}

} // namespace Platform
} // namespace Korvane
