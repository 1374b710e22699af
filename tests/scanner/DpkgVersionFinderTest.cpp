/*
 * Tests how an installed package's version is read from a dpkg status database. Each StatusCase
 * goes to DpkgVersionFinder::InstalledVersion directly, and again through a status file read by
 * Get, and both paths must agree. Another test shows that a link, a missing path or a directory in
 * place of the status file yields nothing. When dpkg and dpkg-deb are present, a built package is
 * installed and then removed under a private root, so the Scanner's dpkg rule is judged against
 * what the real dpkg wrote.
 */
#include "scanner/DpkgVersionFinder.h"
#include "scanner/Scanner.h"
#include "support/InstallerImageTestSupport.h"
#include "support/ProgramRun.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <map>
#include <optional>
#include <string>

using Korvane::Testing::BuildDeb;
using Korvane::Testing::DemoPackage;
using Korvane::Testing::FindProgram;
using Korvane::Testing::PrepareDpkgRoot;
using Korvane::Testing::ProgramResult;
using Korvane::Testing::RunProgram;
using Korvane::Testing::ScopedEnvironment;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::WriteFile;
using Korvane::UpdateManager::DpkgVersionFinder;
using Korvane::UpdateManager::InstalledProductSources;
using Korvane::UpdateManager::Scanner;

namespace fs = boost::filesystem;

namespace
{

// One status text and the version expected for package "widget"; an empty optional means widget
// must not be found at all.
struct StatusCase
{
    const char* name;
    std::string status;
    std::optional<std::string> version; // of package "widget"
};

// A second installed paragraph with its own Version. It is placed before or after widget so the
// finder has to stay inside widget's paragraph.
const std::string kOther = "Package: gadget\nStatus: install ok installed\nVersion: 9.9\n\n";

// Only a paragraph whose Package is exactly "widget" and whose Status is "install ok installed"
// yields a version. Fields may come in any order. Lines starting with a space continue a field and
// are not fields. Carriage returns and extra blanks are tolerated. When the name appears twice,
// the installed paragraph wins, even after several blank lines.
const StatusCase kStatusCases[] = {
    {.name = "Installed",
     .status = kOther + "Package: widget\nStatus: install ok installed\nVersion: 2.0.0-1\n",
     .version = "2.0.0-1"},
    {.name = "FieldsInAnyOrderAndEpoch",
     .status = "Version: 1:2.0\nArchitecture: all\nPackage: widget\nStatus: install ok "
               "installed\n\n" +
               kOther,
     .version = "1:2.0"},
    {.name = "RemovedButConfigured",
     .status = "Package: widget\nStatus: deinstall ok config-files\nVersion: 2.0.0\n\n" + kOther,
     .version = std::nullopt},
    {.name = "HalfInstalled",
     .status = "Package: widget\nStatus: install reinstreq half-installed\nVersion: 2.0.0\n",
     .version = std::nullopt},
    {.name = "OnlyAPackageWhoseNameStartsAlike",
     .status = "Package: widget-data\nStatus: install ok installed\nVersion: 2.0.0\n",
     .version = std::nullopt},
    {.name = "VersionOfAnotherParagraphIsNotTaken",
     .status = "Package: widget\nStatus: install ok installed\n\nPackage: gadget\nStatus: "
               "install ok installed\nVersion: 9.9\n",
     .version = std::nullopt},
    {.name = "ContinuationLinesAreNotFields",
     .status = "Package: widget\nStatus: install ok installed\nDescription: a widget\n Version: "
               "6.6\n .\nVersion: 2.0.0\n",
     .version = "2.0.0"},
    {.name = "SecondParagraphOfTheName",
     .status = "Package: widget\nStatus: deinstall ok config-files\nVersion: 1.0\n\n\n"
               "Package: widget\nStatus: install ok installed\nVersion: 3.0\n",
     .version = "3.0"},
    {.name = "CarriageReturnsAndBlanks",
     .status = "Package: widget\r\nStatus:   install ok installed  \r\nVersion: 2.0.0\r\n\r\n",
     .version = "2.0.0"},
    {.name = "Empty", .status = "", .version = std::nullopt},
};

// Gives gtest the case name to print in failure messages instead of the struct's raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class DpkgStatusTest : public ::testing::TestWithParam<StatusCase>
{
};

} // namespace

TEST_P(DpkgStatusTest, FindsOnlyAnInstalledPackage)
{
    const StatusCase& c = GetParam();
    // The parsing function on the text alone, with no file involved.
    EXPECT_EQ(DpkgVersionFinder::InstalledVersion(c.status, "widget"), c.version);

    // The same through the file, as the scanner reads it.
    TempDirectory directory;
    WriteFile(directory / "status", c.status);
    const DpkgVersionFinder finder("widget", directory / "status");
    // Both outputs are preset to the opposite of a miss: version must stay "untouched" when
    // nothing is found, and found must be cleared to false.
    std::string version = "untouched";
    bool found = true;
    EXPECT_EQ(finder.Get(version, found), c.version.has_value());
    EXPECT_EQ(found, c.version.has_value());
    EXPECT_EQ(version, c.version.value_or("untouched"));
}

INSTANTIATE_TEST_SUITE_P(StatusFiles, DpkgStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DpkgVersionFinderTest, StatusFileThatIsALinkOrMissingFindsNothing)
{
    TempDirectory directory;
    WriteFile(directory / "real-status", "Package: widget\nStatus: install ok installed\n"
                                         "Version: 2.0.0\n");
    fs::create_symlink(directory / "real-status", directory / "status");
    // The link points at a valid status file, so only its being a link can refuse it. The other
    // two paths are a missing file and the directory itself.
    for (const fs::path& file : {directory / "status", directory / "missing", directory.Path()})
    {
        SCOPED_TRACE(file.string());
        std::string version;
        bool found = true;
        EXPECT_FALSE(DpkgVersionFinder("widget", file).Get(version, found));
        EXPECT_FALSE(found);
    }
}

// A package installed by the real dpkg into a root of the test's own: the
// scanner's "dpkg" rule finds the version dpkg recorded, and nothing once dpkg
// has removed it.
TEST(DpkgVersionFinderTest, ReadsWhatTheRealDpkgRecorded)
{
    const fs::path dpkg = FindProgram("dpkg");
    if (dpkg.empty() || FindProgram("dpkg-deb").empty())
        GTEST_SKIP() << "dpkg or dpkg-deb is not installed (scripts/setup-deps)";
    TempDirectory work;
    const fs::path root = work / "root";
    ASSERT_TRUE(PrepareDpkgRoot(root));
    DemoPackage package;
    package.mName = "korvane-widget";
    package.mVersion = "1:2.0.0-3";
    package.mFiles["opt/korvane-widget/version.txt"] = "2.0.0\n";
    // BuildDeb returns an empty path when it cannot build the package.
    const fs::path deb = BuildDeb(package, work / "build");
    ASSERT_FALSE(deb.empty());
    // --root keeps the install and its status database inside the test's own root.
    const ProgramResult install = RunProgram(
        {dpkg.string(), "--root=" + root.string(), "--install", deb.string()}, work.Path());
    ASSERT_EQ(install.mExitStatus, 0) << install.mOutput;

    // The scanner's own definition path below does not exist, so this dropped-in file under the
    // root is the only source of the product.
    WriteFile(root / "etc/updater/products.d/widget.json",
              R"({"scanner": [{"name": "Widget", "sku": "widget",
                                "rules": [{"dpkg": "korvane-widget"}]}]})");
    ScopedEnvironment noLog("UPDATER_LOG", std::nullopt);
    {
        const Scanner scanner(fs::path("/nonexistent/scanner.json"),
                              InstalledProductSources::UnderRoot(root.string()));
        // The version comes back exactly as dpkg recorded it, with epoch and revision kept.
        EXPECT_EQ(scanner.Scan("widget"),
                  std::make_pair(std::string("widget"), std::string("1:2.0.0-3")));
    }

    const ProgramResult remove = RunProgram(
        {dpkg.string(), "--root=" + root.string(), "--remove", "korvane-widget"}, work.Path());
    ASSERT_EQ(remove.mExitStatus, 0) << remove.mOutput;
    // A new Scanner is built after the removal, and must report the empty pair it gives for a
    // product it does not find.
    const Scanner scanner(fs::path("/nonexistent/scanner.json"),
                          InstalledProductSources::UnderRoot(root.string()));
    EXPECT_EQ(scanner.Scan("widget"), std::make_pair(std::string(), std::string()));
}
