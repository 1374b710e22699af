#pragma once

#include "delta/PayloadTarget.h"

#include <string>
#include <string_view>

namespace Korvane
{
namespace Delta
{

// Applies patches in the BSDIFF40 format (what the Debian `bsdiff` tool
// makes): a 32-byte header ("BSDIFF40", the compressed lengths of the
// control and diff blocks, the new size), then three bzip2 streams. Each
// control entry (x, y, z) adds x diff bytes to x seed bytes, copies y extra
// bytes, then moves the seed position by z. Debian ships no bspatch library,
// so this reader is ours: every length and position is checked before it is
// used, and an entry that reaches outside the seed or the output is refused
// rather than clamped.
class BsdiffPatch
{
  public:
    // Applies `patch` to `seed` into `payload` (replaced). The result must
    // be `target` exactly: the header must announce its size, nothing is
    // written past it, and its SHA-256 is checked when given. False with
    // `error` and `payload` empty otherwise.
    static bool Apply(std::string_view seed, std::string_view patch, const PayloadTarget& target,
                      std::string& payload, std::string& error);

    static constexpr std::size_t kHeaderSize = 32;
};

} // namespace Delta
} // namespace Korvane
