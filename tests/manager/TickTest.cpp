/*
 * Drives the update manager's periodic tick, ProcessState, against a local test server and checks
 * the statuses, events, files and log lines each transition produces. MakeProduct serves a product
 * and keeps each installer's bytes in mContents for later comparison. Start builds the manager,
 * runs one Update and clears the recorded events, so only later events count. A stallAfter value
 * makes the server hold the transfer after that many bytes; tests wait for the stall, act (stop,
 * relaunch or change the served product) and then release it. Log assertions use Count over the
 * finished log to require an exact number of occurrences.
 */
#include "ManagerFixture.h"

#include "resources/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

using namespace Korvane::Testing;
using namespace Korvane::UpdateManager;
namespace fs = boost::filesystem;

namespace
{
// Counts occurrences that may overlap, because each search resumes one character after the
// previous match. For example, Count("aaa", "aa") finds matches at 0 and 1 and returns 2.
size_t Count(const std::string& text, const std::string& pattern)
{
    size_t count = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1))
        ++count;
    return count;
}

class TickTest : public ManagerFixture
{
  protected:
    // One wanted product served with an installer of `size` bytes.
    void MakeProduct(const std::string& sku, const std::string& file, size_t size,
                     std::optional<size_t> stallAfter = {})
    {
        // Requires a non-empty sku, since its first character goes into Payload. The bytes are
        // stored so tests can compare the downloaded file with what was served.
        mContents[sku] = Payload(size, sku[0]);
        ServeProductWithFile(sku, file, mContents[sku], stallAfter);
    }

    // Events from setup and the initial Update are cleared, so assertions see only what the test's
    // own calls cause.
    void Start(const std::set<std::string>& skus)
    {
        MakeManager();
        Manager().SetAdditionalProducts(skus);
        Manager().Update();
        mEvents.Clear();
    }

    std::map<std::string, std::string> mContents;
};

// Launching a download with an "ftp" permalink leaves the status at DownloadInProgress. Five ticks
// must then fire no change and no progress events, and IsDownloading stays false.
TEST_F(TickTest, IdleWorkerFiresNothing)
{
    // An "ftp" job is queued and leaves the worker idle for good.
    ServedProduct product;
    product.mName = "Alpha";
    product.mPermalink = "ftp://127.0.0.1/dl/Alpha.dmg";
    Serve("alpha", product);
    Start({"alpha"});
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));

    for (int tick = 0; tick < 5; ++tick)
        Manager().ProcessState();

    EXPECT_EQ(Status("alpha"), DownloadInProgress);
    EXPECT_FALSE(Manager().IsDownloading("alpha"));
    EXPECT_TRUE(mEvents.mChanged.empty());
    EXPECT_TRUE(mEvents.mProgress.empty());
}

// The server stalls at 50000 of 200000 bytes, so the transfer is running but cannot finish. Three
// ticks must then give exactly three progress events, each below 1.0 and not completed.
TEST_F(TickTest, EachRunningTickFiresOneProgressEvent)
{
    MakeProduct("alpha", "Alpha.dmg", 200000, 50000);
    Start({"alpha"});
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(mServer.WaitForStall(kTickBound));
    // Ticks until the manager reports the transfer as active, then clears the events from that
    // wait so the count below starts at zero.
    ASSERT_TRUE(TickUntil([&] { return Manager().IsDownloading("alpha"); }));
    mEvents.Clear();

    for (int tick = 0; tick < 3; ++tick)
        Manager().ProcessState();

    ASSERT_EQ(mEvents.mProgress.size(), 3u);
    for (const DownloadProgressEvent& event : mEvents.mProgress)
    {
        EXPECT_EQ(event.sku, "alpha");
        EXPECT_FALSE(event.completed);
        EXPECT_GE(event.progress, 0.0);
        EXPECT_LT(event.progress, 1.0);
    }
    EXPECT_TRUE(mEvents.mChanged.empty());
    EXPECT_EQ(Status("alpha"), DownloadInProgress);
    // Lets the held transfer finish, so the server is not left blocked when the test ends.
    mServer.ReleaseStall();
}

// A download that runs to the end becomes InstallerAvailable, with the file identical to the
// served bytes. A confirm file records the size and the MD5 of the content.
TEST_F(TickTest, CompleteDownloadBecomesAvailableWithItsConfirmFile)
{
    MakeProduct("alpha", "Alpha.dmg", 100000);
    Start({"alpha"});
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));

    ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));

    EXPECT_EQ(Status("alpha"), InstallerAvailable);
    const fs::path file = Downloads() / "Alpha.dmg";
    EXPECT_EQ(ReadFile(file), mContents["alpha"]);
    boost::property_tree::ptree confirm;
    boost::property_tree::read_json((Downloads() / "Alpha.dmg.confirm").string(), confirm);
    // The confirm file stores the size as text, so 100000 is compared as the string "100000".
    EXPECT_EQ(confirm.get<std::string>("size"), "100000");
    EXPECT_EQ(confirm.get<std::string>("checksum"), Md5Of(mContents["alpha"]));
    ASSERT_FALSE(mEvents.mProgress.empty());
    EXPECT_TRUE(mEvents.mProgress.back().completed);
    // The final event is marked completed, with progress 100.0.
    EXPECT_EQ(mEvents.mProgress.back().progress, 100.0);
    // Exactly one change notification for the whole download, the one at completion.
    EXPECT_EQ(mEvents.mChanged, std::vector<std::string>{"alpha"});

    // Available stays available while its files are intact.
    mEvents.Clear();
    Manager().ProcessState();
    EXPECT_EQ(Status("alpha"), InstallerAvailable);
    EXPECT_TRUE(mEvents.mChanged.empty());

    const std::string log = FinishAndReadLog();
    // The launch and the status switch must each be logged exactly once.
    EXPECT_EQ(Count(log, " Launch download for Product alpha (alpha)"), 1u) << log;
    EXPECT_EQ(Count(log, "State for product Product alphaalpha switch from download in progress to "
                         "installer available"),
              1u)
        << log;
}

// The served product moves to Alpha2.dmg (500 bytes) while the Alpha.dmg transfer is held. The
// running installer keeps its old URL until the transfer completes. Only then is the product
// fetched again and repointed at the new file.
TEST_F(TickTest, UrlChangedDuringTheTransferTriggersTheProductUpdate)
{
    MakeProduct("alpha", "Alpha.dmg", 100000, 20000);
    ServeFile("Alpha2.dmg", ServedFile{Payload(500), {}});
    Start({"alpha"});
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(mServer.WaitForStall(kTickBound));

    ServedProduct moved;
    moved.mName = "Product alpha";
    moved.mPermalink = FileUrl("Alpha2.dmg");
    moved.mSize = 500;
    Serve("alpha", moved);
    Manager().Update("alpha");
    // Update during a running transfer leaves the installer's URL unchanged.
    EXPECT_EQ(Manager().GetProduct("alpha").mInstaller.GetDownloadURL(), FileUrl("Alpha.dmg"));
    // The number of resource queries so far, so the single extra query after completion can be
    // detected.
    const size_t queries = Hits(ResourcePath("alpha"));

    mServer.ReleaseStall();
    ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));

    // The finished download was confirmed, then the product was asked for
    // again and now points at the new installer, which is not on disk yet.
    EXPECT_EQ(Hits(ResourcePath("alpha")), queries + 1);
    EXPECT_TRUE(fs::exists(Downloads() / "Alpha.dmg.confirm"));
    const ProductModel& model = Manager().GetProduct("alpha");
    EXPECT_EQ(model.mInstaller.GetDownloadURL(), FileUrl("Alpha2.dmg"));
    EXPECT_EQ(model.mInstaller.GetFile(), Downloads() / "Alpha2.dmg");
    EXPECT_EQ(model.mInstaller.GetStatus(), UpdateNeeded);
    ASSERT_FALSE(mEvents.mProgress.empty());
    EXPECT_TRUE(mEvents.mProgress.back().completed);
}

// While a transfer is held, a second non-forced launch of the same product is refused and leaves
// the status alone. Each call on an unknown SKU returns false and logs its own message.
TEST_F(TickTest, NonForcedLaunchWhileDownloadingIsRefused)
{
    MakeProduct("alpha", "Alpha.dmg", 100000, 10000);
    Start({"alpha"});
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(mServer.WaitForStall(kTickBound));

    // Refused because the status is already DownloadInProgress; the warning counted in the log
    // below comes from this call.
    EXPECT_FALSE(Manager().LaunchDownload("alpha", false));
    EXPECT_EQ(Status("alpha"), DownloadInProgress);
    EXPECT_FALSE(Manager().LaunchDownload("nothing", false));
    EXPECT_FALSE(Manager().StopDownload("nothing", false));
    EXPECT_FALSE(Manager().CancelDownload("nothing"));
    EXPECT_FALSE(Manager().IsDownloading("nothing"));
    EXPECT_FALSE(Manager().LaunchInstall("nothing", true));
    mServer.ReleaseStall();

    const std::string log = FinishAndReadLog();
    EXPECT_EQ(Count(log, "| warning |  Attempt to launch download for Product alpha (alpha) but "
                         "status is download in progress"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "| error  | Could not find product info for nothing while launching "
                         "download"),
              1u)
        << log;
    // The stopping message is expected twice from the calls on "nothing", while the
    // launching-download and launching-install messages appear once each.
    EXPECT_EQ(Count(log, "| error  | Could not find product info for nothing while stopping "
                         "download"),
              2u)
        << log;
    EXPECT_EQ(Count(log, "| warning | Could not find product info for nothing while launching "
                         "install"),
              1u)
        << log;
}

// A change listener relaunches the download when it sees DownloadPaused, from inside the
// notification. The download must then finish, resuming from the partial file rather than starting
// over.
TEST_F(TickTest, ListenerResumesAPausedDownloadFromInsideNotify)
{
    MakeProduct("alpha", "Alpha.dmg", 100000, 30000);
    Start({"alpha"});
    std::vector<UpdateStatus> seen;
    int resumed = 0;
    mEvents.mOnChanged = [&](const std::string& sku)
    {
        seen.push_back(Status(sku));
        // Each status is recorded before any relaunch, so seen shows the pause first. resumed
        // counts only relaunches that LaunchDownload accepted.
        if (Status(sku) == DownloadPaused && Manager().LaunchDownload(sku, false))
            ++resumed;
    };
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(mServer.WaitForStall(kTickBound));
    ASSERT_TRUE(TickUntil([&] { return Manager().IsDownloading("alpha"); }));
    // The stop is seen at the next chunk, once the server goes on.
    Manager().StopDownload("alpha", false);
    mServer.ReleaseStall();

    ASSERT_TRUE(TickUntilStatus("alpha", InstallerAvailable));

    EXPECT_EQ(resumed, 1);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), DownloadPaused);
    EXPECT_EQ(seen.back(), InstallerAvailable);
    EXPECT_EQ(ReadFile(Downloads() / "Alpha.dmg"), mContents["alpha"]);
    const std::vector<RecordedRequest> requests = mServer.Requests();
    ASSERT_FALSE(requests.empty());
    // The last request must carry a Range header other than "bytes=0-", showing it continued from
    // a non-zero offset.
    const std::optional<std::string> range = requests.back().Header("Range");
    ASSERT_TRUE(range.has_value());
    EXPECT_NE(*range, "bytes=0-");
}

// Pausing leaves a partial file whose size becomes the starting position. Cancelling then deletes
// the file, sets the status back to UpdateNeeded and resets the position to 0.
TEST_F(TickTest, StopThenCancelDeletesTheFiles)
{
    MakeProduct("alpha", "Alpha.dmg", 100000, 20000);
    Start({"alpha"});
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(mServer.WaitForStall(kTickBound));
    ASSERT_TRUE(TickUntil([&] { return Manager().IsDownloading("alpha"); }));

    // The stop is seen at the next chunk, once the server goes on.
    EXPECT_TRUE(Manager().StopDownload("alpha", false));
    mServer.ReleaseStall();
    ASSERT_TRUE(TickUntilStatus("alpha", DownloadPaused));
    // The next tick measures the partial file.
    Manager().ProcessState();
    EXPECT_EQ(Status("alpha"), DownloadPaused);
    const int64_t partial = Manager().GetProduct("alpha").mInstaller.GetStartingPosition();
    // The partial size lies strictly between 0 and the 100000-byte total.
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 100000);

    EXPECT_TRUE(Manager().CancelDownload("alpha"));
    EXPECT_FALSE(fs::exists(Downloads() / "Alpha.dmg"));
    EXPECT_EQ(Status("alpha"), UpdateNeeded);
    EXPECT_EQ(Manager().GetProduct("alpha").mInstaller.GetStartingPosition(), 0);
}

// A served MD5 of 32 '0' characters does not match the payload. The finished transfer becomes
// DownloadFailed with no confirm file and one change notification.
TEST_F(TickTest, FailedCheckBecomesDownloadFailed)
{
    MakeProduct("alpha", "Alpha.dmg", 5000);
    ServedProduct product;
    product.mName = "Product alpha";
    product.mPermalink = FileUrl("Alpha.dmg");
    product.mSize = 5000;
    product.mChecksum = std::string(32, '0');
    Serve("alpha", product);
    Start({"alpha"});
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));

    ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));
    EXPECT_EQ(Status("alpha"), DownloadFailed);
    EXPECT_FALSE(fs::exists(Downloads() / "Alpha.dmg.confirm"));
    EXPECT_EQ(mEvents.mChanged, std::vector<std::string>{"alpha"});
}

// The whole 20000-byte installer arrives, but the confirm file cannot be written. The status
// becomes DownloadPaused with the full file on disk, and a later launch completes it without
// fetching more.
TEST_F(TickTest, UnwritableConfirmFileLeavesAPartialDownload)
{
    MakeProduct("alpha", "Alpha.dmg", 20000);
    Start({"alpha"});
    // A directory where the confirm file goes makes writing it fail.
    fs::create_directories(Downloads() / "Alpha.dmg.confirm");
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));

    ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));

    EXPECT_EQ(Status("alpha"), DownloadPaused);
    // No progress event may claim completion, since the download was never confirmed.
    for (const DownloadProgressEvent& event : mEvents.mProgress)
        EXPECT_FALSE(event.completed);
    Manager().ProcessState();
    EXPECT_EQ(Status("alpha"), DownloadPaused);
    // After one tick the starting position equals the full size, 20000.
    EXPECT_EQ(Manager().GetProduct("alpha").mInstaller.GetStartingPosition(), 20000);

    // Resuming the full file finds nothing left to fetch and confirms it.
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));
    EXPECT_EQ(Status("alpha"), InstallerAvailable);
    EXPECT_TRUE(fs::is_regular_file(Downloads() / "Alpha.dmg.confirm"));

    const std::string log = FinishAndReadLog();
    // The failure to write the confirm file is logged exactly once, even though it is retried on
    // the second launch.
    EXPECT_EQ(Count(log, "| error  |  Could not confirm download for Product alpha (alpha): "), 1u)
        << log;
}

// A paused partial file is overwritten in place with other bytes. A forced launch must refetch the
// whole file without a Range header, ending with exactly the served contents.
TEST_F(TickTest, ForcedLaunchRestartsFromTheBeginning)
{
    MakeProduct("alpha", "Alpha.dmg", 30000, 10000);
    Start({"alpha"});
    // A partial download of the updater's own, whose content then goes bad
    // in place (the same file).
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(mServer.WaitForStall(kTickBound));
    EXPECT_TRUE(Manager().StopDownload("alpha", false));
    mServer.ReleaseStall();
    ASSERT_TRUE(TickUntilStatus("alpha", DownloadPaused));
    WriteFile(Downloads() / "Alpha.dmg", "stale partial content");
    // One tick, like the measuring tick after a pause elsewhere in these tests, before the forced
    // launch.
    Manager().ProcessState();
    ASSERT_TRUE(Manager().LaunchDownload("alpha", true));
    ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));

    EXPECT_EQ(Status("alpha"), InstallerAvailable);
    EXPECT_EQ(ReadFile(Downloads() / "Alpha.dmg"), mContents["alpha"]);
    EXPECT_FALSE(mServer.Requests().back().Header("Range").has_value());
}

// LaunchInstall is refused before any installer is downloaded. After the download it succeeds once
// and moves the status to InstallerStart. A second call is refused and the status stays
// InstallerStart.
TEST_F(TickTest, SecondLaunchInstallIsRefused)
{
    MakeProduct("alpha", "Alpha.dmg", 1000);
    Start({"alpha"});
    EXPECT_FALSE(Manager().LaunchInstall("alpha", false));
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(TickUntilStatus("alpha", InstallerAvailable));

    EXPECT_TRUE(Manager().LaunchInstall("alpha", true));
    EXPECT_EQ(Status("alpha"), InstallerStart);
    EXPECT_FALSE(Manager().LaunchInstall("alpha", true));
    EXPECT_EQ(Status("alpha"), InstallerStart);

    const std::string log = FinishAndReadLog();
    EXPECT_EQ(Count(log, "| info   | Launch download for Product alpha (alpha)"), 1u) << log;
    // Two warnings are expected: one from the call before the download and one from the repeated
    // call.
    EXPECT_EQ(Count(log, "| warning | Attempt to launch installer for Product alpha (alpha) but "
                         "installer is not available."),
              2u)
        << log;
}

// LaunchDownload with no arguments acts on every wanted product by status. Alpha, already
// InstallerAvailable, moves to InstallerStart, while beta, not yet downloaded, starts downloading.
TEST_F(TickTest, LaunchAllStartsDownloadsAndRequestsInstalls)
{
    MakeProduct("alpha", "Alpha.dmg", 1000);
    MakeProduct("beta", "Beta.dmg", 1000);
    Start({"alpha", "beta"});
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(TickUntilStatus("alpha", InstallerAvailable));

    Manager().LaunchDownload();

    EXPECT_EQ(Status("alpha"), InstallerStart);
    EXPECT_EQ(Status("beta"), DownloadInProgress);
    ASSERT_TRUE(TickUntil([&] { return Status("beta") == InstallerAvailable; }));
}
} // namespace
