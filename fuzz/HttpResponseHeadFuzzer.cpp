// A response head as a server sends it, and a chunked body: the head parsed
// by the library, then the client's own reading of its framing (lengths,
// Content-Range against the requested offset), and the chunked decoder fed
// in pieces. Checks the invariants the client's arithmetic relies on.
#include "http/ChunkedBodyDecoder.h"
#include "http/ResponseFraming.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using Korvane::UpdateManager::ChunkedBodyDecoder;
using Korvane::UpdateManager::ContentRange;
using Korvane::UpdateManager::ResponseFraming;

namespace
{
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckRange(const std::string& text)
{
    const auto range = ContentRange::Parse(text);
    if (!range)
        return;
    Require(range->mFirst >= 0 && range->mFirst <= range->mLast);
    Require(!range->mTotal || range->mLast < *range->mTotal);
}

void CheckFraming(const std::string& head, int64_t offset)
{
    Poco::Net::HTTPResponse response;
    std::istringstream in(head);
    try
    {
        response.read(in);
    }
    catch (const Poco::Exception&)
    {
        return;
    }
    CheckRange(response.get("Content-Range", ""));
    const ResponseFraming framing = ResponseFraming::Of(response, offset);
    if (framing.mVerdict != ResponseFraming::Verdict::Usable)
        return;
    Require(framing.mBodyStart == 0 || framing.mBodyStart == offset);
    Require(!framing.mLength || *framing.mLength >= 0);
    Require(!framing.mTotal || *framing.mTotal >= 0);
}

void CheckChunked(const uint8_t* data, size_t size)
{
    // The same bytes whole and in pieces of a size taken from the input
    // decode to the same body.
    std::vector<char> whole(data, data + size);
    ChunkedBodyDecoder once;
    const size_t decoded = once.DecodeInPlace(whole.data(), whole.size());
    Require(decoded <= size);

    const size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
    ChunkedBodyDecoder split;
    std::vector<char> body;
    for (size_t at = 0; at < size && !split.Failed(); at += piece)
    {
        std::vector<char> part(data + at, data + std::min(size, at + piece));
        const size_t count = split.DecodeInPlace(part.data(), part.size());
        Require(count <= part.size());
        body.insert(body.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(count));
    }
    Require(once.Failed() == split.Failed() && once.Done() == split.Done());
    if (!once.Failed())
        Require(body.size() == decoded &&
                (decoded == 0 || std::memcmp(body.data(), whole.data(), decoded) == 0));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first 8 bytes are the requested offset (its sign bit cleared).
    int64_t offset = 0;
    if (size >= sizeof(offset))
    {
        uint64_t raw = 0;
        std::memcpy(&raw, data, sizeof(raw));
        offset = static_cast<int64_t>(raw & 0x7fffffffffffffffULL);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckRange(text);
    CheckFraming(size >= sizeof(offset) ? text.substr(sizeof(offset)) : text, offset);
    CheckChunked(data, size);
    return 0;
}
