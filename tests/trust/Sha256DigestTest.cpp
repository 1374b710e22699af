/*
 * Tests Sha256Digest against published known answers, against itself when the data comes in
 * pieces, and against the sha256sum program for a file. Random inputs come from a seeded
 * generator, so every run hashes the same bytes.
 */
#include "support/ProgramRun.h"

#include "support/TempDirectory.h"
#include "trust/Sha256Digest.h"

#include <gtest/gtest.h>

#include <random>

using Korvane::Testing::TempDirectory;
using Korvane::Trust::Sha256Digest;

namespace
{
struct KnownAnswer
{
    const char* mName;
    std::string mMessage;
    const char* mDigest;
};

// FIPS 180-2 appendix B examples, plus the empty message.
const std::vector<KnownAnswer> kKnownAnswers{
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256DigestTest, KnownAnswers)
{
    for (const KnownAnswer& answer : kKnownAnswers)
        EXPECT_EQ(Sha256Digest::OfBytes(answer.mMessage), answer.mDigest) << answer.mName;
}

std::string RandomBytes(std::size_t count, unsigned seed)
{
    // mt19937 with a fixed seed gives the same sequence everywhere, and each 32-bit output is cut
    // to its low byte.
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

TEST(Sha256DigestTest, PiecewiseEqualsOneShotAndStartsOverAfterFinish)
{
    const std::string message = RandomBytes(300000, 7);
    std::mt19937 generator(11);
    Sha256Digest digest;
    // The same object hashes the message three times, so FinishHex must start a new digest each
    // time.
    for (int round = 0; round < 3; ++round)
    {
        std::size_t given = 0;
        while (given < message.size())
        {
            // Piece sizes range from 0 to 4999, so empty updates occur too; the last piece is
            // clipped to what remains.
            const std::size_t piece =
                std::min<std::size_t>(generator() % 5000, message.size() - given);
            digest.Update(message.data() + given, piece);
            given += piece;
        }
        EXPECT_EQ(digest.FinishHex(), Sha256Digest::OfBytes(message)) << "round " << round;
    }
    // Finishing with no Update in between gives the digest of the empty message.
    EXPECT_EQ(digest.FinishHex(), kKnownAnswers[0].mDigest);
}

TEST(Sha256DigestTest, FileDigestMatchesSha256sum)
{
    const auto sha256sum = Korvane::Testing::FindProgram("sha256sum");
    if (sha256sum.empty())
        GTEST_SKIP() << "sha256sum (coreutils) is not installed";
    TempDirectory directory;
    const auto file = directory / "one-mebibyte.bin";
    Korvane::Testing::WriteFile(file, RandomBytes(1 << 20, 3));
    const auto result =
        Korvane::Testing::RunProgram({sha256sum.string(), file.string()}, directory.Path());
    ASSERT_EQ(result.mExitStatus, 0) << result.mOutput;
    // sha256sum prints the 64 hex characters first, then the file name, so only that prefix is
    // compared.
    EXPECT_EQ(Sha256Digest::OfFile(file), result.mOutput.substr(0, 64));
}

TEST(Sha256DigestTest, UnreadableFileGivesEmptyText)
{
    TempDirectory directory;
    // A missing file and a directory both give "", while an empty file gives the empty-message
    // digest, so the empty text can only mean failure.
    EXPECT_EQ(Sha256Digest::OfFile(directory / "missing"), "");
    EXPECT_EQ(Sha256Digest::OfFile(directory.Path()), "");
    Korvane::Testing::WriteFile(directory / "empty", "");
    EXPECT_EQ(Sha256Digest::OfFile(directory / "empty"), kKnownAnswers[0].mDigest);
}
} // namespace
