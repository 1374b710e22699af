#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// MD5 (RFC 1321) for the installer checks, computed by OpenSSL (as fast as
// the system's md5sum, and no digest code of our own to get wrong). Gives the
// same digests as Poco::MD5Engine. Not thread-safe; one object per digest.
class MD5Digest
{
  public:
    MD5Digest();
    ~MD5Digest();
    MD5Digest(const MD5Digest&) = delete;
    MD5Digest& operator=(const MD5Digest&) = delete;

    void Update(const void* data, std::size_t size);
    // The digest of everything given so far as 32 lower-case hexadecimal
    // characters. Ends the digest: call once.
    std::string HexDigest();

  private:
    struct Context;
    std::unique_ptr<Context> mContext;
};

} // namespace UpdateManager
} // namespace Korvane
