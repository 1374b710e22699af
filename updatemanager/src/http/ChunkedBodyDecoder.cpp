/*
 * Decodes an HTTP chunked body incrementally, compacting the body bytes to the front of each
 * buffer it is given and returning their count. All parsing state lives in members, so a size
 * line, line end or chunk split across buffers carries on in the next call. After the last chunk
 * and its trailer, further bytes are only counted in mExcess. Any framing error sets the Failed
 * state with a message, and later calls write nothing.
 */
#include "http/ChunkedBodyDecoder.h"

#include <algorithm>
#include <cstring>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
constexpr size_t kMaxSizeDigits = 15; // below 2^60: no overflow while adding

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

size_t ChunkedBodyDecoder::DecodeInPlace(char* data, size_t size)
{
    size_t written = 0;
    size_t index = 0;
    // On Failed the loop stops; the bytes already written in this call are still returned.
    while (index < size && mState != State::Failed)
    {
        if (mState == State::Done)
        {
            // Bytes after the body's end are counted but not copied.
            mExcess += size - index;
            break;
        }
        if (mState == State::Data)
        {
            // Body bytes move as a block; the framing goes byte by byte.
            const size_t count = static_cast<size_t>(std::min<uint64_t>(mChunkLeft, size - index));
            // memmove because output and input share the buffer; written never passes index, since
            // framing bytes are dropped.
            std::memmove(data + written, data + index, count);
            written += count;
            index += count;
            mChunkLeft -= count;
            if (mChunkLeft == 0)
                mState = State::DataEnd;
            continue;
        }
        Step(data[index++]);
    }
    return written;
}

void ChunkedBodyDecoder::Step(char c)
{
    switch (mState)
    {
    case State::Size:
    {
        const int digit = HexValue(c);
        if (digit >= 0)
        {
            // A 16th digit fails, so the value stays below 2^60.
            if (++mDigits > kMaxSizeDigits)
                return Fail("chunk size too large");
            mChunkLeft = mChunkLeft * 16 + static_cast<uint64_t>(digit);
            return;
        }
        // A size line must start with at least one hex digit.
        if (mDigits == 0)
            return Fail("chunk size expected");
        mState = State::Extension;
        // The count starts from the digits, so kMaxLineLength bounds the whole size line.
        mLineLength = mDigits;
        // The same character is handled again in Extension, where ';', CR or LF is dealt with.
        return Step(c);
    }
    case State::Extension:
        if (++mLineLength > kMaxLineLength)
            return Fail("chunk size line too long");
        if (c == '\r')
            mState = State::SizeLineEnd;
        else if (c == '\n')
            EndSizeLine();
        else if (c != ';' && c != ' ' && c != '\t' && mLineLength == mDigits + 1)
            return Fail("bad character after the chunk size");
        return;
    case State::SizeLineEnd:
        if (c != '\n')
            return Fail("CR without LF in a chunk size line");
        return EndSizeLine();
    case State::DataEnd:
        // A bare LF after chunk data is taken as well as CRLF.
        if (c == '\n')
        {
            mState = State::Size;
            return;
        }
        if (c != '\r')
            return Fail("chunk longer than its size");
        mState = State::DataLineEnd;
        return;
    case State::DataLineEnd:
        if (c != '\n')
            return Fail("CR without LF after a chunk");
        mState = State::Size;
        return;
    case State::TrailerStart:
        // An empty line ends the body; any other line is a trailer field.
        if (c == '\n')
        {
            mState = State::Done;
            return;
        }
        mState = c == '\r' ? State::TrailerEnd : State::Trailer;
        return CountTrailer();
    case State::Trailer:
        // After each trailer line, the next line may be the empty one that ends the body.
        if (c == '\n')
            mState = State::TrailerStart;
        return CountTrailer();
    case State::TrailerEnd:
        if (c != '\n')
            return Fail("CR without LF in the trailer");
        mState = State::Done;
        return;
    case State::Data:
    case State::Done:
    case State::Failed:
        return;
    }
}

void ChunkedBodyDecoder::EndSizeLine()
{
    mDigits = 0;
    mLineLength = 0;
    // A zero size marks the last chunk, which is followed by the trailer rather than data.
    mState = mChunkLeft == 0 ? State::TrailerStart : State::Data;
}

void ChunkedBodyDecoder::CountTrailer()
{
    // Every trailer byte, line ends included, counts toward one total across all lines.
    if (++mTrailerLength > kMaxTrailerLength)
        Fail("trailer too long");
}

void ChunkedBodyDecoder::Fail(const std::string& problem)
{
    mState = State::Failed;
    mProblem = problem;
}

} // namespace UpdateManager
} // namespace Korvane
