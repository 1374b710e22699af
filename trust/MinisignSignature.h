#pragma once

#include "trust/Ed25519.h"
#include "trust/MinisignPublicKey.h"

#include <optional>
#include <string>

namespace Korvane
{
namespace Trust
{

// The parts of a .minisig file: an untrusted comment line, the signature
// line (algorithm, key id, signature), the trusted comment line and the
// global signature over the signature and the trusted comment.
struct MinisignSignature
{
    enum class Algorithm
    {
        // "ED": the signature covers BLAKE2b-512 of the message (minisign's default).
        HashedEd25519,
        // "Ed": the signature covers the message itself (minisign -l).
        LegacyEd25519,
    };

    Algorithm mAlgorithm = Algorithm::HashedEd25519;
    MinisignPublicKey::KeyId mKeyId{};
    Ed25519Signature mSignature{};
    // The text after "trusted comment: ", as the global signature covers it.
    std::string mTrustedComment;
    Ed25519Signature mGlobalSignature{};

    // The four lines (a final line break and CRLF line ends accepted).
    // nullopt, with `error` saying which part is wrong, for anything else.
    static std::optional<MinisignSignature> Parse(const std::string& text, std::string& error);
};

} // namespace Trust
} // namespace Korvane
