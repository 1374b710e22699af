/*
 * Test helpers that judge what a download fault left behind in a throwaway home directory.
 * FaultScene builds the home with a Downloads folder and decoy files, then reads the installer
 * state back through the product's own Installer class, as the next start would.
 * ExpectPromisesKept compares the result against a snapshot from OutsideDownloads taken before the
 * fault. The snapshot must therefore be taken after construction and before the fault is injected.
 */
#include "FaultVerdict.h"

#include "support/Digests.h"
#include "support/Waiting.h"

#include "UpdateStatus.h"
#include "resources/Check.h"
#include "resources/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <thread>

namespace fs = boost::filesystem;
using Korvane::UpdateManager::Check;
using Korvane::UpdateManager::DownloaderBackgrounder;

namespace Korvane
{
namespace Testing
{

// Same size gives the same bytes, so a case can rebuild `expected` at will; traced: i=0 gives 7,
// i=1 gives 138, i=2 gives 269 & 0xff = 13.
std::string InstallerBytes(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + i / 251 + 7) & 0xff);
    return text;
}

bool WaitUntilEnded(const DownloaderBackgrounder& downloader, std::chrono::seconds bound)
{
    // Polls HasStopped every 2 ms for at most `bound` and returns whatever WaitUntil reports.
    return WaitUntil([&downloader] { return downloader.HasStopped(); }, bound,
                     std::chrono::milliseconds(2));
}

FaultScene::FaultScene()
{
    fs::create_directories(Downloads());
    WriteFile(mHome / "Documents" / "notes.txt", "keep me\n");
    WriteFile(mHome / ".profile", "export KEEP=1\n");
    // Downloads().parent_path() is the home itself, so this decoy shares the installer's name
    // outside Downloads; a write to the wrong folder shows up in OutsideDownloads.
    WriteFile(Downloads().parent_path() / "Setup.dmg", "a different file of the same name\n");
}

int FaultScene::StatusOnDisk(int64_t& startingPosition) const
{
    const UpdateManager::Installer state("http://127.0.0.1/Setup.dmg", Installer(),
                                         UpdateManager::UpdateNeeded, "1.0.0", "2.0.0");
    // Read before returning the status, so the caller gets both values from one Installer state.
    startingPosition = state.GetStartingPosition();
    return state.GetStatus();
}

void FaultScene::Confirm(const std::string& checksum) const
{
    UpdateManager::Installer state("http://127.0.0.1/Setup.dmg", Installer(),
                                   UpdateManager::UpdateNeeded);
    state.ConfirmDownload(checksum);
}

std::set<std::string> FaultScene::OutsideDownloads() const
{
    std::set<std::string> entries;
    for (fs::recursive_directory_iterator it(Home()), end; it != end; ++it)
    {
        const fs::path path = it->path();
        if (path == Downloads())
        {
            // Skips the Downloads subtree, which faults may change; `continue` also keeps
            // Downloads itself out of the set.
            it.disable_recursion_pending();
            continue;
        }
        std::string entry = path.string();
        if (fs::is_regular_file(path))
            entry += " " + std::to_string(fs::file_size(path)) + " " + Check::ComputeChecksum(path);
        entries.insert(entry);
    }
    return entries;
}

std::set<std::string> FaultScene::InDownloads() const
{
    std::set<std::string> names;
    for (fs::directory_iterator it(Downloads()), end; it != end; ++it)
        names.insert(it->path().filename().string());
    return names;
}

void ExpectPromisesKept(const FaultScene& scene, int transferState, const std::string& expected,
                        const std::set<std::string>& outsideBefore)
{
    // The installer is only read when the worker claims a complete transfer; other states may
    // leave a partial file.
    if (transferState == DownloaderBackgrounder::TransferComplete)
    {
        EXPECT_EQ(ReadFile(scene.Installer()), expected)
            << "a complete transfer holds another file";
    }
    int64_t startingPosition = 0;
    // The status is computed from disk after the fault, whatever the transfer state was.
    const int status = scene.StatusOnDisk(startingPosition);
    if (status == UpdateManager::InstallerAvailable)
    {
        EXPECT_EQ(ReadFile(scene.Installer()), expected) << "a confirmed installer is not the one";
    }
    for (const std::string& name : scene.InDownloads())
        EXPECT_TRUE(name == "Setup.dmg" || name == "Setup.dmg.confirm") << name;
    EXPECT_EQ(scene.OutsideDownloads(), outsideBefore);
}

} // namespace Testing
} // namespace Korvane
