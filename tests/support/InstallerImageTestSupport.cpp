/*
 * Drives real system tools for the installer image tests. dpkg-deb builds packages from a
 * DemoPackage tree, scripts/make-image and mksquashfs build images, ldd names the libraries copied
 * into a dpkg root, and dpkg-query reads installed versions; each tool runs through RunProgram in
 * a scratch TempDirectory. Mount state comes from parsing /proc/self/mountinfo.
 * MountingUnavailableReason probes by mounting a tiny image inside a MountArea, whose destructor
 * lazily unmounts whatever stays mounted below it.
 */
#include "support/InstallerImageTestSupport.h"

#include "platform/ProcessRunner.h"
#include "support/ProgramRun.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Testing
{
namespace
{
// The shell copied to /bin/sh in dpkg roots; ldd on this same path names the libraries that go
// with it.
constexpr char kShell[] = "/usr/bin/dash";

struct MountEntry
{
    std::string mMountPoint;
    std::string mOptions;
};

// Decodes the "\ooo" escapes the kernel writes for space, tab, newline and
// backslash.
std::string Unescape(const std::string& field)
{
    std::string plain;
    for (size_t index = 0; index < field.size(); ++index)
    {
        // Example: "a\040b" gives "a b", the three octal digits after the backslash becoming one
        // byte; a backslash with fewer than three characters after it is kept as it is.
        if (field[index] == '\\' && index + 3 < field.size())
        {
            plain.push_back(static_cast<char>(std::stoi(field.substr(index + 1, 3), nullptr, 8)));
            // Steps over the three digits; the loop's own increment then moves past the last one.
            index += 3;
        }
        else
            plain.push_back(field[index]);
    }
    return plain;
}

std::vector<MountEntry> MountTable()
{
    std::vector<MountEntry> entries;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string skipped;
        MountEntry entry;
        // In a mountinfo line the fifth and sixth fields are the mount point and its per-mount
        // options; a line with fewer fields is dropped.
        if (fields >> skipped >> skipped >> skipped >> skipped >> entry.mMountPoint >>
            entry.mOptions)
        {
            entry.mMountPoint = Unescape(entry.mMountPoint);
            entries.push_back(entry);
        }
    }
    return entries;
}

void WriteExecutable(const fs::path& path, const std::string& contents)
{
    WriteFile(path, contents);
    // Mode 0755: everything for the owner, read and execute for group and others.
    fs::permissions(path, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read |
                              fs::others_exe);
}

// The libraries `program` loads, with the dynamic loader, as ldd lists them.
std::vector<fs::path> LibrariesOf(const std::string& program, const fs::path& scratch)
{
    const ProgramResult listed = RunProgram({"/usr/bin/ldd", program}, scratch);
    std::vector<fs::path> libraries;
    std::istringstream lines(listed.mOutput);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream words(line);
        std::string word;
        // Takes the first word starting with "/" on each line: the resolved path in "name => /path
        // (address)" lines and the loader's own path on its line; a line with no such word adds
        // nothing.
        while (words >> word)
            if (!word.empty() && word.front() == '/')
            {
                libraries.emplace_back(word);
                break;
            }
    }
    return libraries;
}
} // namespace

fs::path BuildDeb(const DemoPackage& package, const fs::path& workDirectory)
{
    const fs::path tree = workDirectory / (package.mName + "-tree");
    // Architecture all matches the _all suffix of the file name built below.
    WriteFile(tree / "DEBIAN" / "control", "Package: " + package.mName +
                                               "\nVersion: " + package.mVersion +
                                               "\nArchitecture: all"
                                               "\nMaintainer: Tests <tests@example.invalid>"
                                               "\nDescription: installer image test package\n");
    if (!package.mPostinst.empty())
        WriteExecutable(tree / "DEBIAN" / "postinst", package.mPostinst);
    for (const auto& [path, contents] : package.mFiles)
        WriteFile(tree / path, contents);
    const fs::path deb = workDirectory / (package.mName + "_" + package.mVersion + "_all.deb");
    const ProgramResult built = RunProgram(
        {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree.string(), deb.string()},
        workDirectory);
    // Only the exit status decides; dpkg-deb's output is not looked at.
    return built.mExitStatus == 0 ? deb : fs::path();
}

bool MakeImage(const fs::path& deb, const fs::path& image)
{
    TempDirectory scratch;
    const ProgramResult made = RunProgram({std::string(UPDATER_SOURCE_DIR) + "/scripts/make-image",
                                           "--deb", deb.string(), "--output", image.string()},
                                          scratch.Path());
    EXPECT_EQ(made.mExitStatus, 0) << made.mOutput;
    // A nonzero exit also records a test failure carrying the script's output; success further
    // needs that output to be exactly the image path and a newline.
    return made.mExitStatus == 0 && made.mOutput == image.string() + "\n";
}

bool MakeSquashfsOf(const fs::path& folder, const fs::path& image)
{
    TempDirectory scratch;
    // -noappend replaces an existing image instead of adding to it, and -all-root makes every
    // entry owned by root.
    return RunProgram({"/usr/bin/mksquashfs", folder.string(), image.string(), "-noappend",
                       "-all-root", "-quiet", "-no-progress"},
                      scratch.Path())
               .mExitStatus == 0;
}

bool PrepareDpkgRoot(const fs::path& root)
{
    const fs::path database = root / "var/lib/dpkg";
    fs::create_directories(database / "info");
    fs::create_directories(database / "updates");
    // An empty status file is a database in which nothing is installed.
    WriteFile(database / "status", "");
    TempDirectory scratch;
    const std::vector<fs::path> libraries = LibrariesOf(kShell, scratch.Path());
    // Without the shell's libraries the chrooted shell could not run, so the root is reported
    // unusable.
    if (libraries.empty())
        return false;
    fs::create_directories(root / "bin");
    fs::copy_file(kShell, root / "bin/sh", fs::copy_option::overwrite_if_exists);
    for (const fs::path& library : libraries)
    {
        // Each library keeps its absolute path below the root, so /lib/libc.so.6 is copied to
        // ROOT/lib/libc.so.6, where the chrooted loader looks for it.
        const fs::path copy = root / library.relative_path();
        fs::create_directories(copy.parent_path());
        fs::copy_file(library, copy, fs::copy_option::overwrite_if_exists);
    }
    return true;
}

std::string InstalledVersion(const std::string& databaseOption, const std::string& package)
{
    TempDirectory scratch;
    const ProgramResult query = RunProgram(
        {"/usr/bin/dpkg-query", databaseOption, "-W", "-f=${Version}", package}, scratch.Path());
    // The format has no newline, so the output is the bare version text.
    return query.mExitStatus == 0 ? query.mOutput : std::string();
}

std::string MountingUnavailableReason()
{
    // Checked first, as every later step needs root to mount.
    if (::geteuid() != 0)
        return "loop-mounting a squashfs image needs root (running as uid " +
               std::to_string(::geteuid()) + ")";
    if (!fs::exists("/usr/bin/mksquashfs"))
        return "mksquashfs is not installed (scripts/setup-deps installs squashfs-tools)";
    // The probe lives in a MountArea, so a mount that succeeds is undone when the function
    // returns.
    MountArea area;
    WriteFile(area / "content/probe", "probe");
    if (!MakeSquashfsOf(area / "content", area / "probe.sqfs"))
        return "mksquashfs cannot build a probe image";
    fs::create_directories(area / "mounted");
    const ProgramResult mounted =
        RunProgram({"/usr/bin/mount", "-t", "squashfs", "-o", "loop,ro",
                    (area / "probe.sqfs").string(), (area / "mounted").string()},
                   area.Path());
    if (mounted.mExitStatus != 0)
        return "this machine cannot loop-mount a squashfs image (no loop device, no squashfs "
               "support or mounting forbidden): " +
               mounted.mOutput;
    return std::string();
}

std::vector<std::string> MountsUnder(const fs::path& directory)
{
    const std::string base = directory.string();
    std::vector<std::string> below;
    for (const MountEntry& entry : MountTable())
        if (entry.mMountPoint == base || entry.mMountPoint.rfind(base + "/", 0) == 0)
            below.push_back(entry.mMountPoint);
    return below;
}

std::string MountOptionsOf(const fs::path& mountPoint)
{
    // Exact string match; the first entry in table order wins, and an empty result means nothing
    // is mounted there.
    for (const MountEntry& entry : MountTable())
        if (entry.mMountPoint == mountPoint.string())
            return entry.mOptions;
    return std::string();
}

MountArea::~MountArea()
{
    std::vector<std::string> mounted = MountsUnder(Path());
    // Deepest first, so that an outer mount never hides an inner one.
    std::sort(mounted.rbegin(), mounted.rend());
    for (const std::string& mountPoint : mounted)
        Platform::RunProcess({"/usr/bin/umount", "--lazy", mountPoint});
}

} // namespace Testing
} // namespace Korvane
