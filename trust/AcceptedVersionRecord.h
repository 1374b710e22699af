#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>

namespace Korvane
{
namespace Trust
{

// The highest release version accepted per SKU, one small JSON file per SKU
// (`<directory>/<sku>.json`, {"sku": ..., "version": ...}), so that an older
// signed answer replayed later is recognised as a rollback.
class AcceptedVersionRecord
{
  public:
    explicit AcceptedVersionRecord(boost::filesystem::path directory);

    // The recorded version; nullopt when there is none or it cannot be read
    // (a symlink, a file over 4 KiB, not the expected JSON).
    std::optional<std::string> Read(const std::string& sku) const;
    // Writes atomically (a temporary file in the same directory, fsync,
    // rename), creating the directory (0700) when missing; never follows a
    // symlink at the final name. False, with `error`, on failure, for a SKU
    // that cannot name a file (empty, ".", "..", a "/" or a NUL, or over 200
    // bytes) and for an empty version.
    bool Write(const std::string& sku, const std::string& version, std::string& error) const;

    boost::filesystem::path FileFor(const std::string& sku) const;

  private:
    boost::filesystem::path mDirectory;
};

} // namespace Trust
} // namespace Korvane
