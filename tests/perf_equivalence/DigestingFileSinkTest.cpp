// The download sink must leave exactly the file, positions and digest that an
// std::ofstream in append mode followed by Check::ComputeChecksum would.
#include "resources/DigestingFileSink.h"

#include "DigestKindsCases.h"
#include "platform/SafeFiles.h"
#include "resources/Check.h"
#include "support/TempDirectory.h"
#include "trust/Sha256Digest.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <optional>
#include <ostream>
#include <random>

namespace fs = boost::filesystem;
using namespace Korvane::Testing;
using Korvane::UpdateManager::BackgroundDigest;
using Korvane::UpdateManager::Check;
using Korvane::UpdateManager::DigestingFileSink;

namespace
{
constexpr size_t kChunk = 8192; // what the HTTP client hands over at most

// Same generator as the digest tests: the seed decides the bytes, and the low byte of each draw is
// kept.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string text(size, '\0');
    for (auto& c : text)
        c = static_cast<char>(generator() & 0xff);
    return text;
}

// Writes `text` in chunks as the HTTP client does and returns the writing
// position after each chunk, read the way the client reads it.
std::vector<int64_t> WriteInChunks(std::ostream& out, const std::string& text, size_t chunk)
{
    std::vector<int64_t> positions;
    // The last chunk may be short; an empty text writes nothing and returns no positions.
    for (size_t at = 0; at < text.size(); at += chunk)
    {
        out.write(text.data() + at,
                  static_cast<std::streamsize>(std::min(chunk, text.size() - at)));
        // tellp is read only while the stream is good; otherwise -1 is recorded, so a write
        // failure shows as -1 at that chunk's place.
        positions.push_back(out.good() ? static_cast<int64_t>(out.tellp()) : -1);
    }
    return positions;
}

// The same through the stream the worker used before: an std::ofstream.
std::vector<int64_t> ReferencePositions(const fs::path& file, const std::string& onDisk,
                                        const std::string& text, size_t chunk)
{
    // The reference file gets the same resumed part first, so its append-mode positions start
    // after it.
    WriteFile(file, onDisk);
    // Binary append mode, as the old worker opened the file; the positions read through it are the
    // baseline the sink must reproduce.
    std::ofstream out(file.string(), std::ios::binary | std::ios::app);
    return WriteInChunks(out, text, chunk);
}

struct SinkCase
{
    const char* name;
    size_t onDisk; // bytes already in the file (a resume)
    size_t body;   // bytes written through the sink
    // The size of each write to the stream, not the size of the digest's blocks.
    size_t chunk;
};

// Lets gtest print a case by its name rather than dumping its bytes.
void PrintTo(const SinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class DigestingFileSinkTest : public ::testing::TestWithParam<SinkCase>
{
  protected:
    // A new temporary directory for each test, so reference.dmg and Setup.dmg never carry over
    // between cases.
    TempDirectory mDirectory;
};

TEST_P(DigestingFileSinkTest, FilePositionsAndDigestAsBefore)
{
    const SinkCase& c = GetParam();
    const std::string onDisk = RandomBytes(c.onDisk, 1);
    const std::string body = RandomBytes(c.body, 2);
    const fs::path reference = mDirectory / "reference.dmg";
    // The reference positions are taken first and from a separate file, so nothing the sink does
    // can change the expectation.
    const std::vector<int64_t> expected = ReferencePositions(reference, onDisk, body, c.chunk);

    const fs::path file = mDirectory / "Setup.dmg";
    WriteFile(file, onDisk);
    DigestingFileSink sink;
    // The sink is the stream buffer, so every write and tellp below goes through its overrides.
    std::ostream out(&sink);
    // Appends to the existing part with digesting on, so the digest must also cover the part
    // already in the file.
    ASSERT_TRUE(sink.Open(file, /*truncate=*/false, /*digest=*/true));
    EXPECT_EQ(WriteInChunks(out, body, c.chunk), expected);
    // Close comes before FinishDigest, the order every test here keeps.
    EXPECT_TRUE(sink.Close());
    const BackgroundDigest::Result digest = sink.FinishDigest();

    EXPECT_EQ(ReadFile(file), onDisk + body);
    // The digest must equal a fresh pass over both the sink's file and the reference file.
    EXPECT_EQ(digest.mHex, Check::ComputeChecksum(file));
    EXPECT_EQ(digest.mHex, Check::ComputeChecksum(reference));
    // mBytes counts the resumed part too; for example, 5 blocks plus 3 and 2 blocks plus 1 give 7
    // blocks plus 4.
    EXPECT_EQ(digest.mBytes, static_cast<int64_t>(c.onDisk + c.body));
}

constexpr size_t kBlock = BackgroundDigest::kBlockSize;

// Cases straddle the digest's block size by one byte each way, use chunks that do not divide a
// block or exceed it, and resume from parts smaller and larger than a block. ResumeNothingLeft
// writes nothing, so its digest comes from the file alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestingFileSinkTest,
    ::testing::Values(SinkCase{"Empty", 0, 0, kChunk}, SinkCase{"OneByte", 0, 1, kChunk},
                      SinkCase{"OneChunk", 0, kChunk, kChunk},
                      SinkCase{"BlockMinusOne", 0, kBlock - 1, kChunk},
                      SinkCase{"ExactBlock", 0, kBlock, kChunk},
                      SinkCase{"BlockPlusOne", 0, kBlock + 1, kChunk},
                      SinkCase{"ManyBlocks", 0, 9 * kBlock + 12345, kChunk},
                      SinkCase{"OddChunks", 0, 3 * kBlock + 7, 1000},
                      SinkCase{"ChunkLargerThanBlock", 0, 3 * kBlock + 7, kBlock + 3},
                      SinkCase{"ResumeSmallPart", 1000, 3 * kBlock, kChunk},
                      SinkCase{"ResumeLargePart", 5 * kBlock + 3, 2 * kBlock + 1, kChunk},
                      SinkCase{"ResumeNothingLeft", 2 * kBlock, 0, kChunk}),
    [](const ::testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

TEST(DigestingFileSinkPathsTest, StoppedAndResumedSeveralTimes)
{
    TempDirectory directory;
    const fs::path file = directory / "Setup.dmg";
    const std::string source = RandomBytes(7 * kBlock + 99, 3);
    // Six stops make five rounds. The repeated 3 * kBlock + 17 gives a round that writes nothing,
    // and the last round ends at the full size.
    const size_t stops[] = {0, 5000, kBlock, 3 * kBlock + 17, 3 * kBlock + 17, source.size()};
    DigestingFileSink sink; // one sink reopened, as a worker would not do, to test reuse too
    BackgroundDigest::Result last;
    for (size_t i = 0; i + 1 < std::size(stops); ++i)
    {
        // A new ostream each round over the same sink, so the sink must work again after Close and
        // a second Open.
        std::ostream out(&sink);
        ASSERT_TRUE(sink.Open(file, false, true));
        // Opening without truncation must place the write position at the file's end, which equals
        // the previous stop.
        ASSERT_EQ(static_cast<int64_t>(out.tellp()), static_cast<int64_t>(stops[i]));
        WriteInChunks(out, source.substr(stops[i], stops[i + 1] - stops[i]), kChunk);
        ASSERT_TRUE(sink.Close());
        EXPECT_EQ(ReadFile(file), source.substr(0, stops[i + 1]));
        last = sink.FinishDigest();
        // After every round, including the empty one, the digest must match a fresh pass over the
        // whole file so far.
        EXPECT_EQ(last.mHex, Check::ComputeChecksum(file)) << "after stop " << i;
    }
    // After the last round the count covers the whole source: 7 blocks plus 99 bytes.
    EXPECT_EQ(last.mBytes, static_cast<int64_t>(source.size()));
}

TEST(DigestingFileSinkPathsTest, TruncatedAfterOpeningStartsTheDigestAgain)
{
    TempDirectory directory;
    const fs::path file = directory / "Setup.dmg";
    // 1000 bytes of 'g' that a truncating reopen must drop from both the file and the digest.
    WriteFile(file, std::string(1000, 'g'));
    const std::string source = RandomBytes(2 * kBlock + 5, 4);
    DigestingFileSink sink;
    std::ostream out(&sink);
    ASSERT_TRUE(sink.Open(file, false, true));
    EXPECT_EQ(static_cast<int64_t>(out.tellp()), 1000);
    sink.Close();
    // Reopening with truncate empties the file, so the position is back at 0 and the earlier 1000
    // bytes must not stay in the digest.
    ASSERT_TRUE(sink.Open(file, /*truncate=*/true, true));
    EXPECT_EQ(static_cast<int64_t>(out.tellp()), 0);
    WriteInChunks(out, source, kChunk);
    sink.Close();
    EXPECT_EQ(ReadFile(file), source);
    EXPECT_EQ(sink.FinishDigest().mHex, Check::ComputeChecksum(file));
}

TEST(DigestingFileSinkPathsTest, WithoutDigestTheFileIsTheSameAndNoDigestIsGiven)
{
    TempDirectory directory;
    const fs::path file = directory / "Setup.dmg";
    const std::string source = RandomBytes(3 * kBlock + 1, 5);
    DigestingFileSink sink;
    std::ostream out(&sink);
    // With digest false the file is written the same way, and FinishDigest gives empty hex.
    ASSERT_TRUE(sink.Open(file, false, /*digest=*/false));
    WriteInChunks(out, source, kChunk);
    sink.Close();
    EXPECT_EQ(ReadFile(file), source);
    EXPECT_EQ(sink.FinishDigest().mHex, "");
}

TEST(DigestingFileSinkPathsTest, DirectoryCannotBeOpened)
{
    TempDirectory directory;
    DigestingFileSink sink;
    // A path naming the directory is not something the sink can open, and the sink stays closed.
    EXPECT_FALSE(sink.Open(directory / "", false, true));
    EXPECT_FALSE(sink.IsOpen());
    std::ostream out(&sink);
    // Writing through the unopened sink leaves the stream not good.
    out.write("abc", 3);
    EXPECT_FALSE(out.good());
}

TEST(DigestingFileSinkPathsTest, WriteErrorFailsTheStreamAndGivesNoDigest)
{
    // /dev/full accepts the open but fails every write for lack of space, so the test is skipped
    // where it is absent.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    DigestingFileSink sink;
    std::ostream out(&sink);
    ASSERT_TRUE(sink.Open("/dev/full", false, true));
    const std::vector<int64_t> positions = WriteInChunks(out, RandomBytes(2 * kBlock, 6), kChunk);
    // By the last chunk the stream has failed, so its position reads -1.
    EXPECT_EQ(positions.back(), -1);
    // Close reports the failure, and no digest is given for bytes that did not land.
    EXPECT_FALSE(sink.Close());
    EXPECT_EQ(sink.FinishDigest().mHex, "");
}
} // namespace

TEST(DigestingFileSinkLinkTest, ALinkAtTheNameIsNotWrittenThrough)
{
    TempDirectory directory;
    WriteFile(directory / "target", "precious");
    // Setup.dmg is a symbolic link to target, and Open must refuse it whether or not it would
    // truncate.
    fs::create_symlink(directory / "target", directory / "Setup.dmg");
    for (const bool truncate : {false, true})
    {
        DigestingFileSink sink;
        EXPECT_FALSE(sink.Open(directory / "Setup.dmg", truncate, true)) << truncate;
    }
    // target keeps its content, so neither attempt wrote to it or emptied it through the link.
    EXPECT_EQ(ReadFile(directory / "target"), "precious");
}

// Each kind of digest, over a transfer stopped and resumed: the digest of
// the part already on disk and of the bytes written since is the file's.
class DigestingFileSinkKindsTest
    : public ::testing::TestWithParam<Korvane::Testing::DigestKindsCase>
{
};

TEST_P(DigestingFileSinkKindsTest, ResumedTransferGivesTheWholeFilesDigests)
{
    const BackgroundDigest::Kinds kinds = GetParam().mKinds;
    TempDirectory directory;
    const fs::path file = directory / "Setup.dmg";
    const std::string source = RandomBytes(5 * kBlock + 33, 5);
    // Stops at 0, 7000 and two blocks plus one give three rounds, each with a fresh sink resuming
    // from the file.
    const size_t stops[] = {0, 7000, 2 * kBlock + 1, source.size()};
    BackgroundDigest::Result last;
    for (size_t i = 0; i + 1 < std::size(stops); ++i)
    {
        DigestingFileSink sink;
        std::ostream out(&sink);
        // This Open takes Kinds, so only the requested digests are computed.
        ASSERT_TRUE(sink.Open(file, false, kinds));
        WriteInChunks(out, source.substr(stops[i], stops[i + 1] - stops[i]), kChunk);
        out.put('\0'); // one byte through overflow(), taken back below
        ASSERT_TRUE(sink.Close());
        last = sink.FinishDigest();
        const std::string written = ReadFile(file);
        // mBytes equals the file size including the extra byte; after the first round that is
        // 7001.
        EXPECT_EQ(last.mBytes, static_cast<int64_t>(written.size()));
        // A kind that was not requested gives empty hex, and a requested one must match a fresh
        // pass over the file.
        EXPECT_EQ(last.mHex, kinds.mMd5 ? Check::ComputeChecksum(file) : "");
        EXPECT_EQ(last.mSha256Hex, kinds.mSha256 ? Korvane::Trust::Sha256Digest::OfFile(file) : "");
        // Cutting off the extra byte leaves exactly the source prefix up to stops[i + 1], which
        // the next round resumes from.
        WriteFile(file, written.substr(0, written.size() - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DigestingFileSinkKindsTest, Korvane::Testing::EveryDigestKinds(),
                         Korvane::Testing::DigestKindsName);

TEST(DigestingFileSinkIdentityTest, OnlyTheExpectedFileIsOpenedAndItIsNotEmptiedOtherwise)
{
    TempDirectory directory;
    const fs::path file = directory / "Setup.dmg";
    WriteFile(file, "ours");
    const std::optional<Korvane::Platform::FileIdentity> ours =
        Korvane::Platform::RegularFileIdentity(file);
    ASSERT_TRUE(ours);
    // The user's file moved over ours: same name, another file.
    WriteFile(directory / "mine", "the user's");
    // The rename swaps in another file under the same name, so its identity differs from ours.
    fs::rename(directory / "mine", file);
    DigestingFileSink sink;
    // Open with the old identity fails, and even though truncate was asked for, the user's content
    // stays.
    EXPECT_FALSE(sink.Open(file, /*truncate=*/true, BackgroundDigest::Kinds{false, true}, ours));
    EXPECT_EQ(ReadFile(file), "the user's");
    // A missing file is not created either.
    fs::remove(file);
    // With the file gone, Open fails and does not create one.
    EXPECT_FALSE(sink.Open(file, false, BackgroundDigest::Kinds{}, ours));
    EXPECT_FALSE(fs::exists(file));
    // The expected one is opened, and emptied when asked to.
    WriteFile(file, "ours again");
    // The identity of the file now at the name, which Open must accept.
    const std::optional<Korvane::Platform::FileIdentity> again =
        Korvane::Platform::RegularFileIdentity(file);
    ASSERT_TRUE(sink.Open(file, /*truncate=*/true, BackgroundDigest::Kinds{}, again));
    ASSERT_TRUE(sink.Close());
    // Truncation happened for the matching file: it is now empty.
    EXPECT_EQ(ReadFile(file), "");
}
