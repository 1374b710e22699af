#include "support/InstallerImageTestSupport.h"

#include "platform/InstallerImage.h"
#include "platform/linux/SquashfsInstaller.h"
#include "support/PlatformStandIns.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>

using namespace Korvane::Testing;
using Korvane::Platform::DpkgLocation;
using Korvane::Platform::FoundPackage;
using Korvane::Platform::IInstallerImage;
using Korvane::Platform::InstallerImageFor;
using Korvane::Platform::InstallerKind;
using Korvane::Platform::InstallerStepResult;
using Korvane::Platform::InstallerTools;
using Korvane::Platform::SquashfsInstaller;
namespace fs = boost::filesystem;

namespace
{
// Builds the package that installs cleanly. Its name and version stay at the DemoPackage defaults,
// which the install test expects to give a file named with version 1.2.3 and arch all. The
// postinst also echoes its first argument, which dpkg passes as configure, so the test can find
// "postinst ran with configure" in the tool output.
DemoPackage WorkingPackage()
{
    DemoPackage package;
    package.mFiles = {{"opt/korvane-demo/README", "the demo product\n"},
                      {"opt/korvane-demo/bin/demo", "#!/bin/sh\necho demo\n"}};
    // Runs chrooted into the temp root: proves the scripts ran where the
    // files went.
    package.mPostinst = "#!/bin/sh\nset -e\necho configured > /opt/korvane-demo/configured\n"
                        "echo \"postinst ran with $1\"\n";
    return package;
}

// The postinst writes to stderr and exits 3. The failure test expects the reason to carry dpkg's
// own exit status 1 rather than the script's 3, and the script's message to appear in the tool
// output.
DemoPackage BrokenPackage()
{
    DemoPackage package;
    package.mName = "korvane-broken";
    package.mFiles = {{"opt/korvane-broken/README", "broken\n"}};
    package.mPostinst = "#!/bin/sh\necho \"postinst refuses to configure\" >&2\nexit 3\n";
    return package;
}

// Joins reason and tool output, so a failed expectation prints both in the gtest message.
std::string Describe(const InstallerStepResult& result)
{
    return "reason: " + result.mReason + "\ntool output:\n" + result.mToolOutput;
}

class SquashfsInstallerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string reason = MountingUnavailableReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        ASSERT_TRUE(InstallStandIns(mArea / "platform"));
    }

    // Tests that never install use the default DpkgLocation. Tests that install pass a location
    // that keeps dpkg inside a temp tree.
    InstallerTools Tools(const DpkgLocation& location = DpkgLocation()) const
    {
        InstallerTools tools;
        tools.mXdgOpen = (mArea / "platform/usr/bin/xdg-open").string();
        tools.mDpkgLocation = location;
        return tools;
    }

    // The package built and put in an image of its own.
    fs::path ImageOf(const DemoPackage& package) const
    {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A failed build still returns an empty path, and the later steps report their own
        // failures.
        const fs::path deb = BuildDeb(package, mArea / "build");
        EXPECT_FALSE(deb.empty()) << "dpkg-deb could not build " << package.mName;
        // Images live under the fixture's area, not the per-case area. Each loop iteration of the
        // database test therefore builds into the same image path.
        const fs::path image = mArea / "images" / (package.mName + ".sqfs");
        fs::create_directories(image.parent_path());
        EXPECT_TRUE(MakeImage(deb, image)) << "make-image failed for " << deb;
        return image;
    }

    // Nothing of the test is mounted, and the mount point is gone.
    void ExpectNothingLeft(const fs::path& mountPoint) const
    {
        // The << operands are evaluated only when the check fails. The second MountsUnder call and
        // front() only run then, to name the first mount that is left over.
        EXPECT_TRUE(MountsUnder(mArea.Path()).empty())
            << "still mounted: " << MountsUnder(mArea.Path()).front();
        // symlink_status is used rather than exists on the path, so a dangling link left at the
        // mount point still counts as left over.
        EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint))) << mountPoint;
    }

    MountArea mArea;
};

// One way of directing dpkg at a private database, paired with where the files land and how to
// read the database back.
struct DatabaseCase
{
    const char* mName;
    // Prepares the temp tree; gives dpkg's location, the folder the files go
    // to and the dpkg-query option that reads the database back.
    std::function<DpkgLocation(const fs::path& area)> mPrepare;
    // Folder below the area where the package's README and the postinst's marker file are checked.
    const char* mFilesUnder;
    std::function<std::string(const fs::path& area)> mQueryOption;
};

// The --root case keeps database and files in one tree. The --admindir/--instdir case keeps a
// separate database, placed inside the instdir tree so that maintainer scripts still run.
const DatabaseCase kDatabaseCases[] = {
    {"--root: database and files in one temp root",
     [](const fs::path& area)
     {
         // EXPECT, not ASSERT, since the lambda must return a DpkgLocation.
         EXPECT_TRUE(PrepareDpkgRoot(area / "root"));
         DpkgLocation location;
         location.mRootDirectory = (area / "root").string();
         return location;
     },
     "root", [](const fs::path& area) { return "--root=" + (area / "root").string(); }},
    {"--admindir and --instdir: a database of its own inside the tree",
     [](const fs::path& area)
     {
         EXPECT_TRUE(PrepareDpkgRoot(area / "tree"));
         // dpkg runs maintainer scripts only when the database lies inside
         // the tree the scripts are chrooted into.
         const fs::path database = area / "tree/var/lib/korvane-dpkg";
         // A dpkg admin directory needs info/ and updates/ folders and a status file. An empty
         // status file means no package is installed yet.
         fs::create_directories(database / "info");
         fs::create_directories(database / "updates");
         WriteFile(database / "status", "");
         DpkgLocation location;
         location.mAdminDirectory = database.string();
         location.mInstallDirectory = (area / "tree").string();
         return location;
     },
     "tree",
     [](const fs::path& area)
     { return "--admindir=" + (area / "tree/var/lib/korvane-dpkg").string(); }},
};
} // namespace

// Every step is checked in one pass per database case, each case in a fresh MountArea.
TEST_F(SquashfsInstallerTest, InstallsThePackageIntoItsOwnDatabaseAndDetaches)
{
    for (const DatabaseCase& databaseCase : kDatabaseCases)
    {
        SCOPED_TRACE(databaseCase.mName);
        MountArea area;
        const DpkgLocation location = databaseCase.mPrepare(area.Path());
        const fs::path image = ImageOf(WorkingPackage());
        // A space in the name: the mount table writes it escaped.
        const fs::path mountPoint = area / "mount point";

        // The factory chooses the installer kind from the image. The assertion confirms it took
        // the file for a squashfs image.
        const auto installer = InstallerImageFor(image, Tools(location));
        ASSERT_EQ(installer->Kind(), InstallerKind::Squashfs);

        const InstallerStepResult attached = installer->Attach(mountPoint);
        ASSERT_TRUE(attached) << Describe(attached);
        EXPECT_TRUE(installer->IsAttached());
        EXPECT_EQ(installer->MountPoint(), mountPoint);
        // The expected entry is the plain path with its space. The comparison therefore relies on
        // MountsUnder decoding the escaped mount-table form back.
        EXPECT_EQ(MountsUnder(area.Path()), std::vector<std::string>{mountPoint.string()});
        const std::string options = MountOptionsOf(mountPoint);
        // Commas are put around the whole list so that each option only matches as a complete
        // item. For example, ",errors=remount-ro," contains no ",ro,", so a list holding only
        // remount-ro would not pass for ro.
        for (const char* option : {"ro", "nosuid", "nodev", "noexec"})
            EXPECT_NE(("," + options + ",").find(std::string(",") + option + ","),
                      std::string::npos)
                << option << " missing from " << options;
        // A second Attach while attached must fail and must not even create its mount point.
        EXPECT_FALSE(installer->Attach(area / "second")) << "attached twice";
        EXPECT_FALSE(fs::exists(area / "second"));

        const FoundPackage package = installer->FindPackage();
        ASSERT_TRUE(package.Found()) << package.mReason;
        // The found package is the .deb at the image's top level, named as package_version_arch.
        EXPECT_EQ(package.mPath, mountPoint / "korvane-demo_1.2.3_all.deb");

        const InstallerStepResult installed = installer->Install(package.mPath);
        EXPECT_TRUE(installed) << Describe(installed);
        // Both dpkg's own "Setting up" line and the postinst's echo must appear in mToolOutput, so
        // it captures the output of dpkg and of the maintainer script.
        EXPECT_NE(installed.mToolOutput.find("Setting up korvane-demo (1.2.3)"), std::string::npos)
            << installed.mToolOutput;
        EXPECT_NE(installed.mToolOutput.find("postinst ran with configure"), std::string::npos)
            << installed.mToolOutput;

        // Detach must unmount and also remove the mount point it created.
        const InstallerStepResult detached = installer->Detach();
        EXPECT_TRUE(detached) << Describe(detached);
        EXPECT_FALSE(installer->IsAttached());
        EXPECT_TRUE(MountsUnder(area.Path()).empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint)));

        // Reading the version back through dpkg-query with this case's option proves that the
        // package was recorded in the private database.
        EXPECT_EQ(InstalledVersion(databaseCase.mQueryOption(area.Path()), "korvane-demo"),
                  "1.2.3");
        const fs::path files = area / databaseCase.mFilesUnder;
        EXPECT_EQ(ReadFile(files / "opt/korvane-demo/README"), "the demo product\n");
        EXPECT_EQ(ReadFile(files / "opt/korvane-demo/configured"), "configured\n");
        // Checks that dpkg did not ignore the root or instdir and write into the machine's own
        // /opt.
        EXPECT_FALSE(fs::exists("/opt/korvane-demo")) << "installed into the machine itself";
    }
    // After all cases, nothing may be mounted anywhere under the fixture area, where the images
    // were built.
    ExpectNothingLeft(mArea / "mount point");
}

TEST_F(SquashfsInstallerTest, AFailingMaintainerScriptFailsTheInstallWithDpkgsOutput)
{
    // Only the --root layout is used here; the database layouts are covered above.
    ASSERT_TRUE(PrepareDpkgRoot(mArea / "root"));
    DpkgLocation location;
    location.mRootDirectory = (mArea / "root").string();
    const fs::path mountPoint = mArea / "mounted";
    const auto installer = InstallerImageFor(ImageOf(BrokenPackage()), Tools(location));

    ASSERT_TRUE(installer->Attach(mountPoint));
    const FoundPackage package = installer->FindPackage();
    ASSERT_TRUE(package.Found()) << package.mReason;
    const InstallerStepResult installed = installer->Install(package.mPath);
    EXPECT_FALSE(installed);
    // The reason carries dpkg's exit status 1, not the postinst's 3. dpkg reports the script
    // failure as its own error.
    EXPECT_EQ(installed.mReason, "dpkg --install failed with exit status 1");
    EXPECT_NE(installed.mToolOutput.find("postinst refuses to configure"), std::string::npos)
        << installed.mToolOutput;
    EXPECT_NE(installed.mToolOutput.find("error processing package korvane-broken"),
              std::string::npos)
        << installed.mToolOutput;

    // The manual fallback: the package goes to the desktop's opener.
    const InstallerStepResult opened = installer->OpenForUser(package.mPath);
    EXPECT_TRUE(opened) << Describe(opened);
    // The log must hold exactly the package path and one newline, so the opener ran once with that
    // path as its argument.
    EXPECT_EQ(ReadFile(mArea / "platform/xdg-open.log"), package.mPath.string() + "\n");

    // Detach still succeeds after a failed install and an open.
    EXPECT_TRUE(installer->Detach());
    ExpectNothingLeft(mountPoint);
}

TEST_F(SquashfsInstallerTest, AnImageWithoutAPackageAttachesButOffersNone)
{
    // Names that look like packages but are a folder and a link leading out
    // of the image; neither is taken.
    const fs::path outside = BuildDeb(WorkingPackage(), mArea / "build");
    // The .deb is built outside the content folder. The link inside the image points at its
    // absolute path, so once mounted it leads out of the image.
    ASSERT_FALSE(outside.empty());
    WriteFile(mArea / "content/README", "no package here\n");
    fs::create_directories(mArea / "content/folder.deb");
    fs::create_symlink(outside, mArea / "content/link.deb");
    const fs::path image = mArea / "empty.sqfs";
    ASSERT_TRUE(MakeSquashfsOf(mArea / "content", image));
    const fs::path mountPoint = mArea / "mounted";
    const auto installer = InstallerImageFor(image, Tools());

    ASSERT_TRUE(installer->Attach(mountPoint));
    const FoundPackage package = installer->FindPackage();
    EXPECT_FALSE(package.Found()) << package.mPath;
    // The reason tells the user that matching names were found but were only links or folders.
    EXPECT_EQ(package.mReason,
              "no .deb file at the top level of the image (only links or folders with that name)");
    // Install is handed the link directly, bypassing FindPackage, to show that Install itself
    // rejects anything that is not a regular file.
    const InstallerStepResult installed = installer->Install(mountPoint / "link.deb");
    EXPECT_FALSE(installed) << "installed through a link";
    EXPECT_NE(installed.mReason.find("not a regular file"), std::string::npos) << installed.mReason;
    EXPECT_TRUE(installer->Detach());
    ExpectNothingLeft(mountPoint);
}

namespace
{
// A setup that makes Attach refuse or fail, together with text expected somewhere in the refusal's
// reason.
struct AttachRefusal
{
    const char* mName;
    // Makes the image and whatever stands in the way; returns the image.
    std::function<fs::path(const fs::path& area, const fs::path& goodImage)> mPrepare;
    const char* mMountPoint; // below the area
    const char* mReason;     // part of the refusal
    // The mount point belongs to someone else and must stay as it was.
    bool mMountPointStays;
};

// The fixed seed gives the corrupt image the same bytes on every run, so a failure reproduces.
// Each mt19937 draw is masked to its low 8 bits, one byte per character.
std::string RandomBytes(size_t count)
{
    std::mt19937 generator(20261212);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Each case runs in its own MountArea. goodImage is shared and lives in the fixture area, so no
// case may alter it.
const AttachRefusal kAttachRefusals[] = {
    {"a corrupt image (the magic, then random bytes)",
     [](const fs::path& area, const fs::path&)
     {
         // Starting with the magic the case names, the file passes for an image by its first
         // bytes. The case expects mount itself to fail, with its exit status in the reason.
         WriteFile(area / "corrupt.sqfs", "hsqs" + RandomBytes(64 * 1024));
         return area / "corrupt.sqfs";
     },
     "mounted", "mount failed with exit status", false},
    {"a mount point that is taken by a folder",
     [](const fs::path& area, const fs::path& goodImage)
     {
         // A non-empty folder already sits at the mount point. Attach must refuse and leave the
         // folder and its file as they were.
         fs::create_directories(area / "taken");
         WriteFile(area / "taken/mine", "someone's file");
         return goodImage;
     },
     "taken", "is taken", true},
    {"a mount point that is taken by a dangling link",
     [](const fs::path& area, const fs::path& goodImage)
     {
         // The link dangles, yet it counts as taken. The existence check uses symlink_status, so
         // it sees the link itself.
         fs::create_symlink(area / "elsewhere", area / "link");
         return goodImage;
     },
     "link", "is taken", true},
    {"a mount point in a folder others may write to",
     [](const fs::path& area, const fs::path& goodImage)
     {
         fs::create_directories(area / "open");
         // fs::all_all sets mode 0777, so users other than the owner may write to the mount
         // point's parent folder.
         fs::permissions(area / "open", fs::all_all);
         return goodImage;
     },
     "open/mounted", "others may write to the folder", false},
    {"a mount point in a folder that is a link",
     [](const fs::path& area, const fs::path& goodImage)
     {
         fs::create_directories(area / "real");
         // The mount point's parent is reached only through a link to a real folder, and Attach
         // must refuse rather than follow it.
         fs::create_symlink(area / "real", area / "linked");
         return goodImage;
     },
     "linked/mounted", "is not a folder (a link is not followed)", false},
    {"an image that is a link",
     [](const fs::path& area, const fs::path& goodImage)
     {
         // The link points at the good image, so only the check on the image path itself can
         // refuse it, not the image content.
         fs::create_symlink(goodImage, area / "image-link.sqfs");
         return area / "image-link.sqfs";
     },
     "mounted", "is not a regular file", false},
};
} // namespace

TEST_F(SquashfsInstallerTest, RefusedOrFailedAttachLeavesNothingMounted)
{
    const fs::path goodImage = ImageOf(WorkingPackage());
    for (const AttachRefusal& refusal : kAttachRefusals)
    {
        SCOPED_TRACE(refusal.mName);
        MountArea area;
        // Nothing is mounted under this case's area yet, so the checks below only see what a
        // refused Attach may have left.
        const fs::path image = refusal.mPrepare(area.Path(), goodImage);
        const fs::path mountPoint = area / refusal.mMountPoint;
        // Built directly: the factory takes a link for a disk image.
        const auto installer = std::make_unique<SquashfsInstaller>(image, Tools());

        const InstallerStepResult attached = installer->Attach(mountPoint);
        EXPECT_FALSE(attached);
        EXPECT_NE(attached.mReason.find(refusal.mReason), std::string::npos) << Describe(attached);
        EXPECT_FALSE(installer->IsAttached());
        EXPECT_FALSE(installer->FindPackage().Found());
        // Detach with nothing attached counts as success.
        EXPECT_TRUE(installer->Detach()) << "nothing to detach";
        EXPECT_TRUE(MountsUnder(area.Path()).empty());
        // Nothing may be mounted under the good image's folder either, including through the image
        // link.
        EXPECT_TRUE(MountsUnder(goodImage.parent_path()).empty());
        // The mount point exists afterwards only where it existed before. A refused attach removes
        // nothing of another's and leaves nothing of its own.
        EXPECT_EQ(fs::exists(fs::symlink_status(mountPoint)), refusal.mMountPointStays);
    }
    // The shared good image must still start with the magic after all cases, so no case wrote into
    // it, not even through a link.
    EXPECT_TRUE(ReadFile(goodImage).rfind("hsqs", 0) == 0);
}

// The inner scope ends the installer while it is still attached. Its destruction must unmount and
// remove the mount point.
TEST_F(SquashfsInstallerTest, AnAttachedImageIsDetachedWhenTheObjectGoes)
{
    const fs::path mountPoint = mArea / "mounted";
    {
        const auto installer = InstallerImageFor(ImageOf(WorkingPackage()), Tools());
        ASSERT_TRUE(installer->Attach(mountPoint));
        ASSERT_FALSE(MountsUnder(mArea.Path()).empty());
    }
    ExpectNothingLeft(mountPoint);
}

TEST_F(SquashfsInstallerTest, ABusyImageIsStillDetached)
{
    const fs::path mountPoint = mArea / "mounted";
    const auto installer = InstallerImageFor(ImageOf(WorkingPackage()), Tools());
    ASSERT_TRUE(installer->Attach(mountPoint));
    const FoundPackage package = installer->FindPackage();
    ASSERT_TRUE(package.Found()) << package.mReason;
    // A file on the image held open (a desktop opener still reading it)
    // makes a plain unmount fail with "target is busy".
    const int holder = ::open(package.mPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // Detach runs while the file is still open, so the first unmount meets a busy target. Detach
    // must still end unmounted and report "busy" in its tool output.
    const InstallerStepResult detached = installer->Detach();
    ::close(holder);
    EXPECT_TRUE(detached) << Describe(detached);
    EXPECT_NE(detached.mToolOutput.find("busy"), std::string::npos) << detached.mToolOutput;
    ExpectNothingLeft(mountPoint);
}
