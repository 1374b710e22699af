/*
 * Decompresses the byte range of one ar member, in one of five formats, into a caller's sink.
 * Decompress builds a Pipe over the range and dispatches on the compression. Each decoder loop
 * asks the Pipe for input chunks, decodes into the Pipe's single output buffer, and passes each
 * filled part to Emit, which enforces the output bound before calling the sink. A unique_ptr owner
 * frees each decoder on every return path. The gzip and bzip2 loops treat running out of input
 * before the stream end as truncation, xz tells liblzma that the input is finished, and zstd
 * checks that its last frame completed.
 */
#include "delta/MemberDecompressor.h"

#include "delta/FileIo.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Korvane
{
namespace Delta
{
namespace
{
// Sizes both the input and the output buffer of each Pipe.
constexpr std::size_t kChunk = 256 * 1024;
// This is the memory limit given to lzma_stream_decoder; a stream that needs more fails with
// LZMA_MEMLIMIT_ERROR.
constexpr std::uint64_t kXzMemoryLimit = 512ull * 1024 * 1024;
// 2^27 bytes is a 128 MiB window, and frames that declare a larger one are refused by libzstd.
constexpr int kZstdWindowLogMax = 27;

// The member's compressed bytes, read in chunks, and the output handed on
// with the running total checked against the bound.
class Pipe
{
  public:
    Pipe(int descriptor, std::uint64_t offset, std::uint64_t size, std::uint64_t maxOutput,
         const MemberDecompressor::Sink& sink)
        : mDescriptor(descriptor), mOffset(offset), mRemaining(size), mMaxOutput(maxOutput),
          mSink(sink), mInput(kChunk), mOutput(kChunk)
    {
    }

    // Reads the next chunk; false with `error` on a read failure. Leaves
    // `count` 0 at the end.
    bool Next(const unsigned char*& data, std::size_t& count, std::string& error)
    {
        // `count` is 0 only when the range is used up, which the decoders take as end of input.
        count = static_cast<std::size_t>(std::min<std::uint64_t>(mRemaining, kChunk));
        data = mInput.data();
        if (count > 0 && !ReadAt(mDescriptor, mInput.data(), count, mOffset))
        {
            error = "cannot be read";
            return false;
        }
        mOffset += count;
        mRemaining -= count;
        return true;
    }
    // The next chunk of a stream that cannot end before its decoder says so:
    // the member's end is "is truncated".
    bool NextOrTruncated(const unsigned char*& data, std::size_t& count, std::string& error)
    {
        if (!Next(data, count, error))
            return false;
        if (count > 0)
            return true;
        error = "is truncated";
        return false;
    }
    bool AtEnd() const { return mRemaining == 0; }

    unsigned char* OutputBuffer() { return mOutput.data(); }
    std::size_t OutputCapacity() const { return mOutput.size(); }

    bool Emit(std::size_t count, std::string& error)
    {
        if (count == 0)
            return true;
        // The check is written as a subtraction so it cannot overflow, since mWritten never
        // exceeds mMaxOutput. For example, with a bound of 100, 90 already written and 20 offered,
        // 20 > 10 is refused and none of the piece reaches the sink.
        if (count > mMaxOutput - mWritten)
        {
            error = "decompresses to more than " + std::to_string(mMaxOutput) + " bytes";
            return false;
        }
        mWritten += count;
        if (!mSink(reinterpret_cast<const char*>(mOutput.data()), count))
        {
            error = "cannot be written out";
            return false;
        }
        return true;
    }

  private:
    int mDescriptor;
    std::uint64_t mOffset;
    std::uint64_t mRemaining;
    std::uint64_t mMaxOutput;
    std::uint64_t mWritten = 0;
    // This is a reference, so the Pipe must not outlive the sink it was given; in Decompress it
    // lives only for the call.
    const MemberDecompressor::Sink& mSink;
    std::vector<unsigned char> mInput;
    std::vector<unsigned char> mOutput;
};

bool CopyPlain(Pipe& pipe, std::string& error)
{
    for (;;)
    {
        const unsigned char* data = nullptr;
        std::size_t count = 0;
        if (!pipe.Next(data, count, error))
            return false;
        if (count == 0)
            return true;
        // Plain data also goes through the output buffer, so Emit applies the same bound to it.
        std::copy(data, data + count, pipe.OutputBuffer());
        if (!pipe.Emit(count, error))
            return false;
    }
}

bool DecompressXz(Pipe& pipe, std::string& error)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    // LZMA_CONCATENATED decodes back-to-back xz streams as one, and only learns that the input
    // ended through LZMA_FINISH, which the action switch below supplies.
    if (lzma_stream_decoder(&stream, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
    {
        error = "cannot start the xz decoder";
        return false;
    }
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> owner(&stream, &lzma_end);
    lzma_action action = LZMA_RUN;
    for (;;)
    {
        // Once LZMA_FINISH is set no more input is read, and lzma_code is called until it reports
        // the stream end or an error.
        if (stream.avail_in == 0 && action == LZMA_RUN)
        {
            std::size_t count = 0;
            if (!pipe.Next(stream.next_in, count, error))
                return false;
            stream.avail_in = count;
            if (count == 0)
                action = LZMA_FINISH;
        }
        stream.next_out = pipe.OutputBuffer();
        stream.avail_out = pipe.OutputCapacity();
        const lzma_ret result = lzma_code(&stream, action);
        if (!pipe.Emit(pipe.OutputCapacity() - stream.avail_out, error))
            return false;
        if (result == LZMA_STREAM_END)
            return true;
        if (result != LZMA_OK)
        {
            // With LZMA_FINISH and input that stops mid-stream, liblzma can make no progress and
            // returns LZMA_BUF_ERROR, hence the truncation message.
            error = result == LZMA_MEMLIMIT_ERROR ? "needs more memory to decompress than allowed"
                    : result == LZMA_BUF_ERROR    ? "is truncated"
                                                  : "is not valid xz data";
            return false;
        }
    }
}

bool DecompressGzip(Pipe& pipe, std::string& error)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, and use the
    // largest window.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    {
        error = "cannot start the gzip decoder";
        return false;
    }
    std::unique_ptr<z_stream, decltype(&inflateEnd)> owner(&stream, &inflateEnd);
    for (;;)
    {
        if (stream.avail_in == 0)
        {
            const unsigned char* data = nullptr;
            std::size_t count = 0;
            if (!pipe.NextOrTruncated(data, count, error))
                return false;
            stream.next_in = const_cast<unsigned char*>(data);
            stream.avail_in = static_cast<uInt>(count);
        }
        stream.next_out = pipe.OutputBuffer();
        stream.avail_out = static_cast<uInt>(pipe.OutputCapacity());
        // Z_BUF_ERROR only means no progress on this call. The next pass fetches more input, and
        // NextOrTruncated reports truncation if there is none.
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (!pipe.Emit(pipe.OutputCapacity() - stream.avail_out, error))
            return false;
        if (result == Z_STREAM_END)
        {
            // The member ends cleanly only when zlib's buffer and the member range are both empty.
            // Otherwise the decoder is reset, and leftover bytes that are not another gzip member
            // fail as invalid data.
            if (stream.avail_in == 0 && pipe.AtEnd())
                return true;
            // Several gzip members in a row decompress to their concatenation.
            inflateReset(&stream);
        }
        else if (result != Z_OK && result != Z_BUF_ERROR)
        {
            error = "is not valid gzip data";
            return false;
        }
    }
}

bool DecompressZstd(Pipe& pipe, std::string& error)
{
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax)))
    {
        error = "cannot start the zstd decoder";
        return false;
    }
    ZSTD_inBuffer input{nullptr, 0, 0};
    // This starts nonzero so that an empty member counts as truncated. ZSTD_decompressStream
    // returns 0 only once a frame is fully decoded and flushed.
    std::size_t lastResult = 1;
    for (;;)
    {
        if (input.pos == input.size)
        {
            const unsigned char* data = nullptr;
            std::size_t count = 0;
            if (!pipe.Next(data, count, error))
                return false;
            if (count == 0)
            {
                if (lastResult == 0)
                    return true;
                error = "is truncated";
                return false;
            }
            input = ZSTD_inBuffer{data, count, 0};
        }
        ZSTD_outBuffer output{pipe.OutputBuffer(), pipe.OutputCapacity(), 0};
        lastResult = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(lastResult))
        {
            error = std::string("is not valid zstd data (") + ZSTD_getErrorName(lastResult) + ")";
            return false;
        }
        if (!pipe.Emit(output.pos, error))
            return false;
    }
}

bool DecompressBzip2(Pipe& pipe, std::string& error)
{
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    {
        error = "cannot start the bzip2 decoder";
        return false;
    }
    std::unique_ptr<bz_stream, decltype(&BZ2_bzDecompressEnd)> owner(&stream, &BZ2_bzDecompressEnd);
    for (;;)
    {
        if (stream.avail_in == 0)
        {
            const unsigned char* data = nullptr;
            std::size_t count = 0;
            if (!pipe.NextOrTruncated(data, count, error))
                return false;
            stream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(data));
            stream.avail_in = static_cast<unsigned int>(count);
        }
        stream.next_out = reinterpret_cast<char*>(pipe.OutputBuffer());
        stream.avail_out = static_cast<unsigned int>(pipe.OutputCapacity());
        const int result = BZ2_bzDecompress(&stream);
        if (!pipe.Emit(pipe.OutputCapacity() - stream.avail_out, error))
            return false;
        if (result == BZ_STREAM_END)
        {
            if (stream.avail_in == 0 && pipe.AtEnd())
                return true;
            // Several bzip2 streams in a row decompress to their concatenation.
            const unsigned int left = stream.avail_in;
            char* next = stream.next_in;
            BZ2_bzDecompressEnd(&stream);
            stream = bz_stream{};
            if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
            {
                error = "cannot restart the bzip2 decoder";
                return false;
            }
            stream.next_in = next;
            stream.avail_in = left;
        }
        else if (result != BZ_OK)
        {
            error = "is not valid bzip2 data";
            return false;
        }
    }
}
} // namespace

std::optional<Compression> CompressionOfSuffix(const std::string& suffix)
{
    // An empty suffix means an uncompressed member, such as "control.tar".
    if (suffix.empty())
        return Compression::None;
    if (suffix == ".gz")
        return Compression::Gzip;
    if (suffix == ".xz")
        return Compression::Xz;
    if (suffix == ".zst")
        return Compression::Zstd;
    if (suffix == ".bz2")
        return Compression::Bzip2;
    return std::nullopt;
}

bool MemberDecompressor::Decompress(Compression compression, int descriptor, std::uint64_t offset,
                                    std::uint64_t size, std::uint64_t maxOutput, const Sink& sink,
                                    std::string& error)
{
    Pipe pipe(descriptor, offset, size, maxOutput, sink);
    switch (compression)
    {
    case Compression::None:
        return CopyPlain(pipe, error);
    case Compression::Gzip:
        return DecompressGzip(pipe, error);
    case Compression::Xz:
        return DecompressXz(pipe, error);
    case Compression::Zstd:
        return DecompressZstd(pipe, error);
    case Compression::Bzip2:
        return DecompressBzip2(pipe, error);
    }
    // This is reached only for a value outside the listed enumerators.
    error = "has an unknown compression";
    return false;
}

} // namespace Delta
} // namespace Korvane
