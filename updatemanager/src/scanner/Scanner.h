#pragma once

#include "scanner/InstalledProductSources.h"
#include "scanner/VersionFinderSet.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <map>
#include <string>
#include <utility>

namespace Korvane
{
namespace UpdateManager
{

// Finds which version of a product is installed, driven by a JSON definition
// file read once at construction: {"scanner": [{"name", "sku", "rules": [
// {"file": PATH} or {"regkey": [KEY, VALUE(, EXTRA)]} or {"dpkg": PACKAGE}
// ...]} ...]}, with "//" and "/* */" comments allowed, and from the
// definitions that makers dropped in (see InstalledProductSources). Bad
// contents are logged on "update_manager", never thrown. Not thread-safe:
// build and scan it on one thread.
class Scanner
{
  public:
    // A dropped-in definition file larger than this is not read.
    static constexpr size_t kMaxDefinitionSize = 1u << 20;
    // At most this many files of a definition folder are read.
    static constexpr size_t kMaxDefinitionFiles = 256;

    explicit Scanner(boost::filesystem::path definitionPath,
                     InstalledProductSources sources = InstalledProductSources());
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    Scanner(Scanner&&) = default;
    Scanner& operator=(Scanner&&) = default;

    // False when the file is missing, unreadable or not JSON; true otherwise,
    // also without a "scanner" member or with bad product entries.
    bool Load(boost::filesystem::path definitionPath);
    // Reads the dropped-in definitions that exist; the rest are skipped
    // quietly. A definition file that is a link, not a regular file, larger
    // than kMaxDefinitionSize or not JSON is skipped with a log line. True
    // when at least one was read.
    bool LoadDroppedIn(const InstalledProductSources& sources);
    // Appends the finders made from the rule objects of `rules` to the set of
    // `sku`, creating its entry even when no rule is usable.
    void AddProduct(const std::string& sku, const boost::property_tree::ptree& rules);

    bool IsInitialized() const { return mInitialized; }
    bool HasDefinition(const std::string& sku) const;

    // (sku, version) when the product is found, else two empty strings. A
    // bundle whose version cannot be read is found with version "unknown".
    std::pair<std::string, std::string> Scan(const std::string& sku) const;
    // SKU to version of every product found, in SKU order.
    std::map<std::string, std::string> Scan() const;

  private:
    // The products of a parsed definition document.
    void AddProducts(const boost::property_tree::ptree& tree);
    bool LoadDroppedInFile(const boost::filesystem::path& path);

    std::map<std::string, VersionFinderSet> mDefinitions;
    boost::filesystem::path mDpkgStatusFile;
    bool mInitialized = false;
};

} // namespace UpdateManager
} // namespace Korvane
