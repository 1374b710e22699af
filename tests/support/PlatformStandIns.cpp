#include "support/PlatformStandIns.h"

#include "platform/MessageChannel.h"
#include "platform/ProcessRunner.h"

#include <boost/filesystem/operations.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Testing
{
namespace
{
// A function-local static exists before its first use whatever the static initialisation order; it
// is null until SetUp and null again after TearDown.
std::unique_ptr<TempDirectory>& RootHolder()
{
    static std::unique_ptr<TempDirectory> holder;
    return holder;
}
} // namespace

bool InstallStandIns(const fs::path& root)
{
    const std::string script =
        std::string(UPDATER_SOURCE_DIR) + "/platform/linux/standins/install-standins";
    return Platform::RunProcess({"/bin/sh", script, root.string()}) == 0;
}

bool MakeArchive(const fs::path& archive, const std::map<std::string, std::string>& files)
{
    TempDirectory staging;
    for (const auto& [name, contents] : files)
    {
        // A key ending in '/' creates a directory instead of a file, e.g. "a/" makes staging/a
        // with no contents written.
        if (!name.empty() && name.back() == '/')
            fs::create_directories(staging / name);
        else
            WriteFile(staging / name, contents);
    }
    // Creates the archive's parent so tar can write there; a bare file name has no parent and is
    // written relative to the current directory.
    if (archive.has_parent_path())
        fs::create_directories(archive.parent_path());
    // "-C" into the staging directory with "." stores entries relative to it, so the archive holds
    // ./a rather than the temp path.
    return Platform::RunProcess(
               {"/bin/tar", "-c", "-f", archive.string(), "-C", staging.Path().string(), "."}) == 0;
}

const fs::path& PlatformRootEnvironment::Root()
{
    // SetUp runs first so the root exists even when no environment was registered.
    SetUp();
    return RootHolder()->Path();
}

void PlatformRootEnvironment::SetUp()
{
    if (RootHolder())
        return;
    RootHolder() = std::make_unique<TempDirectory>();
    // Overwrite flag 1 replaces any earlier value, so processes started later inherit this root.
    setenv("UPDATER_PLATFORM_ROOT", RootHolder()->Path().c_str(), 1);
    InstallStandIns(RootHolder()->Path());
}

void PlatformRootEnvironment::TearDown()
{
    RootHolder().reset();
}

std::string HelperSocketPath()
{
    return Platform::ServiceSocketPath("com.Korvane.UpdaterHelper", false);
}

std::string SystemHelperSocketPath()
{
    return Platform::ServiceSocketPath("com.Korvane.UpdaterHelper", true);
}

HelperProcess::HelperProcess(const std::string& extraArgument, const std::string& extraValue)
{
    std::vector<std::string> arguments = {std::string(UPDATER_BINARY_DIR) + "/bin/UpdaterHelper"};
    if (!extraArgument.empty())
        arguments.insert(arguments.end(), {extraArgument, extraValue});
    mPid = Platform::StartProcess(arguments);
    // Polls every 20 ms for up to 30 s. If the deadline passes, mServing stays false but mPid
    // stays set, so the destructor still stops the process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mPid > 0 && std::chrono::steady_clock::now() < deadline)
    {
        if (Platform::IsServiceListening(HelperSocketPath()))
        {
            mServing = true;
            return;
        }
        // A non-blocking wait returning anything but -2 means the helper ended before serving;
        // clearing mPid makes Stop a no-op.
        if (Platform::WaitProcess(mPid, false) != -2)
        {
            mPid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

HelperProcess::~HelperProcess()
{
    Stop();
}

int HelperProcess::Stop()
{
    // Returns -1 without signalling when nothing was started or Stop already ran, so the
    // destructor's call after an explicit Stop does nothing.
    if (mPid <= 0)
        return -1;
    kill(mPid, SIGTERM);
    const int status = Platform::WaitProcess(mPid, true);
    mPid = -1;
    return status;
}

void StopProcess(pid_t process)
{
    if (process <= 0)
        return;
    kill(process, SIGTERM);
    // Any result but -1 means the process was reaped here; otherwise the probe loop below waits at
    // most 500 × 20 ms = 10 s.
    if (Platform::WaitProcess(process, true) != -1)
        return;
    // Not a child (a helper that detached): wait, bounded, until it is gone.
    for (int wait = 0; wait < 500 && kill(process, 0) == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace Testing
} // namespace Korvane
