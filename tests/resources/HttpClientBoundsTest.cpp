/*
 * Runs a table of scripted server answers against HttpClient and checks how each transfer ends:
 * the result, the bytes delivered, the announced total, range handling, the request count and a
 * line logged on channel "web". Each BoundsCase pairs a LoopbackHttpServer answer with the client
 * bounds and offset to apply. The parameterised test sets those bounds, runs StartingAt, Setup and
 * ReadAll on a worker thread, waits at most kGenerous, and then compares the client's state with
 * the row. Separate tests cover three things: a chunked body leaving its connection reusable,
 * Abort from another thread ending a head wait, a TLS handshake or a stalled body, and
 * HttpResourceClient's query time limit.
 */
#include "resources/HttpClient.h"

#include "ReadAll.h"
#include "resources/HttpResourceClient.h"

#include "support/CapturedLog.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using Korvane::Testing::CapturedLog;
using Korvane::Testing::LoopbackHttpServer;
using Korvane::Testing::RecordedRequest;
using Korvane::Testing::ScriptedResponse;
using Korvane::UpdateManager::HttpClient;
using Korvane::UpdateManager::HttpResultComplete;
using Korvane::UpdateManager::HttpResultConnectionError;
using Korvane::UpdateManager::HttpResultFailed;
using Korvane::UpdateManager::HttpResultInterrupted;
using namespace std::chrono_literals;

using Korvane::Testing::ReadAll;
using Korvane::Testing::Resource;

namespace
{
// Far beyond any bound a case sets, far below what a hang would take.
constexpr auto kGenerous = 20s;

// The single body that most cases serve. The totals of 20000 and slices such as substr(500) in
// kCases are counted against its size.
const std::string kContents = Resource(20000);

using Answer = std::function<ScriptedResponse(const RecordedRequest&)>;

// Takes the response by value and returns it with one header appended, so it can wrap a freshly
// built Status in a single expression.
ScriptedResponse WithHeader(ScriptedResponse response, const std::string& name,
                            const std::string& value)
{
    response.mHeaders.emplace_back(name, value);
    return response;
}

// A 206 for `offset` onwards with the given Content-Range.
Answer PartialWith(const std::string& contentRange, size_t from = 500)
{
    // Captures both values by copy because the returned answer outlives this call. A request
    // without Range gets the whole body as 200, which is what the fallback request in
    // RangeFromElsewhereStartsOver receives. A request with Range gets the tail from `from`,
    // whatever the header says.
    return [contentRange, from](const RecordedRequest& request)
    {
        if (!request.Header("Range"))
            return ScriptedResponse::Status(200, kContents);
        // Body and Content-Range are set independently, so the header can disagree with the bytes.
        // For example, bytes 500-9999/20000 announces 9500 bytes, while the 19500-byte body gives
        // the Content-Length the case logs.
        return WithHeader(ScriptedResponse::Status(206, kContents.substr(from)), "Content-Range",
                          contentRange);
    };
}

// One row of the table: how the server answers, which bounds and offset the client gets, and what
// the client must report once ReadAll returns.
struct BoundsCase
{
    const char* name;
    Answer answer;
    // Passed to StartingAt before Setup. The cases use 0, or 500 for the range rows.
    int64_t offset = 0;
    // Client bounds; zero durations and limits leave the production default.
    std::chrono::milliseconds slowWindow{0};
    std::chrono::milliseconds timeLimit{0};
    // Passed to LimitBodyTo on every run, zero included, while the two durations are applied only
    // when positive.
    int64_t bodyLimit = 0;
    bool setupSucceeded;
    int result;
    // The value "~" stands for any prefix of kContents whose length equals GetPosition(). It is
    // used where timing decides the cut point.
    std::string body; // what the sink holds at the end
    // Checked only when setup succeeded. It is -1 in the chunked rows whose body never reached its
    // end.
    int64_t total;    // GetTotalLenght() at the end (when set up)
    bool rangeIgnored = false;
    // Taken from the server's record, so 2 marks the extra request without Range in
    // RangeFromElsewhereStartsOver.
    size_t requests;         // that reached the server
    // The default "" is found in any output, so rows that expect no particular line pass the log
    // check.
    const char* logged = ""; // on channel "web"
};

// Lets gtest print a failing row by its name instead of dumping its bytes, which include a
// std::function.
void PrintTo(const BoundsCase& c, std::ostream* out)
{
    *out << c.name;
}

class HttpClientBounds : public ::testing::TestWithParam<BoundsCase>
{
};

TEST_P(HttpClientBounds, EndTheTransferAsTheyShould)
{
    const BoundsCase& c = GetParam();
    LoopbackHttpServer server(c.answer);
    // The capture spans the whole transfer and is released only after the future is ready, so
    // every line the transfer logs is in `output`.
    CapturedLog log("web");
    HttpClient client;
    // The rate is always the client's own kSlowRate; only the window varies between rows.
    if (c.slowWindow.count() > 0)
        client.LimitSlowTransfer(c.slowWindow, HttpClient::kSlowRate);
    if (c.timeLimit.count() > 0)
        client.LimitTransferTime(c.timeLimit);
    client.LimitBodyTo(c.bodyLimit);

    // Runs on its own thread so the wait below can bound the transfer by kGenerous. The lambda
    // captures c, client and server by reference.
    auto transfer = std::async(std::launch::async,
                               [&]
                               {
                                   client.StartingAt(c.offset).Setup(server.Url("/r"));
                                   return ReadAll(client);
                               });
    // ASSERT ends the test on a timeout before get() could block on a transfer that never
    // finishes.
    ASSERT_EQ(transfer.wait_for(kGenerous), std::future_status::ready);
    const std::string body = transfer.get();
    const std::string output = log.Release();

    EXPECT_EQ(client.HasSetupSucceeded(), c.setupSucceeded) << output;
    EXPECT_EQ(client.GetResult(), c.result) << output;
    // For "~" the cut point depends on timing, so the test checks two things: the received bytes
    // are a prefix of kContents, and the position matches their count.
    if (c.body == "~")
    {
        // Comparing with == inside EXPECT_TRUE keeps gtest from printing two strings of up to
        // 20000 bytes on failure. Only the sizes are printed.
        EXPECT_TRUE(body == kContents.substr(0, body.size()));
        EXPECT_EQ(client.GetPosition(), static_cast<int64_t>(body.size()));
    }
    else
    {
        EXPECT_TRUE(body == c.body) << body.size() << " bytes instead of " << c.body.size();
    }
    if (c.setupSucceeded)
    {
        // A failed setup leaves no meaningful total, so it is compared only after success.
        EXPECT_EQ(client.GetTotalLenght(), c.total);
    }
    EXPECT_EQ(client.RangeIgnored(), c.rangeIgnored);
    EXPECT_EQ(server.Requests().size(), c.requests);
    // The find on the default "" always succeeds, so rows without a logged line pass here.
    EXPECT_NE(output.find(c.logged), std::string::npos) << output;
}

// A 200 for kContents that the server sends in pieces of `bytes` every `interval`. For example,
// DripOneByteIsCut uses 1 byte per 300 ms, and SteadyDripAboveTheRateGoesOn uses 1000 bytes per
// 100 ms.
ScriptedResponse Dripping(std::chrono::milliseconds interval, size_t bytes)
{
    ScriptedResponse response = ScriptedResponse::Status(200, kContents);
    response.mDripInterval = interval;
    response.mDripBytes = bytes;
    return response;
}

// A 200 for kContents sent with chunked transfer coding in chunks of chunkSize. The Content-Length
// is never the thing that ends these bodies.
ScriptedResponse Chunked(size_t chunkSize)
{
    ScriptedResponse response = ScriptedResponse::Status(200, kContents);
    response.mChunkSize = chunkSize;
    return response;
}

// Grouped by the bound under test. Each name also becomes the gtest case name, so names must stay
// unique and consist only of letters, digits and underscores.
const std::vector<BoundsCase> kCases = {
    // --- rate and time
    {.name = "DripOneByteIsCut",
     .answer = [](const RecordedRequest&) { return Dripping(300ms, 1); },
     .slowWindow = 2000ms,
     .setupSucceeded = true,
     .result = HttpResultInterrupted,
     .body = "~",
     .total = 20000,
     .requests = 1,
     .logged = "Transfer cut: too slow"},
    {.name = "SteadyDripAboveTheRateGoesOn",
     .answer = [](const RecordedRequest&) { return Dripping(100ms, 1000); },
     .slowWindow = 1000ms,
     .setupSucceeded = true,
     .result = HttpResultComplete,
     .body = kContents,
     .total = 20000,
     .requests = 1},
    {.name = "SilentAfterTheHeadIsCut",
     .answer =
         [](const RecordedRequest&)
     {
         ScriptedResponse response = ScriptedResponse::Status(200, kContents);
         // The server goes silent after 10000 body bytes. The client keeps exactly those, then
         // sees nothing for a whole 2000 ms window, hence the logged 0 bytes.
         response.mStallAfter = 10000;
         return response;
     },
     .slowWindow = 2000ms,
     .setupSucceeded = true,
     .result = HttpResultInterrupted,
     .body = kContents.substr(0, 10000),
     .total = 20000,
     .requests = 1,
     .logged = "Transfer cut: too slow: 0 bytes"},
    {.name = "DrippedHeadIsCut",
     .answer =
         [](const RecordedRequest&)
     {
         // About 25 s of head at this pace: far past the window.
         ScriptedResponse response = Dripping(100ms, 1);
         // The 200-byte header lengthens the head, so at one byte per 100 ms it cannot finish
         // inside the 1000 ms window. The cut then happens during setup and counts as a connection
         // error, not an interrupted body.
         response.mHeaders.emplace_back("X-Padding", std::string(200, 'p'));
         response.mDripHead = true;
         return response;
     },
     .slowWindow = 1000ms,
     .setupSucceeded = false,
     .result = HttpResultConnectionError,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "no response head within 1000 ms"},
    {.name = "TimeLimitCutsAFlowingTransfer",
     .answer = [](const RecordedRequest&) { return Dripping(100ms, 2000); },
     .timeLimit = 500ms,
     .setupSucceeded = true,
     .result = HttpResultInterrupted,
     .body = "~",
     .total = 20000,
     .requests = 1,
     .logged = "Transfer cut: time limit passed"},
    // --- ranges
    {.name = "RangeFromTheOffset",
     .answer = PartialWith("bytes 500-19999/20000"),
     .offset = 500,
     .setupSucceeded = true,
     .result = HttpResultComplete,
     .body = kContents.substr(500),
     .total = 20000,
     .requests = 1},
    {.name = "RangeFromElsewhereStartsOver",
     .answer = PartialWith("bytes 400-19899/20000"),
     .offset = 500,
     .setupSucceeded = true,
     .result = HttpResultComplete,
     .body = kContents,
     .total = 20000,
     .rangeIgnored = true,
     .requests = 2,
     .logged = "Range refused, asking for the whole"},
    {.name = "RangeWithTotalUnknown",
     .answer = PartialWith("bytes 500-19999/*"),
     .offset = 500,
     .setupSucceeded = true,
     .result = HttpResultComplete,
     .body = kContents.substr(500),
     .total = 20000,
     .requests = 1},
    {.name = "RangeNotANumber",
     .answer = PartialWith("bytes 5x0-19999/20000"),
     .offset = 500,
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "Bad response header: bad Content-Range: bytes 5x0"},
    {.name = "RangeOtherUnit",
     .answer = PartialWith("items 500-19999/20000"),
     .offset = 500,
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "Bad response header: bad Content-Range"},
    {.name = "RangeLastBeforeFirst",
     .answer = PartialWith("bytes 500-499/20000"),
     .offset = 500,
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "Bad response header: bad Content-Range"},
    {.name = "RangePastItsTotal",
     .answer = PartialWith("bytes 500-19999/19999"),
     .offset = 500,
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "Bad response header: bad Content-Range"},
    {.name = "RangeAgainstContentLength",
     .answer = PartialWith("bytes 500-9999/20000"),
     .offset = 500,
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "against Content-Length 19500"},
    {.name = "RangeBeyondInt64",
     .answer = PartialWith("bytes 500-99999999999999999999/*"),
     .offset = 500,
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "Bad response header: bad Content-Range"},
    {.name = "PartialContentWithoutRange",
     .answer = [](const RecordedRequest&) { return ScriptedResponse::Status(206, kContents); },
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "Bad response header: bad Content-Range: "},
    // --- lengths
    {.name = "LengthBeyondInt64",
     .answer =
         [](const RecordedRequest&)
     {
         // The automatic length is turned off, so the only Content-Length is this hand-written
         // one, 2^63. That is one past INT64_MAX and must fail the header parse.
         ScriptedResponse response = ScriptedResponse::Status(200, "x");
         response.mAnnounceLength = false;
         return WithHeader(response, "Content-Length", "9223372036854775808");
     },
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "Bad response header: "},
    {.name = "LargestLengthBrokenShort",
     .answer =
         [](const RecordedRequest&)
     {
         // Announces INT64_MAX but closes after the 20000 real bytes. The client accepts the
         // largest representable length, delivers everything that came, and reports Interrupted
         // rather than Complete.
         ScriptedResponse response = ScriptedResponse::Status(200, kContents);
         response.mAnnouncedLength = INT64_MAX;
         response.mCut = ScriptedResponse::Cut::Close;
         response.mCutAfter = 20000;
         return response;
     },
     .setupSucceeded = true,
     .result = HttpResultInterrupted,
     .body = kContents,
     .total = INT64_MAX,
     .requests = 1},
    {.name = "NeverReadPastTheLength",
     .answer =
         [](const RecordedRequest&)
     {
         // Ten bytes follow the head, but only 5 are announced. The client must stop at the
         // length, so "EXTRA" never reaches the sink.
         ScriptedResponse response = ScriptedResponse::Status(200, "helloEXTRA");
         response.mAnnouncedLength = 5;
         return response;
     },
     .setupSucceeded = true,
     .result = HttpResultComplete,
     .body = "hello",
     .total = 5,
     .requests = 1},
    {.name = "AnnouncedLengthOverTheLimit",
     .answer = [](const RecordedRequest&) { return ScriptedResponse::Status(200, kContents); },
     .bodyLimit = 19999,
     .setupSucceeded = false,
     .result = HttpResultFailed,
     .body = "",
     .total = 0,
     .requests = 1,
     .logged = "Body too large: 20000 bytes, more than 19999"},
    // --- chunked bodies
    {.name = "ChunkedReadToItsEnd",
     .answer = [](const RecordedRequest&) { return Chunked(777); },
     .setupSucceeded = true,
     .result = HttpResultComplete,
     .body = kContents,
     .total = 20000,
     .requests = 1},
    {.name = "ChunkedOneBytePieces",
     .answer = [](const RecordedRequest&) { return Chunked(1); },
     .setupSucceeded = true,
     .result = HttpResultComplete,
     .body = kContents,
     .total = 20000,
     .requests = 1},
    {.name = "ChunkedAtTheLimit",
     .answer = [](const RecordedRequest&) { return Chunked(4096); },
     .bodyLimit = 20000,
     .setupSucceeded = true,
     .result = HttpResultComplete,
     .body = kContents,
     .total = 20000,
     .requests = 1},
    {.name = "ChunkedOverTheLimit",
     .answer = [](const RecordedRequest&) { return Chunked(4096); },
     .bodyLimit = 10000,
     .setupSucceeded = true,
     .result = HttpResultFailed,
     .body = kContents.substr(0, 10000),
     .total = -1,
     .requests = 1,
     .logged = "Body too large: more than 10000 bytes"},
    {.name = "ChunkedBrokenShort",
     .answer =
         [](const RecordedRequest&)
     {
         // Closes after 5000 encoded bytes, inside the fifth chunk. The total stays -1 because the
         // body never reached its end.
         ScriptedResponse response = Chunked(1000);
         response.mCut = ScriptedResponse::Cut::Close;
         response.mCutAfter = 5000;
         return response;
     },
     .setupSucceeded = true,
     .result = HttpResultInterrupted,
     // Four chunks of 1007 encoded bytes, then 5 of a size line and 967 of data.
     .body = kContents.substr(0, 4967),
     .total = -1,
     .requests = 1},
    {.name = "ChunkedWithoutItsLastChunk",
     .answer =
         [](const RecordedRequest&)
     {
         // The empty tail drops the terminating chunk and the close ends the stream. All 20000
         // bytes arrive, yet the result is Interrupted.
         ScriptedResponse response = Chunked(1000);
         response.mChunkedTail = "";
         response.mCloseAfter = true;
         return response;
     },
     .setupSucceeded = true,
     .result = HttpResultInterrupted,
     .body = kContents,
     .total = -1,
     .requests = 1},
    {.name = "ChunkedBadSize",
     .answer =
         [](const RecordedRequest&)
     {
         // One chunk carries the whole body. The tail then puts a size line that is not
         // hexadecimal where the last chunk belongs, and the data already decoded stays in the
         // sink.
         ScriptedResponse response = Chunked(20000);
         response.mChunkedTail = "zz\r\n\r\n";
         return response;
     },
     .setupSucceeded = true,
     .result = HttpResultFailed,
     .body = kContents,
     .total = -1,
     .requests = 1,
     .logged = "Bad chunked body: chunk size expected"},
    {.name = "ChunkedHugeSize",
     .answer =
         [](const RecordedRequest&)
     {
         // The empty body makes the tail the only chunk. Its size line asks for far more than the
         // client accepts, so the client fails before any data is delivered.
         ScriptedResponse response = ScriptedResponse::Status(200, "");
         response.mChunkSize = 1;
         response.mChunkedTail = "1000000000000000\r\nxx";
         return response;
     },
     .setupSucceeded = true,
     .result = HttpResultFailed,
     .body = "",
     .total = -1,
     .requests = 1,
     .logged = "Bad chunked body: chunk size too large"},
};

// Names each instance after its row, so a failure reads like
// Cases/HttpClientBounds.EndTheTransferAsTheyShould/RangeNotANumber.
INSTANTIATE_TEST_SUITE_P(Cases, HttpClientBounds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClientBounds, ChunkedBodyLeavesTheConnectionReusable)
{
    LoopbackHttpServer server(
        [](const RecordedRequest& request)
        {
            // Every target other than /plain gets the 20000-byte chunked body.
            if (request.mTarget == "/plain")
                return ScriptedResponse::Status(200, "next");
            return Chunked(3000);
        });
    HttpClient client;
    client.Setup(server.Url("/chunked"));
    // A chunked response has no known total, -1, until its last chunk. After that the total
    // becomes the 20000 bytes read and progress reaches 1.
    EXPECT_EQ(client.GetTotalLenght(), -1);
    EXPECT_EQ(ReadAll(client), kContents);
    EXPECT_EQ(client.GetTotalLenght(), 20000);
    EXPECT_EQ(client.GetProgress(), 1.0);
    client.Setup(server.Url("/plain"));
    EXPECT_EQ(ReadAll(client), "next");
    // A single connection for both requests shows the chunked body was consumed up to its
    // terminator, leaving nothing to be read as the next response.
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// Abort from another thread while the client waits for a head that does not
// come: the wait ends long before any of the client's time-outs.
TEST(HttpClientAbort, EndsAWaitForASilentServer)
{
    LoopbackHttpServer server(
        [](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(200, "late");
            // The head is held back for 120 s, so the transfer can end only through Abort.
            response.mDelayBeforeHead = 120s;
            return response;
        });
    HttpClient client;
    auto transfer = std::async(std::launch::async, [&] { client.Setup(server.Url("/r")); });
    // Waits until the request has reached the server, so Abort lands while the client waits for
    // the head rather than before it connects.
    ASSERT_TRUE(server.WaitForRequests(1, kGenerous));
    client.Abort();
    // Below the 10 s head time-out: only the abort can have ended it.
    ASSERT_EQ(transfer.wait_for(5s), std::future_status::ready);
    // Rethrows anything the Setup thread threw.
    transfer.get();
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);

    // Still aborted, then usable again.
    client.Setup(server.Url("/r"));
    // The abort persists: this Setup fails at once with a connection error and sends nothing, as
    // the unchanged request count of 1 shows.
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// The same while the TLS handshake waits: a plain server never answers it.
TEST(HttpClientAbort, EndsATlsHandshakeWithASilentServer)
{
    // The plain server never completes a TLS handshake, so the client stays in the handshake until
    // aborted.
    LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse::Status(200); });
    HttpClient client;
    auto transfer = std::async(std::launch::async,
                               [&] { client.Setup("https://" + server.HostAndPort() + "/r"); });
    // Polls for the TCP connection rather than a request, since no request can arrive before the
    // handshake. The deadline keeps the loop finite.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (server.ConnectionCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    client.Abort();
    ASSERT_EQ(transfer.wait_for(5s), std::future_status::ready);
    transfer.get();
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    // No recorded request shows the client never got past the handshake.
    EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientAbort, EndsAStalledBodyAsInterrupted)
{
    LoopbackHttpServer server(
        [](const RecordedRequest& request)
        {
            // Only the first request, which has no Range header, stalls after 10000 bytes. The
            // resumed request is served in full from its offset.
            ScriptedResponse response = ScriptedResponse::Resource(kContents, request);
            if (!request.Header("Range"))
                response.mStallAfter = 10000;
            return response;
        });
    HttpClient client;
    std::ostringstream sink;
    client.Setup(server.Url("/r"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    // Waits until the server has stopped sending, so the reader drains what came and then blocks
    // on a silent connection.
    ASSERT_TRUE(server.WaitForStall(kGenerous));
    auto reading = std::async(std::launch::async,
                              [&]
                              {
                                  while (client.HasBytesToRead())
                                      client.Read(sink);
                              });
    // Abort may come before or during the reader's blocking read; either way the loop must end
    // with Interrupted.
    client.Abort();
    ASSERT_EQ(reading.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(client.GetResult(), HttpResultInterrupted);
    const int64_t position = client.GetPosition();
    // What was delivered before the abort is an exact prefix, so GetPosition serves as the resume
    // offset.
    EXPECT_EQ(sink.str(), kContents.substr(0, static_cast<size_t>(position)));

    // Needed before the next Setup, because an abort stays in force across Setup, as
    // EndsAWaitForASilentServer shows.
    client.ClearAbort();
    // Resumes with a Range from the position and appends to the same sink, so the sink must end up
    // equal to kContents.
    client.StartingAt(position).Setup(server.Url("/r"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    while (client.HasBytesToRead())
        client.Read(sink);
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    EXPECT_TRUE(sink.str() == kContents);
}
} // namespace

namespace
{
TEST(HttpResourceClientBounds, QueryEndsWithinItsTimeLimit)
{
    // Pins the default query limit, then overrides it with 500 ms below so the test stays short.
    EXPECT_EQ(Korvane::UpdateManager::HttpResourceClient::kQueryTimeLimit, 30s);
    // Fast enough for the rate bound, far too slow for the time limit.
    LoopbackHttpServer server(
        [](const RecordedRequest&)
        {
            // The body is 20029 bytes. At 2000 bytes per 100 ms it takes about a second to arrive,
            // twice the 500 ms limit.
            ScriptedResponse response = ScriptedResponse::Status(
                200, "{\"total\": 1, \"resources\": []}" + std::string(20000, ' '));
            response.mDripInterval = 100ms;
            response.mDripBytes = 2000;
            return response;
        });
    CapturedLog log("web");
    Korvane::UpdateManager::HttpResourceClient client;
    client.LimitTransferTime(500ms);
    boost::property_tree::ptree tree;
    auto query =
        std::async(std::launch::async, [&] { return client.Get(server.Url("/api"), tree, {}); });
    ASSERT_EQ(query.wait_for(kGenerous), std::future_status::ready);
    // Get reports failure through its return value, and the cut shows as Interrupted.
    EXPECT_FALSE(query.get());
    EXPECT_EQ(client.GetResult(), HttpResultInterrupted);
    const std::string output = log.Release();
    EXPECT_NE(output.find("Transfer cut: time limit passed"), std::string::npos) << output;
}
} // namespace

namespace
{
// The time limit holds while the head is still coming, too.
TEST(HttpResourceClientBounds, QueryWithADrippedHeadEndsWithinItsTimeLimit)
{
    LoopbackHttpServer server(
        [](const RecordedRequest&)
        {
            // The 200-byte padding keeps the dripped head coming well past the 500 ms limit, so
            // the limit must apply before any body exists.
            ScriptedResponse response = ScriptedResponse::Status(200, "{}");
            response.mHeaders.emplace_back("X-Padding", std::string(200, 'p'));
            response.mDripInterval = 100ms;
            response.mDripHead = true;
            return response;
        });
    CapturedLog log("web");
    Korvane::UpdateManager::HttpResourceClient client;
    client.LimitTransferTime(500ms);
    boost::property_tree::ptree tree;
    auto query =
        std::async(std::launch::async, [&] { return client.Get(server.Url("/api"), tree, {}); });
    ASSERT_EQ(query.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(query.get());
    const std::string output = log.Release();
    EXPECT_NE(output.find("time limit passed"), std::string::npos) << output;
}
} // namespace
