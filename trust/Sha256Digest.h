#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace Korvane
{
namespace Trust
{

// Incremental SHA-256 (OpenSSL's EVP interface). One thread uses a digest.
class Sha256Digest
{
  public:
    Sha256Digest();
    ~Sha256Digest();
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    void Update(const void* data, std::size_t count);
    // 64 lower-case hex digits of everything given to Update; the digest then
    // starts over empty.
    std::string FinishHex();

    static std::string OfBytes(const std::string& bytes);
    // "" when the file cannot be read whole.
    static std::string OfFile(const boost::filesystem::path& file);

  private:
    struct Context;
    std::unique_ptr<Context> mContext;
};

} // namespace Trust
} // namespace Korvane
