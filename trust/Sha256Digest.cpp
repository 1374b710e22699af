/*
 * Computes SHA-256 through OpenSSL's EVP interface, behind a Context that owns the EVP_MD_CTX.
 * Update feeds bytes. FinishHex closes the digest, restarts the context for reuse and hex-encodes
 * the result. OfBytes and OfFile are one-shot helpers that build a digest, feed it and finish it.
 * Failure to allocate or initialise the context throws std::bad_alloc.
 */
#include "trust/Sha256Digest.h"

#include "trust/HexText.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

namespace Korvane
{
namespace Trust
{

struct Sha256Digest::Context
{
    EVP_MD_CTX* mContext = nullptr;

    Context() : mContext(EVP_MD_CTX_new())
    {
        if (mContext == nullptr)
            throw std::bad_alloc();
        Restart();
    }
    ~Context() { EVP_MD_CTX_free(mContext); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void Restart()
    {
        // Only fails when memory runs out: SHA-256 is always in the default provider.
        if (EVP_DigestInit_ex(mContext, EVP_sha256(), nullptr) != 1)
            throw std::bad_alloc();
    }
};

Sha256Digest::Sha256Digest() : mContext(std::make_unique<Context>()) {}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::Update(const void* data, std::size_t count)
{
    // A zero count makes no call, so a null pointer with a zero count is never passed on.
    if (count > 0)
        EVP_DigestUpdate(mContext->mContext, data, count);
}

std::string Sha256Digest::FinishHex()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(mContext->mContext, digest.data(), &length);
    // Restarting right away lets the same object hash another message after this one.
    mContext->Restart();
    // `length` is what OpenSSL wrote, 32 for SHA-256, which gives 64 hex digits.
    return LowerHex(digest.data(), length);
}

std::string Sha256Digest::OfBytes(const std::string& bytes)
{
    Sha256Digest digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.FinishHex();
}

std::string Sha256Digest::OfFile(const boost::filesystem::path& file)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return "";
    Sha256Digest digest;
    std::array<char, 64 * 1024> buffer;
    bool readWhole = false;
    // Reads in 64 KiB chunks, so memory use stays fixed for any file size; a read interrupted by a
    // signal is retried.
    for (;;)
    {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            // A read error leaves readWhole false, so a partly read file yields "" rather than the
            // digest of a prefix.
            readWhole = got == 0;
            break;
        }
        digest.Update(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return readWhole ? digest.FinishHex() : "";
}

} // namespace Trust
} // namespace Korvane
