/*
 * Exercises HttpClient against a LoopbackHttpServer scripted per test. The tests cover URL forms,
 * Range requests and resumption, the read chunk size, chunked decoding, 416 answers, broken and
 * abandoned bodies, statuses, password masking in logs, and sending a request once more when a
 * kept-alive connection proves closed. The helpers act as the download worker does: ReadAll drains
 * Read into a stream, and WebLog restarts the CLog singleton so that "web" debug lines land in
 * captured standard output. Many tests reuse one client for several Setup calls and then check
 * ConnectionCount to show whether a connection was kept, and Requests to show what reached the
 * server.
 */
#include "resources/HttpClient.h"

#include "basictools/logger/CLog.h"
#include "support/CapturedStdout.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

using Korvane::Testing::CapturedStdout;
using Korvane::Testing::LoopbackHttpServer;
using Korvane::Testing::RecordedRequest;
using Korvane::Testing::ScriptedResponse;
using Korvane::Testing::TempDirectory;
using Korvane::UpdateManager::HttpClient;
using Korvane::UpdateManager::HttpResultComplete;
using Korvane::UpdateManager::HttpResultConnectionError;
using Korvane::UpdateManager::HttpResultFailed;
using Korvane::UpdateManager::HttpResultInterrupted;
using Korvane::UpdateManager::HttpResultNone;

namespace
{
// The bound for WaitForStall in CountersCanBeReadFromAnotherThread.
constexpr auto kBound = std::chrono::seconds(20);

// 'a'..'z' repeated, so a misplaced byte shows.
std::string Resource(size_t size)
{
    // For example, index 27 holds 'b', since 27 % 26 is 1.
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Reads every chunk into `sink` as the download worker does; returns the chunk sizes.
std::vector<int64_t> ReadAll(HttpClient& client, std::ostream& sink)
{
    // Each Read returns the bytes it moved, so tests can compare the split against kChunkSize.
    std::vector<int64_t> chunks;
    while (client.HasBytesToRead())
        chunks.push_back(client.Read(sink));
    return chunks;
}

// Log lines of channel "web", captured from standard output.
class WebLog
{
  public:
    // The logger is destroyed before capture starts and recreated by getInstance after it, so the
    // instance that logs during the test exists only while standard output is captured. The "web"
    // channel goes to debug so header and connection lines appear.
    WebLog()
    {
        CSingleton<CLog>::destroyInstance();
        mCapture.emplace();
        CSingleton<CLog>::getInstance()->SetChannelLevels({{"web", eLogDebug}});
    }
    // Destroys the logger before ending the capture, so the instance that wrote the captured lines
    // ends while capture is still on.
    std::string Release()
    {
        CSingleton<CLog>::destroyInstance();
        return mCapture->Release();
    }

  private:
    // Optional so the capture starts in the constructor body, after the old logger is gone, rather
    // than during member initialisation before it.
    std::optional<CapturedStdout> mCapture;
};

LoopbackHttpServer ServingResource(const std::string& contents)
{
    // The answer copies `contents`, so the server does not depend on the caller's string after
    // this returns.
    return LoopbackHttpServer([contents](const RecordedRequest& request)
                              { return ScriptedResponse::Resource(contents, request); });
}
} // namespace

TEST(HttpClient, BareHostGetsTheHttpScheme)
{
    LoopbackHttpServer server([](const RecordedRequest&)
                              { return ScriptedResponse::Status(200, "ok"); });
    HttpClient client;
    // No scheme, plus a query string; the request must still be a GET with the path and query
    // intact.
    client.Setup(server.HostAndPort() + "/a/b?c=1");
    EXPECT_TRUE(client.HasSetupSucceeded());
    std::ostringstream sink;
    ReadAll(client, sink);
    EXPECT_EQ(sink.str(), "ok");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].mMethod, "GET");
    EXPECT_EQ(server.Requests()[0].mTarget, "/a/b?c=1");
}

TEST(HttpClient, CapitalSchemeIsKeptAndEmptyPathIsRoot)
{
    LoopbackHttpServer server([](const RecordedRequest&)
                              { return ScriptedResponse::Status(200, "ok"); });
    HttpClient client;
    // An upper-case scheme and no path at all; the request target comes out as "/".
    client.Setup("HTTP://" + server.HostAndPort());
    EXPECT_TRUE(client.HasSetupSucceeded());
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].mTarget, "/");
}

TEST(HttpClient, RangeHeaderOnlyForAPositiveOffset)
{
    const std::string contents = Resource(1500);
    LoopbackHttpServer server = ServingResource(contents);
    HttpClient client;
    std::ostringstream sink;
    client.Setup(server.Url("/r"));
    ReadAll(client, sink);
    // The same client and server; only the second request asks for bytes from 500.
    client.StartingAt(500).Setup(server.Url("/r"));
    ReadAll(client, sink);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Offset 0 sends no Range header at all, rather than bytes=0-.
    EXPECT_EQ(requests[0].Header("Range"), std::nullopt);
    EXPECT_EQ(requests[1].Header("Range"), std::optional<std::string>("bytes=500-"));
    // The connection is kept while host and port stay the same.
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(HttpClient, ResumesWithPartialContent)
{
    const std::string contents = Resource(1500);
    LoopbackHttpServer server = ServingResource(contents);
    TempDirectory directory;
    const auto file = directory / "partial";
    // The file already holds the first 500 bytes, as after an interrupted download.
    Korvane::Testing::WriteFile(file, contents.substr(0, 500));

    HttpClient client;
    EXPECT_EQ(client.GetProgress(), 0.0);
    client.StartingAt(500).Setup(server.Url("/r"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), 1500);
    // Progress is 0 right after the resumed Setup, though 500 of the 1500 bytes are on disk. It
    // reaches 1 once the rest is read, and GetPosition ends at 1500, counting the offset.
    EXPECT_EQ(client.GetProgress(), 0.0);
    EXPECT_FALSE(client.RangeIgnored());
    {
        // Appending puts the 1000 new bytes after the 500 already there. The scope closes the
        // stream before the file is read back.
        std::ofstream sink(file.string(), std::ios::binary | std::ios::app);
        ReadAll(client, sink);
    }
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    EXPECT_EQ(client.GetPosition(), 1500);
    EXPECT_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(Korvane::Testing::ReadFile(file), contents);
}

TEST(HttpClient, MovesTheBodyInChunksOfAtMost8192Bytes)
{
    const std::string contents = Resource(20000);
    LoopbackHttpServer server = ServingResource(contents);
    HttpClient client;
    std::ostringstream sink;
    client.Setup(server.Url("/big"));
    const std::vector<int64_t> chunks = ReadAll(client, sink);
    // 20000 bytes arrive as 8192 + 8192 + 3616; no Read moves more than one chunk.
    EXPECT_EQ(chunks, (std::vector<int64_t>{8192, 8192, 3616}));
    EXPECT_EQ(sink.str(), contents);
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
}

// Bodies around the chunk and receive-buffer sizes: the chunks are full
// unless the body ends, the bytes are exact, and the kept-alive connection
// serves the next request.
class HttpClientBodySize : public ::testing::TestWithParam<size_t>
{
};

TEST_P(HttpClientBodySize, FullChunksAndAReusableConnection)
{
    const size_t size = GetParam();
    const std::string contents = Resource(size);
    LoopbackHttpServer server = ServingResource(contents);
    // Expected split: whole kChunkSize chunks, then the remainder, if any. With the 8192 seen
    // above, 65536 + 8192 + 1 gives nine full chunks and one chunk of 1 byte.
    std::vector<int64_t> expectedChunks(size / HttpClient::kChunkSize, HttpClient::kChunkSize);
    if (size % HttpClient::kChunkSize != 0)
        expectedChunks.push_back(static_cast<int64_t>(size % HttpClient::kChunkSize));

    HttpClient client;
    // Two transfers on one client. The single connection checked afterwards shows each body was
    // read exactly to its end.
    for (int transfer = 0; transfer < 2; ++transfer)
    {
        std::ostringstream sink;
        client.Setup(server.Url("/r"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        EXPECT_EQ(ReadAll(client, sink), expectedChunks);
        EXPECT_EQ(sink.str(), contents);
        EXPECT_EQ(client.GetResult(), HttpResultComplete);
        EXPECT_EQ(client.GetPosition(), static_cast<int64_t>(size));
    }
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HttpClientBodySize,
                         ::testing::Values(1, 8191, 8192, 65536, 65536 + 8192 + 1, 300000));

TEST(HttpClient, ChunkedBodyIsDecoded)
{
    LoopbackHttpServer server(
        [](const RecordedRequest& request)
        {
            if (request.mTarget == "/plain")
                return ScriptedResponse::Status(200, "next");
            // The body is chunk-encoded by hand, and an announced length of 5 is sent as well. The
            // chunked coding must win, so the sink gets "hello" rather than the first 5 encoded
            // bytes.
            ScriptedResponse response = ScriptedResponse::Status(200, "5\r\nhello\r\n0\r\n\r\n");
            response.mHeaders.emplace_back("Transfer-Encoding", "chunked");
            response.mAnnouncedLength = 5;
            return response;
        });
    HttpClient client;
    std::ostringstream sink;
    client.Setup(server.Url("/chunked"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    ReadAll(client, sink);
    EXPECT_EQ(sink.str(), "hello");
    EXPECT_EQ(client.GetResult(), HttpResultComplete);

    // Nothing of the chunked body is left to be taken for the next response.
    std::ostringstream next;
    // A leftover terminator from the chunked body would be read here as the start of this
    // response.
    client.Setup(server.Url("/plain"));
    ReadAll(client, next);
    EXPECT_EQ(next.str(), "next");
}

// One 416 answer: the Content-Range the server sends, the offset asked for, and what the client
// must make of the answer.
struct RangeNotSatisfiableCase
{
    const char* name;
    std::string contentRange;
    int64_t offset;
    bool setupSucceeded;
    int result;
    int64_t total;
};

void PrintTo(const RangeNotSatisfiableCase& c, std::ostream* out)
{
    *out << c.name;
}

class HttpClientRangeNotSatisfiable : public ::testing::TestWithParam<RangeNotSatisfiableCase>
{
};

TEST_P(HttpClientRangeNotSatisfiable, Answer)
{
    const RangeNotSatisfiableCase& c = GetParam();
    LoopbackHttpServer server(
        [&c](const RecordedRequest&)
        {
            // Every row answers 416 with the same HTML body; only the Content-Range differs.
            ScriptedResponse response = ScriptedResponse::Status(416, "<html>no</html>");
            response.mHeaders.emplace_back("Content-Range", c.contentRange);
            return response;
        });
    WebLog log;
    HttpClient client;
    client.StartingAt(c.offset).Setup(server.Url("/r"));
    EXPECT_EQ(client.HasSetupSucceeded(), c.setupSucceeded);
    // No row leaves a body to read, not even the one that succeeds.
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), c.result);
    if (c.setupSucceeded)
    {
        EXPECT_EQ(client.GetTotalLenght(), c.total);
    }
    const std::string output = log.Release();
    // The error line must appear exactly for the rows that end Failed. Rows that end None fail
    // setup without logging it.
    const bool errorLogged =
        output.find("Bad response header: Content-Range: " + c.contentRange) != std::string::npos;
    EXPECT_EQ(errorLogged, c.result == HttpResultFailed) << output;
}

// A total equal to the offset counts as already complete (1500 of 1500). A total beyond the offset
// gives neither setup nor result, an unknown total is a failure, and a header without a slash ends
// like ShortOfTheEnd.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientRangeNotSatisfiable,
    ::testing::Values(
        RangeNotSatisfiableCase{"AlreadyComplete", "bytes */1500", 1500, true, HttpResultComplete,
                                1500},
        RangeNotSatisfiableCase{"ShortOfTheEnd", "bytes */1500", 1000, false, HttpResultNone, 0},
        RangeNotSatisfiableCase{"AsteriskTotal", "bytes */*", 1500, false, HttpResultFailed, 0},
        RangeNotSatisfiableCase{"NoSlash", "bytes", 1500, false, HttpResultNone, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, RangeNotSatisfiableLeavesTheConnectionUsable)
{
    const std::string contents = Resource(1500);
    LoopbackHttpServer server = ServingResource(contents);
    HttpClient client;
    std::ostringstream sink;
    // Asking from 1500 on a 1500-byte resource leaves nothing to read yet counts as set up. The
    // next Setup, from 0, must still get the whole body on the same client.
    client.StartingAt(1500).Setup(server.Url("/r"));
    EXPECT_TRUE(client.HasSetupSucceeded());
    EXPECT_FALSE(client.HasBytesToRead());
    client.StartingAt(0).Setup(server.Url("/r"));
    ReadAll(client, sink);
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    EXPECT_EQ(sink.str(), contents);
}

TEST(HttpClient, NotFoundIsNoSetupAndNoResult)
{
    LoopbackHttpServer server([](const RecordedRequest&)
                              { return ScriptedResponse::Status(404, "missing"); });
    WebLog log;
    HttpClient client;
    client.Setup(server.Url("/none"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), HttpResultNone);
    const std::string output = log.Release();
    // A 404 appears only as a logged response header, never as an error line.
    EXPECT_EQ(output.find("| error"), std::string::npos) << output;
    EXPECT_NE(output.find("Response Header: HTTP/1.1 404"), std::string::npos) << output;
}

TEST(HttpClient, RefusedConnectionIsAConnectionError)
{
    // A bound socket that does not listen refuses connections and keeps the port taken.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets bind choose a port, and getsockname reads back which one it took.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

    WebLog log;
    HttpClient client;
    client.Setup(url);
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    EXPECT_EQ(client.GetProgress(), 0.0);
    EXPECT_FALSE(client.HasBytesToRead());
    // Each later Setup on the same client fails the same way. The third carries credentials that
    // the log must mask.
    client.Setup(url);
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    client.Setup("user:s3cret@" + url);
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    close(blocker);
    const std::string output = log.Release();
    // The logged URL keeps the user name but shows asterisks for the password, and the password
    // text appears nowhere.
    EXPECT_NE(output.find("Error connecting to " + url + ": "), std::string::npos) << output;
    EXPECT_NE(output.find("Error connecting to user:********@" + url + ": "), std::string::npos)
        << output;
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
}

TEST(HttpClient, NextSetupAfterAConnectionErrorStartsAFreshConnection)
{
    std::atomic<int> calls{0};
    LoopbackHttpServer server(
        [&calls](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(200, "ok");
            // The second request finds its kept-alive connection closed, and
            // so does its one retry on a new connection.
            ++calls;
            response.mNoResponse = calls == 2 || calls == 3;
            return response;
        });
    HttpClient client;
    std::ostringstream sink;
    client.Setup(server.Url("/1"));
    ReadAll(client, sink);
    client.Setup(server.Url("/2"));
    // /2 fails both on the kept connection and on its retry, so Setup reports a connection error.
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    client.Setup(server.Url("/3"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    ReadAll(client, sink);
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    EXPECT_EQ(sink.str(), "okok");
    // The three connections are the first one, the retry for /2, and a new one for /3.
    EXPECT_EQ(server.ConnectionCount(), 3u);
}

TEST(HttpClient, BodyWithoutLengthEndsAtOnce)
{
    LoopbackHttpServer server(
        [](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(200, "unannounced");
            response.mAnnounceLength = false;
            return response;
        });
    HttpClient client;
    client.Setup(server.Url("/r"));
    EXPECT_TRUE(client.HasSetupSucceeded());
    // Without Content-Length or chunked coding, the body counts as done at once: Complete right
    // after Setup, with nothing to read.
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
}

struct BreakCase
{
    const char* name;
    size_t size;
    ScriptedResponse::Cut cut;
    size_t cutAfter;
    int result;
    int64_t position;
};

void PrintTo(const BreakCase& c, std::ostream* out)
{
    *out << c.name;
}

class HttpClientBrokenBody : public ::testing::TestWithParam<BreakCase>
{
};

TEST_P(HttpClientBrokenBody, ReportsWhereItStopped)
{
    const BreakCase& c = GetParam();
    const std::string contents = Resource(c.size);
    // Captures c and contents by reference; both are declared before the server and outlive it.
    LoopbackHttpServer server(
        [&](const RecordedRequest& request)
        {
            ScriptedResponse response = ScriptedResponse::Resource(contents, request);
            response.mCut = c.cut;
            response.mCutAfter = c.cutAfter;
            return response;
        });
    HttpClient client;
    std::ostringstream sink;
    client.Setup(server.Url("/r"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    ReadAll(client, sink);
    EXPECT_EQ(client.GetResult(), c.result);
    EXPECT_EQ(client.GetPosition(), c.position);
    // The position equals the bytes delivered, and those bytes match the contents up to the break.
    EXPECT_EQ(sink.str(), contents.substr(0, static_cast<size_t>(c.position)));

    // The next transfer resumes on a new connection.
    client.StartingAt(client.GetPosition()).Setup(server.Url("/r"));
    // Only a body that stopped short needs the resume to succeed with bytes=position-. At 1000 of
    // 1000 nothing about the resume is checked.
    if (c.position < static_cast<int64_t>(c.size))
    {
        ASSERT_TRUE(client.HasSetupSucceeded());
        EXPECT_EQ(server.Requests().back().Header("Range"),
                  std::optional<std::string>("bytes=" + std::to_string(c.position) + "-"));
    }
}

// A reset or an orderly close mid-body gives Interrupted, with the position at the cut. A close
// right after the last byte gives Complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientBrokenBody,
    ::testing::Values(BreakCase{"ResetAfter300", 1000, ScriptedResponse::Cut::Reset, 300,
                                HttpResultInterrupted, 300},
                      BreakCase{"OrderlyCloseAfter300", 1000, ScriptedResponse::Cut::Close, 300,
                                HttpResultInterrupted, 300},
                      BreakCase{"OrderlyCloseAtTheEnd", 1000, ScriptedResponse::Cut::Close, 1000,
                                HttpResultComplete, 1000},
                      // Past one receive buffer and not on a chunk boundary: every byte that
                      // arrived before the break reaches the sink.
                      BreakCase{"ResetAfter70001", 200000, ScriptedResponse::Cut::Reset, 70001,
                                HttpResultInterrupted, 70001},
                      BreakCase{"OrderlyCloseAfter70001", 200000, ScriptedResponse::Cut::Close,
                                70001, HttpResultInterrupted, 70001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, WholeResourceForARangedRequestRestartsAtZero)
{
    const std::string contents = Resource(1000);
    LoopbackHttpServer server(
        [&](const RecordedRequest& request)
        { return ScriptedResponse::Resource(contents, request, /*honourRange=*/false); });
    TempDirectory directory;
    const auto file = directory / "partial";
    Korvane::Testing::WriteFile(file, contents.substr(0, 500));

    HttpClient client;
    client.StartingAt(500).Setup(server.Url("/r"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    // The flag is raised and the position restarts at 0, though 500 was asked for. The total is
    // the whole 1000.
    EXPECT_TRUE(client.RangeIgnored());
    EXPECT_EQ(client.GetTotalLenght(), 1000);
    EXPECT_EQ(client.GetPosition(), 0);
    EXPECT_EQ(client.GetProgress(), 0.0);
    // As the download worker does: start the file again before the first byte.
    std::ofstream sink(file.string(), std::ios::binary | std::ios::app);
    // Truncating before the first Read keeps the restarted body from landing after the 500 bytes
    // already in the file.
    if (client.RangeIgnored())
    {
        sink.close();
        sink.open(file.string(), std::ios::binary | std::ios::trunc);
    }
    ReadAll(client, sink);
    sink.close();
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    EXPECT_EQ(client.GetPosition(), 1000);
    EXPECT_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(Korvane::Testing::ReadFile(file), contents);

    // A server that honours the range clears the flag again.
    LoopbackHttpServer honouring = ServingResource(contents);
    client.Setup(honouring.Url("/r"));
    // The flag is decided per Setup: a 206 clears it on the same client.
    EXPECT_FALSE(client.RangeIgnored());
    EXPECT_EQ(client.GetTotalLenght(), 1000);
}

TEST(HttpClient, WholeResourceBrokenAfterARangedRequestCountsFromZero)
{
    const std::string contents = Resource(1000);
    LoopbackHttpServer server(
        [&](const RecordedRequest& request)
        {
            ScriptedResponse response = ScriptedResponse::Resource(contents, request, false);
            response.mCut = ScriptedResponse::Cut::Close;
            response.mCutAfter = 700;
            return response;
        });
    HttpClient client;
    client.StartingAt(500).Setup(server.Url("/r"));
    ASSERT_TRUE(client.RangeIgnored());
    std::ostringstream sink;
    ReadAll(client, sink);
    // Counting restarted at zero with the whole resource, so 700 bytes give position 700, not 500
    // + 700.
    EXPECT_EQ(client.GetPosition(), 700);
    EXPECT_EQ(client.GetResult(), HttpResultInterrupted);
}

TEST(HttpClient, PasswordStaysOutOfTheLog)
{
    LoopbackHttpServer server([](const RecordedRequest&)
                              { return ScriptedResponse::Status(200, "ok"); });
    WebLog log;
    HttpClient client;
    // Credentials in the URL are sent in a Basic Authorization header and logged with the password
    // masked.
    client.Setup("http://user:s3cret@" + server.HostAndPort() + "/private");
    EXPECT_TRUE(client.HasSetupSucceeded());
    const std::string output = log.Release();
    EXPECT_NE(output.find("Authenticate with user:********"), std::string::npos) << output;
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Authorization"),
              std::optional<std::string>("Basic dXNlcjpzM2NyZXQ="));
}

TEST(HttpClient, AbandonedBodyDoesNotSpoilTheNextResponse)
{
    const std::string contents = Resource(100000);
    LoopbackHttpServer server = ServingResource(contents);
    HttpClient client;
    std::ostringstream first;
    client.Setup(server.Url("/r"));
    ASSERT_TRUE(client.HasBytesToRead());
    // Only one chunk of the 100000-byte body is read before the next Setup. The rest must not leak
    // into the second response.
    client.Read(first);
    client.Setup(server.Url("/r"));
    std::ostringstream second;
    ReadAll(client, second);
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    EXPECT_EQ(second.str(), contents);
}

TEST(HttpClient, CountersCanBeReadFromAnotherThread)
{
    const std::string contents = Resource(50000);
    LoopbackHttpServer server(
        [&](const RecordedRequest& request)
        {
            ScriptedResponse response = ScriptedResponse::Resource(contents, request);
            // Stalls after 20000 bytes, so the observer also sees values while the transfer is
            // paused mid-body.
            response.mStallAfter = 20000;
            return response;
        });
    HttpClient client;
    std::atomic<bool> done{false};
    // Checks only bounds, because the values change while the main thread reads.
    std::thread observer(
        [&]
        {
            while (!done)
            {
                const double progress = client.GetProgress();
                EXPECT_GE(progress, 0.0);
                EXPECT_LE(progress, 1.0);
                EXPECT_LE(client.GetPosition(), 50000);
                EXPECT_LE(client.GetTotalLenght(), 50000);
                std::this_thread::yield();
            }
        });
    client.Setup(server.Url("/r"));
    std::ostringstream sink;
    ASSERT_TRUE(client.HasBytesToRead());
    client.Read(sink);
    client.Read(sink);
    // The stall is awaited before it is released, so the observer runs across the paused stretch
    // too.
    EXPECT_TRUE(server.WaitForStall(kBound));
    server.ReleaseStall();
    ReadAll(client, sink);
    // Set only after the last Read so the observer covers the whole transfer; join comes before
    // the final checks.
    done = true;
    observer.join();
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    EXPECT_EQ(sink.str(), contents);
}

TEST(HttpClient, ResumesAFileServedFromDisk)
{
    TempDirectory directory;
    const std::string contents = Resource(30000);
    Korvane::Testing::WriteFile(directory / "served.dmg", contents);
    LoopbackHttpServer server(
        [&](const RecordedRequest& request)
        {
            // Only this one path is served from the file; any other target gets a 404.
            return request.mTarget == "/files/served.dmg"
                       ? ScriptedResponse::File(directory / "served.dmg", request)
                       : ScriptedResponse::Status(404);
        });
    const auto local = directory / "local.dmg";
    Korvane::Testing::WriteFile(local, contents.substr(0, 10000));

    HttpClient client;
    client.StartingAt(10000).Setup(server.Url("/files/served.dmg"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    {
        std::ofstream sink(local.string(), std::ios::binary | std::ios::app);
        ReadAll(client, sink);
    }
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    EXPECT_EQ(client.GetPosition(), 30000);
    EXPECT_EQ(Korvane::Testing::ReadFile(local), contents);

    // A 404 after a complete transfer gives no setup and HttpResultNone, not the earlier Complete.
    client.StartingAt(0).Setup(server.Url("/files/missing.dmg"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpResultNone);
}

TEST(HttpClient, StatusIsTheFinalResponsesAndStartsOverWithEachSetup)
{
    LoopbackHttpServer server(
        [](const RecordedRequest& request)
        {
            if (request.mTarget == "/moved")
            {
                ScriptedResponse response = ScriptedResponse::Status(302);
                response.mHeaders.emplace_back("Location", "/missing");
                return response;
            }
            if (request.mTarget == "/missing")
                return ScriptedResponse::Status(404, "missing");
            return ScriptedResponse::Status(200, "ok");
        });
    struct Case
    {
        std::string path;
        int status;
    };
    // /moved answers 302 to /missing, so its status is the 404 of the final response. The last /ok
    // shows the status does not stay at 404.
    const Case cases[] = {{.path = "/ok", .status = 200},
                          {.path = "/missing", .status = 404},
                          {.path = "/moved", .status = 404},
                          {.path = "/ok", .status = 200}};
    HttpClient client;
    for (const Case& row : cases)
    {
        client.Setup(server.Url(row.path));
        std::ostringstream sink;
        ReadAll(client, sink);
        EXPECT_EQ(client.GetStatus(), row.status) << row.path;
    }
    // No response at all: no status.
    client.Setup("http://127.0.0.1:1/none");
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    // Without any response the status is 0, not the 200 left over from the previous Setup.
    EXPECT_EQ(client.GetStatus(), 0);
}

// --- a kept-alive connection the server closed ------------------------------

struct StaleConnectionCase
{
    const char* name;
    // How the server answers the first request on each connection.
    std::function<void(ScriptedResponse&)> close;
};

class HttpClientStaleConnection : public ::testing::TestWithParam<StaleConnectionCase>
{
};

// The server closes every connection after its answer without saying so:
// each later request finds its reused connection dead before any answer, is
// sent once more on a new connection, and completes.
TEST_P(HttpClientStaleConnection, RequestIsSentOnceMoreOnANewConnection)
{
    const std::string contents = Resource(20000);
    // Reads the current row through GetParam each time the answer is called, and captures contents
    // by reference.
    LoopbackHttpServer server(
        [&contents](const RecordedRequest& request)
        {
            ScriptedResponse response = ScriptedResponse::Resource(contents, request);
            GetParam().close(response);
            return response;
        });
    WebLog log;
    HttpClient client;
    std::string received;
    // Three paths on one client; the second and third each find the previous connection closed.
    for (const char* path : {"/answer", "/answer.minisig", "/files/Setup.dmg"})
    {
        std::ostringstream sink;
        client.Setup(server.Url(path));
        // On failure this prints the log so far, which also releases the capture.
        ASSERT_TRUE(client.HasSetupSucceeded()) << path << "\n" << log.Release();
        ReadAll(client, sink);
        EXPECT_EQ(client.GetResult(), HttpResultComplete) << path;
        EXPECT_EQ(sink.str(), contents) << path;
    }
    // One request per path reached the server: a retry only repeats what
    // the server never received.
    EXPECT_EQ(server.Requests().size(), 3u);
    // Three connections for three requests: each retry opened a new connection, and the dead ones
    // recorded no request.
    EXPECT_EQ(server.ConnectionCount(), 3u);
    const std::string output = log.Release();
    EXPECT_NE(output.find("closed before an answer"), std::string::npos) << output;
}

// The generator returns each row's name, which must consist only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Closes, HttpClientStaleConnection,
    ::testing::Values(StaleConnectionCase{"OrderlyCloseUnannounced", [](ScriptedResponse& response)
                                          { response.mCloseUnannounced = true; }},
                      StaleConnectionCase{"ChunkedThenOrderlyClose",
                                          [](ScriptedResponse& response)
                                          {
                                              response.mCloseUnannounced = true;
                                              response.mChunkSize = 4096;
                                          }}),
    [](const ::testing::TestParamInfo<StaleConnectionCase>& info) { return info.param.name; });

TEST(HttpClient, NewConnectionWithoutAnAnswerIsNotRetried)
{
    LoopbackHttpServer server(
        [](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(200, "ok");
            response.mNoResponse = true;
            return response;
        });
    HttpClient client;
    // On a fresh connection a missing answer is a connection error without a retry, so exactly one
    // request reaches the server.
    client.Setup(server.Url("/1"));
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, ReusedConnectionThatFailsTwiceIsAConnectionError)
{
    // The first answer is whole; the connection is then closed unannounced
    // and every later request is dropped without an answer, on any connection.
    std::atomic<int> calls{0};
    LoopbackHttpServer server(
        [&calls](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(200, "ok");
            response.mCloseUnannounced = true;
            // Pre-increment: the first call is answered and every later one is dropped.
            response.mNoResponse = ++calls > 1;
            return response;
        });
    HttpClient client;
    std::ostringstream sink;
    client.Setup(server.Url("/1"));
    ReadAll(client, sink);
    EXPECT_EQ(sink.str(), "ok");
    client.Setup(server.Url("/2"));
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    // The stale connection got nothing; the new one got the request once.
    EXPECT_EQ(server.Requests().size(), 2u);
}
