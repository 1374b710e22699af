// Faults of the installer's server, one download at a time through the
// download worker into a Downloads folder in a temp home. Each case judges
// the transfer state the manager would act on, the product status the next
// start would compute from the disk, and every file left behind.
#include "FaultVerdict.h"

#include "UpdateStatus.h"
#include "basictools/logger/CLog.h"
#include "resources/Downloader.h"
#include "support/CapturedLog.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <functional>
#include <optional>

namespace fs = boost::filesystem;
using namespace Korvane::Testing;
using Korvane::UpdateManager::DownloaderBackgrounder;
using Korvane::UpdateManager::HttpClient;
using Data = DownloaderBackgrounder::Data;
using Cut = ScriptedResponse::Cut;

namespace
{
// Cut points and bounds below derive from this size, e.g. 150000 for the middle and 299999 for one
// byte before the end.
constexpr size_t kInstallerSize = 300000;

// Fixture shared by every fault suite: a FaultScene with its Downloads folder, a server built per
// test by ServeFaultThenHealthy, and one download worker built in the constructor and reused by
// each Download call.
class DownloadFaultTest : public ::testing::Test
{
  protected:
    DownloadFaultTest()
    {
        mDownloader.emplace("Faulty Product");
        // Files outside Downloads are listed before any transfer, so ExpectPromisesKept can tell
        // that no download touched them.
        mOutsideBefore = mScene.OutsideDownloads();
    }

    ~DownloadFaultTest() override
    {
        // The worker ends before the server it may still be talking to; the
        // log, declared first, drains last.
        mDownloader.reset();
        mServer.reset();
    }

    // The first request is answered by `fault`, every later one correctly.
    void ServeFaultThenHealthy(
        std::function<ScriptedResponse(const std::string&, const RecordedRequest&)> fault)
    {
        // The server exists only after this call, so Job, and any test that reads mServer, needs
        // it first.
        mServer.emplace(
            [this, fault](const RecordedRequest& request)
            {
                // fetch_add returns the count before adding, so only the request that finds 0 gets
                // the fault; redirects and retries count as later requests.
                if (mRequests.fetch_add(1) == 0)
                    return fault(mSource, request);
                return ScriptedResponse::Resource(mSource, request);
            });
    }

    // The job the manager would hand the worker: the same URL and destination each time, the
    // source's full size as the expected size, and the caller's resume offset and checksum.
    Data Job(int64_t resumeFrom, const std::string& checksum) const
    {
        Data data;
        data.mUrl = mServer->Url("/files/Setup.dmg");
        data.mDestination = mScene.Installer();
        data.mExpectedChecksum = checksum;
        data.mExpectedSize = static_cast<int64_t>(mSource.size());
        data.mResumeFrom = resumeFrom;
        return data;
    }

    // One download as the manager runs it: from what the disk says, then a
    // confirm file when the worker reports it complete.
    int Download()
    {
        int64_t startingPosition = 0;
        // The returned status is ignored here; only the resume offset it writes matters, e.g.
        // 150000 after a cut in the middle of the body.
        mScene.StatusOnDisk(startingPosition);
        mDownloader->StartDownload(Job(startingPosition, mMd5));
        // A hang is reported, but the test goes on to judge whatever state the worker is in.
        EXPECT_TRUE(WaitUntilEnded(*mDownloader)) << "the transfer hung";
        const int state = mDownloader->mTransferState.load();
        // As the manager does, only a complete transfer is confirmed, with the checksum the worker
        // computed; stopped or failed ones stay unconfirmed.
        if (state == DownloaderBackgrounder::TransferComplete)
            mScene.Confirm(mDownloader->mComputedChecksum);
        // Every download, whatever its end, is checked against the scene's promises for that
        // state.
        ExpectPromisesKept(mScene, state, mSource, mOutsideBefore);
        return state;
    }

    int64_t OnDisk() const
    {
        // -1 tells a missing installer file from an empty one.
        return fs::exists(mScene.Installer())
                   ? static_cast<int64_t>(fs::file_size(mScene.Installer()))
                   : -1;
    }

    bool PrefixOnDisk() const
    {
        // True for any prefix of the source, the empty file included.
        const std::string text = ReadFile(mScene.Installer());
        return mSource.compare(0, text.size(), text) == 0;
    }

    CapturedLog mLog{"download"};
    FaultScene mScene;
    std::set<std::string> mOutsideBefore;
    // Members initialise in declaration order, so the checksum is always taken over exactly these
    // bytes.
    const std::string mSource = InstallerBytes(kInstallerSize);
    const std::string mMd5 = Md5Of(mSource);
    std::atomic<int> mRequests{0};
    // Both are optional so the destructor can end them in a chosen order, and so each test can
    // build the server with its own fault.
    std::optional<LoopbackHttpServer> mServer;
    std::optional<DownloaderBackgrounder> mDownloader;
};

// --- connection cuts -------------------------------------------------------

struct CutCase
{
    const char* name;
    size_t cutAfter; // body bytes sent before the cut
    Cut cut;
    // The transfer state the first download must end in.
    int firstState;
};

class ConnectionCut : public DownloadFaultTest, public ::testing::WithParamInterface<CutCase>
{
};

TEST_P(ConnectionCut, EndsResumableAndResumeCompletesTheSameFile)
{
    const CutCase& cutCase = GetParam();
    ServeFaultThenHealthy(
        [&cutCase](const std::string& source, const RecordedRequest& request)
        {
            auto response = ScriptedResponse::Resource(source, request);
            response.mCut = cutCase.cut;
            response.mCutAfter = cutCase.cutAfter;
            return response;
        });

    // A cut after all 300000 bytes still leaves a whole body, so those rows end complete; every
    // earlier cut ends stopped.
    ASSERT_EQ(Download(), cutCase.firstState);
    // Whatever arrived before the cut, e.g. 150000 bytes for a cut in the middle, stays on disk
    // for the resume.
    EXPECT_EQ(OnDisk(), static_cast<int64_t>(cutCase.cutAfter)) << "bytes received are kept";
    EXPECT_TRUE(PrefixOnDisk());
    int64_t startingPosition = 0;
    // A body cut exactly at its end is whole and confirmed already, so there is nothing to resume.
    if (cutCase.firstState == DownloaderBackgrounder::TransferComplete)
    {
        EXPECT_EQ(mScene.StatusOnDisk(startingPosition),
                  Korvane::UpdateManager::InstallerAvailable);
        return;
    }
    EXPECT_EQ(mScene.StatusOnDisk(startingPosition), Korvane::UpdateManager::DownloadPaused);
    // The next start resumes at exactly the byte where the cut left the file.
    EXPECT_EQ(startingPosition, static_cast<int64_t>(cutCase.cutAfter));

    // The second request is answered correctly, so the resume ends with the file byte for byte the
    // installer.
    ASSERT_EQ(Download(), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(ReadFile(mScene.Installer()), mSource);
    EXPECT_EQ(mScene.StatusOnDisk(startingPosition), Korvane::UpdateManager::InstallerAvailable);
}

// Cuts at 0, 150000, 299999 and 300000 body bytes, each by reset and by close; the last lambda
// names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConnectionCut,
    ::testing::Values(CutCase{.name = "ResetAtFirstByte",
                              .cutAfter = 0,
                              .cut = Cut::Reset,
                              .firstState = DownloaderBackgrounder::TransferStopped},
                      CutCase{.name = "CloseAtFirstByte",
                              .cutAfter = 0,
                              .cut = Cut::Close,
                              .firstState = DownloaderBackgrounder::TransferStopped},
                      CutCase{.name = "ResetInTheMiddle",
                              .cutAfter = kInstallerSize / 2,
                              .cut = Cut::Reset,
                              .firstState = DownloaderBackgrounder::TransferStopped},
                      CutCase{.name = "CloseInTheMiddle",
                              .cutAfter = kInstallerSize / 2,
                              .cut = Cut::Close,
                              .firstState = DownloaderBackgrounder::TransferStopped},
                      CutCase{.name = "ResetOneByteBeforeTheEnd",
                              .cutAfter = kInstallerSize - 1,
                              .cut = Cut::Reset,
                              .firstState = DownloaderBackgrounder::TransferStopped},
                      CutCase{.name = "CloseOneByteBeforeTheEnd",
                              .cutAfter = kInstallerSize - 1,
                              .cut = Cut::Close,
                              .firstState = DownloaderBackgrounder::TransferStopped},
                      CutCase{.name = "ResetExactlyAtTheEnd",
                              .cutAfter = kInstallerSize,
                              .cut = Cut::Reset,
                              .firstState = DownloaderBackgrounder::TransferComplete},
                      CutCase{.name = "CloseExactlyAtTheEnd",
                              .cutAfter = kInstallerSize,
                              .cut = Cut::Close,
                              .firstState = DownloaderBackgrounder::TransferComplete}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// --- a server that stops sending --------------------------------------------

TEST_F(DownloadFaultTest, StalledServerTimesOutAndResumeCompletes)
{
    ServeFaultThenHealthy(
        [](const std::string& source, const RecordedRequest& request)
        {
            auto response = ScriptedResponse::Resource(source, request);
            // The server sends 100000 body bytes, then holds the connection open without sending
            // more.
            response.mStallAfter = 100000;
            return response;
        });

    // The client's slow-transfer cut (30 s without bytes) ends the transfer;
    // the bound is generous.
    ASSERT_EQ(Download(), DownloaderBackgrounder::TransferStopped);
    EXPECT_TRUE(PrefixOnDisk());
    EXPECT_EQ(OnDisk(), 100000);
    // Releasing the stall lets the held first response end; the retry is a new request and is
    // answered in full from byte 100000.
    mServer->ReleaseStall();

    ASSERT_EQ(Download(), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(ReadFile(mScene.Installer()), mSource);
}

// --- a body that does not end ------------------------------------------------

TEST_F(DownloadFaultTest, ChunkedBodyPastTheReleaseIsCutAtItsSize)
{
    // The installer, then ten times as much again, chunked: no length says
    // where it ends. An endless stream is the same case with a larger tail.
    const std::string endless = mSource + std::string(10 * kInstallerSize, 'x');
    // Chunked at 4000 bytes and with no length, the body can only be bounded by the release size
    // the client was given.
    ServeFaultThenHealthy(
        [&endless](const std::string&, const RecordedRequest& request)
        {
            auto response = ScriptedResponse::Resource(endless, request);
            response.mChunkSize = 4000;
            return response;
        });

    // Failed, not stopped: bytes past the release's size mean a wrong answer, not an interrupted
    // one, so the file is not left to resume.
    ASSERT_EQ(Download(), DownloaderBackgrounder::TransferFailed);
    // Cut at the first read that passes the release's size.
    EXPECT_GT(OnDisk(), static_cast<int64_t>(kInstallerSize));
    // At most one client read of HttpClient::kChunkSize bytes past 300000 may land before the
    // check ends the transfer.
    EXPECT_LE(OnDisk(), static_cast<int64_t>(kInstallerSize + HttpClient::kChunkSize));
    EXPECT_EQ(ReadFile(mScene.Installer()).substr(0, kInstallerSize), mSource);
    EXPECT_LE(mDownloader->mWrittenSize.load(),
              static_cast<int64_t>(kInstallerSize + HttpClient::kChunkSize));
    // The log must say why, naming the release's size of 300000 bytes.
    const std::string log = mLog.Release();
    EXPECT_NE(log.find("Download failed ("), std::string::npos) << log;
    EXPECT_NE(log.find("more than the " + std::to_string(kInstallerSize) + " bytes of the release"),
              std::string::npos)
        << log;
}

// --- answers that are not what was asked for ---------------------------------

struct AnswerCase
{
    const char* name;
    size_t onDisk; // bytes of the installer already downloaded (unconfirmed)
    std::function<ScriptedResponse(const std::string&, const RecordedRequest&)> answer;
    int firstState;
    // What lies in the installer file after the first transfer.
    enum Left
    {
        PrefixOfInstaller, // bytes of the real installer only: a later resume completes it
        WholeInstaller,
        SomethingElse, // not the installer; never confirmed
    } left;
};

class WrongAnswer : public DownloadFaultTest, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(WrongAnswer, IsNeverTakenForTheInstaller)
{
    const AnswerCase& answerCase = GetParam();
    // Seeds the installer file with the first onDisk bytes, so the first download asks for a range
    // from there.
    WriteFile(mScene.Installer(), mSource.substr(0, answerCase.onDisk));
    ServeFaultThenHealthy(answerCase.answer);

    ASSERT_EQ(Download(), answerCase.firstState);
    int64_t startingPosition = 0;
    // The status the next start would compute decides which of the three outcomes is judged.
    const int status = mScene.StatusOnDisk(startingPosition);
    switch (answerCase.left)
    {
    // A whole installer is already available; there is nothing left to resume.
    case AnswerCase::WholeInstaller:
        EXPECT_EQ(ReadFile(mScene.Installer()), mSource);
        EXPECT_EQ(status, Korvane::UpdateManager::InstallerAvailable);
        return;
    case AnswerCase::PrefixOfInstaller:
        EXPECT_TRUE(PrefixOnDisk());
        break;
    // Anything but the installer must never be reported as available.
    case AnswerCase::SomethingElse:
        EXPECT_NE(ReadFile(mScene.Installer()), mSource);
        EXPECT_NE(status, Korvane::UpdateManager::InstallerAvailable);
        return;
    }
    // The next attempt, against a server that behaves, ends with the installer.
    EXPECT_EQ(status, Korvane::UpdateManager::DownloadPaused);
    // The healthy retry resumes from the prefix and must end with the whole installer.
    ASSERT_EQ(Download(), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(ReadFile(mScene.Installer()), mSource);
}

// For a request from 0 this announces 301000 bytes, then closes after the 300000 of the body.
ScriptedResponse LongerLength(const std::string& source, const RecordedRequest& request)
{
    auto response = ScriptedResponse::Resource(source, request);
    response.mAnnouncedLength = static_cast<int64_t>(response.mBody.size()) + 1000;
    response.mCut = Cut::Close; // the body ends short of what was announced
    response.mCutAfter = response.mBody.size();
    return response;
}

// Announces 299000 bytes for a 300000-byte body, then closes the connection after sending.
ScriptedResponse ShorterLength(const std::string& source, const RecordedRequest& request)
{
    auto response = ScriptedResponse::Resource(source, request);
    response.mAnnouncedLength = static_cast<int64_t>(response.mBody.size()) - 1000;
    response.mCloseAfter = true;
    return response;
}

// Sends the whole resource with 200 even for a range request; the client must start the file over,
// which is why this row ends with the whole installer.
ScriptedResponse WholeForARange(const std::string& source, const RecordedRequest& request)
{
    return ScriptedResponse::Resource(source, request, /*honourRange=*/false);
}

// A 416 whose Content-Range total is not a number, for a request from the full 300000 bytes, so
// the client cannot confirm that the file is already whole.
ScriptedResponse RangeNotSatisfiableWithoutTotal(const std::string&, const RecordedRequest&)
{
    auto response = ScriptedResponse::Status(416);
    response.mHeaders.emplace_back("Content-Range", "bytes */many");
    return response;
}

// The HTML body of the error must not reach the installer file as data; the 1000 bytes already
// there stay a prefix.
ScriptedResponse ServerError(const std::string&, const RecordedRequest&)
{
    return ScriptedResponse::Status(500, "<html><body>Internal Server Error</body></html>");
}

// The redirected request is the server's second, so ServeFaultThenHealthy answers it with the
// installer, honouring the range from byte 1000.
ScriptedResponse Redirect(const std::string&, const RecordedRequest&)
{
    auto response = ScriptedResponse::Status(302, "moved");
    response.mHeaders.emplace_back("Location", "/elsewhere/Setup.dmg");
    return response;
}

// A 200 with a short HTML page, far from 300000 bytes, in place of the installer.
ScriptedResponse HtmlPage(const std::string&, const RecordedRequest&)
{
    auto response = ScriptedResponse::Status(200, "<html><body>Please log in</body></html>");
    response.mHeaders.emplace_back("Content-Type", "text/html");
    return response;
}

// Without a length the size cannot be checked up front, and this row expects a failure.
ScriptedResponse NoLength(const std::string& source, const RecordedRequest& request)
{
    auto response = ScriptedResponse::Resource(source, request);
    response.mAnnounceLength = false;
    return response;
}

INSTANTIATE_TEST_SUITE_P(Faults, WrongAnswer,
                         ::testing::Values(
                             // A total other than the release's size is refused before a byte is
                             // written: nothing of the wrong answer lands in the file.
                             AnswerCase{.name = "ContentLengthLargerThanBody",
                                        .onDisk = 0,
                                        .answer = LongerLength,
                                        .firstState = DownloaderBackgrounder::TransferFailed,
                                        .left = AnswerCase::PrefixOfInstaller},
                             AnswerCase{.name = "ContentLengthSmallerThanBody",
                                        .onDisk = 0,
                                        .answer = ShorterLength,
                                        .firstState = DownloaderBackgrounder::TransferFailed,
                                        .left = AnswerCase::PrefixOfInstaller},
                             AnswerCase{.name = "WholeResourceForARangedRequest",
                                        .onDisk = 1000,
                                        .answer = WholeForARange,
                                        .firstState = DownloaderBackgrounder::TransferComplete,
                                        .left = AnswerCase::WholeInstaller},
                             AnswerCase{.name = "RangeNotSatisfiableWithATotalThatIsNoNumber",
                                        .onDisk = kInstallerSize,
                                        .answer = RangeNotSatisfiableWithoutTotal,
                                        .firstState = DownloaderBackgrounder::TransferFailed,
                                        .left = AnswerCase::PrefixOfInstaller},
                             AnswerCase{.name = "ServerError",
                                        .onDisk = 1000,
                                        .answer = ServerError,
                                        .firstState = DownloaderBackgrounder::TransferFailed,
                                        .left = AnswerCase::PrefixOfInstaller},
                             // Followed to the installer, with the range kept.
                             AnswerCase{.name = "RedirectIsFollowed",
                                        .onDisk = 1000,
                                        .answer = Redirect,
                                        .firstState = DownloaderBackgrounder::TransferComplete,
                                        .left = AnswerCase::WholeInstaller},
                             AnswerCase{.name = "HtmlPageInsteadOfTheInstaller",
                                        .onDisk = 0,
                                        .answer = HtmlPage,
                                        .firstState = DownloaderBackgrounder::TransferFailed,
                                        .left = AnswerCase::PrefixOfInstaller},
                             AnswerCase{.name = "BodyWithoutContentLength",
                                        .onDisk = 0,
                                        .answer = NoLength,
                                        .firstState = DownloaderBackgrounder::TransferFailed,
                                        .left = AnswerCase::PrefixOfInstaller}),
                         [](const ::testing::TestParamInfo<AnswerCase>& info)
                         { return std::string(info.param.name); });

// --- a total other than the release's size ---------------------------------

struct TotalCase
{
    const char* name;
    size_t onDisk;
    // The answer for a request from `onDisk`, announcing a total of the
    // installer's size plus `extra` bytes.
    std::function<ScriptedResponse(const std::string&, const RecordedRequest&)> answer;
};

// Lets gtest print a row by its name rather than by its raw bytes in failure messages.
void PrintTo(const TotalCase& param, std::ostream* out)
{
    *out << param.name;
}

class TotalLength : public DownloadFaultTest, public ::testing::WithParamInterface<TotalCase>
{
};

TEST_P(TotalLength, OtherThanTheReleasesSizeIsRefusedBeforeAByteIsWritten)
{
    const TotalCase& totalCase = GetParam();
    const std::string before = mSource.substr(0, totalCase.onDisk);
    WriteFile(mScene.Installer(), before);
    ServeFaultThenHealthy(totalCase.answer);

    ASSERT_EQ(Download(), DownloaderBackgrounder::TransferFailed);
    // The file must hold exactly what it held before, 0 or 1000 bytes, and none of the refused
    // answer.
    EXPECT_EQ(ReadFile(mScene.Installer()), before);
    // The worker is destroyed first, so that its logging has ended before the captured log is
    // released.
    mDownloader.reset();
    const std::string log = mLog.Release();
    EXPECT_NE(log.find("Refusing "), std::string::npos) << log;
}

// A 200 carrying 301000 bytes for a release of 300000.
ScriptedResponse LargerWhole(const std::string& source, const RecordedRequest&)
{
    ScriptedResponse response = ScriptedResponse::Status(200, source + std::string(1000, 'x'));
    return response;
}

// A 200 carrying 299999 bytes, one short of the release.
ScriptedResponse SmallerWhole(const std::string& source, const RecordedRequest&)
{
    return ScriptedResponse::Status(200, source.substr(0, source.size() - 1));
}

// A range answer cut from a source four bytes longer, so the total it announces is 300004, not
// 300000.
ScriptedResponse PartWithAnotherTotal(const std::string& source, const RecordedRequest& request)
{
    ScriptedResponse response = ScriptedResponse::Resource(source + "more", request);
    return response;
}

// One whole answer too large, one too small, and one ranged answer after 1000 bytes on disk.
INSTANTIATE_TEST_SUITE_P(
    Faults, TotalLength,
    ::testing::Values(TotalCase{.name = "LargerWholeFile", .onDisk = 0, .answer = LargerWhole},
                      TotalCase{.name = "SmallerWholeFile", .onDisk = 0, .answer = SmallerWhole},
                      TotalCase{.name = "PartialAnswerWithAnotherTotal",
                                .onDisk = 1000,
                                .answer = PartWithAnotherTotal}),
    [](const ::testing::TestParamInfo<TotalCase>& info) { return std::string(info.param.name); });

} // namespace
