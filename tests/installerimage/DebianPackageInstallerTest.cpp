#include "support/InstallerImageTestSupport.h"

#include "platform/InstallerImage.h"
#include "support/PlatformStandIns.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

using namespace Korvane::Testing;
using Korvane::Platform::DpkgLocation;
using Korvane::Platform::FoundPackage;
using Korvane::Platform::InstallerImageFor;
using Korvane::Platform::InstallerKind;
using Korvane::Platform::InstallerStepResult;
using Korvane::Platform::InstallerTools;
namespace fs = boost::filesystem;

namespace
{
DemoPackage DemoAt(const std::string& version)
{
    DemoPackage package;
    package.mVersion = version;
    package.mFiles = {{"opt/korvane-demo/version", version + "\n"}};
    return package;
}

// A bare package (what a patch builds) installed into a dpkg root of the
// test's own, as the system helper installs it.
class DebianPackageInstallerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // dpkg --root gives the files root's ownership and chroots for
        // maintainer scripts.
        if (geteuid() != 0)
            GTEST_SKIP() << "installing into a dpkg root needs root";
        ASSERT_TRUE(InstallStandIns(mArea / "platform"));
        ASSERT_TRUE(PrepareDpkgRoot(mArea / "root"));
        mTools.mXdgOpen = (mArea / "platform/usr/bin/xdg-open").string();
        DpkgLocation location;
        location.mRootDirectory = (mArea / "root").string();
        mTools.mDpkgLocation = location;
    }

    // Attaches, finds and installs the package of `version`.
    InstallerStepResult Install(const std::string& version)
    {
        const fs::path deb = BuildDeb(DemoAt(version), mArea / ("build-" + version));
        EXPECT_FALSE(deb.empty());
        const auto installer = InstallerImageFor(deb, mTools);
        EXPECT_EQ(installer->Kind(), InstallerKind::DebianPackage);
        const InstallerStepResult attached = installer->Attach(mArea / "unused mount point");
        EXPECT_TRUE(attached) << attached.mReason;
        EXPECT_FALSE(fs::exists(mArea / "unused mount point"));
        const FoundPackage package = installer->FindPackage();
        EXPECT_EQ(package.mPath, deb);
        const InstallerStepResult installed = installer->Install(package.mPath);
        EXPECT_TRUE(installer->Detach());
        return installed;
    }

    std::string Installed() const
    {
        return InstalledVersion("--root=" + (mArea / "root").string(), "korvane-demo");
    }

    TempDirectory mArea;
    InstallerTools mTools;
};
} // namespace

TEST_F(DebianPackageInstallerTest, InstallsAndUpgradesButDpkgItselfRefusesAnOlderPackage)
{
    const InstallerStepResult first = Install("1.2.3");
    ASSERT_TRUE(first) << first.mReason << "\n" << first.mToolOutput;
    EXPECT_EQ(Installed(), "1.2.3");

    const InstallerStepResult upgrade = Install("1.10.0");
    ASSERT_TRUE(upgrade) << upgrade.mReason << "\n" << upgrade.mToolOutput;
    EXPECT_EQ(Installed(), "1.10.0");
    EXPECT_EQ(ReadFile(mArea / "root/opt/korvane-demo/version"), "1.10.0\n");

    // The helper refuses a downgrade before dpkg runs; dpkg's own refusal is
    // the second wall, for whatever reached it anyway. dpkg skips such a
    // package with status 0: the install still fails.
    const InstallerStepResult downgrade = Install("1.9.9");
    EXPECT_FALSE(downgrade);
    EXPECT_EQ(downgrade.mReason, "dpkg --install left korvane-demo at 1.10.0 instead of 1.9.9");
    EXPECT_NE(downgrade.mToolOutput.find("will not downgrade"), std::string::npos)
        << downgrade.mToolOutput;
    EXPECT_EQ(Installed(), "1.10.0");
    EXPECT_EQ(ReadFile(mArea / "root/opt/korvane-demo/version"), "1.10.0\n");
}

TEST_F(DebianPackageInstallerTest, OpenedForTheUserThroughTheDesktopsOpener)
{
    const fs::path deb = BuildDeb(DemoAt("1.2.3"), mArea / "build");
    ASSERT_FALSE(deb.empty());
    const auto installer = InstallerImageFor(deb, mTools);
    const InstallerStepResult opened = installer->OpenForUser(deb);
    EXPECT_TRUE(opened) << opened.mReason;
    EXPECT_EQ(ReadFile(mArea / "platform/xdg-open.log"), deb.string() + "\n");
    EXPECT_EQ(Installed(), "");
}
