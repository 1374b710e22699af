/*
 * Lists the members of a Debian-style ar archive from an open file descriptor, and writes member
 * headers in dpkg-deb's layout. ReadMembers checks the 8-byte magic. It then steps through the
 * file one 60-byte header at a time, followed by the member's bytes and a padding byte when the
 * size is odd. It decodes each header with TrimmedName and SizeField. Only headers are read; each
 * member's bytes are located by offset and size, never loaded.
 */
#include "delta/ArArchive.h"

#include "delta/FileIo.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace Korvane
{
namespace Delta
{
namespace
{
// Header layout: name in bytes 0–15, size in bytes 48–57, the end marker "`\n" in bytes 58–59.
constexpr std::size_t kNameField = 16;
constexpr std::size_t kSizeOffset = 48;
constexpr std::size_t kSizeField = 10;
constexpr std::size_t kEndOffset = 58;

// Trailing spaces go first, then one '/': "data.tar.xz/    " gives "data.tar.xz".
std::string TrimmedName(const char* field)
{
    std::string name(field, kNameField);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    // GNU ar ends names with '/'; dpkg-deb does not.
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

// The field's decimal digits, then only spaces; nullopt for anything else.
std::optional<std::uint64_t> SizeField(const char* field)
{
    std::uint64_t size = 0;
    std::size_t index = 0;
    // Example: "1234      " gives 1234. A leading space or an empty field gives nullopt at the
    // index == 0 check. Ten digits at most fit easily in 64 bits.
    for (; index < kSizeField && field[index] >= '0' && field[index] <= '9'; ++index)
        size = size * 10 + static_cast<std::uint64_t>(field[index] - '0');
    if (index == 0)
        return std::nullopt;
    for (; index < kSizeField; ++index)
        if (field[index] != ' ')
            return std::nullopt;
    return size;
}
} // namespace

std::optional<std::vector<ArMember>> ArArchive::ReadMembers(int descriptor, std::uint64_t fileSize,
                                                            std::string& error)
{
    std::array<char, kHeaderSize> header{};
    if (fileSize < kMagicSize || !ReadAt(descriptor, header.data(), kMagicSize, 0) ||
        std::memcmp(header.data(), kMagic, kMagicSize) != 0)
    {
        error = "is not an ar archive (no \"!<arch>\" magic)";
        return std::nullopt;
    }
    std::vector<ArMember> members;
    std::uint64_t offset = kMagicSize;
    while (offset < fileSize)
    {
        // The limit is tested before each header is read, so at most kMaxMembers are returned.
        if (members.size() == kMaxMembers)
        {
            error = "has more than " + std::to_string(kMaxMembers) + " members";
            return std::nullopt;
        }
        // offset < fileSize holds inside the loop, so the subtraction cannot wrap.
        if (fileSize - offset < kHeaderSize ||
            !ReadAt(descriptor, header.data(), kHeaderSize, offset))
        {
            error = "ends inside a member header";
            return std::nullopt;
        }
        const std::optional<std::uint64_t> size = SizeField(header.data() + kSizeOffset);
        if (header[kEndOffset] != '`' || header[kEndOffset + 1] != '\n' || !size)
        {
            error = "has a malformed member header at offset " + std::to_string(offset);
            return std::nullopt;
        }
        offset += kHeaderSize;
        // The size is compared with the bytes left, not added to offset, so a huge size cannot
        // overflow the test.
        if (*size > fileSize - offset)
        {
            error = "has a member that runs past the end of the file";
            return std::nullopt;
        }
        members.push_back(ArMember{TrimmedName(header.data()), offset, *size});
        // Odd sizes skip one padding byte: a size of 3 advances 4.
        offset += *size + (*size % 2);
    }
    return members;
}

std::string ArArchive::DpkgHeader(const std::string& name, std::uint64_t size)
{
    std::array<char, kHeaderSize + 1> header{};
    // Field widths 16+12+6+6+8+10 plus "`\n" total 60 bytes; the buffer has one more byte for
    // snprintf's NUL, which the returned string leaves out.
    std::snprintf(header.data(), header.size(), "%-16s%-12u%-6u%-6u%-8s%-10llu`\n", name.c_str(),
                  0u, 0u, 0u, "100644", static_cast<unsigned long long>(size));
    return std::string(header.data(), kHeaderSize);
}

} // namespace Delta
} // namespace Korvane
