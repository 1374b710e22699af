// The download worker on every path a file can take to completion: the file,
// the states, the checksum it reports and its log lines must be what a plain
// pass over the finished file gives.
#include "resources/Check.h"
#include "resources/Downloader.h"

#include "basictools/logger/CLog.h"
#include "support/CapturedLog.h"
#include "support/Digests.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDirectory.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace Korvane::Testing;
using Korvane::UpdateManager::Check;
using Korvane::UpdateManager::DownloaderBackgrounder;
using Data = DownloaderBackgrounder::Data;

namespace
{
// Several of the sink's blocks, and not a whole number of them.
constexpr size_t kSourceSize = 3 * 1024 * 1024 + 12345;

// Each byte is the top 8 bits of a linear congruential state, so the same source comes out on
// every run with no seed to pass.
std::string Pattern(size_t size)
{
    std::string text(size, '\0');
    uint32_t state = 0x12345678;
    for (auto& c : text)
    {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return text;
}

// Polls HasStopped for up to 120 seconds; false means the worker did not end in time.
bool WaitUntilEnded(const DownloaderBackgrounder& downloader)
{
    return WaitUntil([&downloader] { return downloader.HasStopped(); }, std::chrono::seconds(120));
}

// Level and text of the worker's log lines (the job thread's own start and
// exit lines left out).
std::vector<std::string> Messages(const std::string& log)
{
    std::vector<std::string> messages;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
    {
        // Only lines that start with "[LOG] " are considered.
        if (line.rfind("[LOG] ", 0) != 0)
            continue;
        size_t at = 0;
        // Skips to the third " | " separator. For example, "[LOG] a | b | c | info   | text" gives
        // "info   | text".
        for (int bar = 0; bar < 3 && at != std::string::npos; ++bar)
            at = line.find(" | ", at + 1);
        // Lines with fewer than three separators are dropped, as are those mentioning
        // ActiveDownloader after the third one.
        if (at != std::string::npos && line.find("ActiveDownloader", at) == std::string::npos)
            messages.push_back(line.substr(at + 3));
    }
    return messages;
}

class StreamedChecksumTest : public ::testing::Test
{
  protected:
    // The downloader lives in an optional so FinishLog can destroy it before reading the log.
    StreamedChecksumTest() { mDownloader.emplace("Test Product"); }

    // Every job asks for the same file with the source's MD5 and size; only the resume offset
    // changes.
    Data Job(int64_t resumeFrom) const
    {
        Data data;
        data.mUrl = mServer->Url("/files/Setup.dmg");
        data.mDestination = mFile;
        data.mExpectedChecksum = mMd5;
        data.mExpectedSize = static_cast<int64_t>(mSource.size());
        data.mResumeFrom = resumeFrom;
        return data;
    }

    int Run(int64_t resumeFrom)
    {
        mDownloader->StartDownload(Job(resumeFrom));
        // On timeout the test is marked failed, but the state is still returned.
        EXPECT_TRUE(WaitUntilEnded(*mDownloader));
        return mDownloader->mTransferState.load();
    }

    // What the worker published as present must be on disk by the time it
    // says the transfer ended: the next resume starts from the file's size.
    void ExpectPublishedBytesOnDisk() const
    {
        const double published =
            mDownloader->mTransferProgress.load() * static_cast<double>(mSource.size());
        // For example, 1048579 bytes published out of 3158073 give a progress whose product with
        // the size rounds back to 1048579.
        EXPECT_EQ(OnDisk(), std::llround(published));
    }

    int64_t OnDisk() const
    {
        // A missing file counts as 0 bytes, so Run(OnDisk()) then starts from zero.
        return fs::exists(mFile) ? static_cast<int64_t>(fs::file_size(mFile)) : 0;
    }

    // The finished file against the source, and the reported checksum
    // against a fresh pass over the file.
    void ExpectVerifiedFile()
    {
        EXPECT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferComplete);
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing two multi-megabyte
        // strings.
        EXPECT_TRUE(ReadFile(mFile) == mSource);
        EXPECT_EQ(mDownloader->mComputedChecksum, Check::ComputeChecksum(mFile));
        EXPECT_EQ(mDownloader->mComputedChecksum, mMd5);
        // Progress must reach exactly 1.0, not merely near it.
        EXPECT_EQ(mDownloader->mTransferProgress.load(), 1.0);
    }

    std::vector<std::string> FinishLog()
    {
        // Destroying the downloader first ends its thread, so all its lines are in the log before
        // the log is released.
        mDownloader.reset();
        return Messages(mLog.Release());
    }

    std::string StartLine() const
    {
        return "info   | HttpDownload Start " + mServer->Url("/files/Setup.dmg") + " -> \"" +
               mFile.string() + "\" (expected size: " + std::to_string(mSource.size()) +
               ", checksum: " + mMd5;
    }
    std::string CompleteLine() const
    {
        return "info   | Download complete (\"" + mFile.string() + "\")";
    }
    std::string ChecksumLine() const
    {
        return "debug  | Checksum : '" + mMd5 + "'. Expected: '" + mMd5 + "'";
    }

    // Constructed before the constructor body emplaces the downloader, so it captures from the
    // start, and destroyed after the downloader.
    CapturedLog mLog{"download"};
    TempDirectory mDirectory;
    // mFile needs mDirectory, and mMd5 needs mSource, to be declared and so initialised before
    // them.
    const fs::path mFile = mDirectory / "Setup.dmg";
    const std::string mSource = Pattern(kSourceSize);
    const std::string mMd5 = Md5Of(mSource);
    // Each test emplaces a server, and re-emplacing it changes the script.
    std::optional<LoopbackHttpServer> mServer;
    std::optional<DownloaderBackgrounder> mDownloader;
};

TEST_F(StreamedChecksumTest, FullDownload)
{
    mServer.emplace([this](const RecordedRequest& r)
                    { return ScriptedResponse::Resource(mSource, r); });
    Run(0);
    ExpectVerifiedFile();
    EXPECT_EQ(FinishLog(), (std::vector<std::string>{StartLine(), CompleteLine(), ChecksumLine()}));
}

TEST_F(StreamedChecksumTest, ResumedFromAPartOnDisk)
{
    mServer.emplace([this](const RecordedRequest& r)
                    { return ScriptedResponse::Resource(mSource, r); });
    const size_t onDisk = 1024 * 1024 + 777;
    WriteFile(mFile, mSource.substr(0, onDisk));
    Run(static_cast<int64_t>(onDisk));
    ExpectVerifiedFile();
    // The resume must ask for the bytes from 1049353 on, that is 1 MiB + 777.
    EXPECT_EQ(mServer->Requests().at(0).Header("Range"), "bytes=" + std::to_string(onDisk) + "-");
    EXPECT_EQ(FinishLog(), (std::vector<std::string>{StartLine(), CompleteLine(), ChecksumLine()}));
}

TEST_F(StreamedChecksumTest, RestartedFromZeroWhenTheServerIgnoresTheRange)
{
    mServer.emplace([this](const RecordedRequest& r)
                    { return ScriptedResponse::Resource(mSource, r, /*honourRange=*/false); });
    // 5000 bytes of 'g' that do not match the source; when the server sends the whole file, the
    // worker must rewrite from 0.
    WriteFile(mFile, std::string(5000, 'g'));
    Run(5000);
    ExpectVerifiedFile();
    EXPECT_EQ(FinishLog(), (std::vector<std::string>{StartLine(),
                                                     "info   | Server ignored the range for \"" +
                                                         mFile.string() + "\", downloading from 0",
                                                     CompleteLine(), ChecksumLine()}));
}

TEST_F(StreamedChecksumTest, CutSeveralTimesAndResumedEachTime)
{
    // Every answer breaks 1 MiB + 3 bytes after where it started, until the end.
    mServer.emplace(
        [this](const RecordedRequest& r)
        {
            auto response = ScriptedResponse::Resource(mSource, r);
            response.mCut = ScriptedResponse::Cut::Reset;
            response.mCutAfter = 1024 * 1024 + 3;
            // The answer that finishes the file within the cut length is sent whole.
            if (response.mBody.size() <= response.mCutAfter)
                response.mCut = ScriptedResponse::Cut::None;
            return response;
        });
    // With 3158073 bytes and a cut every 1048579, three answers are cut and the fourth, 12336
    // bytes, completes, provided every byte before a cut reaches disk.
    int rounds = 0;
    // Run is evaluated first each time, and rounds < 20 bounds the loop if the file never
    // completes.
    while (Run(OnDisk()) == DownloaderBackgrounder::TransferStopped && rounds < 20)
    {
        ++rounds;
        ExpectPublishedBytesOnDisk();
        EXPECT_TRUE(ReadFile(mFile) == mSource.substr(0, static_cast<size_t>(OnDisk())));
    }
    EXPECT_GE(rounds, 3);
    ExpectVerifiedFile();
    const auto messages = FinishLog();
    ASSERT_FALSE(messages.empty());
    // Only the last line is pinned: the checksum line of the final round.
    EXPECT_EQ(messages.back(), ChecksumLine());
}

TEST_F(StreamedChecksumTest, StoppedByTheUserSeveralTimesAndResumed)
{
    // Each answer but the last halts half a MiB in, until the test lets it go.
    const auto stallingServer = [this]
    {
        // Each emplace replaces the previous server, so every round starts with a fresh stall.
        mServer.emplace(
            [this](const RecordedRequest& r)
            {
                auto response = ScriptedResponse::Resource(mSource, r);
                response.mStallAfter = 512 * 1024;
                return response;
            });
    };
    for (int stop = 0; stop < 3; ++stop)
    {
        stallingServer();
        mDownloader->StartDownload(Job(OnDisk()));
        // Waits until the server has sent half a MiB and halted, so the worker is mid-transfer
        // when the stop is requested.
        ASSERT_TRUE(mServer->WaitForStall(std::chrono::seconds(60)));
        // Seen after the next chunk, once the server goes on.
        mDownloader->StopDownload(false);
        mServer->ReleaseStall();
        ASSERT_TRUE(WaitUntilEnded(*mDownloader));
        ASSERT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferStopped);
        ExpectPublishedBytesOnDisk();
        EXPECT_TRUE(ReadFile(mFile) == mSource.substr(0, static_cast<size_t>(OnDisk())));
    }
    // Three stops leave the file short of the source, so the final run still has bytes to fetch.
    ASSERT_LT(OnDisk(), static_cast<int64_t>(kSourceSize));
    mServer.emplace([this](const RecordedRequest& r)
                    { return ScriptedResponse::Resource(mSource, r); });
    Run(OnDisk());
    ExpectVerifiedFile();
}

TEST_F(StreamedChecksumTest, FileChangedBehindTheWorkersBackIsStillJudgedByItsContent)
{
    // A file of the right size whose earlier part differs from the source: the
    // resumed transfer completes it, and the check must see the bad part.
    mServer.emplace([this](const RecordedRequest& r)
                    { return ScriptedResponse::Resource(mSource, r); });
    std::string wrongStart = mSource.substr(0, 4096);
    // Flips the low bit of byte 100 in the 4096-byte prefix and leaves its size unchanged.
    wrongStart[100] = static_cast<char>(wrongStart[100] ^ 1);
    WriteFile(mFile, wrongStart);
    // The server sends only the bytes from 4096 on, so the file reaches full size with the bad
    // byte; the check can only fail if the prefix is read from disk.
    EXPECT_EQ(Run(4096), DownloaderBackgrounder::TransferFailed);
    // The reported checksum is the finished file's, not the source's.
    EXPECT_EQ(mDownloader->mComputedChecksum, Check::ComputeChecksum(mFile));
    EXPECT_NE(mDownloader->mComputedChecksum, mMd5);
    const auto messages = FinishLog();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "error  | Bad checksum for " + mFile.string());
}

TEST_F(StreamedChecksumTest, NoExpectedChecksumLeavesItEmpty)
{
    mServer.emplace([this](const RecordedRequest& r)
                    { return ScriptedResponse::Resource(mSource, r); });
    Data data = Job(0);
    // With no expected checksum the transfer still completes, and mComputedChecksum stays empty.
    data.mExpectedChecksum.clear();
    mDownloader->StartDownload(data);
    ASSERT_TRUE(WaitUntilEnded(*mDownloader));
    EXPECT_EQ(mDownloader->mTransferState.load(), DownloaderBackgrounder::TransferComplete);
    EXPECT_EQ(mDownloader->mComputedChecksum, "");
    EXPECT_TRUE(ReadFile(mFile) == mSource);
}
} // namespace
