/*
 * Checks MemberDecompressor::Decompress against files made by the real gzip, xz, zstd and bzip2
 * tools. The payload must come back exactly when the bound equals its size, and must fail with a
 * "more than" error when the bound is one byte short. It must also fail when the file is cut
 * short, accept two streams written back to back as one member, and refuse bytes after the stream
 * that are not a stream. The Decompress helper gives the whole file as the member's span and
 * gathers every chunk the callback receives into one string.
 */
#include "delta/MemberDecompressor.h"
#include "support/ProgramRun.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace
{
using Delta::Compression;
using Delta::MemberDecompressor;
using Testing::ReadFile;
using Testing::WriteFile;

// Pairs the command-line tool that compresses the sample with the Compression value the
// decompressor is told to expect.
struct Format
{
    std::string mTool;
    Compression mCompression;
};

// Decompresses the whole of `file` with the given bound; the output, or
// nullopt with `error`.
std::optional<std::string> Decompress(const fs::path& file, Compression compression,
                                      std::uint64_t maxOutput, std::string& error)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string output;
    // The span runs from offset 0 to the file's size, so the whole file is read as one member. The
    // callback returns true so that decompression goes on through every chunk.
    const bool done = MemberDecompressor::Decompress(
        compression, descriptor, 0, fs::file_size(file), maxOutput,
        [&output](const char* data, std::size_t count)
        {
            output.append(data, count);
            return true;
        },
        error);
    ::close(descriptor);
    return done ? std::optional<std::string>(output) : std::nullopt;
}

TEST(MemberDecompressorTest, StopsAtTheBoundAndRefusesCutOrConcatenatedGarbage)
{
    Testing::TempDirectory work;
    // 1 << 20 is 1048576 'z' bytes; the "end" suffix makes 1048579 in all and gives the output a
    // tail unlike its body.
    const std::string plain = std::string(1 << 20, 'z') + "end";
    const std::vector<Format> formats = {{"gzip", Compression::Gzip},
                                         {"xz", Compression::Xz},
                                         {"zstd", Compression::Zstd},
                                         {"bzip2", Compression::Bzip2}};
    for (const Format& format : formats)
    {
        SCOPED_TRACE(format.mTool);
        const fs::path tool = Testing::FindProgram(format.mTool);
        // A missing tool records a failure and moves on to the next format instead of ending the
        // test.
        if (tool.empty())
        {
            ADD_FAILURE() << format.mTool << " is not installed (scripts/setup-deps installs it)";
            continue;
        }
        WriteFile(work / "plain", plain);
        // -k keeps the input file for the next format and -f overwrites an output left from an
        // earlier run. Each tool writes plain plus its own suffix beside the input.
        const Testing::ProgramResult compressed = Testing::RunProgram(
            {tool.string(), "-k", "-f", "-q", (work / "plain").string()}, work.Path());
        ASSERT_EQ(compressed.mExitStatus, 0) << compressed.mOutput;
        // Any tool other than gzip, xz or zstd gets ".bz2", and here that is only bzip2.
        const fs::path packed = work / ("plain" + std::string(format.mTool == "gzip"   ? ".gz"
                                                              : format.mTool == "xz"   ? ".xz"
                                                              : format.mTool == "zstd" ? ".zst"
                                                                                       : ".bz2"));
        const std::string bytes = ReadFile(packed);
        std::string error;

        const std::optional<std::string> whole =
            Decompress(packed, format.mCompression, plain.size(), error);
        ASSERT_TRUE(whole) << error;
        EXPECT_TRUE(*whole == plain);

        // A bound of 1048578 is one byte under the output, so the call must fail and the error
        // must name the overrun.
        EXPECT_FALSE(Decompress(packed, format.mCompression, plain.size() - 1, error));
        EXPECT_NE(error.find("more than"), std::string::npos) << error;

        // Dropping the last 5 bytes leaves an unfinished stream. It must be refused even though
        // the bound would fit the whole output.
        WriteFile(work / "cut", bytes.substr(0, bytes.size() - 5));
        EXPECT_FALSE(Decompress(work / "cut", format.mCompression, plain.size(), error));

        // Two streams in a row are one member (gzip -c a b does this);
        // anything else after the stream is refused.
        WriteFile(work / "twice", bytes + bytes);
        // The bound is doubled so that both copies fit; at plain.size() the second stream would
        // overrun it.
        const std::optional<std::string> twice =
            Decompress(work / "twice", format.mCompression, 2 * plain.size(), error);
        ASSERT_TRUE(twice) << error;
        EXPECT_TRUE(*twice == plain + plain);
        WriteFile(work / "trailing", bytes + "garbage after the stream");
        EXPECT_FALSE(Decompress(work / "trailing", format.mCompression, 2 * plain.size(), error));
    }
}

} // namespace
} // namespace Korvane
