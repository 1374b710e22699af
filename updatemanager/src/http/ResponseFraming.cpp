/*
 * Turns a response head into a ResponseFraming. ParseByteCount reads every number, StatusCode
 * takes the code from the status line the library writes, and ContentRange::Parse reads a 206's
 * range. Of checks in this order: Content-Length (unless chunked), then the status, then the range
 * against the length and the requested offset. The first failure decides the verdict.
 */
#include "http/ResponseFraming.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <limits>
#include <sstream>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
ResponseFraming Refused(ResponseFraming::Verdict verdict, std::string problem)
{
    // Every field except the verdict and the problem keeps its default, so a refused framing has
    // no start, length or total.
    ResponseFraming framing;
    framing.mVerdict = verdict;
    framing.mProblem = std::move(problem);
    return framing;
}
} // namespace

int StatusCode(const Poco::Net::HTTPResponse& response)
{
    std::ostringstream written;
    // The head starts with a status line such as "HTTP/1.1 206 Partial Content\r\n"; the code lies
    // between the first space and the next space or line end.
    response.write(written);
    const std::string text = written.str();
    const size_t space = text.find(' ');
    if (space == std::string::npos)
        return 0;
    const size_t end = text.find_first_of(" \r\n", space + 1);
    const std::optional<int64_t> code =
        ParseByteCount(text.substr(space + 1, end == std::string::npos ? end : end - space - 1));
    // An unreadable code, or one of 1000 or more, gives 0, which Of refuses as neither 200 nor
    // 206.
    return code && *code < 1000 ? static_cast<int>(*code) : 0;
}

std::optional<int64_t> ParseByteCount(const std::string& text)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The largest int64_t has 19 digits; a sign, a space or any other non-digit is refused by the
    // loop below.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    int64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Checks before multiplying: for "9223372036854775808", value is 922337203685477580 at the
        // last digit, which exceeds (kMax - 8) / 10 = 922337203685477579, so the text is refused.
        if (value > (kMax - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<ContentRange> ContentRange::Parse(const std::string& value)
{
    const std::string text = boost::algorithm::trim_copy(value);
    const std::string unit = "bytes ";
    // The unit is matched case-insensitively and must be followed by a space.
    if (!boost::algorithm::istarts_with(text, unit))
        return std::nullopt;
    const std::string rest = boost::algorithm::trim_left_copy(text.substr(unit.size()));
    const size_t dash = rest.find('-');
    const size_t slash = rest.find('/');
    // A slash before the dash, as in "bytes 5/9-3", is refused.
    if (dash == std::string::npos || slash == std::string::npos || slash < dash)
        return std::nullopt;
    // ParseByteCount accepts digits only, so spaces around the dash or slash make the range
    // unreadable.
    const auto first = ParseByteCount(rest.substr(0, dash));
    const auto last = ParseByteCount(rest.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range;
    range.mFirst = *first;
    range.mLast = *last;
    const std::string total = rest.substr(slash + 1);
    if (total != "*")
    {
        range.mTotal = ParseByteCount(total);
        // "bytes 0-999/1000" passes, while "bytes 0-1000/1000" is refused because the last byte
        // lies past the total.
        if (!range.mTotal || range.mLast >= *range.mTotal)
            return std::nullopt;
    }
    return range;
}

ResponseFraming ResponseFraming::Of(const Poco::Net::HTTPResponse& response, int64_t offset)
{
    using Verdict = ResponseFraming::Verdict;
    ResponseFraming framing;
    framing.mChunked = response.getChunkedTransferEncoding();
    // The chunked framing decides where a chunked body ends, whatever length
    // is announced beside it.
    if (response.has(Poco::Net::HTTPMessage::CONTENT_LENGTH) && !framing.mChunked)
    {
        // Content-Length is read only for an unchunked body; a chunked body keeps mLength empty.
        framing.mLength = ParseByteCount(response.get(Poco::Net::HTTPMessage::CONTENT_LENGTH));
        if (!framing.mLength)
            return Refused(Verdict::Malformed,
                           "bad Content-Length: " +
                               response.get(Poco::Net::HTTPMessage::CONTENT_LENGTH));
    }

    const int status = StatusCode(response);
    if (status == Poco::Net::HTTPResponse::HTTP_OK)
    {
        framing.mVerdict = Verdict::Usable;
        // A 200 carries the whole resource whatever offset was asked for, so mBodyStart stays 0
        // and the total is the announced length, if any.
        framing.mTotal = framing.mLength;
        return framing;
    }
    if (status != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
        return Refused(Verdict::Malformed, "not a 200 or 206 answer");

    const std::string header = response.get("Content-Range", "");
    const std::optional<ContentRange> range = ContentRange::Parse(header);
    if (!range)
        return Refused(Verdict::Malformed, "bad Content-Range: " + header);
    const int64_t rangeLength = range->mLast - range->mFirst + 1; // no overflow: 0 <= first <= last
    // Example: "bytes 500-999/2000" covers 500 bytes, so a Content-Length of 400 is Malformed.
    if (framing.mLength && *framing.mLength != rangeLength)
        return Refused(Verdict::Malformed, "Content-Range " + header + " against Content-Length " +
                                               std::to_string(*framing.mLength));
    // A well-formed range that starts at another byte is OtherRange rather than Malformed.
    if (range->mFirst != offset)
        return Refused(Verdict::OtherRange,
                       "Content-Range " + header + " for a request from " + std::to_string(offset));
    framing.mVerdict = Verdict::Usable;
    framing.mBodyStart = range->mFirst;
    framing.mTotal = range->mTotal;
    return framing;
}

} // namespace UpdateManager
} // namespace Korvane
