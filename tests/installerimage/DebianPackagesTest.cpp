// What dpkg knows, asked of dpkg's own tools: a package file's name and
// version, the installed version in a database of the test's own (dpkg
// --root), and dpkg's version order.
#include "platform/DebianPackages.h"
#include "support/InstallerImageTestSupport.h"
#include "support/TempDirectory.h"

#include "platform/ProcessRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <optional>
#include <string>

using namespace Korvane;
using namespace Korvane::Testing;
namespace fs = boost::filesystem;
using ::testing::HasSubstr;

// Checks CompareDebianVersions against dpkg's ordering. Only the sign of the result matters, and
// strings that are not valid versions give no result at all.
TEST(DebianPackagesTest, VersionsAreOrderedAsDpkgOrdersThem)
{
    struct Case
    {
        const char* mLeft;
        const char* mRight;
        // std::nullopt means the comparison must refuse the pair.
        std::optional<int> mOrder;
    };
    // Covers a missing revision equal to "-0", "~" sorting before the release, an epoch outranking
    // any higher upstream version, numeric rather than text order ("10" after "2"), and invalid
    // versions: embedded option text, an empty string and a leading hyphen.
    const Case cases[] = {
        {.mLeft = "2.0.0", .mRight = "3.0.0", .mOrder = -1},
        {.mLeft = "3.0.0", .mRight = "2.10.0", .mOrder = 1},
        {.mLeft = "2.0.0", .mRight = "2.0.0", .mOrder = 0},
        {.mLeft = "2.0", .mRight = "2.0-0", .mOrder = 0},
        {.mLeft = "2.0~rc1", .mRight = "2.0", .mOrder = -1},
        {.mLeft = "1:1.0", .mRight = "9.9", .mOrder = 1},
        {.mLeft = "2.0-1", .mRight = "2.0-10", .mOrder = -1},
        {.mLeft = "2.0 --force-all", .mRight = "2.0", .mOrder = std::nullopt},
        {.mLeft = "", .mRight = "2.0", .mOrder = std::nullopt},
        {.mLeft = "-2.0", .mRight = "2.0", .mOrder = std::nullopt},
    };
    // Default tools, with no dpkg root set.
    const Platform::InstallerTools tools;
    for (const Case& order : cases)
    {
        // Names the pair in any failure message, since the loop runs all cases in one test.
        SCOPED_TRACE(std::string(order.mLeft) + " against " + order.mRight);
        const std::optional<int> compared =
            Platform::CompareDebianVersions(order.mLeft, order.mRight, tools);
        // ASSERT rather than EXPECT, so that a missing result is never dereferenced below.
        ASSERT_EQ(compared.has_value(), order.mOrder.has_value());
        if (compared)
        {
            // Folds any negative or positive result to -1 or 1 before comparing, because the
            // function promises only a sign.
            EXPECT_EQ(*compared < 0 ? -1 : (*compared > 0 ? 1 : 0), *order.mOrder);
        }
    }
}

TEST(DebianPackagesTest, ThePackageFileAndTheDatabaseTellNameAndVersion)
{
    TempDirectory directory;
    DemoPackage package;
    package.mName = "korvane-versions";
    package.mVersion = "1:2.0~rc1-3";
    const fs::path deb = BuildDeb(package, directory / "build");
    ASSERT_FALSE(deb.empty());
    // A name that reads like an option or a shell command is still a file.
    const fs::path oddName = directory / "-c $(touch pwned).deb";
    fs::copy_file(deb, oddName);

    Platform::InstallerTools tools;
    // Points the tools at a private database, so the test never reads or changes the system's
    // installed packages.
    tools.mDpkgLocation.mRootDirectory = (directory / "root").string();
    ASSERT_TRUE(PrepareDpkgRoot(directory / "root"));
    for (const fs::path& file : {deb, oddName})
    {
        SCOPED_TRACE(file.filename().string());
        const Platform::DebianPackageVersion read = Platform::ReadPackageFileVersion(file, tools);
        EXPECT_TRUE(read.Read()) << read.mError;
        EXPECT_EQ(read.mName, "korvane-versions");
        EXPECT_EQ(read.mVersion, "1:2.0~rc1-3");
    }
    // Checked both in the temp directory and in the working directory, since a shell running the
    // name could create the file in either.
    EXPECT_FALSE(fs::exists(directory / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // A folder is no package file, so Read() must report failure.
    const Platform::DebianPackageVersion notAPackage =
        Platform::ReadPackageFileVersion(directory / "build", tools);
    EXPECT_FALSE(notAPackage.Read());

    std::string error;
    // A package absent from the database gives an empty string, not std::nullopt; std::nullopt is
    // kept for a refused query.
    EXPECT_EQ(Platform::ReadInstalledVersion("korvane-versions", tools, error), std::string())
        << error;
    // Installs with dpkg directly, not through the code under test, so the read below is checked
    // against dpkg's own result.
    ASSERT_EQ(Platform::RunProcess({"/usr/bin/dpkg", "--root=" + (directory / "root").string(),
                                    "--install", deb.string()}),
              0);
    EXPECT_EQ(Platform::ReadInstalledVersion("korvane-versions", tools, error),
              std::string("1:2.0~rc1-3"))
        << error;
    // A removed package whose configuration files stay is not installed.
    ASSERT_EQ(Platform::RunProcess({"/usr/bin/dpkg", "--root=" + (directory / "root").string(),
                                    "--remove", "korvane-versions"}),
              0);
    // After "--remove", dpkg keeps the configuration files, yet the package must read as not
    // installed.
    EXPECT_EQ(Platform::ReadInstalledVersion("korvane-versions", tools, error), std::string())
        << error;
    // A name that is none is never asked for.
    EXPECT_EQ(Platform::ReadInstalledVersion("--admindir=/tmp", tools, error), std::nullopt);
    EXPECT_THAT(error, HasSubstr("is not a package name"));
}
