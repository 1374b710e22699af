#pragma once

#include "trust/TrustedKeyStore.h"

#include <string>

namespace Korvane
{
namespace Trust
{

// Checks a minisign signature (the four-line text of a .minisig file) of
// `message` against the trusted keys: the key id must name a trusted key, the
// signature must hold (algorithm "ED": over BLAKE2b-512 of the message; "Ed":
// over the message itself) and so must the global signature over the
// signature and the trusted comment. Any bytes in either argument; never
// throws. Signatures over 2 KiB are refused unread.
class SignatureVerifier
{
  public:
    static constexpr std::size_t kMaxSignatureSize = 2048;

    struct Verdict
    {
        bool mValid = false;
        // Why it was refused ("no signature line", "unknown key 1A2B...",
        // "signature does not match", ...); empty when valid.
        std::string mReason;
        // The trusted comment's text, when the signature is valid.
        std::string mTrustedComment;
    };

    explicit SignatureVerifier(const TrustedKeyStore& keys) : mKeys(keys) {}

    Verdict Verify(const std::string& message, const std::string& signatureText) const;

  private:
    const TrustedKeyStore& mKeys;
};

} // namespace Trust
} // namespace Korvane
