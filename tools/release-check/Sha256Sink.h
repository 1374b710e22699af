#pragma once

#include "trust/Sha256Digest.h"

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace Korvane
{
namespace ReleaseCheck
{

// An output stream that keeps nothing but the SHA-256 and the count of what
// is written to it: a download checked without a file on disk. Its position
// (tellp) is that count.
class Sha256Sink : public std::ostream
{
  public:
    Sha256Sink();

    int64_t Size() const { return mBuffer.mSize; }
    // 64 lower-case hex digits of everything written.
    std::string FinishHex() { return mBuffer.mDigest.FinishHex(); }

  private:
    struct Buffer : public std::streambuf
    {
        std::streamsize xsputn(const char* data, std::streamsize count) override;
        int_type overflow(int_type character) override;
        pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                         std::ios_base::openmode which) override;

        Trust::Sha256Digest mDigest;
        int64_t mSize = 0;
    };

    Buffer mBuffer;
};

} // namespace ReleaseCheck
} // namespace Korvane
