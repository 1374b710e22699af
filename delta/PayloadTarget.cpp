/*
 * Checks the form of hash text, and checks an applied patch's result against its target, giving
 * the reason as text rather than a flag.
 */
#include "delta/PayloadTarget.h"

#include "trust/Sha256Digest.h"

namespace Korvane
{
namespace Delta
{

bool IsSha256Hex(std::string_view text)
{
    // Any length other than 64 is refused, and so is any upper-case digit.
    if (text.size() != 64)
        return false;
    for (const char character : text)
        if (!((character >= '0' && character <= '9') || (character >= 'a' && character <= 'f')))
            return false;
    return true;
}

std::string CheckPayload(const std::string& payload, const PayloadTarget& target)
{
    if (payload.size() != target.mSize)
        return "the result has " + std::to_string(payload.size()) + " bytes, not the " +
               std::to_string(target.mSize) + " announced";
    // The size is checked first, so a result of the wrong size is never hashed.
    if (!target.mSha256.empty() && Trust::Sha256Digest::OfBytes(payload) != target.mSha256)
        return "the result's SHA-256 is not the one announced";
    return std::string();
}

} // namespace Delta
} // namespace Korvane
