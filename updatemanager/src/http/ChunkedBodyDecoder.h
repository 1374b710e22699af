#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// Decodes a body sent with "Transfer-Encoding: chunked" as it arrives, in
// place: the body bytes of what was received are moved to its front. Keeps
// its state across calls, so the received pieces may split the framing
// anywhere. Refuses (Failed) a size line or trailer beyond a few kilobytes,
// a chunk size of more than 15 hex digits, and any framing error; after the
// last chunk and the trailer, Done() is true and any further byte counts as
// excess.
class ChunkedBodyDecoder
{
  public:
    static constexpr size_t kMaxLineLength = 4096;
    static constexpr size_t kMaxTrailerLength = 16384;

    // Decodes `size` received bytes at `data`; returns how many body bytes
    // now lie at the front of `data`.
    size_t DecodeInPlace(char* data, size_t size);

    bool Done() const { return mState == State::Done; }
    bool Failed() const { return mState == State::Failed; }
    // Bytes received after the end of the body.
    uint64_t Excess() const { return mExcess; }
    // Why decoding failed; empty while it has not.
    const std::string& Problem() const { return mProblem; }

  private:
    enum class State
    {
        Size,         // hex digits of a chunk size
        Extension,    // after the size, up to the line's end
        SizeLineEnd,  // after a CR of the size line
        Data,         // chunk bytes
        DataEnd,      // the CR after a chunk
        DataLineEnd,  // the LF after a chunk
        TrailerStart, // the start of a trailer line, or of the final CRLF
        Trailer,      // inside a trailer field
        TrailerEnd,   // after a CR that may end the trailer
        Done,
        Failed,
    };

    void Step(char c);
    void EndSizeLine();
    void CountTrailer();
    void Fail(const std::string& problem);

    State mState = State::Size;
    uint64_t mChunkLeft = 0;
    size_t mDigits = 0;
    size_t mLineLength = 0;
    size_t mTrailerLength = 0;
    uint64_t mExcess = 0;
    std::string mProblem;
};

} // namespace UpdateManager
} // namespace Korvane
