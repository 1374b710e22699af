/*
 * Parses and orders Debian package versions. Parse splits off the epoch at the first ':' and the
 * revision at the last '-', then checks the characters. Compare orders by epoch, then runs
 * ComparePart on the upstream part and then the revision. IsAtLeast combines the two for raw
 * version strings.
 */
#include "scanner/DebianVersion.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsVersionCharacter(char c, bool revision)
{
    if (IsDigit(c) || IsLetter(c) || c == '.' || c == '+' || c == '~')
        return true;
    return !revision && (c == '-' || c == ':');
}

// The weight of one character of a non-digit run: "~" first, then the end
// of the run, then letters, then everything else.
int Weight(const char* at)
{
    // Letters weigh their character code (at most 122) and other characters weigh code plus 256,
    // so they sort after every letter. For '1.0~rc1' against '1.0', the '~' meets the end of the
    // other string, and -1 < 0 makes it older.
    const char c = *at;
    if (c == '\0' || IsDigit(c))
        return 0;
    if (IsLetter(c))
        return c;
    if (c == '~')
        return -1;
    return c + 256;
}

// dpkg's comparison of an upstream part or a revision: runs of non-digits
// compared character by character, runs of digits as numbers.
int ComparePart(const std::string& leftText, const std::string& rightText)
{
    const char* left = leftText.c_str();
    const char* right = rightText.c_str();
    while (*left != '\0' || *right != '\0')
    {
        // A non-digit never weighs the same as the end or a digit, so this loop returns before
        // either pointer could step past its terminator.
        while ((*left != '\0' && !IsDigit(*left)) || (*right != '\0' && !IsDigit(*right)))
        {
            const int leftWeight = Weight(left);
            const int rightWeight = Weight(right);
            if (leftWeight != rightWeight)
                return leftWeight - rightWeight;
            ++left;
            ++right;
        }
        // Skipping leading zeros makes '007' equal '7'. After that, a longer digit run wins ('10'
        // beats '9'), and only runs of equal length fall back to the first differing digit.
        while (*left == '0')
            ++left;
        while (*right == '0')
            ++right;
        int firstDifference = 0;
        while (IsDigit(*left) && IsDigit(*right))
        {
            if (firstDifference == 0)
                firstDifference = *left - *right;
            ++left;
            ++right;
        }
        if (IsDigit(*left))
            return 1;
        if (IsDigit(*right))
            return -1;
        if (firstDifference != 0)
            return firstDifference;
    }
    return 0;
}

bool AllVersionCharacters(const std::string& text, bool revision)
{
    return std::all_of(text.begin(), text.end(),
                       [revision](char c) { return IsVersionCharacter(c, revision); });
}
} // namespace

std::optional<DebianVersion> DebianVersion::Parse(const std::string& text)
{
    DebianVersion version;
    std::string rest = text;
    const size_t colon = rest.find(':');
    if (colon != std::string::npos)
    {
        const std::string epoch = rest.substr(0, colon);
        // Allowing at most nine digits means std::stoul cannot overflow.
        if (epoch.empty() || epoch.size() > 9 || !std::all_of(epoch.begin(), epoch.end(), IsDigit))
            return std::nullopt;
        version.mEpoch = std::stoul(epoch);
        if (version.mEpoch > static_cast<unsigned long>(INT_MAX))
            return std::nullopt;
        rest = rest.substr(colon + 1);
    }
    // The revision follows the last '-', so '1.2-3-4' has upstream '1.2-3' and revision '4'; a
    // trailing '-' is refused.
    const size_t dash = rest.rfind('-');
    if (dash != std::string::npos)
    {
        version.mRevision = rest.substr(dash + 1);
        if (version.mRevision.empty())
            return std::nullopt;
        rest = rest.substr(0, dash);
    }
    version.mUpstream = rest;
    if (version.mUpstream.empty() || !IsDigit(version.mUpstream.front()) ||
        !AllVersionCharacters(version.mUpstream, false) ||
        !AllVersionCharacters(version.mRevision, true))
        return std::nullopt;
    return version;
}

int DebianVersion::Compare(const DebianVersion& left, const DebianVersion& right)
{
    if (left.mEpoch != right.mEpoch)
        return left.mEpoch < right.mEpoch ? -1 : 1;
    const int upstream = ComparePart(left.mUpstream, right.mUpstream);
    if (upstream != 0)
        return upstream;
    // A missing revision is the empty string, which compares equal to a revision of '0' because
    // its zeros are skipped.
    return ComparePart(left.mRevision, right.mRevision);
}

bool DebianVersion::IsAtLeast(const std::string& installed, const std::string& latest)
{
    const std::optional<DebianVersion> left = Parse(installed);
    const std::optional<DebianVersion> right = Parse(latest);
    // If either side cannot be parsed, the result is false. With epochs, IsAtLeast("2.0", "1:1.0")
    // is false because epoch 0 is below 1.
    return left && right && Compare(*left, *right) >= 0;
}

} // namespace UpdateManager
} // namespace Korvane
