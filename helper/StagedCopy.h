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
};

} // namespace Helper
} // namespace Korvane
