#pragma once

#include "platform/InstallerImage.h"

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>

namespace Korvane
{
namespace Platform
{

// What dpkg knows about packages, asked of dpkg's own tools (dpkg-deb,
// dpkg-query, dpkg --compare-versions) by their absolute paths in `tools`,
// with a clean environment and a time limit, against the database `tools`
// names. Used as root: nothing here reads the environment.

// A package's name and version.
struct DebianPackageVersion
{
    std::string mName;
    std::string mVersion;
    // Why they could not be read; empty when they were.
    std::string mError;

    bool Read() const { return mError.empty(); }
};

// The name and version in the control data of the package file `deb`.
DebianPackageVersion ReadPackageFileVersion(const boost::filesystem::path& deb,
                                            const InstallerTools& tools);

// The version of `name` installed in dpkg's database: empty when the package
// is not installed (unknown, or only its configuration files left); nullopt,
// with `error`, when the database cannot be asked.
std::optional<std::string> ReadInstalledVersion(const std::string& name,
                                                const InstallerTools& tools, std::string& error);

// Below zero, zero or above zero as `left` orders before, as or after
// `right` in dpkg's version order; nullopt when dpkg cannot compare them.
std::optional<int> CompareDebianVersions(const std::string& left, const std::string& right,
                                         const InstallerTools& tools);

} // namespace Platform
} // namespace Korvane
