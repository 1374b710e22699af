#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Korvane
{
namespace UpdateManager
{

// Where the scanner learns which products are installed: the definitions
// that makers drop in (products.json and products.d/*.json, in the scanner
// definition format) and dpkg's status file, which the "dpkg" rules read.
// The default (all empty) reads no definition; a "dpkg" rule then reads
// kDefaultDpkgStatusFile.
struct InstalledProductSources
{
    static constexpr const char* kDefaultDpkgStatusFile = "/var/lib/dpkg/status";

    // One definition file; empty: none.
    boost::filesystem::path mDefinitionFile;
    // A folder of definition files, each "*.json" in it read in name order
    // after mDefinitionFile; empty: none.
    boost::filesystem::path mDefinitionDirectory;
    // dpkg's status file; empty: kDefaultDpkgStatusFile.
    boost::filesystem::path mDpkgStatusFile;

    // "<root>/etc/updater/products.json", "<root>/etc/updater/products.d" and
    // "<root>/var/lib/dpkg/status".
    static InstalledProductSources UnderRoot(const std::string& platformRoot)
    {
        InstalledProductSources sources;
        sources.mDefinitionFile = platformRoot + "/etc/updater/products.json";
        sources.mDefinitionDirectory = platformRoot + "/etc/updater/products.d";
        sources.mDpkgStatusFile = platformRoot + kDefaultDpkgStatusFile;
        return sources;
    }
};

} // namespace UpdateManager
} // namespace Korvane
