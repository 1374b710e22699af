#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace Korvane
{
namespace Platform
{

// Where dpkg keeps its database and puts the package's files. Empty members
// leave dpkg's defaults: the machine's own database and files under /.
struct DpkgLocation
{
    // --root=DIR: the database in DIR/var/lib/dpkg, the files under DIR, and
    // maintainer scripts run chrooted into DIR (which needs its own /bin/sh).
    std::string mRootDirectory;
    // --admindir=DIR: the database only.
    std::string mAdminDirectory;
    // --instdir=DIR: the files (and the scripts' chroot) only. dpkg runs
    // maintainer scripts only when the database lies inside this tree.
    std::string mInstallDirectory;
};

// The programs the installer images run, by absolute path (never searched on
// PATH), and dpkg's database. The caller fills it in: nothing behind this
// interface reads the environment.
struct InstallerTools
{
    // Disk images (a `.pkg` inside).
    std::string mDiskImageTool = "/usr/bin/hdiutil";
    std::string mDiskImageDetachTool = "/sbin/umount";
    std::string mPackageInstaller = "/usr/sbin/installer";
    std::string mOpenTool = "/usr/bin/open";
    // squashfs images (a `.deb` inside).
    std::string mMountTool = "/usr/bin/mount";
    std::string mUnmountTool = "/usr/bin/umount";
    std::string mDpkg = "/usr/bin/dpkg";
    std::string mDpkgDeb = "/usr/bin/dpkg-deb";
    std::string mDpkgQuery = "/usr/bin/dpkg-query";
    std::string mXdgOpen = "/usr/bin/xdg-open";
    DpkgLocation mDpkgLocation;
    // Bounds on every tool run. Opening waits for the user (`open -W` returns
    // when the user quits the installer application).
    std::chrono::seconds mAttachTimeLimit{120};
    std::chrono::seconds mInstallTimeLimit{1800};
    std::chrono::seconds mOpenTimeLimit{4 * 3600};
};

// The default tools with the disk-image tools and the openers (the ones with
// stand-ins for tests and the demo) under `platformRoot`; mount, umount and
// dpkg stay the system's. An empty root changes nothing.
InstallerTools InstallerToolsUnderRoot(const std::string& platformRoot);

enum class InstallerKind
{
    DiskImage,
    Squashfs,
    // A bare Debian package (an `ar` archive), installed with dpkg as it is.
    DebianPackage,
};

// "disk image", "squashfs image" or "Debian package", for the log.
const char* InstallerKindName(InstallerKind kind);

// The file's first bytes decide: the squashfs magic "hsqs" makes a squashfs
// image, the `ar` magic "!<arch>\n" a bare Debian package, anything else a
// disk image, also a file that is missing, shorter than the magic,
// unreadable, a link (not followed) or not a regular file.
InstallerKind DetectInstallerKind(const boost::filesystem::path& file);

// The outcome of one step.
struct InstallerStepResult
{
    bool mOk = false;
    // Why the step failed, in words; empty on success.
    std::string mReason;
    // What the tool printed (standard output and errors, bounded), for the log.
    std::string mToolOutput;

    explicit operator bool() const { return mOk; }
};

struct FoundPackage
{
    // Empty when the image holds no package of its kind.
    boost::filesystem::path mPath;
    // Why none was found.
    std::string mReason;

    bool Found() const { return !mPath.empty(); }
};

// One downloaded installer and the steps that install it:
//   Attach(mountPoint) -> FindPackage() -> Install(package) -> Detach()
// or, as the manual fallback, OpenForUser(package or image). The platform
// layer does not log: every step reports through its result.
class IInstallerImage
{
  public:
    // An image still attached is detached when the object goes.
    virtual ~IInstallerImage() = default;

    virtual InstallerKind Kind() const = 0;
    virtual const boost::filesystem::path& Image() const = 0;

    // Attaches the image read-only at `mountPoint`, which must not exist: the
    // step makes it (or has the disk-image tool make it) and refuses a name
    // that is taken. Its parent must not be writable by anyone else (sticky
    // directories such as /tmp are fine). On failure nothing stays mounted
    // and no mount point made here remains.
    virtual InstallerStepResult Attach(const boost::filesystem::path& mountPoint) = 0;
    virtual bool IsAttached() const = 0;
    // Where Attach put the image; empty when not attached.
    virtual const boost::filesystem::path& MountPoint() const = 0;

    // The first package of this kind (by name) at the top level of the
    // attached image: a regular file, never a link.
    virtual FoundPackage FindPackage() const = 0;

    // Installs the package with the system's package tool, whose exit status
    // decides. Runs the tool with a clean environment: this is the step that
    // runs as root.
    virtual InstallerStepResult Install(const boost::filesystem::path& package) = 0;

    // Detaches the image and removes the mount point; meant for every path
    // out, also after a failed install. Succeeds at once when not attached.
    virtual InstallerStepResult Detach() = 0;

    // The manual fallback: hands `file` (the package, or the image itself)
    // to the desktop's opener. Runs as the user, with the user's environment
    // (the opener needs the session's variables); never call it as root.
    // xdg-open returns once an application has the file's name, before that
    // application reads it: the file must stay where it is until then.
    virtual InstallerStepResult OpenForUser(const boost::filesystem::path& file) = 0;
};

// The implementation for the installer's kind (DetectInstallerKind).
std::unique_ptr<IInstallerImage> InstallerImageFor(const boost::filesystem::path& file,
                                                   const InstallerTools& tools);

} // namespace Platform
} // namespace Korvane
