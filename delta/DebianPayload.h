#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace Korvane
{
namespace Delta
{

// A Debian package's canonical decompressed form, which patches are made
// against and applied to: the package's `ar` archive with its members in
// the order debian-binary, control.tar, data.tar, each compressed member
// replaced by its decompressed bytes (the tar bytes themselves unchanged),
// every header written as dpkg-deb writes it (name without a trailing
// slash, mtime 0, uid 0, gid 0, mode 100644). dpkg-deb and dpkg --install
// accept it as a package. Any program that follows this paragraph builds
// the same bytes from the same package, whatever compression it was built
// with; members whose name starts with '_' (signatures, which dpkg ignores)
// are left out.
class DebianPayload
{
  public:
    struct Written
    {
        bool mOk = false;
        std::string mError;
        std::uint64_t mSize = 0;
        std::string mSha256; // of the payload written
    };

    // Writes the payload of the package open at `packageDescriptor` to
    // `payloadDescriptor`, a regular file open for reading and writing,
    // from its offset 0 (it is truncated to the payload's size). Refuses,
    // with a reason, anything that is not a well-formed Debian package.
    static Written Write(int packageDescriptor, int payloadDescriptor);

    // The same between named files; `payload` is created or replaced (never
    // through a symlink at its name).
    static Written WriteFile(const boost::filesystem::path& package,
                             const boost::filesystem::path& payload);

    // Whether `head` (the first bytes of a file) starts like a bare Debian
    // package, or a payload: an ar archive whose first member is
    // debian-binary.
    static bool LooksLikeDebianPackage(std::string_view head);
};

} // namespace Delta
} // namespace Korvane
