/*
 * Applies a zstd patch-from frame to a seed. Apply checks the target size and the frame's
 * announced size. MakeContext builds a decoder with the seed as its reference prefix, and Decode
 * runs the frame into a buffer preallocated to the target size. CheckPayload then checks the
 * result. The output buffer stays the same object across every ZSTD_decompressStream call, which
 * the stable-output setting requires.
 */
#include "delta/ZstdPatch.h"

// ZSTD_d_stableOutBuffer is among the parameters zstd.h shows only on request;
// libzstd 1.5 takes it through the ordinary ZSTD_DCtx_setParameter.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>

namespace Korvane
{
namespace Delta
{
namespace
{
// --long=31, the largest window a 64-bit zstd writes; with the output
// buffer stable the decoder allocates no window, so this costs no memory.
constexpr int kWindowLogMax = 31;

using Context = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

Context MakeContext(std::string_view seed)
{
    Context context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    // Any failed setting drops the whole context, so Apply sees null and refuses. The seed is
    // referenced, not copied, so it must stay alive and unchanged while the context decodes.
    if (!context ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kWindowLogMax)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), seed.data(), seed.size())))
        context.reset();
    return context;
}

bool Decode(ZSTD_DCtx* context, std::string_view patch, std::string& output, std::string& error)
{
    ZSTD_inBuffer input{patch.data(), patch.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    for (;;)
    {
        const std::size_t result = ZSTD_decompressStream(context, &out, &input);
        if (ZSTD_isError(result))
        {
            error =
                std::string("does not decode against the seed (") + ZSTD_getErrorName(result) + ")";
            return false;
        }
        // A result of 0 comes only with a complete frame. Otherwise the decoder needs more input
        // or more output space, and the two checks below tell which one ran out.
        if (result == 0)
            break; // the frame is complete
        if (input.pos == input.size)
        {
            error = "is truncated";
            return false;
        }
        if (out.pos == out.size)
        {
            error = "decodes to more than the " + std::to_string(output.size()) + " bytes expected";
            return false;
        }
    }
    // Bytes after the one frame are refused rather than decoded as a second frame.
    if (input.pos != input.size)
    {
        error = "has data after its frame";
        return false;
    }
    if (out.pos != out.size)
    {
        error = "decodes to " + std::to_string(out.pos) + " bytes, not the " +
                std::to_string(output.size()) + " expected";
        return false;
    }
    return true;
}
} // namespace

bool ZstdPatch::Apply(std::string_view seed, std::string_view patch, const PayloadTarget& target,
                      std::string& payload, std::string& error)
{
    payload.clear();
    if (target.mSize > kMaxPayloadSize)
    {
        error = "is for a payload over " + std::to_string(kMaxPayloadSize) + " bytes";
        return false;
    }
    const unsigned long long announced = ZSTD_getFrameContentSize(patch.data(), patch.size());
    if (announced == ZSTD_CONTENTSIZE_ERROR)
    {
        error = "is not a zstd frame";
        return false;
    }
    // A frame without a content size is allowed, because the output buffer of target.mSize bytes
    // bounds it anyway.
    if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != target.mSize)
    {
        error = "announces " + std::to_string(announced) + " bytes of output, not the " +
                std::to_string(target.mSize) + " expected";
        return false;
    }
    const Context context = MakeContext(seed);
    if (!context)
    {
        error = "cannot start the zstd decoder";
        return false;
    }
    // The buffer is allocated only after the kMaxPayloadSize check, so a patch cannot make it
    // larger than that limit.
    std::string output(static_cast<std::size_t>(target.mSize), '\0');
    if (!Decode(context.get(), patch, output, error))
        return false;
    error = CheckPayload(output, target);
    if (!error.empty())
        return false;
    // `payload` is assigned only on success, so every refusal leaves it empty after the clear
    // above.
    payload = std::move(output);
    return true;
}

bool ZstdPatch::LooksLikeZstd(std::string_view head)
{
    // These are the four bytes in file order, which is zstd's magic number written little-endian;
    // text shorter than four bytes never matches.
    return head.size() >= 4 && static_cast<unsigned char>(head[0]) == 0x28 &&
           static_cast<unsigned char>(head[1]) == 0xb5 &&
           static_cast<unsigned char>(head[2]) == 0x2f &&
           static_cast<unsigned char>(head[3]) == 0xfd;
}

} // namespace Delta
} // namespace Korvane
