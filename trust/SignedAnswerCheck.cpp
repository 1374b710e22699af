/*
 * Decides whether a signed resource answer is accepted. Verify checks, in order, that the key
 * store loaded whole, the minisign signature, JSON size, depth and syntax, expiry, a SHA-256 per
 * resource, the SKU, a usable version and a rollback test against the per-SKU
 * AcceptedVersionRecord, then reads the release from the first resource. The signature is checked
 * before the JSON is parsed. Check runs Verify and then raises the record to the accepted version
 * unless it already holds an equal one.
 */
#include "trust/SignedAnswerCheck.h"

#include "trust/AcceptedVersionRecord.h"
#include "trust/JsonNesting.h"
#include "trust/PackedVersion.h"
#include "trust/Rfc3339.h"
#include "trust/SignatureVerifier.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <optional>
#include <sstream>

namespace Korvane
{
namespace Trust
{
namespace
{
using Outcome = SignedAnswerCheck::Outcome;
namespace pt = boost::property_tree;

Outcome Refused(std::string reason)
{
    Outcome outcome;
    outcome.mReason = std::move(reason);
    return outcome;
}

// Only lower-case hex passes: exactly 64 characters, each 0-9 or a-f, so an upper-case digest is
// refused.
bool IsSha256Hex(const std::string& text)
{
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Size and nesting are checked on the raw text first, so oversized or too deeply nested input
// never reaches the boost parser.
bool ParseAnswer(const std::string& answer, pt::ptree& tree)
{
    if (answer.size() > SignedAnswerCheck::kMaxAnswerSize ||
        FindExcessiveNesting(answer, SignedAnswerCheck::kMaxAnswerDepth) != 0)
        return false;
    try
    {
        std::istringstream in(answer);
        pt::read_json(in, tree);
        return true;
    }
    catch (const pt::ptree_error&)
    {
        return false;
    }
}

// The members a signed answer must have beyond an unsigned one's.
std::optional<std::string> MissingSignedMembers(const pt::ptree& answer, std::time_t now)
{
    const std::string expires = answer.get<std::string>("expires", "");
    if (expires.empty())
        return std::string("the answer has no expiry");
    const std::optional<std::time_t> expiry = ParseRfc3339(expires);
    if (!expiry)
        return "the answer's expiry '" + expires + "' is not an RFC 3339 time";
    // At `now` equal to the expiry the answer already counts as expired.
    if (now >= *expiry)
        return "the answer expired at " + expires;

    const auto resources = answer.get_child_optional("resources");
    // An empty "resources" counts the same as a missing one; every resource present must then
    // carry a valid sha256.
    if (!resources || resources->empty())
        return std::string("the answer describes no installer");
    for (const auto& resource : *resources)
    {
        if (!IsSha256Hex(resource.second.get<std::string>("sha256", "")))
            return std::string("the answer gives no valid SHA-256 of its installer");
    }
    return std::nullopt;
}

// Refuses a version lower than the highest accepted before.
std::optional<std::string> RefusedAsRollback(const AcceptedVersionRecord& record,
                                             const std::string& sku, const std::string& version)
{
    const uint64_t offered = PackedVersion(version);
    const std::optional<std::string> highest = record.Read(sku);
    // With no record the floor is 0, so any version passes; an equal version passes too. E.g.
    // record "2.1", offer "2.0.5": 2.0.5 packs lower, so it is refused as a rollback.
    const uint64_t accepted = highest ? PackedVersion(*highest) : 0;
    if (offered < accepted)
        return "version " + version + " is older than version " + *highest +
               ", accepted before (rollback)";
    return std::nullopt;
}

int64_t ParseSize(const std::string& text)
{
    // At most 18 digits keeps the value below 10^18, inside int64_t, so stoll cannot overflow;
    // empty, signed or non-digit text such as "-5" gives -1.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoll(text);
}

std::string LastSegment(const std::string& url)
{
    // A URL with no slash is returned whole; one ending in '/' gives an empty name.
    const size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}
} // namespace

SignedAnswerCheck::SignedAnswerCheck(const TrustedKeyStore& keys,
                                     boost::filesystem::path recordDirectory,
                                     std::function<std::time_t()> clock)
    : mKeys(keys), mRecordDirectory(std::move(recordDirectory)), mClock(std::move(clock))
{
}

Outcome SignedAnswerCheck::Verify(const std::string& sku, const std::string& answer,
                                  const std::string& signature) const
{
    // A key that could not be read might be the one that would refuse this
    // answer: nothing is accepted until every key reads.
    if (!mKeys.LoadFailure().empty())
        return Refused(mKeys.LoadFailure());
    // A verifier is built per call over the same key store, which it only references.
    const SignatureVerifier verifier(mKeys);
    const SignatureVerifier::Verdict verdict = verifier.Verify(answer, signature);
    if (!verdict.mValid)
        return Refused(verdict.mReason);

    pt::ptree tree;
    // The parsed text is the exact bytes the signature covered.
    if (!ParseAnswer(answer, tree))
        return Refused("the signed answer is not JSON");
    if (std::optional<std::string> missing = MissingSignedMembers(tree, mClock()))
        return Refused(*missing);

    // The record is per SKU: an answer signed for another product must not
    // raise (or be measured against) this one's.
    const pt::ptree& resource = tree.get_child("resources").front().second;
    // Only the first resource decides the SKU and the release fields; the others only had to name
    // a SHA-256.
    if (resource.get<std::string>("product_sku", "") != sku)
        return Refused("the signed answer describes another product");
    const std::string version = resource.get<std::string>("version", "");
    // A version that packs to 0, such as "7" with no dot or an empty one, is refused.
    if (PackedVersion(version) == 0)
        return Refused("the signed answer has no usable version");

    const AcceptedVersionRecord record(mRecordDirectory);
    // The record is only read here; only Check writes it.
    if (std::optional<std::string> rollback = RefusedAsRollback(record, sku, version))
        return Refused(*rollback);

    Outcome outcome;
    outcome.mAccepted = true;
    outcome.mRelease.mVersion = version;
    outcome.mRelease.mSha256 = resource.get<std::string>("sha256", "");
    // A missing or malformed size leaves -1 instead of refusing the answer.
    outcome.mRelease.mSize = ParseSize(resource.get<std::string>("size", ""));
    outcome.mRelease.mFileName = LastSegment(resource.get<std::string>("permalink", ""));
    const int64_t payloadSize = ParseSize(resource.get<std::string>("payload_size", ""));
    const std::string payloadSha256 = resource.get<std::string>("payload_sha256", "");
    // Both or neither: half a description of the payload vouches for nothing.
    if (payloadSize >= 0 && IsSha256Hex(payloadSha256))
    {
        outcome.mRelease.mPayloadSize = payloadSize;
        outcome.mRelease.mPayloadSha256 = payloadSha256;
    }
    return outcome;
}

Outcome SignedAnswerCheck::Check(const std::string& sku, const std::string& answer,
                                 const std::string& signature) const
{
    Outcome outcome = Verify(sku, answer, signature);
    if (!outcome.mAccepted)
        return outcome;
    const AcceptedVersionRecord record(mRecordDirectory);
    const std::optional<std::string> highest = record.Read(sku);
    // Equal packed versions skip the write, so re-accepting "2.1" when "2.1.0" is recorded leaves
    // the record untouched.
    if (highest && PackedVersion(*highest) == PackedVersion(outcome.mRelease.mVersion))
        return outcome;
    std::string error;
    // A failed write does not undo acceptance; the error is passed back in mRecordError.
    if (!record.Write(sku, outcome.mRelease.mVersion, error))
        outcome.mRecordError = error;
    return outcome;
}

} // namespace Trust
} // namespace Korvane
