/*
 * Wraps OpenSSL's EVP interface to check Ed25519 signatures and to compute BLAKE2b-512 hashes.
 * Each call builds its own key and digest context and keeps no state between calls. Both are held
 * by unique_ptrs with the matching free function, so every return path releases them.
 */
#include "trust/Ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace Korvane
{
namespace Trust
{

namespace
{
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using DigestContextPointer = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
} // namespace

bool VerifyEd25519(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                   const void* message, std::size_t size)
{
    // EVP_PKEY_new_raw_public_key takes the 32 raw key bytes and returns null when it cannot build
    // a key; the check below turns that into false.
    const KeyPointer publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const DigestContextPointer context(EVP_MD_CTX_new());
    if (!publicKey || !context)
        return false;
    // Ed25519 hashes internally: no digest is named, and the message is
    // given in one call (EVP_DigestVerifyUpdate is not supported for it).
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            static_cast<const unsigned char*>(message), size) == 1;
}

// EVP_Digest reports the digest length in `length`. Comparing it with 64 makes success mean that
// the whole array was filled.
bool Blake2b512(const void* message, std::size_t size, Blake2b512Hash& hash)
{
    unsigned int length = 0;
    return EVP_Digest(message, size, hash.data(), &length, EVP_blake2b512(), nullptr) == 1 &&
           length == hash.size();
}

} // namespace Trust
} // namespace Korvane
