/*
 * Tests Check's two file helpers: ComputeSize returns a file's byte count as int64_t, and
 * ComputeChecksum returns a 32-character lower-case hex MD5 digest. The cases cover a missing
 * path, fixed digests for small files, sizes at and around the read block size kMD5BufferSize, a
 * file above 4 GiB, and a directory.
 */
#include "resources/Check.h"

#include "support/Digests.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;
using Korvane::Testing::Md5Of;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::WriteFile;
using Korvane::UpdateManager::Check;

namespace
{
// Content that differs at every position, so a block read twice or skipped
// changes the digest.
std::string Pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return text;
}
} // namespace

TEST(CheckTest, MissingFile)
{
    TempDirectory directory;
    // A missing file is expected to give size 0 and an empty digest, which differs from the digest
    // of an empty file.
    EXPECT_EQ(Check::ComputeSize(directory / "missing"), 0);
    EXPECT_EQ(Check::ComputeChecksum(directory / "missing"), "");
}

TEST(CheckTest, KnownDigests)
{
    TempDirectory directory;
    WriteFile(directory / "empty", "");
    WriteFile(directory / "abc", "abc");
    EXPECT_EQ(Check::ComputeChecksum(directory / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Check::ComputeChecksum(directory / "abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Check::ComputeSize(directory / "abc"), 3);
}

TEST(CheckTest, DigestIsLowerCaseHex)
{
    TempDirectory directory;
    WriteFile(directory / "f", "hello world");
    const std::string digest = Check::ComputeChecksum(directory / "f");
    ASSERT_EQ(digest.size(), 32u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CheckTest, SizesAroundTheBlockSize)
{
    TempDirectory directory;
    const size_t block = Check::kMD5BufferSize;
    // The sizes are one byte short of a block, exactly one block, one byte over, and three blocks
    // plus a 17-byte tail, so a wrong last partial read changes the digest.
    for (size_t size : {block - 1, block, block + 1, 3 * block + 17})
    {
        const std::string text = Pattern(size);
        WriteFile(directory / "f", text);
        EXPECT_EQ(Check::ComputeSize(directory / "f"), static_cast<int64_t>(size));
        EXPECT_EQ(Check::ComputeChecksum(directory / "f"), Md5Of(text)) << size;
    }
}

TEST(CheckTest, SizeBeyondThirtyTwoBits)
{
    TempDirectory directory;
    WriteFile(directory / "big", "");
    // 5 << 30 is 5368709120 bytes, more than a 32-bit size can hold. resize_file extends the file
    // without the test writing any content.
    fs::resize_file(directory / "big", 5ULL << 30);
    EXPECT_EQ(Check::ComputeSize(directory / "big"), 5LL << 30);
}

TEST(CheckTest, DirectoryHasNoSizeAndTheEmptyDigest)
{
    TempDirectory directory;
    EXPECT_EQ(Check::ComputeSize(directory.Path()), 0);
    // A directory is expected to give size 0 and the same digest as the empty file.
    EXPECT_EQ(Check::ComputeChecksum(directory.Path()), "d41d8cd98f00b204e9800998ecf8427e");
}
