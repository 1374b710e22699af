/*
 * Builds the delta tests' fixtures with the real tools. WriteTree lays out a deterministic package
 * tree, BuildRelease packs it with dpkg-deb, the patch makers run zstd and bsdiff, and
 * MakeReleasePair chains these steps for two releases. Every step runs an external program through
 * RunProgram and reports failure as an empty path or an mError text. All files go into the
 * caller's work directory.
 */
#include "DeltaPackages.h"

#include "delta/DebianPayload.h"
#include "support/ProgramRun.h"

#include <boost/filesystem/operations.hpp>

#include <random>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Testing
{
namespace
{
// Bytes that compress about as well as a program does, the same each run.
std::string ProgramLikeBytes(std::size_t size, unsigned seed)
{
    // A fixed seed gives identical bytes on every run, which the byte-for-byte payload comparisons
    // rely on.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>(generator() % 16 == 0 ? generator() : index / 64 % 251);
    return bytes;
}

// The release's files; fixed mtimes so that every build of a release holds
// the same tar bytes.
void WriteTree(int release, const fs::path& tree)
{
    const std::string version = release == 1 ? "1.0.0" : "1.1.0";
    WriteFile(tree / "DEBIAN/control", "Package: korvane-delta\nVersion: " + version +
                                           "\nArchitecture: all\nMaintainer: Tests "
                                           "<tests@example.invalid>\nDescription: delta test\n");
    // Release 2 overwrites 6 bytes every 40 KiB starting at offset 1000 of the 300 KiB program.
    // That gives offsets 1000, 41960, and so on up to 287720: eight changes in all.
    std::string program = ProgramLikeBytes(300 * 1024, 7);
    if (release == 2)
        for (std::size_t offset = 1000; offset < program.size(); offset += 40 * 1024)
            program.replace(offset, 6, "CHANGE");
    WriteFile(tree / "opt/korvane-delta/bin/program", program);
    WriteFile(tree / "opt/korvane-delta/share/readme.txt", "Release " + version + "\n");
    if (release == 1)
        WriteFile(tree / "opt/korvane-delta/share/old-only.dat", ProgramLikeBytes(20 * 1024, 3));
    else
        WriteFile(tree / "opt/korvane-delta/share/new-only.dat", ProgramLikeBytes(30 * 1024, 5));
    // Every entry and the tree root get the same fixed mtime, because dpkg-deb stores mtimes in
    // the tar members.
    for (fs::recursive_directory_iterator entry(tree), end; entry != end; ++entry)
        fs::last_write_time(entry->path(), 1700000000);
    fs::last_write_time(tree, 1700000000);
}
} // namespace

fs::path BuildRelease(int release, const std::string& compression, const fs::path& workDirectory)
{
    // The names include both release and compression, so builds with different compressions never
    // share a tree or a .deb.
    const fs::path tree = workDirectory / ("tree-" + std::to_string(release) + "-" + compression);
    WriteTree(release, tree);
    const fs::path deb =
        workDirectory / ("korvane-delta-" + std::to_string(release) + "-" + compression + ".deb");
    // --root-owner-group records every file as owned by root whichever user runs the tests.
    const ProgramResult built =
        RunProgram({"/usr/bin/dpkg-deb", "--root-owner-group", "-Z" + compression, "--build",
                    tree.string(), deb.string()},
                   workDirectory);
    return built.mExitStatus == 0 ? deb : fs::path();
}

fs::path MakeZstdPatch(const fs::path& oldPayload, const fs::path& newPayload,
                       const fs::path& workDirectory)
{
    const fs::path patch = workDirectory / "zstd.patch";
    // --long=31 widens zstd's match window so that matches can reach far back into the old
    // payload. The -f flag lets a repeated call overwrite zstd.patch.
    const ProgramResult made = RunProgram({FindProgram("zstd").string(), "-q", "-f", "-19",
                                           "--long=31", "--patch-from=" + oldPayload.string(),
                                           newPayload.string(), "-o", patch.string()},
                                          workDirectory);
    return made.mExitStatus == 0 ? patch : fs::path();
}

fs::path MakeBsdiffPatch(const fs::path& oldPayload, const fs::path& newPayload,
                         const fs::path& workDirectory)
{
    const fs::path patch = workDirectory / "bsdiff.patch";
    const ProgramResult made = RunProgram(
        {FindProgram("bsdiff").string(), oldPayload.string(), newPayload.string(), patch.string()},
        workDirectory);
    return made.mExitStatus == 0 ? patch : fs::path();
}

ReleasePair MakeReleasePair(const fs::path& workDirectory)
{
    ReleasePair pair;
    const fs::path oldDeb = BuildRelease(1, "xz", workDirectory);
    const fs::path newDeb = BuildRelease(2, "xz", workDirectory);
    const fs::path oldPayload = workDirectory / "old.payload";
    const fs::path newPayload = workDirectory / "new.payload";
    if (oldDeb.empty() || newDeb.empty())
    {
        pair.mError = "dpkg-deb --build failed";
        return pair;
    }
    const Delta::DebianPayload::Written oldWritten =
        Delta::DebianPayload::WriteFile(oldDeb, oldPayload);
    const Delta::DebianPayload::Written newWritten =
        Delta::DebianPayload::WriteFile(newDeb, newPayload);
    if (!oldWritten.mOk || !newWritten.mOk)
    {
        // Both WriteFile errors are appended, so a failure of either payload shows up in the
        // message.
        pair.mError = "payload: " + oldWritten.mError + newWritten.mError;
        return pair;
    }
    const fs::path zstdPatch = MakeZstdPatch(oldPayload, newPayload, workDirectory);
    const fs::path bsdiffPatch = MakeBsdiffPatch(oldPayload, newPayload, workDirectory);
    if (zstdPatch.empty() || bsdiffPatch.empty())
    {
        pair.mError = "zstd or bsdiff failed";
        return pair;
    }
    // Contents are read only after every step has succeeded, so mOk true means every field holds
    // data.
    pair.mOldPayload = ReadFile(oldPayload);
    pair.mNewPayload = ReadFile(newPayload);
    pair.mNewSha256 = newWritten.mSha256;
    pair.mZstdPatch = ReadFile(zstdPatch);
    pair.mBsdiffPatch = ReadFile(bsdiffPatch);
    pair.mOk = true;
    return pair;
}

std::string MissingDeltaTools()
{
    // Only the first missing tool is reported, checking in this order.
    for (const char* tool : {"dpkg-deb", "dpkg", "zstd", "bsdiff"})
        if (FindProgram(tool).empty())
            return std::string(tool) + " is not installed (scripts/setup-deps installs it)";
    return std::string();
}

} // namespace Testing
} // namespace Korvane
