#pragma once

// The seed both patch fuzzers apply their input to: 4096 bytes that the
// seed corpora's patches were made against (byte i is (7 i + i / 256) mod
// 256). The corpora were made with the real tools from this seed and a copy
// with a few bytes changed, inserted and removed, each file prefixed with
// the new payload's size as two little-endian bytes:
//   zstd -19 --long=31 --patch-from=seed new -o patch    bsdiff seed new patch
#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvane
{
namespace Fuzzing
{

inline const std::string& PatchSeed()
{
    static const std::string seed = []
    {
        std::string bytes(4096, '\0');
        for (std::size_t index = 0; index < bytes.size(); ++index)
            bytes[index] = static_cast<char>((index * 7 + index / 256) & 0xff);
        return bytes;
    }();
    return seed;
}

// The target size from the input's first two bytes; the rest is the patch.
inline bool SplitPatchInput(const uint8_t* data, size_t size, std::uint64_t& targetSize,
                            std::string& patch)
{
    if (size < 2)
        return false;
    targetSize = static_cast<std::uint64_t>(data[0]) | (static_cast<std::uint64_t>(data[1]) << 8);
    patch.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    return true;
}

} // namespace Fuzzing
} // namespace Korvane
