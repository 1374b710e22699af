/*
 * Decompresses one bzip2 stream held in memory through libbz2, on demand, keeping the decoder in a
 * private Stream so the header needs no bzlib types. The constructor starts the decoder and points
 * it at the whole input. Read then pulls exactly the bytes asked for. EndsHere, called after the
 * last Read, checks that the stream closes right there and that the input is used up. Once the
 * failed or ended flag is set it stays set, and every later call stops at it.
 */
#include "delta/BzipBlockReader.h"

#include <bzlib.h>

#include <algorithm>
#include <limits>

namespace Korvane
{
namespace Delta
{

struct BzipBlockReader::Stream
{
    bz_stream mState{};
    bool mStarted = false;
    bool mEnded = false;
    bool mFailed = false;

    // A decoder is ended only if its init succeeded, so a failed start leaves nothing to free.
    ~Stream()
    {
        if (mStarted)
            BZ2_bzDecompressEnd(&mState);
    }
};

BzipBlockReader::BzipBlockReader(std::string_view compressed) : mStream(std::make_unique<Stream>())
{
    // small = 0: the faster decoder, about 3.6 MiB at most for 900k blocks.
    mStream->mStarted = BZ2_bzDecompressInit(&mStream->mState, 0, 0) == BZ_OK;
    // avail_in is an unsigned int. Input larger than that cannot be described to libbz2, so it is
    // refused here instead of being cut short by the cast below.
    mStream->mFailed =
        !mStream->mStarted || compressed.size() > std::numeric_limits<unsigned int>::max();
    mStream->mState.next_in = const_cast<char*>(compressed.data());
    mStream->mState.avail_in = static_cast<unsigned int>(compressed.size());
}

BzipBlockReader::~BzipBlockReader() = default;

bool BzipBlockReader::Read(void* data, std::size_t count)
{
    auto* out = static_cast<char*>(data);
    while (count > 0)
    {
        if (mStream->mFailed || mStream->mEnded)
            return false;
        // Each call to the decoder takes at most INT_MAX bytes of output. For example, a 5 GiB
        // request is filled over several passes of this loop.
        const auto piece = static_cast<unsigned int>(
            std::min<std::size_t>(count, std::numeric_limits<int>::max()));
        bz_stream& state = mStream->mState;
        state.next_out = out;
        state.avail_out = piece;
        const unsigned int inputBefore = state.avail_in;
        const int result = BZ2_bzDecompress(&state);
        const std::size_t produced = piece - state.avail_out;
        out += produced;
        count -= produced;
        if (result == BZ_STREAM_END)
            mStream->mEnded = true;
        else if (result != BZ_OK || (produced == 0 && state.avail_in == inputBefore))
            // An error, or no progress: the input ended inside the stream.
            mStream->mFailed = true;
    }
    return true;
}

bool BzipBlockReader::EndsHere()
{
    // The one-byte probe tests whether any output is left without handing out real data.
    char probe = 0;
    while (!mStream->mEnded)
    {
        if (mStream->mFailed)
            return false;
        bz_stream& state = mStream->mState;
        state.next_out = &probe;
        state.avail_out = 1;
        const unsigned int inputBefore = state.avail_in;
        const int result = BZ2_bzDecompress(&state);
        // If a byte reached the probe, decompressed data remains after what was read, so the
        // stream does not end here.
        if (state.avail_out == 0)
            return false; // more data follows
        if (result == BZ_STREAM_END)
            mStream->mEnded = true;
        else if (result != BZ_OK || state.avail_in == inputBefore)
            mStream->mFailed = true;
    }
    // Input left after the end marker is trailing data in the block, which also counts as not
    // ending here.
    return mStream->mState.avail_in == 0;
}

} // namespace Delta
} // namespace Korvane
