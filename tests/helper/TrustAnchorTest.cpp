// The system helper trusts a maker's keys only where root alone can change
// them: the key folder and each key root's and writable by nobody else (a
// link is not followed), the platform root and every folder above it root's
// and closed to others' writes (sticky ones such as /tmp excepted).
// Otherwise it refuses to start and says why. Keys that cannot be read or
// parsed refuse every install. Root-only.
#include "support/SystemHelperSupport.h"

#include "support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace Korvane;
using namespace Korvane::Testing;
namespace fs = boost::filesystem;
using ::testing::HasSubstr;

namespace
{
struct AnchorCase
{
    const char* mName;
    // Changes the world (its root is `parent`/root) before the helper starts.
    std::function<void(const fs::path& parent, const fs::path& root)> mChange;
    // Part of the helper's refusal; empty: the helper starts.
    const char* mRefusal;
};

fs::path Keys(const fs::path& root)
{
    return root / "etc/updater/trusted-keys";
}

// Starts the world's helper with standard error in `errors`; true when it
// serves.
bool StartCapturingErrors(SystemHelperWorld& world, const fs::path& errors)
{
    const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int saved = dup(STDERR_FILENO);
    if (file < 0 || saved < 0)
        return false;
    dup2(file, STDERR_FILENO);
    const bool started = world.StartHelper();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    return started;
}
} // namespace

TEST(TrustAnchorTest, KeysOthersCouldChangeStopTheHelperBeforeItServes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the system helper runs as root: run this test as root";
    const AnchorCase cases[] = {
        {.mName = "all root's", .mChange = [](const fs::path&, const fs::path&) {}, .mRefusal = ""},
        {.mName = "a sticky folder above the root, as /tmp",
         .mChange = [](const fs::path& parent, const fs::path&) { chmod(parent.c_str(), 01777); },
         .mRefusal = ""},
        {.mName = "the key folder is a link",
         .mChange =
             [](const fs::path&, const fs::path& root)
         {
             fs::rename(Keys(root), root / "etc/updater/real-keys");
             fs::create_symlink(root / "etc/updater/real-keys", Keys(root));
         },
         .mRefusal = "trusted-keys is a link or not a directory"},
        {.mName = "the key folder is writable by its group",
         .mChange = [](const fs::path&, const fs::path& root) { chmod(Keys(root).c_str(), 0775); },
         .mRefusal = "trusted-keys is writable by group or others"},
        {.mName = "the key folder is nobody's",
         .mChange = [](const fs::path&, const fs::path& root)
         { (void)!chown(Keys(root).c_str(), kNobody, kNoGroup); },
         .mRefusal = "trusted-keys is not owned by root"},
        {.mName = "a key is writable by others",
         .mChange = [](const fs::path&, const fs::path& root)
         { chmod((Keys(root) / "maker.pub").c_str(), 0646); },
         .mRefusal = "maker.pub is writable by group or others"},
        {.mName = "a key is nobody's",
         .mChange = [](const fs::path&, const fs::path& root)
         { (void)!chown((Keys(root) / "maker.pub").c_str(), kNobody, kNoGroup); },
         .mRefusal = "maker.pub is not owned by root"},
        {.mName = "a folder between the root and the keys is writable by others",
         .mChange = [](const fs::path&, const fs::path& root)
         { chmod((root / "etc").c_str(), 0777); },
         .mRefusal = "/etc is writable by others"},
        {.mName = "the platform root is nobody's",
         .mChange = [](const fs::path&, const fs::path& root)
         { (void)!chown(root.c_str(), kNobody, kNoGroup); },
         .mRefusal = "/root is not owned by root"},
        {.mName = "a folder above the root is writable by others",
         .mChange = [](const fs::path& parent, const fs::path&) { chmod(parent.c_str(), 0777); },
         .mRefusal = "is writable by others"},
    };
    for (const AnchorCase& anchor : cases)
    {
        SCOPED_TRACE(anchor.mName);
        TempDirectory parent;
        chmod(parent.Path().c_str(), 0755);
        const fs::path root = parent / "root";
        fs::create_directories(root);
        SystemHelperWorld world(root);
        ASSERT_FALSE(world.MakerSecret().empty()) << "minisign could not make a key";
        anchor.mChange(parent.Path(), root);

        const fs::path errors = parent / "errors.txt";
        const bool started = StartCapturingErrors(world, errors);
        const std::string said = ReadFile(errors);
        if (std::string(anchor.mRefusal).empty())
        {
            EXPECT_TRUE(started) << said;
            world.StopHelper(SIGTERM);
            continue;
        }
        EXPECT_FALSE(started);
        EXPECT_THAT(said, HasSubstr("UpdaterHelper: refusing to start: "));
        EXPECT_THAT(said, HasSubstr(anchor.mRefusal));
        EXPECT_FALSE(fs::exists(world.SocketPath()));
        // Whatever the case changed goes back to root, so that the temp
        // folder can go.
        chmod(parent.Path().c_str(), 0755);
    }
}

TEST(TrustAnchorTest, AKeyThatDoesNotParseRefusesEveryInstallWithTheReason)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the system helper runs as root: run this test as root";
    SystemHelperWorld world;
    ASSERT_FALSE(world.MakerSecret().empty()) << "minisign could not make a key";
    WriteFile(Keys(world.Root()) / "broken.pub", "untrusted comment: half a key\nRWQ\n");
    ASSERT_TRUE(world.StartHelper());
    const SignedReleaseFiles release = world.MakeRelease("demo", "2.0.0", world.MakerSecret());
    const std::string reply =
        InstallAsUser(kNobody, world, "broken-key-1", "demo", release, release.mImage);
    EXPECT_THAT(reply, HasSubstr("refused: the trusted keys cannot all be read ("));
    EXPECT_THAT(reply, HasSubstr("broken.pub: "));
    EXPECT_EQ(world.InstalledVersion(), "");
}
