// Versions in Debian's form (a release's "version", dpkg's "Version") and
// dpkg's status file: the parser never crashes, and the order is one: a
// version equals itself and two compare the same way round in reverse.
#include "scanner/DebianVersion.h"
#include "scanner/DpkgVersionFinder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

using Korvane::UpdateManager::DebianVersion;
using Korvane::UpdateManager::DpkgVersionFinder;

namespace
{
int Sign(int value)
{
    return (value > 0) - (value < 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    DpkgVersionFinder::InstalledVersion(text, "widget");

    // The first line and the rest, as two versions.
    const size_t newline = text.find('\n');
    const std::string left = text.substr(0, newline);
    const std::string right =
        newline == std::string::npos ? std::string() : text.substr(newline + 1);
    const std::optional<DebianVersion> a = DebianVersion::Parse(left);
    const std::optional<DebianVersion> b = DebianVersion::Parse(right);
    if (a && DebianVersion::Compare(*a, *a) != 0)
        std::abort();
    if (a && b && Sign(DebianVersion::Compare(*a, *b)) != -Sign(DebianVersion::Compare(*b, *a)))
        std::abort();
    return 0;
}
