#pragma once

#include "delta/DeltaOffer.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Korvane
{
namespace Delta
{

class SeedStore;

// Turns a downloaded patch into the release's package: the payload the
// patch makes from the kept seed is itself a Debian package that dpkg
// installs.
class PatchedPackage
{
  public:
    // Checks the patch at `patchFile` against the entry's signed size and
    // SHA-256, loads the product's seed the entry starts from (hashed again),
    // applies the entry's method, checks the result against the offer's
    // payload size and SHA-256, and writes it to `package` (replaced
    // atomically). False with `error` at the first thing that is not right;
    // nothing is then left at `package` and the caller takes the full
    // download instead.
    static bool Build(const SeedStore& seeds, const std::string& sku, const DeltaOffer& offer,
                      const DeltaEntry& entry, const boost::filesystem::path& patchFile,
                      const boost::filesystem::path& package, std::string& error);
};

} // namespace Delta
} // namespace Korvane
