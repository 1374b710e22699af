/*
 * Turns a Debian package into its payload. It reads the package's ar members, keeps debian-binary,
 * control.tar and data.tar, writes each one decompressed into a new ar archive, and then hashes
 * the result. Write checks that the input is a regular file, FindMembers picks and classifies the
 * members, and PayloadWriter lays them out front to back, with MemberDecompressor streaming each
 * member into the writer's sink. The writer keeps one running offset: each header slot is skipped
 * first and filled in later at its saved offset, so Start, the three Member calls and Finish must
 * run in that order. WriteFile only opens the two files around Write.
 */
#include "delta/DebianPayload.h"

#include "delta/ArArchive.h"
#include "delta/FileHandle.h"
#include "delta/FileIo.h"
#include "delta/MemberDecompressor.h"
#include "delta/PayloadTarget.h"
#include "trust/Sha256Digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace Korvane
{
namespace Delta
{
namespace
{
constexpr char kVersionMember[] = "debian-binary";
// The version member is copied as it is. One larger than this is refused before anything is
// written.
constexpr std::uint64_t kMaxVersionMemberSize = 64;

struct PackageMembers
{
    ArMember mVersion;
    ArMember mControl;
    Compression mControlCompression = Compression::None;
    ArMember mData;
    Compression mDataCompression = Compression::None;
};

// Finds the three members a Debian package holds, in their order, with a
// compression we read; false with `error` for anything else.
bool FindMembers(const std::vector<ArMember>& members, PackageMembers& found, std::string& error)
{
    // Members whose name starts with '_' are dropped before counting, so a package with extra
    // signature members still yields three. An empty name is kept, and the check avoids calling
    // front() on it.
    std::vector<ArMember> kept;
    for (const ArMember& member : members)
        if (member.mName.empty() || member.mName.front() != '_')
            kept.push_back(member);
    // Members are assigned by position. For example, ["debian-binary", "_gpgorigin",
    // "control.tar.xz", "data.tar.zst"] keeps three members, with control at kept[1] and data at
    // kept[2].
    if (kept.size() != 3 || kept[0].mName != kVersionMember)
    {
        error = "does not hold debian-binary, control.tar and data.tar";
        return false;
    }
    found.mVersion = kept[0];
    found.mControl = kept[1];
    found.mData = kept[2];
    const auto compressionOf =
        [&error](const ArMember& member, const std::string& stem, Compression& compression)
    {
        // rfind(stem, 0) == 0 tests that the name starts with the stem, and the rest must be a
        // known suffix. "data.tar.zst" leaves ".zst" and becomes Zstd, "data.tar" leaves "" and
        // becomes None, and "data.tarball" leaves "ball" and is refused.
        const std::optional<Compression> known =
            member.mName.rfind(stem, 0) == 0 ? CompressionOfSuffix(member.mName.substr(stem.size()))
                                             : std::nullopt;
        if (!known)
        {
            error = "has a member \"" + member.mName + "\" where " + stem + " belongs";
            return false;
        }
        compression = *known;
        return true;
    };
    // The data member is checked only if the control member passes, so `error` names the first bad
    // member.
    return compressionOf(found.mControl, "control.tar", found.mControlCompression) &&
           compressionOf(found.mData, "data.tar", found.mDataCompression);
}

// Writes the payload front to back; a member's header is written with the
// size once its bytes are out, since a compressed member's size is only
// known then.
class PayloadWriter
{
  public:
    explicit PayloadWriter(int descriptor) : mDescriptor(descriptor) {}

    bool Start() { return Put(ArArchive::kMagic, ArArchive::kMagicSize); }

    bool Member(const std::string& name,
                const std::function<bool(const MemberDecompressor::Sink&, std::string&)>& produce,
                std::string& error)
    {
        // The header slot is reserved by moving the offset past it; its bytes are written once the
        // member's size is known.
        const std::uint64_t headerOffset = mOffset;
        mOffset += ArArchive::kHeaderSize;
        const std::uint64_t start = mOffset;
        const MemberDecompressor::Sink sink = [this](const char* data, std::size_t count)
        { return Put(data, count); };
        if (!produce(sink, error))
            return false;
        const std::uint64_t size = mOffset - start;
        // WriteAt puts the header at its saved offset without moving mOffset. An odd-sized member
        // gets one '\n' of padding, so a 1201-byte member is followed by a pad byte and the next
        // header starts at an even offset.
        const std::string header = ArArchive::DpkgHeader(name, size);
        if (!WriteAt(mDescriptor, header.data(), header.size(), headerOffset) ||
            (size % 2 == 1 && !Put("\n", 1)))
        {
            error = "cannot write the payload";
            return false;
        }
        return true;
    }

    bool Finish(std::string& error)
    {
        // The descriptor may belong to an existing, longer file. Truncating to mOffset drops
        // whatever lay past the payload.
        if (::ftruncate(mDescriptor, static_cast<off_t>(mOffset)) != 0)
        {
            error = "cannot write the payload";
            return false;
        }
        return true;
    }

    std::uint64_t Size() const { return mOffset; }

  private:
    // mOffset advances only after a successful write, so it is always the number of payload bytes
    // laid out so far.
    bool Put(const char* data, std::size_t count)
    {
        if (!WriteAt(mDescriptor, data, count, mOffset))
            return false;
        mOffset += count;
        return true;
    }

    int mDescriptor;
    std::uint64_t mOffset = 0;
};

std::string HashOfFile(int descriptor, std::uint64_t size)
{
    Trust::Sha256Digest digest;
    // The file is read back in 1 MiB pieces. An empty result stands for a failed read, and Write
    // reports it as such.
    std::vector<char> buffer(1024 * 1024);
    for (std::uint64_t offset = 0; offset < size;)
    {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        if (!ReadAt(descriptor, buffer.data(), count, offset))
            return std::string();
        digest.Update(buffer.data(), count);
        offset += count;
    }
    return digest.FinishHex();
}
} // namespace

DebianPayload::Written DebianPayload::Write(int packageDescriptor, int payloadDescriptor)
{
    Written written;
    struct stat status
    {
    };
    // The package size comes from fstat and bounds ReadMembers, so only a regular file, which has
    // a fixed size, is accepted.
    if (::fstat(packageDescriptor, &status) != 0 || !S_ISREG(status.st_mode))
    {
        written.mError = "the package is not a regular file";
        return written;
    }
    std::string error;
    const auto members = ArArchive::ReadMembers(packageDescriptor,
                                                static_cast<std::uint64_t>(status.st_size), error);
    PackageMembers found;
    if (!members || !FindMembers(*members, found, error))
    {
        written.mError = "the package " + error;
        return written;
    }
    if (found.mVersion.mSize > kMaxVersionMemberSize)
    {
        written.mError = "the package's debian-binary is over " +
                         std::to_string(kMaxVersionMemberSize) + " bytes";
        return written;
    }
    PayloadWriter writer(payloadDescriptor);
    // Each producer captures its member by value and reads that member's offset and size from the
    // package. Member supplies the sink that the producer writes into.
    const auto memberOf = [packageDescriptor](const ArMember& member, Compression compression)
    {
        return [packageDescriptor, member, compression](const MemberDecompressor::Sink& sink,
                                                        std::string& memberError)
        {
            // No member may be larger than a whole payload: this bounds what a
            // hostile package can make us write.
            if (MemberDecompressor::Decompress(compression, packageDescriptor, member.mOffset,
                                               member.mSize, kMaxPayloadSize, sink, memberError))
                return true;
            memberError = "the package's " + member.mName + " " + memberError;
            return false;
        };
    };
    // The calls run in layout order, and the first failure stops the rest.
    if (!writer.Start() ||
        !writer.Member("debian-binary", memberOf(found.mVersion, Compression::None), error) ||
        !writer.Member("control.tar", memberOf(found.mControl, found.mControlCompression), error) ||
        !writer.Member("data.tar", memberOf(found.mData, found.mDataCompression), error) ||
        !writer.Finish(error))
    {
        // A failed Start, or a failed write of a padding byte, leaves `error` empty, so a general
        // message stands in.
        written.mError = error.empty() ? "cannot write the payload" : error;
        return written;
    }
    // Each member alone is bounded by kMaxPayloadSize, but the three together can exceed it, so
    // the total is checked after writing.
    if (writer.Size() > kMaxPayloadSize)
    {
        written.mError = "the payload is over " + std::to_string(kMaxPayloadSize) + " bytes";
        return written;
    }
    written.mSize = writer.Size();
    // The hash covers the bytes as read back from the file, not as they were handed to the writes.
    written.mSha256 = HashOfFile(payloadDescriptor, written.mSize);
    if (written.mSha256.empty())
    {
        written.mError = "cannot read the payload back";
        return written;
    }
    written.mOk = true;
    return written;
}

DebianPayload::Written DebianPayload::WriteFile(const boost::filesystem::path& package,
                                                const boost::filesystem::path& payload)
{
    Written written;
    // O_NONBLOCK keeps open from waiting on a FIFO; Write then refuses anything that is not a
    // regular file.
    const FileHandle input(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!input.IsOpen())
    {
        written.mError = "cannot open " + package.string() + ": " + std::strerror(errno);
        return written;
    }
    const FileHandle output(
        ::open(payload.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!output.IsOpen())
    {
        written.mError = "cannot create " + payload.string() + ": " + std::strerror(errno);
        return written;
    }
    return Write(input.Get(), output.Get());
}

bool DebianPayload::LooksLikeDebianPackage(std::string_view head)
{
    // The ar magic is followed directly by the first header's name field, so a package whose first
    // member is debian-binary begins with this text.
    const std::string_view start = "!<arch>\ndebian-binary";
    return head.substr(0, start.size()) == start;
}

} // namespace Delta
} // namespace Korvane
