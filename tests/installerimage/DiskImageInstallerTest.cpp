/*
 * Drives an installer image of the disk-image kind through Attach, FindPackage, Install, Detach
 * and OpenForUser. Every tool call goes through the tools InstallerToolsUnderRoot sets up in a
 * per-test root. Images and packages are tar archives built with MakeArchive: an image holds a
 * package, and installing the package extracts it under Applications and writes a receipt. A table
 * of failures checks that each step fails with a reason and the tool's output, and that Detach
 * afterwards leaves the mount point as it found it.
 */
#include "support/InstallerImageTestSupport.h"

#include "platform/InstallerImage.h"
#include "support/PlatformStandIns.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <map>

using namespace Korvane::Testing;
using Korvane::Platform::FoundPackage;
using Korvane::Platform::InstallerImageFor;
using Korvane::Platform::InstallerKind;
using Korvane::Platform::InstallerStepResult;
using Korvane::Platform::InstallerToolsUnderRoot;
namespace fs = boost::filesystem;

namespace
{
// Joins a result's reason and tool output, so that a failed expectation shows both.
std::string Describe(const InstallerStepResult& result)
{
    return "reason: " + result.mReason + "\ntool output:\n" + result.mToolOutput;
}

// The stand-ins' package: a tar archive extracted under Applications.
std::string PackageHolding(const std::map<std::string, std::string>& files)
{
    // Builds the package in its own scratch directory and returns its bytes, so they can be placed
    // as a file inside an image archive.
    TempDirectory scratch;
    EXPECT_TRUE(MakeArchive(scratch / "package.pkg", files));
    return ReadFile(scratch / "package.pkg");
}

// Each test gets a platform root of its own with the stand-in tools.
class DiskImageInstallerTest : public ::testing::Test
{
  protected:
    // InstallStandIns puts the tools under mRoot; ASSERT aborts the test if they could not be
    // placed.
    void SetUp() override { ASSERT_TRUE(InstallStandIns(mRoot.Path())); }

    // Mount points live under Volumes in the test's root, not the system's.
    fs::path Volume(const std::string& name) const { return mRoot / "Volumes" / name; }

    TempDirectory mRoot;
};
} // namespace

TEST_F(DiskImageInstallerTest, AttachesInstallsThePackageAndDetaches)
{
    const fs::path image = mRoot / "Product.dmg";
    // The image also holds a non-package file, so FindPackage has to pick the .pkg out of the top
    // level.
    ASSERT_TRUE(MakeArchive(
        image, {{"Product.pkg", PackageHolding({{"Demo.app/Contents/Version", "2.0\n"}})},
                {"Read me.txt", "read me"}}));
    const fs::path mountPoint = Volume("updatemanager");
    const auto installer = InstallerImageFor(image, InstallerToolsUnderRoot(mRoot.Path().string()));
    ASSERT_EQ(installer->Kind(), InstallerKind::DiskImage);

    // Attach mounts at the given path, which does not exist beforehand.
    const InstallerStepResult attached = installer->Attach(mountPoint);
    ASSERT_TRUE(attached) << Describe(attached);
    EXPECT_TRUE(installer->IsAttached());
    const FoundPackage package = installer->FindPackage();
    ASSERT_TRUE(package.Found()) << package.mReason;
    EXPECT_EQ(package.mPath, mountPoint / "Product.pkg");

    // Install must both extract the payload under Applications and leave a receipt named after the
    // package.
    const InstallerStepResult installed = installer->Install(package.mPath);
    EXPECT_TRUE(installed) << Describe(installed);
    EXPECT_NE(installed.mToolOutput.find("The install was successful."), std::string::npos)
        << installed.mToolOutput;
    EXPECT_EQ(ReadFile(mRoot / "Applications/Demo.app/Contents/Version"), "2.0\n");
    EXPECT_TRUE(fs::exists(mRoot / "var/db/receipts/Product.pkg.receipt"));

    // Detach must remove the mount point it created.
    const InstallerStepResult detached = installer->Detach();
    EXPECT_TRUE(detached) << Describe(detached);
    EXPECT_FALSE(installer->IsAttached());
    EXPECT_FALSE(fs::exists(mountPoint));

    // The manual fallback opens the image itself once it is detached.
    const InstallerStepResult opened = installer->OpenForUser(image);
    // OpenForUser is given the image path, and the opener records each path it receives as one
    // line in open.log.
    EXPECT_TRUE(opened) << Describe(opened);
    EXPECT_EQ(ReadFile(mRoot / "open.log"), image.string() + "\n");
}

namespace
{
// Which step a failure case expects to fail; the steps after it are not run.
enum class Step
{
    Attach,
    FindPackage,
    Install,
};

struct DiskImageFailure
{
    const char* mName;
    // With no files, the image is written as plain text, so that attaching it fails.
    std::map<std::string, std::string> mImageFiles; // empty: not an archive
    Step mFailingStep;
    const char* mReason;
    // Empty means the step is expected to run no tool, so its output must be empty.
    const char* mToolSays; // part of the tool's output; empty: the tool never ran
    // Creates the mount point beforehand, so that Attach finds it taken.
    bool mMountPointTaken = false;
};

// A trailing "/" in "Folder.pkg/" makes a folder entry, so FindPackage must also skip folders
// named like a package.
const DiskImageFailure kFailures[] = {
    {"a file that is no disk image",
     {},
     Step::Attach,
     "hdiutil attach failed with exit status 1",
     "attach failed"},
    {"a mount point that is taken", {{"Product.pkg", "x"}}, Step::Attach, "is taken", "", true},
    {"an image without a .pkg",
     {{"Product.txt", "x"}, {"Folder.pkg/", ""}},
     Step::FindPackage,
     "no .pkg file at the top level of the image (only links or folders with that name)",
     ""},
    {"a package the installer rejects",
     {{"Product.pkg", "not an archive"}},
     Step::Install,
     "installer failed with exit status 1",
     "not a valid package"},
};
} // namespace

TEST_F(DiskImageInstallerTest, EachStepFailsWithAReasonAndTheImageIsDetached)
{
    for (const DiskImageFailure& failure : kFailures)
    {
        SCOPED_TRACE(failure.mName);
        const fs::path image = mRoot / "Failing.dmg";
        // Removes the previous case's image, so each archive is built fresh at the same path.
        fs::remove(image);
        if (failure.mImageFiles.empty())
            WriteFile(image, "this is no archive");
        else
            ASSERT_TRUE(MakeArchive(image, failure.mImageFiles));
        const fs::path mountPoint = Volume("failing");
        if (failure.mMountPointTaken)
            fs::create_directories(mountPoint);
        const auto installer =
            InstallerImageFor(image, InstallerToolsUnderRoot(mRoot.Path().string()));

        // Attach always runs; the later steps run only while the case expects them to succeed.
        InstallerStepResult result = installer->Attach(mountPoint);
        if (failure.mFailingStep != Step::Attach)
        {
            ASSERT_TRUE(result) << Describe(result);
            const FoundPackage package = installer->FindPackage();
            // Copies the FindPackage result into an InstallerStepResult, so the checks below apply
            // the same way to every step. The tool output is cleared because finding a package
            // runs no tool.
            result.mOk = package.Found();
            result.mReason = package.mReason;
            result.mToolOutput.clear();
            if (failure.mFailingStep != Step::FindPackage)
            {
                ASSERT_TRUE(package.Found()) << package.mReason;
                // The install result replaces the find result, so only the failing step's result
                // is checked.
                result = installer->Install(package.mPath);
            }
        }
        EXPECT_FALSE(result);
        EXPECT_NE(result.mReason.find(failure.mReason), std::string::npos) << Describe(result);
        // Compares the first character, so an empty mToolSays means the output must be empty, not
        // merely contain "".
        if (*failure.mToolSays == '\0')
            EXPECT_EQ(result.mToolOutput, "");
        else
            EXPECT_NE(result.mToolOutput.find(failure.mToolSays), std::string::npos)
                << Describe(result);

        // Detach must succeed even when Attach failed or never mounted anything.
        EXPECT_TRUE(installer->Detach());
        EXPECT_FALSE(installer->IsAttached());
        // A taken mount point must survive Detach, and one that Attach created must be gone.
        EXPECT_EQ(fs::exists(mountPoint), failure.mMountPointTaken);
        // Clears the mount point, so the next case starts without it.
        fs::remove_all(mountPoint);
    }
}
