/*
 * Checks BackgroundDigest, which hashes an optional prefix of a file on disk and then every block
 * the writer takes with AcquireBlock and hands back through Submit. Each result is compared with
 * Md5Of or Sha256Of over the same bytes. Feed plays the writer, cutting a string into pieces of
 * one block each, and Finish returns the hex digests and the byte count. The cases cover fixed
 * vectors, piece sizes around block edges, an unreadable prefix, Abandon and destruction while
 * hashing. Through the DigestKindsCase table they also cover each mix of requested digests.
 */
#include "resources/BackgroundDigest.h"

#include "DigestKindsCases.h"
#include "support/Digests.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace Korvane::Testing;
using Korvane::UpdateManager::BackgroundDigest;

namespace
{
// The same seed always gives the same bytes, so a failing case can be rerun; only the low 8 bits
// of each 32-bit draw are kept, one per char.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string text(size, '\0');
    for (auto& c : text)
        c = static_cast<char>(generator() & 0xff);
    return text;
}

// Feeds `text` in pieces of `piece` bytes, one block each.
void Feed(BackgroundDigest& digest, const std::string& text, size_t piece)
{
    // An empty text submits no block at all, which the empty vector relies on. The last piece may
    // be short: 80 bytes in pieces of 7 give eleven blocks of 7 and one of 3.
    for (size_t at = 0; at < text.size(); at += piece)
    {
        const size_t count = std::min(piece, text.size() - at);
        // The block comes from the digest's own pool and only its first count bytes are
        // meaningful, since Submit is told the true length.
        char* block = digest.AcquireBlock();
        std::memcpy(block, text.data() + at, count);
        digest.Submit(block, count);
    }
}
} // namespace

TEST(BackgroundDigestTest, KnownVectors)
{
    TempDirectory directory;
    const std::pair<const char*, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& vector : vectors)
    {
        // A fresh digest per vector, with a prefix length of 0, so the named file is never read
        // and need not exist.
        BackgroundDigest digest(directory / "unused", 0);
        Feed(digest, vector.first, 7);
        const auto result = digest.Finish();
        // Feeding in 7-byte blocks must still give the listed hex, and mBytes must count exactly
        // the submitted bytes.
        EXPECT_EQ(result.mHex, vector.second) << vector.first;
        EXPECT_EQ(result.mBytes, static_cast<int64_t>(std::strlen(vector.first)));
    }
}

TEST(BackgroundDigestTest, RandomDataInAnyPiecesMatchesPoco)
{
    TempDirectory directory;
    // Sizes 63, 64 and 65 sit around MD5's 64-byte internal block, while kBlockSize and 5 blocks
    // plus 17 sit around the digest's own block; each size is fed in 1000-byte pieces and in whole
    // blocks.
    for (size_t size : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, BackgroundDigest::kBlockSize,
                        5 * BackgroundDigest::kBlockSize + 17})
        for (size_t piece : {size_t{1000}, BackgroundDigest::kBlockSize})
        {
            // Skips the 1000-byte feed only for sizes above 100000, which bounds how many blocks
            // one case submits.
            if (piece == 1000 && size > 100000)
                continue;
            // Seeding with size + piece gives each pairing its own data; for example, 65 in
            // 1000-byte pieces uses seed 1065.
            const std::string text = RandomBytes(size, static_cast<unsigned>(size + piece));
            BackgroundDigest digest(directory / "unused", 0);
            Feed(digest, text, piece);
            EXPECT_EQ(digest.Finish().mHex, Md5Of(text)) << size << " in " << piece;
        }
}

TEST(BackgroundDigestTest, PartOnDiskIsHashedFirst)
{
    TempDirectory directory;
    // Three blocks plus 5 bytes on disk, so the prefix itself ends mid-block before the fed bytes
    // continue it.
    const std::string onDisk = RandomBytes(3 * BackgroundDigest::kBlockSize + 5, 1);
    const std::string rest = RandomBytes(BackgroundDigest::kBlockSize + 9, 2);
    // The file holds more than the prefix: only the prefix counts.
    WriteFile(directory / "Setup.dmg", onDisk + "trailing");
    BackgroundDigest digest(directory / "Setup.dmg", static_cast<int64_t>(onDisk.size()));
    Feed(digest, rest, 4096);
    const auto result = digest.Finish();
    // Matching the digest of onDisk + rest shows the prefix is hashed first and the 8 trailing
    // bytes are left out.
    EXPECT_EQ(result.mHex, Md5Of(onDisk + rest));
    // mBytes counts the prefix too: here that is 4 blocks plus 14 bytes.
    EXPECT_EQ(result.mBytes, static_cast<int64_t>(onDisk.size() + rest.size()));
}

TEST(BackgroundDigestTest, PartOnDiskThatCannotBeReadGivesNoDigest)
{
    TempDirectory directory;
    // Short.dmg holds 5 bytes where 100 are claimed, and Missing.dmg does not exist; both prefixes
    // fail to read.
    WriteFile(directory / "Short.dmg", "12345");
    for (const char* name : {"Short.dmg", "Missing.dmg"})
    {
        BackgroundDigest digest(directory / name, 100);
        // Three whole blocks are still fed, so the writer must get through them even though no
        // digest will come of them.
        Feed(digest, RandomBytes(3 * BackgroundDigest::kBlockSize, 3),
             BackgroundDigest::kBlockSize);
        EXPECT_EQ(digest.Finish().mHex, "") << name;
    }
}

TEST(BackgroundDigestTest, AbandonedDigestNeverBlocksTheWriter)
{
    TempDirectory directory;
    BackgroundDigest digest(directory / "unused", 0);
    Feed(digest, RandomBytes(2 * BackgroundDigest::kBlockSize, 4), BackgroundDigest::kBlockSize);
    // Abandon comes after two blocks were already submitted; the feed below then runs through the
    // pool three times over.
    digest.Abandon();
    // More blocks than the pool holds: each must come back.
    Feed(digest, RandomBytes(3 * BackgroundDigest::kBlockCount * BackgroundDigest::kBlockSize, 5),
         BackgroundDigest::kBlockSize);
    // An abandoned digest yields empty hex even though bytes kept arriving.
    EXPECT_EQ(digest.Finish().mHex, "");
}

TEST(BackgroundDigestTest, DestroyedWhileHashingEndsCleanly)
{
    TempDirectory directory;
    WriteFile(directory / "Setup.dmg", RandomBytes(4 * BackgroundDigest::kBlockSize, 6));
    // No Finish is called here: the destructor runs with a four-block prefix and a pool's worth of
    // blocks submitted, and the test passes if it returns.
    BackgroundDigest digest(directory / "Setup.dmg", 4 * BackgroundDigest::kBlockSize);
    Feed(digest, RandomBytes(BackgroundDigest::kBlockCount * BackgroundDigest::kBlockSize, 7),
         BackgroundDigest::kBlockSize);
}

// Each kind of digest on its own thread, over a part already on disk and
// more blocks than the pool holds: a block goes back to the writer only once
// every digest has read it, so each digest covers every byte once, in order.
class BackgroundDigestKindsTest : public ::testing::TestWithParam<DigestKindsCase>
{
};

TEST_P(BackgroundDigestKindsTest, EveryDigestCoversThePartOnDiskAndEveryBlock)
{
    const BackgroundDigest::Kinds kinds = GetParam().mKinds;
    TempDirectory directory;
    const std::string onDisk = RandomBytes(BackgroundDigest::kBlockSize + 3, 8);
    // Three pools' worth plus 11 bytes, so every pool block is reused and the last block is short.
    const std::string rest =
        RandomBytes(3 * BackgroundDigest::kBlockCount * BackgroundDigest::kBlockSize + 11, 9);
    WriteFile(directory / "Setup.dmg", onDisk);
    // 4096-byte pieces give many partly filled blocks and kBlockSize pieces give full ones; both
    // must yield the same digests.
    for (size_t piece : {size_t{4096}, BackgroundDigest::kBlockSize})
    {
        BackgroundDigest digest(directory / "Setup.dmg", static_cast<int64_t>(onDisk.size()),
                                kinds);
        Feed(digest, rest, piece);
        const auto result = digest.Finish();
        // A kind that was not requested gives empty hex, while mBytes counts every byte either
        // way.
        EXPECT_EQ(result.mHex, kinds.mMd5 ? Md5Of(onDisk + rest) : "") << piece;
        EXPECT_EQ(result.mSha256Hex, kinds.mSha256 ? Sha256Of(onDisk + rest) : "") << piece;
        EXPECT_EQ(result.mBytes, static_cast<int64_t>(onDisk.size() + rest.size())) << piece;
    }
}

TEST_P(BackgroundDigestKindsTest, AbandonedDigestsGiveEveryBlockBackAndNoDigest)
{
    TempDirectory directory;
    BackgroundDigest digest(directory / "unused", 0, GetParam().mKinds);
    Feed(digest, RandomBytes(2 * BackgroundDigest::kBlockSize, 10), BackgroundDigest::kBlockSize);
    digest.Abandon();
    Feed(digest, RandomBytes(3 * BackgroundDigest::kBlockCount * BackgroundDigest::kBlockSize, 11),
         BackgroundDigest::kBlockSize);
    const auto result = digest.Finish();
    EXPECT_EQ(result.mHex, "");
    EXPECT_EQ(result.mSha256Hex, "");
}

TEST_P(BackgroundDigestKindsTest, APartOnDiskThatCannotBeReadGivesNoDigestAtAll)
{
    TempDirectory directory;
    // 100 bytes are claimed from a missing file, so each requested kind must end empty, not only
    // the MD5.
    BackgroundDigest digest(directory / "Missing.dmg", 100, GetParam().mKinds);
    Feed(digest, RandomBytes(2 * BackgroundDigest::kBlockCount * BackgroundDigest::kBlockSize, 12),
         BackgroundDigest::kBlockSize);
    const auto result = digest.Finish();
    EXPECT_EQ(result.mHex, "");
    EXPECT_EQ(result.mSha256Hex, "");
}

// Runs each TEST_P above once per case from EveryDigestKinds, with the test names taken from
// mName.
INSTANTIATE_TEST_SUITE_P(Kinds, BackgroundDigestKindsTest, EveryDigestKinds(), DigestKindsName);
