/*
 * Drives DownloaderBackgrounder against a loopback HTTP server whose responses are scripted per
 * request: length announced or not, ranges honoured or not, stalls, cuts and delays. Each test
 * builds a Data job for one served file, starts it with StartDownload and waits until HasStopped.
 * It then checks the published mTransferState and mComputedChecksum, the bytes on disk, the Range
 * headers the server recorded and the captured "download" log. StopDownload, destruction and the
 * mOnEnd callback are the ways the tests end a transfer or observe its end. Running a second job
 * on the same object covers resuming after a stop.
 */
#include "resources/Downloader.h"

#include "basictools/logger/CLog.h"
#include "support/CapturedLog.h"
#include "support/Digests.h"
#include "support/ForwardProxy.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDirectory.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace Korvane::Testing;
using Korvane::UpdateManager::DownloaderBackgrounder;
using Data = DownloaderBackgrounder::Data;

namespace
{
// Large enough that a cut at 100000 bytes or a stall at 1000 bytes leaves a file strictly between
// empty and complete.
constexpr size_t kSourceSize = 300000;

std::string Pattern(size_t size, unsigned seed = 1)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + i / 251 + seed * 7) & 0xff);
    return text;
}

// A transfer has ended when the worker publishes a final state.
bool WaitUntilEnded(const DownloaderBackgrounder& downloader)
{
    // HasStopped is polled until it returns true or 60 s pass. A false result means the worker
    // never published a final state.
    return WaitUntil([&downloader] { return downloader.HasStopped(); }, std::chrono::seconds(60));
}

class DownloaderTest : public ::testing::Test
{
  protected:
    // Emplaced here so a test can destroy it through reset and observe what the destructor does.
    DownloaderTest() { mDownloader.emplace("Test Product"); }

    // Serves mSource at every path; `honourRange` false answers 200 to ranged requests.
    void ServeSource(bool honourRange = true)
    {
        mServer.emplace([this, honourRange](const RecordedRequest& request)
                        { return ScriptedResponse::Resource(mSource, request, honourRange); });
    }

    // Emplacing destroys any earlier server before the new one takes requests.
    void Serve(LoopbackHttpServer::Handler handler) { mServer.emplace(std::move(handler)); }

    // Expected size and checksum always come from the source, so only the resume offset varies.
    // resumeFrom is the byte count a previous run is taken to have left in mFile.
    Data Job(int64_t resumeFrom = 0) const
    {
        Data data;
        data.mUrl = mServer->Url("/files/Setup.dmg");
        data.mDestination = mFile;
        data.mExpectedChecksum = mMd5;
        data.mExpectedSize = static_cast<int64_t>(mSource.size());
        data.mResumeFrom = resumeFrom;
        return data;
    }

    int Run(const Data& data)
    {
        mDownloader->StartDownload(data);
        EXPECT_TRUE(WaitUntilEnded(*mDownloader));
        // Reads the state after the wait, so it is the final one: Complete, Failed or Stopped.
        return mDownloader->mTransferState.load();
    }

    // Ends the worker and the log, and returns what was logged.
    std::string Finish()
    {
        // The downloader goes first, so every line the worker writes while ending is in the
        // capture before Release drains it.
        mDownloader.reset();
        return mLog.Release();
    }

    std::optional<std::string> RangeOf(size_t request) const
    {
        // at() throws if fewer requests arrived. nullopt means the request was sent whole, without
        // a range.
        return mServer->Requests().at(request).Header("Range");
    }

    // Declared first, so it ends after the worker: the log drains last.
    CapturedLog mLog{"download"};
    TempDirectory mDirectory;
    const fs::path mFile = mDirectory / "Setup.dmg";
    const std::string mSource = Pattern(kSourceSize);
    const std::string mMd5 = Md5Of(mSource);
    std::optional<LoopbackHttpServer> mServer;
    // Declared last, so it is destroyed first, before the server and directory it uses. Being
    // optional lets a test destroy it mid-test.
    std::optional<DownloaderBackgrounder> mDownloader;
};

TEST_F(DownloaderTest, FullDownloadIsCompleteAndVerified)
{
    ServeSource();
    ASSERT_EQ(Run(Job()), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(mDownloader->mComputedChecksum, mMd5);
    // Compared exactly: a completed job is expected to set progress to exactly 1.0.
    EXPECT_EQ(mDownloader->mTransferProgress.load(), 1.0);
    EXPECT_EQ(ReadFile(mFile), mSource);
    // A fresh download from offset 0 sends no Range header.
    EXPECT_EQ(RangeOf(0), std::nullopt);

    const std::string url = mServer->Url("/files/Setup.dmg");
    const std::string log = Finish();
    // The start line carries the URL, the quoted destination, the expected size and the checksum.
    EXPECT_NE(log.find("HttpDownload Start " + url + " -> \"" + mFile.string() +
                       "\" (expected size: 300000, checksum: " + mMd5),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Download complete (\"" + mFile.string() + "\")"), std::string::npos);
    EXPECT_NE(log.find("Checksum : '" + mMd5 + "'. Expected: '" + mMd5 + "'"), std::string::npos);
    // A successful download writes no error-level line at all.
    EXPECT_EQ(log.find("| error"), std::string::npos) << log;
}

TEST_F(DownloaderTest, BareHostAndPathGetsTheHttpScheme)
{
    ServeSource();
    Data data = Job();
    // The address has no scheme. The recorded target shows the request still reached the server
    // over plain HTTP at the right path.
    data.mUrl = mServer->HostAndPort() + "/files/Setup.dmg";
    ASSERT_EQ(Run(data), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(mServer->Requests().at(0).mTarget, "/files/Setup.dmg");
}

TEST_F(DownloaderTest, JobGoesThroughItsProxy)
{
    ServeSource();
    ForwardProxy proxy(mDirectory.Path());
    Data data = Job();
    // Through a forward proxy the request target is the absolute URL, while the origin server
    // still sees only the path.
    data.mNetwork.httpProxy = "http://" + proxy.HostAndPort();
    ASSERT_EQ(Run(data), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(ReadFile(mFile), mSource);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].mTarget, data.mUrl);
    EXPECT_EQ(mServer->Requests().at(0).mTarget, "/files/Setup.dmg");
}

TEST_F(DownloaderTest, HttpsAddressKeepsItsScheme)
{
    // A plain server cannot answer a TLS handshake: the download stops
    // without any HTTP request reaching it, and nothing is put before "https://".
    ServeSource();
    Data data = Job();
    data.mUrl = "https://" + mServer->HostAndPort() + "/files/Setup.dmg";
    // The test expects a failed handshake to end as Stopped, the same as an unreachable server,
    // rather than Failed.
    EXPECT_EQ(Run(data), DownloaderBackgrounder::TransferStopped);
    EXPECT_TRUE(mServer->Requests().empty());
    const std::string log = Finish();
    EXPECT_NE(log.find("HttpDownload Start " + data.mUrl), std::string::npos) << log;
    // Looks for the default scheme placed in front of an address that already has one.
    EXPECT_EQ(log.find("http://https"), std::string::npos) << log;
}

// Stopping, or destroying the downloader, while the server sends nothing:
// the wait for the server ends at once, long before the client's time-outs.
struct SilentServerCase
{
    // Also used as the test-name suffix and the printed value.
    const char* name;
    bool headSent; // silent after the head, or before it
    bool destroy;  // the destructor stops the transfer, not StopDownload
};

// Lets gtest print the case by its name in failure messages instead of as raw bytes.
void PrintTo(const SilentServerCase& c, std::ostream* out)
{
    *out << c.name;
}

class DownloaderStopTest : public DownloaderTest,
                           public ::testing::WithParamInterface<SilentServerCase>
{
};

TEST_P(DownloaderStopTest, ReturnsPromptlyFromASilentServer)
{
    const SilentServerCase& c = GetParam();
    Serve(
        [this, &c](const RecordedRequest& request)
        {
            // mStallAfter = 0 sends the head and then holds back the body. The 120 s delay holds
            // back the head itself.
            auto response = ScriptedResponse::Resource(mSource, request);
            if (c.headSent)
                response.mStallAfter = 0;
            else
                response.mDelayBeforeHead = std::chrono::seconds(120);
            return response;
        });
    mDownloader->StartDownload(Job());
    // Waiting for the request, and in the body case for the stall, makes the stop land while the
    // client is blocked reading.
    ASSERT_TRUE(mServer->WaitForRequests(1, std::chrono::seconds(20)));
    if (c.headSent)
    {
        ASSERT_TRUE(mServer->WaitForStall(std::chrono::seconds(20)));
    }
    // Stopping on another thread lets the 5 s wait below catch a hang instead of blocking the
    // test.
    auto stopping = std::async(std::launch::async,
                               [this, &c]
                               {
                                   if (c.destroy)
                                       mDownloader.reset();
                                   else
                                       mDownloader->StopDownload(true);
                               });
    // Below the client's 10 s head time-out and 30 s slow-transfer cut.
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // After a destroy no downloader is left to reuse.
    if (!c.destroy)
    {
        EXPECT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferStopped);
        // The next job runs on the same client.
        mServer->ReleaseStall();
        // The stalled server is released and replaced, and the same downloader then resumes from
        // the bytes the stopped job left.
        Serve([this](const RecordedRequest& request)
              { return ScriptedResponse::Resource(mSource, request); });
        // The resume offset is the length of the partial file on disk.
        Data data = Job(Korvane::Testing::ReadFile(mFile).size());
        EXPECT_EQ(Run(data), DownloaderBackgrounder::TransferComplete);
        EXPECT_EQ(ReadFile(mFile), mSource);
    }
}

// Four cases cover stop or destroy, each before the head arrives and inside the body. The lambda
// names each test after its case.
INSTANTIATE_TEST_SUITE_P(Cases, DownloaderStopTest,
                         ::testing::Values(SilentServerCase{"StopBeforeTheHead", false, false},
                                           SilentServerCase{"StopInTheBody", true, false},
                                           SilentServerCase{"DestroyBeforeTheHead", false, true},
                                           SilentServerCase{"DestroyInTheBody", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, MissingDownloadsDirectoryIsCreated)
{
    ServeSource();
    Data data = Job();
    // Two directory levels that do not exist yet sit between the temporary directory and the file.
    data.mDestination = mDirectory / "home" / "Downloads" / "Setup.dmg";
    ASSERT_EQ(Run(data), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(ReadFile(data.mDestination), mSource);
}

// How a finished body is judged: the expected checksum and the server's length.
struct CheckCase
{
    const char* name;
    // Right keeps the source's digest, Wrong uses the digest of other content, UpperCase uses the
    // right digest in capitals, and Empty gives none.
    enum Checksum
    {
        Right,
        Wrong,
        UpperCase,
        Empty
    } checksum;
    // False makes the server send the body without announcing its length.
    bool announceLength;
    int64_t resumeFrom; // bytes of the source already on disk
    int expectedState;
    bool checksumComputed;
    std::vector<std::string> expectedLines; // "%F" stands for the file path
};

void PrintTo(const CheckCase& c, std::ostream* out)
{
    *out << c.name;
}

class DownloadCheckTest : public DownloaderTest, public ::testing::WithParamInterface<CheckCase>
{
};

TEST_P(DownloadCheckTest, OutcomeAndLogLines)
{
    const CheckCase& c = GetParam();
    Serve(
        [this, &c](const RecordedRequest& request)
        {
            auto response = ScriptedResponse::Resource(mSource, request);
            response.mAnnounceLength = c.announceLength;
            return response;
        });
    // Writes the first resumeFrom bytes of the source, or an empty file when that is zero, so the
    // disk matches the offset the job gives.
    WriteFile(mFile, mSource.substr(0, static_cast<size_t>(c.resumeFrom)));

    Data data = Job(c.resumeFrom);
    // At most one of these ifs applies; Right keeps the source's digest set by Job.
    if (c.checksum == CheckCase::Wrong)
        data.mExpectedChecksum = Md5Of("something else");
    if (c.checksum == CheckCase::UpperCase)
        data.mExpectedChecksum = boost::algorithm::to_upper_copy(mMd5);
    if (c.checksum == CheckCase::Empty)
        data.mExpectedChecksum.clear();

    EXPECT_EQ(Run(data), c.expectedState);
    // When a digest is computed it must be that of the bytes that ended up on disk, which differ
    // from the source in the failing size cases.
    EXPECT_EQ(mDownloader->mComputedChecksum, c.checksumComputed ? Md5Of(ReadFile(mFile)) : "");

    const std::string log = Finish();
    for (std::string line : c.expectedLines)
    {
        // Only the first "%F" is replaced; no expected line holds more than one.
        const auto at = line.find("%F");
        if (at != std::string::npos)
            line.replace(at, 2, mFile.string());
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// UpperCase expects the digest comparison to be case-sensitive. NoExpectedChecksum expects
// Complete with a warning and no digest computed. NoUsableTotal starts at 0 with no length, so the
// total is 0 minus one = -1, which is logged as invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadCheckTest,
    ::testing::Values(
        CheckCase{.name = "WrongChecksum",
                  .checksum = CheckCase::Wrong,
                  .announceLength = true,
                  .resumeFrom = 0,
                  .expectedState = DownloaderBackgrounder::TransferFailed,
                  .checksumComputed = true,
                  .expectedLines = {"| error  | Bad checksum for %F\n"}},
        CheckCase{.name = "UpperCaseChecksumNeverMatches",
                  .checksum = CheckCase::UpperCase,
                  .announceLength = true,
                  .resumeFrom = 0,
                  .expectedState = DownloaderBackgrounder::TransferFailed,
                  .checksumComputed = true,
                  .expectedLines = {"| error  | Bad checksum for %F\n"}},
        CheckCase{
            .name = "NoExpectedChecksum",
            .checksum = CheckCase::Empty,
            .announceLength = true,
            .resumeFrom = 0,
            .expectedState = DownloaderBackgrounder::TransferComplete,
            .checksumComputed = false,
            .expectedLines = {"| warning | No expected checksum for %F. Can't verify download.\n"}},
        // Without a length the client reads nothing and reports the offset
        // minus one as the total: the 1000 bytes on disk are then one too many.
        CheckCase{.name = "SizeDiffersFromTotal",
                  .checksum = CheckCase::Right,
                  .announceLength = false,
                  .resumeFrom = 1000,
                  .expectedState = DownloaderBackgrounder::TransferFailed,
                  .checksumComputed = true,
                  .expectedLines = {"| error  | The size of %F is 1000 while 999 is expected\n",
                                    "| error  | Bad checksum for %F\n"}},
        CheckCase{.name = "NoUsableTotal",
                  .checksum = CheckCase::Right,
                  .announceLength = false,
                  .resumeFrom = 0,
                  .expectedState = DownloaderBackgrounder::TransferFailed,
                  .checksumComputed = true,
                  .expectedLines = {"| error  | Invalid expected size for %F (-1)\n",
                                    "| error  | Bad checksum for %F\n"}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, CutConnectionStopsAndResumesToTheSameFile)
{
    Serve(
        [this](const RecordedRequest& request)
        {
            auto response = ScriptedResponse::Resource(mSource, request);
            // Only the first, unranged request is reset after 100000 bytes; the ranged retry is
            // served in full.
            if (!request.Header("Range"))
            {
                response.mCut = ScriptedResponse::Cut::Reset;
                response.mCutAfter = 100000;
            }
            return response;
        });
    // A cut connection is expected to end as Stopped, not Failed, and to leave the partial file
    // for a resume.
    ASSERT_EQ(Run(Job()), DownloaderBackgrounder::TransferStopped);
    // The exact partial size depends on buffering, so only its bounds and that it is a prefix of
    // the source are checked.
    const int64_t partial = static_cast<int64_t>(fs::file_size(mFile));
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, static_cast<int64_t>(kSourceSize));
    EXPECT_EQ(ReadFile(mFile), mSource.substr(0, static_cast<size_t>(partial)));

    ASSERT_EQ(Run(Job(partial)), DownloaderBackgrounder::TransferComplete);
    // Request 1 is the retry, which asks for everything from the partial length onward.
    EXPECT_EQ(RangeOf(1), "bytes=" + std::to_string(partial) + "-");
    EXPECT_EQ(ReadFile(mFile), mSource);
    EXPECT_EQ(mDownloader->mComputedChecksum, mMd5);
}

TEST_F(DownloaderTest, FileOfTheRecordedSizeIsResumed)
{
    ServeSource();
    WriteFile(mFile, mSource.substr(0, 1000));
    // The file's 1000 bytes match the offset, so the job sends "bytes=1000-" and appends the rest.
    ASSERT_EQ(Run(Job(1000)), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(RangeOf(0), "bytes=1000-");
    EXPECT_EQ(ReadFile(mFile), mSource);
}

TEST_F(DownloaderTest, FileOfAnotherSizeIsDeletedAndFetchedFromZero)
{
    ServeSource();
    // 1200 bytes on disk against an offset of 1000: the job must send no Range and rebuild the
    // whole file.
    WriteFile(mFile, std::string(1200, 'g'));
    ASSERT_EQ(Run(Job(1000)), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(RangeOf(0), std::nullopt);
    EXPECT_EQ(ReadFile(mFile), mSource);
}

TEST_F(DownloaderTest, CompleteFileOnDiskNeedsNoBody)
{
    ServeSource();
    WriteFile(mFile, mSource);
    // With the offset at the full size, a range starting at 300000 is still sent, and the file
    // must be left unchanged.
    ASSERT_EQ(Run(Job(kSourceSize)), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(RangeOf(0), "bytes=300000-");
    EXPECT_EQ(ReadFile(mFile), mSource);
}

TEST_F(DownloaderTest, ServerIgnoringTheRangeStillYieldsTheRightFile)
{
    // The server answers every request with a 200 and the whole body, ignoring any Range.
    ServeSource(/*honourRange=*/false);
    // What is on disk does not match the source: appending the whole body to
    // it would make a file of the wrong size and content.
    WriteFile(mFile, std::string(1000, 'g'));
    // The 200 body must replace the 1000 'g' bytes, not be appended to them, to give the
    // 300000-byte source.
    ASSERT_EQ(Run(Job(1000)), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(RangeOf(0), "bytes=1000-");
    EXPECT_EQ(ReadFile(mFile), mSource);
    EXPECT_EQ(mDownloader->mComputedChecksum, mMd5);
}

TEST_F(DownloaderTest, FtpAddressTransfersNothingAndStaysIdle)
{
    ServeSource();
    // A lower-case scheme, an upper-case scheme and a bare word are all expected to leave the
    // state Idle straight after StartDownload.
    for (const char* url : {"ftp://127.0.0.1/Setup.dmg", "FTP://127.0.0.1/Setup.dmg", "ftp"})
    {
        Data data = Job();
        data.mUrl = url;
        mDownloader->StartDownload(data);
        EXPECT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferIdle);
    }
    // Calling FtpDownload directly with a job is also expected to leave the state Idle and send
    // nothing.
    mDownloader->FtpDownload(std::make_shared<Data>(Job()));
    EXPECT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferIdle);
    mDownloader.reset(); // runs the queued jobs
    EXPECT_TRUE(mServer->Requests().empty());
    EXPECT_FALSE(fs::exists(mFile));
}

TEST_F(DownloaderTest, WaitingStopReturnsAfterTheJobEnded)
{
    // 8 MiB made with seed 2, so it differs from the fixture's source. The stall after 65536 bytes
    // keeps the transfer running.
    const std::string big = Pattern(8 * 1024 * 1024, 2);
    Serve(
        [&big](const RecordedRequest& request)
        {
            auto response = ScriptedResponse::Resource(big, request);
            response.mStallAfter = 65536;
            return response;
        });
    // The release's size is the served file's: another size is refused unread.
    Data data = Job();
    data.mExpectedSize = static_cast<int64_t>(big.size());
    mDownloader->StartDownload(data);
    ASSERT_TRUE(mServer->WaitForStall(std::chrono::seconds(60)));
    ASSERT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferRunning);

    mDownloader->StopDownload(false); // returns at once: the transfer is blocked
    mServer->ReleaseStall();
    mDownloader->StopDownload(true);
    // No waiting here: the job must already have ended.
    EXPECT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferStopped);
    // The bytes received before the stop stay on disk as a prefix of the served file.
    const auto partial = fs::file_size(mFile);
    EXPECT_LT(partial, big.size());
    EXPECT_EQ(ReadFile(mFile), big.substr(0, partial));

    const std::string log = mLog.Release(); // drains what was logged so far
    EXPECT_NE(log.find("Download failed (\"" + mFile.string() + "\"): stopped on request"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Download complete"), std::string::npos) << log;
}

TEST_F(DownloaderTest, StopRequestLeftAfterAJobDoesNotStopTheNextOne)
{
    Serve(
        [this](const RecordedRequest& request)
        {
            auto response = ScriptedResponse::Resource(mSource, request);
            if (!request.Header("Range"))
                response.mStallAfter = 1000;
            return response;
        });
    mDownloader->StartDownload(Job());
    ASSERT_TRUE(mServer->WaitForStall(std::chrono::seconds(60)));
    // Two requests while running: the first ends the loop, the second is left.
    mDownloader->StopDownload(false);
    mDownloader->StopDownload(false);
    mServer->ReleaseStall();
    // Releasing the stall lets the blocked read return, so the loop can see the first stop
    // request.
    ASSERT_TRUE(WaitUntilEnded(*mDownloader));
    ASSERT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferStopped);

    const auto partial = static_cast<int64_t>(fs::file_size(mFile));
    // The second, left-over stop request must not stop this run, which resumes from the partial
    // length and completes.
    ASSERT_EQ(Run(Job(partial)), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(ReadFile(mFile), mSource);
}

TEST_F(DownloaderTest, StopWhileIdleDoesNothing)
{
    ServeSource();
    // With no job running, the waiting stop must return, and must leave nothing behind that would
    // stop the next run.
    mDownloader->StopDownload(true);
    ASSERT_EQ(Run(Job()), DownloaderBackgrounder::TransferComplete);
}

TEST_F(DownloaderTest, UnreachableServerStopsForALaterResume)
{
    // A server is started and destroyed in the inner scope only to obtain a loopback port that is
    // now closed.
    uint16_t closedPort = 0;
    {
        LoopbackHttpServer gone([](const RecordedRequest&)
                                { return ScriptedResponse::Status(200); });
        closedPort = gone.Port();
    }
    ServeSource();
    Data data = Job();
    data.mUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/Setup.dmg";
    // A refused connection is expected to end as Stopped, like a cut connection, so a later run
    // can resume.
    EXPECT_EQ(Run(data), DownloaderBackgrounder::TransferStopped);
}

TEST_F(DownloaderTest, ErrorStatusFails)
{
    // A 404 is expected to end as Failed, with a line naming the destination and no completion
    // line.
    Serve([](const RecordedRequest&) { return ScriptedResponse::Status(404, "not here"); });
    EXPECT_EQ(Run(Job()), DownloaderBackgrounder::TransferFailed);
    const std::string log = Finish();
    EXPECT_NE(log.find("Download failed (\"" + mFile.string() +
                       "\"): the server did not send the installer"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Download complete"), std::string::npos) << log;
}

TEST_F(DownloaderTest, UnparsableUrlFailsWithItsLine)
{
    ServeSource();
    Data data = Job();
    // The port is not numeric, so the URL cannot be parsed. No request reaches the server, and the
    // error line names both the address and the destination.
    data.mUrl = "http://127.0.0.1:port/Setup.dmg";
    EXPECT_EQ(Run(data), DownloaderBackgrounder::TransferFailed);
    EXPECT_TRUE(mServer->Requests().empty());
    const std::string log = Finish();
    EXPECT_NE(log.find("| error  | Error while downloading http://127.0.0.1:port/Setup.dmg to " +
                       mFile.string() + " : "),
              std::string::npos)
        << log;
}

TEST_F(DownloaderTest, DestinationThatIsADirectoryFailsWithItsLine)
{
    ServeSource();
    // Creating a child inside mFile makes mFile a non-empty directory that the download cannot
    // write as a file.
    fs::create_directories(mFile / "inside");
    EXPECT_EQ(Run(Job(0)), DownloaderBackgrounder::TransferFailed);
    const std::string log = Finish();
    EXPECT_NE(log.find("Error while downloading "), std::string::npos) << log;
}

TEST_F(DownloaderTest, WorkerServesLaterDownloadsOfTheProduct)
{
    ServeSource();
    ASSERT_EQ(Run(Job()), DownloaderBackgrounder::TransferComplete);
    fs::remove(mFile);
    // The file was removed between the runs, so the second job starts from zero rather than
    // finding a complete file. The server must see two requests.
    ASSERT_EQ(Run(Job()), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(ReadFile(mFile), mSource);
    EXPECT_EQ(mServer->Requests().size(), 2u);
}

// The owner is woken by the end of a job rather than finding it at its next
// look: once per job, whatever the outcome, with the final state published.
TEST_F(DownloaderTest, EachJobsEndWakesItsOwnerOnceWithTheFinalStatePublished)
{
    ServeSource();
    uint16_t closedPort = 0;
    {
        LoopbackHttpServer gone([](const RecordedRequest&)
                                { return ScriptedResponse::Status(200); });
        closedPort = gone.Port();
    }
    Data complete = Job();
    Data failed = Job();
    failed.mExpectedChecksum = Md5Of("something else");
    Data stopped = Job();
    // One job per final state: complete is unchanged, failed has a wrong checksum, and stopped
    // points at a closed port.
    stopped.mUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/Setup.dmg";

    std::mutex mutex;
    std::vector<int> statesSeen;
    size_t ended = 0;
    for (Data* job : {&complete, &failed, &stopped})
    {
        // The callback reads mTransferState itself, so the recorded value shows whether the final
        // state was published before the owner was woken.
        job->mOnEnd = [this, &mutex, &statesSeen]
        {
            std::lock_guard<std::mutex> lock(mutex);
            statesSeen.push_back(mDownloader->mTransferState.load());
        };
        // Removed before each job so no job resumes from the previous one's file.
        fs::remove(mFile);
        mDownloader->StartDownload(*job);
        const bool woken = WaitUntil(
            [&]
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Waits for exactly one new entry. Any extra call for a job shows up as an extra
                // entry in the final comparison.
                return statesSeen.size() == ended + 1;
            },
            std::chrono::seconds(60));
        if (!woken)
        {
            ADD_FAILURE() << "job " << ended << " ended without waking its owner";
            break;
        }
        ++ended;
    }
    // The worker ends before the callbacks' state goes.
    Finish();
    EXPECT_EQ(statesSeen, (std::vector<int>{DownloaderBackgrounder::TransferComplete,
                                            DownloaderBackgrounder::TransferFailed,
                                            DownloaderBackgrounder::TransferStopped}));
}

TEST(DownloaderCreatePathTest, SchemeIsKeptOrDefaulted)
{
    // A standalone downloader is enough here, since CreatePath is called directly on the job data.
    DownloaderBackgrounder downloader("paths");
    auto data = std::make_shared<Data>();
    data->mUrl = "http://host:81/a/b.dmg?x=1";
    EXPECT_EQ(downloader.CreatePath(data), "http://host:81/a/b.dmg?x=1");
    // A scheme-relative address gets "http:" put in front; a full address comes back unchanged.
    data->mUrl = "//host/a.dmg";
    EXPECT_EQ(downloader.CreatePath(data), "http://host/a.dmg");
}
} // namespace
