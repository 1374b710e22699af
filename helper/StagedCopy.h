#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Korvane
{
namespace Helper
{

// The helper never installs the caller's file: the caller may change it at
// any time. It copies what the caller's descriptor reads into a file of its
// own and checks size and SHA-256 of exactly the bytes it copied.
class StagedCopy
{
  public:
    // The largest installer the helper copies.
    static constexpr int64_t kMaxInstallerSize = int64_t(8) << 30;

    struct Result
    {
        bool mCopied = false;
        std::string mReason; // why not
        boost::filesystem::path mFile;
    };

    // Copies the regular file open at `source` (from its start, whatever its
    // offset) into `directory`/`name`, a file created exclusively (0600,
    // never through a symlink). Refuses anything but a regular file, a size
    // other than `expectedSize`, and a SHA-256 other than `expectedSha256`;
    // leaves no file behind when it refuses.
    static Result Make(int source, const boost::filesystem::path& directory,
                       const std::string& name, int64_t expectedSize,
                       const std::string& expectedSha256);

    // Room kept free beside every copy, so that the copies never fill the
    // file system root's other work needs.
    static constexpr int64_t kFreeSpaceMargin = int64_t(64) << 20;

    // Why `directory`'s file system has no room for a copy of `size` bytes
    // besides `reserved` bytes of copies under way and the margin; empty
    // when it has. Asked before anything is written, so that a file that
    // claims the signed size without holding it (a sparse one) never makes
    // root fill the disk.
    static std::string SpaceRefusal(const boost::filesystem::path& directory, int64_t size,
                                    int64_t reserved);
};

} // namespace Helper
} // namespace Korvane
