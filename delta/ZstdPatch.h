#pragma once

#include "delta/PayloadTarget.h"

#include <string>
#include <string_view>

namespace Korvane
{
namespace Delta
{

// Applies patches made with `zstd --patch-from=SEED` (long mode): one zstd
// frame decoded by libzstd with the seed as its reference prefix.
class ZstdPatch
{
  public:
    // Applies `patch` to `seed` into `payload` (replaced). The frame is
    // decoded straight into a buffer of `target.mSize` bytes, so libzstd
    // keeps no window of its own and cannot write past it; a frame that
    // announces or produces another size, any data after the frame, or a
    // result whose SHA-256 is not the target's (when given) is refused with
    // `error`, leaving `payload` empty.
    static bool Apply(std::string_view seed, std::string_view patch, const PayloadTarget& target,
                      std::string& payload, std::string& error);

    // zstd's magic number, as the frame's first four bytes.
    static bool LooksLikeZstd(std::string_view head);
};

} // namespace Delta
} // namespace Korvane
