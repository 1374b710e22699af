#pragma once

#include <optional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// A package version in Debian's form, "[epoch:]upstream[-revision]", ordered
// the way dpkg orders them: the epoch as a number, then the upstream part and
// the revision piece by piece (digits as numbers, letters before other
// characters, "~" before everything, even the end). dpkg reports the installed
// version of a package this way, so a product found by its package compares
// with the latest release by the same rules dpkg would apply.
class DebianVersion
{
  public:
    // None for text dpkg would refuse: an epoch that is not a number, an
    // upstream part that is empty or does not start with a digit, an empty
    // revision after a '-', or a character outside letters, digits and
    // ".+~-:" (no '-' or ':' in the revision).
    static std::optional<DebianVersion> Parse(const std::string& text);

    // Negative, zero or positive as `left` is older than, the same as or
    // newer than `right`.
    static int Compare(const DebianVersion& left, const DebianVersion& right);

    // Whether `installed` is at least `latest` when both are Debian versions;
    // false when either is not.
    static bool IsAtLeast(const std::string& installed, const std::string& latest);

    unsigned long Epoch() const { return mEpoch; }
    const std::string& Upstream() const { return mUpstream; }
    const std::string& Revision() const { return mRevision; }

  private:
    unsigned long mEpoch = 0;
    std::string mUpstream;
    std::string mRevision;
};

} // namespace UpdateManager
} // namespace Korvane
