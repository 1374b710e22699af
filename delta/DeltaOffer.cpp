/*
 * Reads the differential-update part of one resource from a parsed property tree and picks a patch
 * to use. FromResource validates the payload size and hash and then each item of "deltas", keeping
 * at most kMaxDeltas well-formed entries. Choose picks among them by the seeds on hand and the
 * installer's size.
 */
#include "delta/DeltaOffer.h"

#include "delta/PayloadTarget.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>

namespace pt = boost::property_tree;

namespace Korvane
{
namespace Delta
{
namespace
{
std::optional<std::uint64_t> PositiveSize(const pt::ptree& tree, const std::string& name,
                                          std::uint64_t limit)
{
    // The text must be 1 to 19 decimal digits. Nineteen digits stay below 10^19, which is less
    // than 2^64, so stoull can neither overflow nor throw. Signs, spaces and "0" are all refused.
    const std::string text = tree.get<std::string>(name, "");
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::uint64_t size = std::stoull(text);
    if (size == 0 || size > limit)
        return std::nullopt;
    return size;
}

std::optional<DeltaEntry> EntryFrom(const pt::ptree& tree)
{
    DeltaEntry entry;
    entry.mFromPayloadSha256 = tree.get<std::string>("from_payload_sha256", "");
    entry.mMethod = tree.get<std::string>("method", "");
    entry.mUrl = tree.get<std::string>("url", "");
    entry.mSha256 = tree.get<std::string>("sha256", "");
    const std::optional<std::uint64_t> size = PositiveSize(tree, "size", kMaxPayloadSize);
    // An entry is dropped, not kept half-filled, if its method is unknown, its link is not http or
    // https, its size is bad, or either hash is not SHA-256 hex.
    const bool knownMethod = entry.mMethod == "zstd" || entry.mMethod == "bsdiff";
    const bool webLink =
        entry.mUrl.rfind("http://", 0) == 0 || entry.mUrl.rfind("https://", 0) == 0;
    if (!knownMethod || !webLink || !size || !IsSha256Hex(entry.mFromPayloadSha256) ||
        !IsSha256Hex(entry.mSha256))
        return std::nullopt;
    entry.mSize = *size;
    return entry;
}
} // namespace

DeltaOffer DeltaOffer::FromResource(const pt::ptree& resource, bool answerIsSigned)
{
    DeltaOffer offer;
    const std::optional<std::uint64_t> payloadSize =
        PositiveSize(resource, "payload_size", kMaxPayloadSize);
    const std::string payloadSha256 = resource.get<std::string>("payload_sha256", "");
    const auto deltas = resource.get_child_optional("deltas");
    // An offer returned early has no deltas, so Choose on it always yields nullopt.
    if (!answerIsSigned || !payloadSize || !IsSha256Hex(payloadSha256) || !deltas)
        return offer;
    offer.mPayloadSize = *payloadSize;
    offer.mPayloadSha256 = payloadSha256;
    for (const auto& item : *deltas)
    {
        // Items past the sixteenth are not examined at all, not even by the key check below.
        if (offer.mDeltas.size() == kMaxDeltas)
            break;
        // Array items have empty keys; an object in place of the array offers nothing.
        if (!item.first.empty())
            return DeltaOffer();
        if (const std::optional<DeltaEntry> entry = EntryFrom(item.second))
            offer.mDeltas.push_back(*entry);
    }
    return offer;
}

std::optional<DeltaEntry> DeltaOffer::Choose(const std::vector<std::string>& seedSha256s,
                                             std::uint64_t installerSize) const
{
    std::optional<DeltaEntry> best;
    for (const DeltaEntry& entry : mDeltas)
    {
        const bool haveSeed = std::find(seedSha256s.begin(), seedSha256s.end(),
                                        entry.mFromPayloadSha256) != seedSha256s.end();
        // Sizes are below 2^61 here (a patch's is bounded by the payload limit).
        const bool worthIt = installerSize < (1ull << 60) && entry.mSize * 10 <= installerSize * 7;
        // For example, with a 1000-byte installer, a 700-byte patch passes (7000 <= 7000) and a
        // 701-byte one does not. The strict < keeps the first of equally small entries.
        if (haveSeed && worthIt && (!best || entry.mSize < best->mSize))
            best = entry;
    }
    return best;
}

} // namespace Delta
} // namespace Korvane
