#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Korvane
{
namespace Delta
{

// The payload of the package last installed per product, kept so that the
// next release can come as a patch against it. Lives in
// <cache>/<sku>/<sha256>.payload: the name records the content's SHA-256,
// so a new seed replaces the old one with one rename, and a crash between
// the rename and the removal of the old seed leaves two seeds that are both
// right. Every name is opened relative to a directory opened without
// following a symlink, and the seed is hashed again before it is used:
// anything altered, linked or unexpected is no seed.
class SeedStore
{
  public:
    // `cacheDirectory` is the updater's cache folder (<cache home>/updater),
    // created 0700 when missing.
    explicit SeedStore(boost::filesystem::path cacheDirectory);

    // Keeps the payload of the Debian package at `package` as the product's
    // seed, replacing the one kept before. False with `error` on any
    // failure, and then the previous seed stays.
    bool KeepPackage(const std::string& sku, const boost::filesystem::path& package,
                     std::string& error) const;
    // Keeps `payload` (already built, its SHA-256 `sha256`) the same way.
    bool KeepPayload(const std::string& sku, std::string_view payload, const std::string& sha256,
                     std::string& error) const;

    // The SHA-256 of each seed kept for the product, as its name records it
    // (normally one; none when nothing usable is there).
    std::vector<std::string> Recorded(const std::string& sku) const;

    // The seed whose SHA-256 is `sha256`, read whole and hashed again; nullopt
    // with `error` when it is missing, a link, too large or altered (an
    // altered seed is removed).
    std::optional<std::string> Load(const std::string& sku, const std::string& sha256,
                                    std::string& error) const;

    // Removes the product's seeds.
    void Forget(const std::string& sku) const;

    // Whether `sku` can name a folder: letters, digits, '.', '-', '_', not
    // starting with '.', at most 128 characters.
    static bool IsValidSku(const std::string& sku);

  private:
    boost::filesystem::path mCacheDirectory;
};

} // namespace Delta
} // namespace Korvane
