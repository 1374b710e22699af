/*
 * Checks DetectInstallerKind, which decides the kind from a file's first bytes. "hsqs" at the
 * start gives squashfs, "!<arch>\n" gives a Debian package, and anything else counts as a disk
 * image. That includes short or empty files, the wrong case, a magic value later in the file, a
 * missing path, a folder, a symbolic link, a fifo and a file the caller cannot read. The same
 * cases check that InstallerImageFor builds an image of the detected kind for that path, not yet
 * attached.
 */
#include "support/InstallerImageTestSupport.h"

#include "platform/InstallerImage.h"
#include "support/PlatformStandIns.h"
#include "support/SystemHelperSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <functional>
#include <string>

using namespace Korvane::Testing;
using Korvane::Platform::DetectInstallerKind;
using Korvane::Platform::InstallerImageFor;
using Korvane::Platform::InstallerKind;
using Korvane::Platform::InstallerKindName;
using Korvane::Platform::InstallerTools;
namespace fs = boost::filesystem;

namespace
{
// One detection case: a name for traces, how to make the file, and the expected kind.
struct KindCase
{
    const char* mName;
    // Puts the file to detect at the given path.
    std::function<void(const fs::path& file, const fs::path& scratch)> mMake;
    InstallerKind mExpected;
};

void MakeSquashfsImage(const fs::path& file, const fs::path& scratch)
{
    WriteFile(scratch / "content/readme.txt", "squashfs content");
    // Builds a real image with MakeSquashfsOf from a folder holding one file.
    ASSERT_TRUE(MakeSquashfsOf(scratch / "content", file));
}

// The magic values are matched exactly: the ar magic without its newline, or a file shorter than
// "hsqs", falls back to disk image.
const KindCase kKindCases[] = {
    {"a disk image (the stand-ins' tar archive)",
     [](const fs::path& file, const fs::path&) {
         ASSERT_TRUE(MakeArchive(file, {{"Product.pkg", "package"}}));
     },
     InstallerKind::DiskImage},
    {"a squashfs image made by mksquashfs", MakeSquashfsImage, InstallerKind::Squashfs},
    {"the squashfs magic followed by anything",
     [](const fs::path& file, const fs::path&) { WriteFile(file, "hsqs not really an image"); },
     InstallerKind::Squashfs},
    {"exactly the magic", [](const fs::path& file, const fs::path&) { WriteFile(file, "hsqs"); },
     InstallerKind::Squashfs},
    {"a bare Debian package (the ar magic)",
     [](const fs::path& file, const fs::path&)
     { WriteFile(file, "!<arch>\ndebian-binary   0           0     0     100644  4         `\n"); },
     InstallerKind::DebianPackage},
    {"exactly the ar magic",
     [](const fs::path& file, const fs::path&) { WriteFile(file, "!<arch>\n"); },
     InstallerKind::DebianPackage},
    {"the ar magic without its newline",
     [](const fs::path& file, const fs::path&) { WriteFile(file, "!<arch>"); },
     InstallerKind::DiskImage},
    {"an empty file", [](const fs::path& file, const fs::path&) { WriteFile(file, ""); },
     InstallerKind::DiskImage},
    {"a file shorter than the magic",
     [](const fs::path& file, const fs::path&) { WriteFile(file, "hsq"); },
     InstallerKind::DiskImage},
    {"the magic in the wrong case",
     [](const fs::path& file, const fs::path&) { WriteFile(file, "HSQS...."); },
     InstallerKind::DiskImage},
    {"the magic further in",
     [](const fs::path& file, const fs::path&) { WriteFile(file, " hsqs"); },
     InstallerKind::DiskImage},
    {"a missing file", [](const fs::path&, const fs::path&) {}, InstallerKind::DiskImage},
    {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directories(file); },
     InstallerKind::DiskImage},
    {"a link to a squashfs image (not followed)",
     [](const fs::path& file, const fs::path& scratch)
     {
         // The target is a real squashfs image, so detecting it as a disk image shows the link
         // itself was examined, not followed.
         MakeSquashfsImage(scratch / "target.sqfs", scratch);
         fs::create_symlink(scratch / "target.sqfs", file);
     },
     InstallerKind::DiskImage},
    {"a fifo (never read, never waited on)",
     [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
     InstallerKind::DiskImage},
};
} // namespace

TEST(InstallerKindTest, TheFirstBytesDecideAndEverythingElseIsADiskImage)
{
    for (const KindCase& kindCase : kKindCases)
    {
        SCOPED_TRACE(kindCase.mName);
        // A fresh scratch folder per case, so files from one case never reach the next.
        TempDirectory scratch;
        const fs::path file = scratch / "installer";
        kindCase.mMake(file, scratch.Path());
        // Prints the detected kind's name on a mismatch.
        EXPECT_EQ(DetectInstallerKind(file), kindCase.mExpected)
            << InstallerKindName(DetectInstallerKind(file));
        // Default tools are enough, since building the image object runs no tool.
        const auto image = InstallerImageFor(file, InstallerTools());
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->Kind(), kindCase.mExpected);
        EXPECT_EQ(image->Image(), file);
        EXPECT_FALSE(image->IsAttached());
    }
}

TEST(InstallerKindTest, AnUnreadableSquashfsImageIsTakenForADiskImage)
{
    TempDirectory scratch;
    const fs::path file = scratch / "installer.sqfs";
    WriteFile(file, "hsqs and more");
    // Removes every permission bit, so opening the file for reading fails for anyone but root.
    fs::permissions(file, fs::no_perms);
    const auto detect = [&]
    {
        return std::string(DetectInstallerKind(file) == InstallerKind::DiskImage ? "disk image"
                                                                                 : "squashfs");
    };
    // Root reads a file whatever its permission bits say: then an
    // unprivileged user looks.
    fs::permissions(scratch.Path(), fs::owner_all | fs::others_exe | fs::group_exe);
    // As root, detection runs through RunAsUser with kNobody; otherwise the current user is
    // already unprivileged.
    EXPECT_EQ(::geteuid() == 0 ? RunAsUser(kNobody, detect) : detect(), "disk image");
}
