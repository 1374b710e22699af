#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// "Content-Range: bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
struct ContentRange
{
    int64_t mFirst = 0;
    int64_t mLast = 0;
    std::optional<int64_t> mTotal;

    // nullopt for anything else, for numbers past int64_t, for LAST before
    // FIRST and for LAST at or past TOTAL.
    static std::optional<ContentRange> Parse(const std::string& value);
};

// The response's status code, 0 when unreadable. The library keeps any
// three-digit code in its status enumeration, and reading a code beyond the
// enumeration's range back through its getter is undefined behaviour; the
// status line the library writes itself carries the number safely.
int StatusCode(const Poco::Net::HTTPResponse& response);

// A decimal number of at most int64_t's range, digits only; nullopt else.
std::optional<int64_t> ParseByteCount(const std::string& text);

// How the body of a 200 or 206 answer to "GET, from byte `offset`" lies:
// where in the resource it starts, how long it is, how it is framed. Every
// length and offset is checked, so that no later sum overflows.
struct ResponseFraming
{
    enum class Verdict
    {
        Usable,     // the body is the resource from mBodyStart
        OtherRange, // a 206 that starts elsewhere than asked: not usable
        Malformed,  // a length or range that contradicts itself or cannot be read
    };

    Verdict mVerdict = Verdict::Malformed;
    int64_t mBodyStart = 0;
    // Body bytes announced; nullopt when the body's end is only known at the end.
    std::optional<int64_t> mLength;
    bool mChunked = false;
    // Full size of the resource when the answer tells it.
    std::optional<int64_t> mTotal;
    // For OtherRange and Malformed, what was wrong.
    std::string mProblem;

    // For a 200 or 206 `response`; any other status is Malformed.
    static ResponseFraming Of(const Poco::Net::HTTPResponse& response, int64_t offset);
};

} // namespace UpdateManager
} // namespace Korvane
