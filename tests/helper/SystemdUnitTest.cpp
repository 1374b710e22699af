// The system helper's systemd units, checked offline by systemd-analyze, and
// the helper started the way the socket unit starts it (LISTEN_FDS), through
// systemd-socket-activate.
#include "platform/ProcessRunner.h"
#include "support/PlatformStandIns.h"
#include "support/SystemHelperSupport.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

using namespace Korvane;
using namespace Korvane::Testing;
namespace fs = boost::filesystem;

namespace
{
// Without this tool the first test is skipped rather than failed.
constexpr char kSystemdAnalyze[] = "/usr/bin/systemd-analyze";
constexpr char kSocketActivate[] = "/usr/bin/systemd-socket-activate";
// The helper path that the shipped service unit names. CopyUnits swaps every occurrence for the
// built helper, and the shipped text is checked for an ExecStart line naming exactly this path.
constexpr char kInstalledHelper[] = "/usr/lib/updater/UpdaterHelper";

fs::path UnitDirectory()
{
    // Units are read from the source tree, so both tests check the files as shipped, not any
    // installed copy.
    return fs::path(UPDATER_SOURCE_DIR) / "packaging" / "systemd";
}

std::string BuiltHelper()
{
    return std::string(UPDATER_BINARY_DIR) + "/bin/UpdaterHelper";
}

// Copies of the units whose ExecStart names the built helper, which must
// exist for the verification.
void CopyUnits(const fs::path& target)
{
    // Both units go into the same folder, so verify is given the pair side by side, just as it is
    // called further down.
    for (const char* name : {"updater-helper.socket", "updater-helper.service"})
    {
        std::string text = ReadFile(UnitDirectory() / name);
        // replace_all changes every occurrence. If the shipped text no longer names
        // kInstalledHelper, the copy keeps naming a program that may be absent, and verify is
        // expected to fail.
        boost::replace_all(text, kInstalledHelper, BuiltHelper());
        WriteFile(target / name, text);
    }
}

// Matches whole lines only, after getline strips the newline. For example, "SocketMode=0666 " with
// a trailing space, or a line ending in "\r", does not count as "SocketMode=0666".
bool HasLine(const std::string& text, const std::string& line)
{
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);)
        if (each == line)
            return true;
    return false;
}
} // namespace

TEST(SystemdUnitTest, UnitsPassSystemdAnalyzeVerify)
{
    if (!fs::exists(kSystemdAnalyze))
        GTEST_SKIP() << kSystemdAnalyze << " is missing (scripts/setup-deps installs systemd)";
    TempDirectory units;
    CopyUnits(units.Path());
    // RunProcess's result must be 0 for both copied units, checked together in one verify call.
    EXPECT_EQ(
        Platform::RunProcess({kSystemdAnalyze, "verify", (units / "updater-helper.socket").string(),
                              (units / "updater-helper.service").string()}),
        0);

    // The exact-line checks read the shipped files, not the copies, so they see the installed
    // helper path.
    const std::string socket = ReadFile(UnitDirectory() / "updater-helper.socket");
    EXPECT_TRUE(HasLine(socket, "ListenStream=/run/com.Korvane.UpdaterHelper"));
    EXPECT_TRUE(HasLine(socket, "SocketMode=0666"));
    const std::string service = ReadFile(UnitDirectory() / "updater-helper.service");
    EXPECT_TRUE(HasLine(service, std::string("ExecStart=") + kInstalledHelper + " --system"));
    for (const char* setting : {"NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectHome=read-only",
                                "RestrictAddressFamilies=AF_UNIX", "KillMode=control-group"})
        EXPECT_TRUE(HasLine(service, setting)) << setting;
    // What would stop a package from installing.
    for (const char* setting :
         {"ProtectSystem=strict", "ProtectSystem=full", "RestrictSUIDSGID=yes"})
        EXPECT_FALSE(HasLine(service, setting)) << setting;

    // A unit whose program does not exist fails the verification: the check
    // above is not vacuous.
    WriteFile(units / "updater-helper.service",
              ReadFile(UnitDirectory() / "updater-helper.service"));
    // The service is overwritten with its shipped text, which names the installed helper path. The
    // test's own comment says that program does not exist, so verify must now fail. This shows the
    // success above came from the swapped path.
    EXPECT_NE(
        Platform::RunProcess({kSystemdAnalyze, "verify", (units / "updater-helper.socket").string(),
                              (units / "updater-helper.service").string()}),
        0);
}

TEST(SystemdUnitTest, HelperServesTheSocketItIsHandedAndStartsToolsWithACleanEnvironment)
{
    // The helper must run as root, so other users skip instead of failing.
    if (geteuid() != 0)
        GTEST_SKIP() << "the system helper runs as root: run this test as root";
    if (!fs::exists(kSocketActivate))
        GTEST_SKIP() << kSocketActivate << " is missing (scripts/setup-deps installs systemd)";
    SystemHelperWorld world;
    // Records the environment the package installer gets.
    const fs::path installer = world.Root() / "usr/sbin/installer";
    // The real installer is kept beside the wrapper as "installer.real". The wrapper execs it with
    // the same arguments, so the install still happens after the environment is recorded.
    fs::rename(installer, installer.string() + ".real");
    // $0 is root/usr/sbin/installer, so the file lands at root/installer.env. The test reads it
    // back from there.
    WriteFile(installer, "#!/bin/sh\nenv > \"$(dirname \"$0\")/../../installer.env\"\n"
                         "exec \"$0.real\" \"$@\"\n");
    // The wrapper is made executable so that it can run in place of the real installer.
    chmod(installer.c_str(), 0755);

    // The variable is set only around the start, so that the helper inherits it. The test then
    // expects it not to reach the installer's environment.
    setenv("UPDATER_PLATFORM_ROOT", "/nonexistent-root", 1);
    // systemd-socket-activate listens on the given path and starts the helper with LISTEN_FDS and
    // LISTEN_PID set, as the socket unit would.
    ASSERT_TRUE(world.StartHelper({kSocketActivate, "-l", world.SocketPath()}));
    unsetenv("UPDATER_PLATFORM_ROOT");
    // What SocketMode=0666 does for the real socket unit.
    chmod(world.SocketPath().c_str(), 0666);

    const SignedReleaseFiles release = world.MakeRelease("demo", "2.0.0", world.MakerSecret());
    // A full install as the nobody user must answer "ok" before the recorded environment is
    // inspected.
    EXPECT_EQ(InstallAsUser(kNobody, world, "activated-1", "demo", release, release.mImage), "ok");
    EXPECT_EQ(world.InstalledVersion(), "2.0.0");

    const std::string environment = ReadFile(world.Root() / "installer.env");
    EXPECT_TRUE(HasLine(environment, "PATH=/usr/sbin:/usr/bin:/sbin:/bin")) << environment;
    EXPECT_TRUE(HasLine(environment, "LANG=C.UTF-8")) << environment;
    // Each prefix must be absent anywhere in the dump: the socket-activation variables, the
    // platform-root override and HOME.
    for (const char* inherited : {"LISTEN_FDS=", "LISTEN_PID=", "UPDATER_PLATFORM_ROOT=", "HOME="})
        EXPECT_EQ(environment.find(inherited), std::string::npos) << environment;
}
