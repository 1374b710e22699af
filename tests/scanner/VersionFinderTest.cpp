/*
 * Tests how product versions are read from application bundles and combined.
 * SharedObject::GetBundleVersionMac reads CFBundleVersion from a bundle's information list and
 * normalises it to at most four dotted numbers. FileVersionFinder wraps that for one path and
 * reports whether the path was found separately from whether a version was read. VersionFinderSet
 * asks its finders in order and takes the first version, writing "unknown" otherwise. Failing
 * cases check that the output string keeps kUntouched unless a partial version or "unknown" is
 * written. ChannelCapture confirms the debug lines on the update_manager channel.
 */
#include "BundleFixture.h"
#include "LogLines.h"
#include "basictools/sharedobject.h"
#include "scanner/FileVersionFinder.h"
#include "scanner/RegKeyVersionFinder.h"
#include "scanner/VersionFinderSet.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

using namespace Korvane::UpdateManager;
using Korvane::SharedObject;
using Korvane::Testing::ChannelCapture;
using Korvane::Testing::InfoPlist;
using Korvane::Testing::ScopedEnvironment;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::WriteBundle;
using Korvane::Testing::WriteFile;

namespace
{
// Preset into every output string, so a case can tell "left alone" apart from "overwritten".
const char kUntouched[] = "untouched";
} // namespace

TEST(BundleVersionTest, NormalisesTheBundleVersion)
{
    struct Case
    {
        std::string value;
        bool result;
        std::string version;
    };
    // Worked examples: "01.002.3" drops leading zeros to give "1.2.3". "1.2.3.4.5" keeps the first
    // four numbers. Empty parts are skipped. Letters end a number, so "1.2.3b7" gives "1.2.3".
    // Fewer than three numbers fails. "1.2.3.x" fails yet still writes its first three numbers. A
    // number too large fails outright.
    const Case cases[] = {
        {"1.2.3", true, "1.2.3"},
        {"01.002.3", true, "1.2.3"},
        {"1.2.3.4567", true, "1.2.3.4567"},
        {"1.2.3.4.5", true, "1.2.3.4"},
        {"1..2.3", true, "1.2.3"},
        {".1.2.3.", true, "1.2.3"},
        {"1.2.3b7", true, "1.2.3"},
        {" 1. +2.3", true, "1.2.3"},
        {"1.2", false, kUntouched},
        {"", false, kUntouched},
        {"...", false, kUntouched},
        {"a.2.3", false, kUntouched},
        {"1.2.x", false, kUntouched},
        {"1.2.3.x", false, "1.2.3"},
        {"1.2.99999999999999999999999", false, kUntouched},
        // 29 bytes fit the buffer, 30 do not.
        {"0001.0002.0003.00000000000004", true, "1.2.3.4"},
        {"0001.0002.0003.000000000000004", false, kUntouched},
        {std::string(64, '1'), false, kUntouched},
    };
    TempDirectory directory;
    int index = 0;
    for (const Case& c : cases)
    {
        // Each case gets its own bundle directory, so no information list is read twice.
        const auto bundle = directory / ("Product" + std::to_string(index++) + ".app");
        WriteBundle(bundle, InfoPlist(c.value));
        std::string version = kUntouched;
        // The result and the string are checked separately, because a failure may still write a
        // partial version, as "1.2.3.x" does.
        EXPECT_EQ(SharedObject::GetBundleVersionMac(bundle.string(), version), c.result)
            << "'" << c.value << "'";
        EXPECT_EQ(version, c.version) << "'" << c.value << "'";
    }
}

TEST(BundleVersionTest, UnreadableInformationListFails)
{
    const char kValueNotString[] = "<plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                                   "<integer>3</integer></dict></plist>";
    const char kKeyMissing[] = "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                               "<string>1.2.3</string></dict></plist>";
    const char kKeyOnlyNested[] = "<plist version=\"1.0\"><dict><key>Inner</key><dict>"
                                  "<key>CFBundleVersion</key><string>1.2.3</string>"
                                  "</dict></dict></plist>";
    const char kKeyLast[] =
        "<plist version=\"1.0\"><dict><key>CFBundleVersion</key></dict></plist>";
    const char kNotXml[] = "bplist00\x01\x02 binary";
    const char kTruncated[] = "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.2";
    const char kNoPlistRoot[] = "<dict><key>CFBundleVersion</key><string>1.2.3</string></dict>";

    TempDirectory directory;
    int index = 0;
    // Each list either has no string CFBundleVersion directly in the top dictionary, or is not a
    // complete XML plist. All must fail and leave the string alone.
    for (const char* plist : {kValueNotString, kKeyMissing, kKeyOnlyNested, kKeyLast, kNotXml,
                              kTruncated, kNoPlistRoot})
    {
        const auto bundle = directory / ("Bad" + std::to_string(index++) + ".app");
        WriteBundle(bundle, plist);
        std::string version = kUntouched;
        EXPECT_FALSE(SharedObject::GetBundleVersionMac(bundle.string(), version)) << plist;
        EXPECT_EQ(version, kUntouched) << plist;
    }

    // A bundle without an information list, a missing path, a plain file.
    boost::filesystem::create_directories(directory / "Empty.app");
    WriteFile(directory / "file.app", InfoPlist("1.2.3"));
    // An empty path is included and must fail like the missing ones.
    for (const auto& path : {directory / "Empty.app", directory / "Missing.app",
                             directory / "file.app", boost::filesystem::path()})
    {
        std::string version = kUntouched;
        EXPECT_FALSE(SharedObject::GetBundleVersionMac(path.string(), version)) << path;
        EXPECT_EQ(version, kUntouched) << path;
    }
}

TEST(FileVersionFinderTest, FoundBundleLogsItsVersion)
{
    TempDirectory directory;
    const auto bundle = directory / "My Product.app";
    WriteBundle(bundle, InfoPlist("4.5.6.7"));

    // The capture starts before the finder exists, so every line it logs is caught.
    ChannelCapture log("update_manager");
    const FileVersionFinder finder(bundle.string());
    std::string version;
    bool found = false;
    EXPECT_TRUE(finder.Get(version, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(version, "4.5.6.7");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"debug: FileVersion: Found version 4.5.6.7 "
                                                    "for item " +
                                                    bundle.string()});
}

TEST(FileVersionFinderTest, BundleWithoutVersionIsFoundWithoutVersion)
{
    TempDirectory directory;
    boost::filesystem::create_directories(directory / "NoPlist.app");
    const FileVersionFinder finder((directory / "NoPlist.app").string());
    std::string version = kUntouched;
    bool found = false;
    // The bundle exists but has no information list, so Get fails while found is still set and the
    // version is left alone.
    EXPECT_FALSE(finder.Get(version, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(version, kUntouched);
}

TEST(FileVersionFinderTest, MissingPathIsNotFound)
{
    TempDirectory directory;
    // A missing bundle, one under missing directories, and an empty path all clear found.
    for (const std::string& path : {(directory / "Missing.app").string(),
                                    (directory / "f" / "x" / "y.app").string(), std::string()})
    {
        const FileVersionFinder finder(path);
        std::string version = kUntouched;
        bool found = true;
        EXPECT_FALSE(finder.Get(version, found)) << path;
        EXPECT_FALSE(found) << path;
        EXPECT_EQ(version, kUntouched) << path;
    }
}

TEST(FileVersionFinderTest, UserMarkerFollowsHome)
{
    TempDirectory directory;
    WriteBundle(directory / "Applications" / "A.app", InfoPlist("2.0.1"));
    {
        ScopedEnvironment home("HOME", directory.Path().string());
        const FileVersionFinder finder("<user>Applications/A.app");
        // The "<user>" prefix is replaced by HOME followed by '/'.
        EXPECT_EQ(finder.Path(), directory.Path().string() + "/Applications/A.app");
        std::string version;
        bool found = false;
        EXPECT_TRUE(finder.Get(version, found));
        EXPECT_EQ(version, "2.0.1");
    }
    {
        // Without HOME the password database names the home.
        ScopedEnvironment home("HOME", std::nullopt);
        const FileVersionFinder finder("<user>Applications/A.app");
        const passwd* entry = getpwuid(getuid());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(finder.Path(), std::string(entry->pw_dir) + "/Applications/A.app");
        std::string version;
        bool found = true;
        // The test expects the account's real home not to hold this bundle, so nothing is found
        // there.
        EXPECT_FALSE(finder.Get(version, found));
        EXPECT_FALSE(found);
    }
}

TEST(RegKeyVersionFinderTest, SplitsTheKeyAndNeverFinds)
{
    const RegKeyVersionFinder backslash(L"HKLM\\Software\\Korvane\\Product", L"Version", L"");
    // The key splits at its last separator into path and name.
    EXPECT_EQ(backslash.KeyPath(), L"HKLM\\Software\\Korvane");
    EXPECT_EQ(backslash.KeyName(), L"Product");
    EXPECT_EQ(backslash.ValueName(), L"Version");
    EXPECT_EQ(backslash.Extra(), L"");

    // A '/' counts as a separator as well as a backslash, so "a\\b/c" splits into "a\\b" and "c".
    const RegKeyVersionFinder slash(L"a\\b/c", L"v", L"x");
    EXPECT_EQ(slash.KeyPath(), L"a\\b");
    EXPECT_EQ(slash.KeyName(), L"c");
    EXPECT_EQ(slash.Extra(), L"x");

    // With no separator, both the path and the name are the whole text.
    const RegKeyVersionFinder plain(L"Product", L"v", L"");
    EXPECT_EQ(plain.KeyPath(), L"Product");
    EXPECT_EQ(plain.KeyName(), L"Product");

    std::string version = kUntouched;
    bool found = true;
    // Get returns false and clears found, leaving the version alone.
    EXPECT_FALSE(backslash.Get(version, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(version, kUntouched);
}

TEST(VersionFinderSetTest, FirstFinderMissesSecondFinds)
{
    TempDirectory directory;
    WriteBundle(directory / "Second.app", InfoPlist("2.0.1"));
    WriteBundle(directory / "Third.app", InfoPlist("3.0.0"));
    VersionFinderSet set;
    // The missing bundle is passed over. The second bundle's "2.0.1" is returned, not the third's
    // "3.0.0", so the first version found wins.
    set.Add(std::make_unique<FileVersionFinder>((directory / "Missing.app").string()));
    set.Add(std::make_unique<FileVersionFinder>((directory / "Second.app").string()));
    set.Add(std::make_unique<FileVersionFinder>((directory / "Third.app").string()));

    std::string version;
    bool found = false;
    EXPECT_TRUE(set.Get(version, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(version, "2.0.1");
}

TEST(VersionFinderSetTest, EmptySetLogsAndReportsUnknown)
{
    ChannelCapture log("update_manager");
    // With no finders at all, Get writes "unknown", clears found and logs one debug line.
    const VersionFinderSet set;
    std::string version = kUntouched;
    bool found = true;
    EXPECT_FALSE(set.Get(version, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(version, "unknown");
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"debug: VersionFinderSet: Didn't find any version number."});
}

TEST(VersionFinderSetTest, RegKeyOnlySetFindsNothing)
{
    VersionFinderSet set;
    // A registry finder never finds anything, so the set falls back to "unknown".
    set.Add(std::make_unique<RegKeyVersionFinder>(L"HKLM\\Software\\P", L"Version", L""));
    std::string version = kUntouched;
    bool found = true;
    EXPECT_FALSE(set.Get(version, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(version, "unknown");
}

TEST(VersionFinderSetTest, UnreadableBundleIsFoundAsUnknownAndBadFourthPartKeepsThreeParts)
{
    TempDirectory directory;
    boost::filesystem::create_directories(directory / "NoPlist.app");
    WriteBundle(directory / "Odd.app", InfoPlist("1.2.3.x"));

    VersionFinderSet unreadable;
    unreadable.Add(std::make_unique<FileVersionFinder>((directory / "NoPlist.app").string()));
    std::string version;
    bool found = false;
    // The bundle exists but is unreadable, so found stays true while the version becomes
    // "unknown".
    EXPECT_FALSE(unreadable.Get(version, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(version, "unknown");

    VersionFinderSet odd;
    odd.Add(std::make_unique<FileVersionFinder>((directory / "Odd.app").string()));
    // Get still fails, but the three numbers the reader wrote pass through in place of "unknown".
    EXPECT_FALSE(odd.Get(version, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(version, "1.2.3");
}

// The recursive XML reader must never see a deeply nested list: it would run
// out of stack. A list nested a little deeper than any real one still reads.
TEST(BundleVersionTest, DeeplyNestedInformationListFailsWithoutCrashing)
{
    TempDirectory directory;
    std::string deep;
    // 200000 unclosed tags; reading them must fail and return rather than crash.
    for (int level = 0; level < 200000; ++level)
        deep += "<a>";
    WriteBundle(directory / "Deep.app", "<plist version=\"1.0\"><dict>" + deep);
    std::string version = kUntouched;
    EXPECT_FALSE(SharedObject::GetBundleVersionMac((directory / "Deep.app").string(), version));
    EXPECT_EQ(version, kUntouched);

    std::string nested = "<key>Nested</key>";
    // Each of the 50 levels wraps the previous one with an empty Inner dictionary before it and an
    // "<x/>" after it. The CFBundleVersion key after all that nesting must still be found in the
    // top dictionary.
    for (int level = 0; level < 50; ++level)
        nested = "<dict><key>Inner</key><dict/>" + nested + "<x/></dict>";
    WriteBundle(directory / "Nested.app",
                "<plist version=\"1.0\"><dict>" + nested +
                    "<key>CFBundleVersion</key><string>1.2.3</string></dict></plist>");
    EXPECT_TRUE(SharedObject::GetBundleVersionMac((directory / "Nested.app").string(), version));
    EXPECT_EQ(version, "1.2.3");
}
