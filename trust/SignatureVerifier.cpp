/*
 * Checks a minisign signature text against a message in a fixed order: size limits, parsing, key
 * lookup by id, the message signature, then the global signature over the signature plus its
 * trusted comment. Each failing step returns a refusal with its reason, so a Verdict is valid only
 * when every step passes.
 */
#include "trust/SignatureVerifier.h"

#include "trust/Ed25519.h"
#include "trust/MinisignSignature.h"

#include <vector>

namespace Korvane
{
namespace Trust
{

namespace
{
// Builds a refused verdict: mValid keeps its default false and the trusted comment stays empty, so
// only the reason is set.
SignatureVerifier::Verdict Refuse(std::string reason)
{
    SignatureVerifier::Verdict verdict;
    verdict.mReason = std::move(reason);
    return verdict;
}

bool MessageSignatureHolds(const MinisignSignature& signature, const MinisignPublicKey& key,
                           const std::string& message)
{
    // Legacy "Ed" signatures cover the raw message; otherwise the key signed the BLAKE2b-512
    // digest, and a failed hash counts as a mismatch.
    if (signature.mAlgorithm == MinisignSignature::Algorithm::LegacyEd25519)
        return VerifyEd25519(key.mKey, signature.mSignature, message.data(), message.size());
    Blake2b512Hash hash;
    return Blake2b512(message.data(), message.size(), hash) &&
           VerifyEd25519(key.mKey, signature.mSignature, hash.data(), hash.size());
}

// The global signature ties the trusted comment to this very signature, so
// that neither can be swapped for another one's.
bool GlobalSignatureHolds(const MinisignSignature& signature, const MinisignPublicKey& key)
{
    // The signed bytes are the raw signature followed directly by the trusted comment's bytes,
    // with no separator.
    std::vector<uint8_t> signedBytes(signature.mSignature.begin(), signature.mSignature.end());
    signedBytes.insert(signedBytes.end(), signature.mTrustedComment.begin(),
                       signature.mTrustedComment.end());
    return VerifyEd25519(key.mKey, signature.mGlobalSignature, signedBytes.data(),
                         signedBytes.size());
}
} // namespace

SignatureVerifier::Verdict SignatureVerifier::Verify(const std::string& message,
                                                     const std::string& signatureText) const
{
    if (signatureText.empty())
        return Refuse("signature is empty");
    // Checked before parsing, so an oversized text is never read.
    if (signatureText.size() > kMaxSignatureSize)
        return Refuse("signature too large (" + std::to_string(signatureText.size()) +
                      " bytes, at most " + std::to_string(kMaxSignatureSize) + ")");
    std::string error;
    const auto signature = MinisignSignature::Parse(signatureText, error);
    if (!signature)
        return Refuse("signature is not in minisign format: " + error);

    // Lookup is by key id alone and yields the first key stored under it.
    const MinisignPublicKey* key = mKeys.Find(signature->mKeyId);
    if (key == nullptr)
        return Refuse("unknown key " + MinisignPublicKey::KeyIdText(signature->mKeyId));
    if (!MessageSignatureHolds(*signature, *key, message))
        return Refuse("signature does not match");
    // Checked only after the message signature holds, so the reason names the first part that
    // fails.
    if (!GlobalSignatureHolds(*signature, *key))
        return Refuse("trusted comment signature does not match");

    Verdict verdict;
    verdict.mValid = true;
    verdict.mTrustedComment = signature->mTrustedComment;
    return verdict;
}

} // namespace Trust
} // namespace Korvane
