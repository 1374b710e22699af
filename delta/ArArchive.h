#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvane
{
namespace Delta
{

struct ArMember
{
    std::string mName;         // without the padding and without a trailing '/'
    std::uint64_t mOffset = 0; // of the member's first byte in the archive
    std::uint64_t mSize = 0;
};

// The common `ar` format as Debian packages use it: the magic, then per
// member a 60-byte header and the bytes, padded to an even offset.
class ArArchive
{
  public:
    static constexpr char kMagic[] = "!<arch>\n";
    static constexpr std::size_t kMagicSize = 8;
    static constexpr std::size_t kHeaderSize = 60;
    // The largest size the header's ten decimal digits can state.
    static constexpr std::uint64_t kMaxMemberSize = 9999999999ull;

    // The members of the archive open at `descriptor`, `fileSize` bytes
    // long, in their order. Every header is checked (its end marker, a size
    // of digits that fits in the file); nullopt with `error` otherwise.
    static std::optional<std::vector<ArMember>> ReadMembers(int descriptor, std::uint64_t fileSize,
                                                            std::string& error);

    // The header dpkg-deb writes for a member: the name without a trailing
    // slash, mtime 0, owner and group 0, mode 100644.
    static std::string DpkgHeader(const std::string& name, std::uint64_t size);

  private:
    static constexpr std::size_t kMaxMembers = 16;
};

} // namespace Delta
} // namespace Korvane
