/*
 * Computes MD5 through an OpenSSL EVP context: the constructor creates and initializes it, Update
 * feeds bytes into it, and HexDigest finalizes it into lower-case hex. Context owns the EVP
 * context, so it is freed together with the object.
 */
#include "resources/MD5Digest.h"

#include "trust/HexText.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace Korvane
{
namespace UpdateManager
{

struct MD5Digest::Context
{
    struct Free
    {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> mEvp{EVP_MD_CTX_new()};
};

MD5Digest::MD5Digest() : mContext(new Context)
{
    // A failed allocation, or an MD5 initialization that OpenSSL refuses, ends construction with
    // an exception.
    if (!mContext->mEvp || EVP_DigestInit_ex(mContext->mEvp.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available from OpenSSL");
}

MD5Digest::~MD5Digest() = default;

void MD5Digest::Update(const void* data, std::size_t size)
{
    EVP_DigestUpdate(mContext->mEvp.get(), data, size);
}

std::string MD5Digest::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(mContext->mEvp.get(), digest, &length);
    return Trust::LowerHex(digest, length);
}

} // namespace UpdateManager
} // namespace Korvane
