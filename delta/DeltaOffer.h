#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvane
{
namespace Delta
{

// One patch a release offers: from the payload whose SHA-256 is
// `mFromPayloadSha256` to the release's payload.
struct DeltaEntry
{
    std::string mFromPayloadSha256;
    std::string mMethod; // "zstd" or "bsdiff"
    std::string mUrl;
    std::uint64_t mSize = 0;
    std::string mSha256;
};

// What a resource of the answer says about differential updates:
// "payload_size", "payload_sha256" and "deltas".
struct DeltaOffer
{
    std::uint64_t mPayloadSize = 0;
    std::string mPayloadSha256;
    std::vector<DeltaEntry> mDeltas;

    // Reads the members of one resource. Only a signed answer's offer counts:
    // for an unsigned one nothing could vouch for the patched result, so it
    // offers nothing. Entries with another method or a malformed member are
    // skipped; without a well-formed payload size and hash nothing is offered.
    static DeltaOffer FromResource(const boost::property_tree::ptree& resource,
                                   bool answerIsSigned);

    // The smallest delta from one of `seedSha256s` that is worth it: at most
    // 70 % of the installer's `installerSize` bytes (beyond that the full
    // download costs about as much and needs no seed). nullopt for none.
    std::optional<DeltaEntry> Choose(const std::vector<std::string>& seedSha256s,
                                     std::uint64_t installerSize) const;

    static constexpr std::size_t kMaxDeltas = 16;
};

} // namespace Delta
} // namespace Korvane
