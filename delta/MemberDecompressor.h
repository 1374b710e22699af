#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Korvane
{
namespace Delta
{

enum class Compression
{
    None,
    Gzip,
    Xz,
    Zstd,
    Bzip2
};

// The compression a member name's suffix stands for ("" plain, ".gz", ".xz",
// ".zst", ".bz2"); nullopt for any other suffix.
std::optional<Compression> CompressionOfSuffix(const std::string& suffix);

// Streams one member of a package through liblzma, zlib, libzstd or libbz2.
class MemberDecompressor
{
  public:
    // Takes each piece of output in order; false stops the work (a write
    // failed).
    using Sink = std::function<bool(const char* data, std::size_t count)>;

    // Decompresses the `size` bytes at `offset` of `descriptor` into `sink`.
    // Refuses, with `error`, corrupt or truncated data, data after the end
    // of the compressed stream that is no further stream, and output beyond
    // `maxOutput` bytes (nothing past it reaches the sink). Decoder memory
    // is bounded (xz dictionaries up to 512 MiB, zstd windows up to
    // 128 MiB, as dpkg-deb's own settings never exceed).
    static bool Decompress(Compression compression, int descriptor, std::uint64_t offset,
                           std::uint64_t size, std::uint64_t maxOutput, const Sink& sink,
                           std::string& error);
};

} // namespace Delta
} // namespace Korvane
