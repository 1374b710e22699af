/*
 * Runs the make-image script from the source tree, which wraps a Debian package in a squashfs
 * image. The first test builds the image twice, the second time with the package's modification
 * time moved an hour later and SOURCE_DATE_EPOCH set to the old time, and requires identical
 * bytes. It then lists the image with unsquashfs to check that it holds only the package, with
 * numeric owner 0/0 and fixed modes. A table of bad arguments checks that each is refused with a
 * nonzero exit status, a message naming the reason, and no regular output file left behind.
 */
#include "support/InstallerImageTestSupport.h"

#include "platform/InstallerImage.h"
#include "support/ProgramRun.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <functional>

using namespace Korvane::Testing;
using Korvane::Platform::DetectInstallerKind;
using Korvane::Platform::InstallerKind;
namespace fs = boost::filesystem;

namespace
{
// UPDATER_SOURCE_DIR is a macro supplied to this test's build, so the script is taken from the
// source tree.
const std::string kMakeImage = std::string(UPDATER_SOURCE_DIR) + "/scripts/make-image";

// Puts the script path in front of the arguments and runs it with scratch as its working folder.
ProgramResult RunMakeImage(const std::vector<std::string>& arguments, const fs::path& scratch)
{
    std::vector<std::string> command = {kMakeImage};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command, scratch);
}

DemoPackage SmallPackage()
{
    // Only the file list is set; the package name and version keep DemoPackage's defaults.
    DemoPackage package;
    package.mFiles = {{"opt/korvane-demo/README", "readme\n"}};
    return package;
}
} // namespace

TEST(MakeImageTest, ThePackageAloneAtTheTopOwnedByRootAndTheSameBytesEachTime)
{
    TempDirectory scratch;
    const fs::path deb = BuildDeb(SmallPackage(), scratch / "build");
    ASSERT_FALSE(deb.empty());
    const fs::path first = scratch / "first.sqfs";
    const fs::path second = scratch / "second.sqfs";
    // MakeImage builds the first image; the second build below calls the script directly, so the
    // epoch can be passed through env.
    ASSERT_TRUE(MakeImage(deb, first));
    // A later modification time would change every timestamp; the fixed
    // epoch keeps the image the same.
    fs::last_write_time(deb, fs::last_write_time(deb) + 3600);
    const ProgramResult again = RunProgram(
        {"/usr/bin/env", "SOURCE_DATE_EPOCH=" + std::to_string(fs::last_write_time(deb) - 3600),
         kMakeImage, "--deb", deb.string(), "--output", second.string()},
        scratch.Path());
    ASSERT_EQ(again.mExitStatus, 0) << again.mOutput;
    // Compares the complete files byte for byte.
    EXPECT_EQ(ReadFile(first), ReadFile(second)) << "the image differs between two builds";
    // The output must start with the squashfs magic that DetectInstallerKind expects.
    EXPECT_EQ(DetectInstallerKind(first), InstallerKind::Squashfs);

    const ProgramResult listing =
        RunProgram({"/usr/bin/unsquashfs", "-lln", "-d", "image", first.string()}, scratch.Path());
    ASSERT_EQ(listing.mExitStatus, 0) << listing.mOutput;
    // The root folder is expected as 0755 and the package as 0644, both owned by user and group 0,
    // whoever ran the build.
    EXPECT_NE(listing.mOutput.find("drwxr-xr-x 0/0"), std::string::npos) << listing.mOutput;
    EXPECT_NE(listing.mOutput.find("-rw-r--r-- 0/0"), std::string::npos) << listing.mOutput;
    // The package keeps its file name and sits directly under the image's root.
    EXPECT_NE(listing.mOutput.find(" image/" + deb.filename().string() + "\n"), std::string::npos)
        << listing.mOutput;
    // The root folder and the package, nothing else.
    EXPECT_EQ(std::count(listing.mOutput.begin(), listing.mOutput.end(), '\n'), 2)
        << listing.mOutput;
}

namespace
{
// A bad invocation: a trace name, a builder for the arguments (which may first create files in
// scratch), and text the output must contain.
struct Refusal
{
    const char* mName;
    std::function<std::vector<std::string>(const fs::path& scratch, const fs::path& deb)>
        mArguments;
    const char* mSays;
};

// A link to a valid package is refused with the same message as a missing file, so only a regular
// file is accepted.
const Refusal kRefusals[] = {
    {"no arguments", [](const fs::path&, const fs::path&) { return std::vector<std::string>{}; },
     "usage: make-image"},
    {"no output",
     [](const fs::path&, const fs::path& deb) {
         return std::vector<std::string>{"--deb", deb.string()};
     },
     "usage: make-image"},
    {"a missing package",
     [](const fs::path& scratch, const fs::path&)
     {
         return std::vector<std::string>{"--deb", (scratch / "missing.deb").string(), "--output",
                                         (scratch / "out.sqfs").string()};
     },
     "not a regular file"},
    {"a name without .deb",
     [](const fs::path& scratch, const fs::path& deb)
     {
         fs::copy_file(deb, scratch / "package.zip");
         return std::vector<std::string>{"--deb", (scratch / "package.zip").string(), "--output",
                                         (scratch / "out.sqfs").string()};
     },
     "must end in .deb"},
    {"a file that is no Debian package",
     [](const fs::path& scratch, const fs::path&)
     {
         WriteFile(scratch / "fake.deb", "not an archive");
         return std::vector<std::string>{"--deb", (scratch / "fake.deb").string(), "--output",
                                         (scratch / "out.sqfs").string()};
     },
     "not a Debian package"},
    {"a package behind a link",
     [](const fs::path& scratch, const fs::path& deb)
     {
         fs::create_symlink(deb, scratch / "link.deb");
         return std::vector<std::string>{"--deb", (scratch / "link.deb").string(), "--output",
                                         (scratch / "out.sqfs").string()};
     },
     "not a regular file"},
    {"an output that is a folder",
     [](const fs::path& scratch, const fs::path& deb)
     {
         fs::create_directories(scratch / "out.sqfs");
         return std::vector<std::string>{"--deb", deb.string(), "--output",
                                         (scratch / "out.sqfs").string()};
     },
     "is a folder"},
};
} // namespace

TEST(MakeImageTest, RefusesWhatIsNoPackageWithAReason)
{
    TempDirectory build;
    // One real package serves all cases; each case copies it or links to it as it needs.
    const fs::path deb = BuildDeb(SmallPackage(), build.Path());
    ASSERT_FALSE(deb.empty());
    for (const Refusal& refusal : kRefusals)
    {
        SCOPED_TRACE(refusal.mName);
        // Each case gets its own scratch folder, so out.sqfs from one case cannot affect the next.
        TempDirectory scratch;
        const ProgramResult made =
            RunMakeImage(refusal.mArguments(scratch.Path(), deb), scratch.Path());
        EXPECT_NE(made.mExitStatus, 0);
        EXPECT_NE(made.mOutput.find(refusal.mSays), std::string::npos) << made.mOutput;
        // Holds for the folder case as well: the folder at out.sqfs stays, but it is no regular
        // file.
        EXPECT_FALSE(fs::is_regular_file(scratch / "out.sqfs"));
    }
}
