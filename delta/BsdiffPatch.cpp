/*
 * Rebuilds a payload from a seed and a BSDIFF40 patch. SplitPatch validates the 32-byte header and
 * cuts the body into control, diff and extra blocks; these are views into the patch, not copies.
 * RunControl decompresses each block through its own BzipBlockReader, taking one 24-byte control
 * entry at a time, into an output already sized to the target. Apply checks the announced size
 * against the target before allocating, then runs the entries and checks the result. The output is
 * moved into `payload` only after every check passes.
 */
#include "delta/BsdiffPatch.h"

#include "delta/BzipBlockReader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace Korvane
{
namespace Delta
{
namespace
{
constexpr char kMagic[] = "BSDIFF40";
constexpr std::size_t kMagicSize = 8;

// bsdiff's 8-byte numbers: little-endian magnitude, sign in the top bit.
std::int64_t SignMagnitude(const unsigned char* bytes)
{
    // Byte 7's top bit is the sign and is masked out of the magnitude. Example: 05 00 00 00 00 00
    // 00 80 gives -5. The magnitude is at most 2^63 - 1, so it fits in int64.
    std::uint64_t magnitude = bytes[7] & 0x7fu;
    for (int index = 6; index >= 0; --index)
        magnitude = (magnitude << 8) | bytes[index];
    const auto value = static_cast<std::int64_t>(magnitude);
    return (bytes[7] & 0x80u) != 0 ? -value : value;
}

struct Blocks
{
    std::string_view mControl;
    std::string_view mDiff;
    std::string_view mExtra;
    std::int64_t mNewSize = 0;
};

std::optional<Blocks> SplitPatch(std::string_view patch, std::string& error)
{
    if (patch.size() < BsdiffPatch::kHeaderSize || patch.compare(0, kMagicSize, kMagic) != 0)
    {
        error = "is not a BSDIFF40 patch";
        return std::nullopt;
    }
    const auto* header = reinterpret_cast<const unsigned char*>(patch.data());
    // Header fields at offsets 8, 16 and 24: control length, diff length, new size.
    const std::int64_t controlLength = SignMagnitude(header + 8);
    const std::int64_t diffLength = SignMagnitude(header + 16);
    Blocks blocks;
    blocks.mNewSize = SignMagnitude(header + 24);
    const std::uint64_t body = patch.size() - BsdiffPatch::kHeaderSize;
    // The diff length is compared with the body minus the control length. Control and diff
    // together therefore never exceed the body, and that subtraction cannot wrap.
    if (controlLength < 0 || diffLength < 0 || blocks.mNewSize < 0 ||
        static_cast<std::uint64_t>(controlLength) > body ||
        static_cast<std::uint64_t>(diffLength) > body - static_cast<std::uint64_t>(controlLength))
    {
        error = "has a header whose lengths do not fit the patch";
        return std::nullopt;
    }
    const auto control = static_cast<std::size_t>(controlLength);
    const auto diff = static_cast<std::size_t>(diffLength);
    blocks.mControl = patch.substr(BsdiffPatch::kHeaderSize, control);
    blocks.mDiff = patch.substr(BsdiffPatch::kHeaderSize + control, diff);
    // The extra block takes whatever remains after the control and diff blocks.
    blocks.mExtra = patch.substr(BsdiffPatch::kHeaderSize + control + diff);
    return blocks;
}

// Runs the control entries over the seed into `output` (already sized).
bool RunControl(std::string_view seed, const Blocks& blocks, std::string& output,
                std::string& error)
{
    BzipBlockReader control(blocks.mControl);
    BzipBlockReader diff(blocks.mDiff);
    BzipBlockReader extra(blocks.mExtra);
    const auto newSize = static_cast<std::int64_t>(output.size());
    const auto seedSize = static_cast<std::int64_t>(seed.size());
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    const auto* old = reinterpret_cast<const unsigned char*>(seed.data());
    std::int64_t newPosition = 0;
    std::int64_t oldPosition = 0;
    while (newPosition < newSize)
    {
        // Each entry is three 8-byte numbers: add, copy, seek.
        std::array<unsigned char, 24> entry{};
        if (!control.Read(entry.data(), entry.size()))
        {
            error = "has a control block that is corrupt or ends early";
            return false;
        }
        const std::int64_t add = SignMagnitude(entry.data());
        const std::int64_t copy = SignMagnitude(entry.data() + 8);
        const std::int64_t seek = SignMagnitude(entry.data() + 16);
        if (add < 0 || copy < 0 || add > newSize - newPosition)
        {
            error = "has a control entry that points outside the output";
            return false;
        }
        // The seed position can go negative or out of range after a seek. It is only checked when
        // add > 0, since that is when seed bytes are read.
        if (add > 0 && (oldPosition < 0 || oldPosition > seedSize || add > seedSize - oldPosition))
        {
            error = "has a control entry that points outside the seed";
            return false;
        }
        if (!diff.Read(out + newPosition, static_cast<std::size_t>(add)))
        {
            error = "has a diff block that is corrupt or ends early";
            return false;
        }
        // Bytes add modulo 256: diff 0x03 plus seed 0xFE gives 0x01.
        for (std::int64_t index = 0; index < add; ++index)
            out[newPosition + index] =
                static_cast<unsigned char>(out[newPosition + index] + old[oldPosition + index]);
        newPosition += add;
        oldPosition += add;
        if (copy > newSize - newPosition)
        {
            error = "has a control entry that points outside the output";
            return false;
        }
        if (!extra.Read(out + newPosition, static_cast<std::size_t>(copy)))
        {
            error = "has an extra block that is corrupt or ends early";
            return false;
        }
        newPosition += copy;
        // Seek may be negative; a sum that overflows int64 is refused rather than wrapped.
        if (__builtin_add_overflow(oldPosition, seek, &oldPosition))
        {
            error = "has a control entry that points outside the seed";
            return false;
        }
    }
    // Once the output is full, each stream must be exhausted; leftover data in any of them is
    // refused.
    if (!control.EndsHere() || !diff.EndsHere() || !extra.EndsHere())
    {
        error = "has blocks that are cut short or hold more than the output needs";
        return false;
    }
    return true;
}
} // namespace

bool BsdiffPatch::Apply(std::string_view seed, std::string_view patch, const PayloadTarget& target,
                        std::string& payload, std::string& error)
{
    payload.clear();
    const std::optional<Blocks> blocks = SplitPatch(patch, error);
    if (!blocks)
        return false;
    // The output buffer's size comes from the target, capped by kMaxPayloadSize, and the header
    // must agree with it exactly.
    if (target.mSize > kMaxPayloadSize ||
        static_cast<std::uint64_t>(blocks->mNewSize) != target.mSize)
    {
        error = "announces " + std::to_string(blocks->mNewSize) + " bytes of output, not the " +
                std::to_string(target.mSize) + " expected";
        return false;
    }
    std::string output(static_cast<std::size_t>(target.mSize), '\0');
    if (!RunControl(seed, *blocks, output, error))
        return false;
    // CheckPayload reports success with an empty string, as this test relies on.
    error = CheckPayload(output, target);
    if (!error.empty())
        return false;
    payload = std::move(output);
    return true;
}

} // namespace Delta
} // namespace Korvane
