/*
 * Checks how HttpClient follows HTTP redirects, using loopback servers whose handlers script each
 * answer from the request they receive. The parameterised suite numbers hops in the path: a
 * handler answers "/hop/N" with a redirect until N passes the case's count, and then it serves the
 * body. Every request is recorded, so the checks can cover both targets and Range headers. Further
 * tests cover a redirect to another scheme, which connections survive a change of host, and a cut
 * download resumed through a redirect to a second server. Each test captures the "web" log channel
 * to look for the client's messages.
 */
#include "resources/HttpClient.h"

#include "ReadAll.h"

#include "support/CapturedLog.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

using Korvane::Testing::CapturedLog;
using Korvane::Testing::LoopbackHttpServer;
using Korvane::Testing::ReadFile;
using Korvane::Testing::RecordedRequest;
using Korvane::Testing::ScriptedResponse;
using Korvane::Testing::TempDirectory;
using Korvane::UpdateManager::HttpClient;
using Korvane::UpdateManager::HttpResultComplete;
using Korvane::UpdateManager::HttpResultFailed;
using Korvane::UpdateManager::HttpResultInterrupted;
using Korvane::UpdateManager::HttpResultNone;

using Korvane::Testing::ReadAll;
using Korvane::Testing::Resource;

namespace
{
enum class Location
{
    AbsolutePath, // "/hop/2"
    RelativePath, // "2", against "/hop/1"
    AbsoluteUrl,  // "http://127.0.0.1:PORT/hop/2"
    // The handler's hop number then stays 1, which never exceeds the case's 1000 redirects, so
    // only the client's own bound ends the chain.
    Loop,         // "/hop/1" again, for ever
    None,         // no Location field
};

// One row of the table: the redirect status and Location style the server uses, and what the
// client is expected to report.
struct RedirectCase
{
    const char* name;
    int status;
    Location location;
    // Hops 1 up to this number get a redirect and higher hops get the body, so N redirects take
    // N+1 requests when all are followed.
    int redirects; // how many redirects before the answer
    // Whether HasSetupSucceeded should be true; the body and total length are checked only then.
    bool followed;
    int result;
    // Refused chains stop at 6 requests: the first one plus the 5 redirects the client follows.
    size_t requests; // that reached the server
    // An empty string is found in any output, so rows with "" check no log text at all.
    const char* logged;
};

// Lets gtest print a case by its name, not its raw bytes, in failure messages.
void PrintTo(const RedirectCase& c, std::ostream* out)
{
    *out << c.name;
}

class Redirects : public ::testing::TestWithParam<RedirectCase>
{
};

TEST_P(Redirects, AreFollowedWithinTheBound)
{
    const RedirectCase& c = GetParam();
    const std::string contents = Resource(3000);
    // Filled in once the server exists, because an absolute Location needs the server's own URL;
    // the handler reads it only when a request arrives, and requests come only after the client is
    // set up.
    LoopbackHttpServer* self = nullptr;
    LoopbackHttpServer server(
        [&](const RecordedRequest& request)
        {
            // The hop is the last path segment, so "/hop/3" gives 3; std::stoi throws on a target
            // without a trailing number, so every target the client sends must end in one.
            const int hop = std::stoi(request.mTarget.substr(request.mTarget.rfind('/') + 1));
            // Past the last redirect the 3000-byte body is served with the request passed in, so
            // its Range can apply; the client starts at byte 1000, so the body read is expected to
            // be the last 2000 bytes.
            if (hop > c.redirects)
                return ScriptedResponse::Resource(contents, request);
            ScriptedResponse response = ScriptedResponse::Status(c.status, "moved");
            const std::string next = std::to_string(hop + 1);
            switch (c.location)
            {
            case Location::AbsolutePath:
                response.mHeaders.emplace_back("Location", "/hop/" + next);
                break;
            case Location::RelativePath:
                // Resolved against the current target: "2" against "/hop/1" should give "/hop/2",
                // and "3" against "/hop/2" should give "/hop/3", as the target check below
                // expects.
                response.mHeaders.emplace_back("Location", next);
                break;
            case Location::AbsoluteUrl:
                response.mHeaders.emplace_back("Location", self->Url("/hop/" + next));
                break;
            case Location::Loop:
                response.mHeaders.emplace_back("Location", "/hop/1");
                break;
            case Location::None:
                break;
            }
            return response;
        });
    // Completes the self-reference that the absolute-URL case uses.
    self = &server;

    CapturedLog log("web");
    HttpClient client;
    // StartingAt(1000) asks for the body from byte 1000, so every request, first and redirected
    // alike, should carry "bytes=1000-".
    client.StartingAt(1000).Setup(server.Url("/hop/1"));
    EXPECT_EQ(client.HasSetupSucceeded(), c.followed);
    const std::string body = ReadAll(client);
    EXPECT_EQ(client.GetResult(), c.result);
    const std::string output = log.Release();
    if (c.followed)
    {
        EXPECT_EQ(body, contents.substr(1000));
        // The total is the full size of the resource, 3000, not the 2000 bytes transferred.
        EXPECT_EQ(client.GetTotalLenght(), 3000);
    }
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (size_t i = 0; i < requests.size(); ++i)
    {
        // The Range header must survive every redirect; streaming the index names the request that
        // lost it.
        EXPECT_EQ(requests[i].Header("Range"), std::optional<std::string>("bytes=1000-")) << i;
        // In a loop every target is "/hop/1", so the numbered-target check fits only the other
        // Location styles.
        if (c.location != Location::Loop)
        {
            EXPECT_EQ(requests[i].mTarget, "/hop/" + std::to_string(i + 1));
        }
    }
    EXPECT_NE(output.find(c.logged), std::string::npos) << output;
}

// The lambda at the end turns each row's name into the test's suffix. FiveHops is the longest
// chain that is followed. SixHopsRefused and LoopRefused both stop after 6 requests, with the
// sixth redirect refused. A 302 without Location, and a 304, are handled like any other unhandled
// status.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redirects,
    ::testing::Values(RedirectCase{.name = "Moved301",
                                   .status = 301,
                                   .location = Location::AbsolutePath,
                                   .redirects = 1,
                                   .followed = true,
                                   .result = HttpResultComplete,
                                   .requests = 2,
                                   .logged = ""},
                      RedirectCase{.name = "Found302",
                                   .status = 302,
                                   .location = Location::AbsolutePath,
                                   .redirects = 1,
                                   .followed = true,
                                   .result = HttpResultComplete,
                                   .requests = 2,
                                   .logged = ""},
                      RedirectCase{.name = "SeeOther303",
                                   .status = 303,
                                   .location = Location::AbsolutePath,
                                   .redirects = 1,
                                   .followed = true,
                                   .result = HttpResultComplete,
                                   .requests = 2,
                                   .logged = ""},
                      RedirectCase{.name = "Temporary307",
                                   .status = 307,
                                   .location = Location::AbsolutePath,
                                   .redirects = 1,
                                   .followed = true,
                                   .result = HttpResultComplete,
                                   .requests = 2,
                                   .logged = ""},
                      RedirectCase{.name = "Permanent308",
                                   .status = 308,
                                   .location = Location::AbsolutePath,
                                   .redirects = 1,
                                   .followed = true,
                                   .result = HttpResultComplete,
                                   .requests = 2,
                                   .logged = ""},
                      RedirectCase{.name = "RelativeLocation",
                                   .status = 302,
                                   .location = Location::RelativePath,
                                   .redirects = 2,
                                   .followed = true,
                                   .result = HttpResultComplete,
                                   .requests = 3,
                                   .logged = ""},
                      RedirectCase{.name = "AbsoluteLocation",
                                   .status = 307,
                                   .location = Location::AbsoluteUrl,
                                   .redirects = 2,
                                   .followed = true,
                                   .result = HttpResultComplete,
                                   .requests = 3,
                                   .logged = ""},
                      RedirectCase{.name = "FiveHops",
                                   .status = 302,
                                   .location = Location::AbsolutePath,
                                   .redirects = 5,
                                   .followed = true,
                                   .result = HttpResultComplete,
                                   .requests = 6,
                                   .logged = ""},
                      RedirectCase{.name = "SixHopsRefused",
                                   .status = 302,
                                   .location = Location::AbsolutePath,
                                   .redirects = 6,
                                   .followed = false,
                                   .result = HttpResultFailed,
                                   .requests = 6,
                                   .logged = "Too many redirects: more than 5"},
                      RedirectCase{.name = "LoopRefused",
                                   .status = 301,
                                   .location = Location::Loop,
                                   .redirects = 1000,
                                   .followed = false,
                                   .result = HttpResultFailed,
                                   .requests = 6,
                                   .logged = "Too many redirects: more than 5"},
                      // Not a redirect to follow: an unhandled status, as any other.
                      RedirectCase{.name = "NoLocation",
                                   .status = 302,
                                   .location = Location::None,
                                   .redirects = 1,
                                   .followed = false,
                                   .result = HttpResultNone,
                                   .requests = 1,
                                   .logged = "Response Header: HTTP/1.1 302"},
                      RedirectCase{.name = "NotModifiedIsNoRedirect",
                                   .status = 304,
                                   .location = Location::AbsolutePath,
                                   .redirects = 1,
                                   .followed = false,
                                   .result = HttpResultNone,
                                   .requests = 1,
                                   .logged = "Response Header: HTTP/1.1 304"}),
    [](const auto& info) { return std::string(info.param.name); });

// A Location with a non-http scheme is not followed: setup fails, the result is failed, and the
// log names the refused address.
TEST(Redirect, ToAnotherSchemeIsRefused)
{
    LoopbackHttpServer server(
        [](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(302);
            response.mHeaders.emplace_back("Location", "ftp://127.0.0.1/file");
            return response;
        });
    CapturedLog log("web");
    HttpClient client;
    client.Setup(server.Url("/a"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpResultFailed);
    const std::string output = log.Release();
    EXPECT_NE(output.find("Redirect refused: unsupported scheme in ftp://127.0.0.1/file"),
              std::string::npos)
        << output;
}

// Trace: round 0 opens origin for /a, opens target after the redirect, and reuses target for the
// direct /b. Round 1 opens origin again and target again, then reuses target. /here opens origin a
// third time. That gives origin 3 connections and target 2, with target serving 4 requests.
TEST(Redirect, ConnectionsAreKeptPerOrigin)
{
    LoopbackHttpServer target([](const RecordedRequest&)
                              { return ScriptedResponse::Status(200, "there"); });
    // Serves /here itself and redirects every other path to target's /b.
    LoopbackHttpServer origin(
        [&target](const RecordedRequest& request)
        {
            if (request.mTarget == "/here")
                return ScriptedResponse::Status(200, "here");
            ScriptedResponse response = ScriptedResponse::Status(302);
            response.mHeaders.emplace_back("Location", target.Url("/b"));
            return response;
        });
    HttpClient client;
    for (int round = 0; round < 2; ++round)
    {
        client.Setup(origin.Url("/a"));
        EXPECT_EQ(ReadAll(client), "there");
        client.Setup(target.Url("/b"));
        EXPECT_EQ(ReadAll(client), "there");
    }
    client.Setup(origin.Url("/here"));
    EXPECT_EQ(ReadAll(client), "here");
    EXPECT_EQ(target.Requests().size(), 4u);
    // Every change of host opens a new connection; the same host keeps one.
    EXPECT_EQ(origin.ConnectionCount(), 3u);
    EXPECT_EQ(target.ConnectionCount(), 2u);
}

// A download whose address redirects to another server, broken in the
// middle and resumed through the same redirect.
TEST(Redirect, ResumedDownloadAcrossTwoServers)
{
    // Large enough that the cut at 123457 falls well inside the body.
    const std::string contents = Resource(300000);
    std::atomic<int> served{0};
    LoopbackHttpServer files(
        [&](const RecordedRequest& request)
        {
            ScriptedResponse response = ScriptedResponse::Resource(contents, request);
            // Counts the answers of the files server; only the first one is cut.
            if (++served == 1)
            {
                // The first answer closes the connection after 123457 bytes of body, so the client
                // should see an interrupted transfer.
                response.mCut = ScriptedResponse::Cut::Close;
                response.mCutAfter = 123457;
            }
            return response;
        });
    // Every request to permalink, the first and the resumed one, is redirected to the same file on
    // files.
    LoopbackHttpServer permalink(
        [&files](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(302);
            response.mHeaders.emplace_back("Location", files.Url("/files/Setup.dmg"));
            return response;
        });

    TempDirectory directory;
    const auto file = directory / "Setup.dmg";
    HttpClient client;
    {
        // The first pass truncates the file; leaving the scope flushes and closes it before the
        // resume reopens it.
        std::ofstream sink(file.string(), std::ios::binary);
        client.Setup(permalink.Url("/latest"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        while (client.HasBytesToRead())
            client.Read(sink);
    }
    // Interrupted rather than failed, with the position equal to the bytes received, so it can
    // serve as the resume point.
    EXPECT_EQ(client.GetResult(), HttpResultInterrupted);
    const int64_t position = client.GetPosition();
    EXPECT_EQ(position, 123457);
    {
        // Opened in append mode, so the resumed bytes follow the 123457 bytes already on disk.
        std::ofstream sink(file.string(), std::ios::binary | std::ios::app);
        // StartingAt sends "bytes=123457-" with the first request and again after the redirect.
        client.StartingAt(position).Setup(permalink.Url("/latest"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        // The second answer must be partial: if the range were ignored, the body would restart at
        // byte 0 and the appended file would not match.
        EXPECT_FALSE(client.RangeIgnored());
        while (client.HasBytesToRead())
            client.Read(sink);
    }
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
    // The total is the full 300000 bytes, not the 176543 bytes left after the resume.
    EXPECT_EQ(client.GetTotalLenght(), 300000);
    // Comparing inside EXPECT_TRUE means a failure does not print both 300000-byte strings.
    EXPECT_TRUE(ReadFile(file) == contents);

    const std::string range = "bytes=" + std::to_string(position) + "-";
    // One request to each server per pass: the first pass carries no Range, and the second carries
    // it to both servers.
    ASSERT_EQ(permalink.Requests().size(), 2u);
    ASSERT_EQ(files.Requests().size(), 2u);
    EXPECT_EQ(permalink.Requests()[0].Header("Range"), std::nullopt);
    EXPECT_EQ(files.Requests()[0].Header("Range"), std::nullopt);
    EXPECT_EQ(permalink.Requests()[1].Header("Range"), std::optional<std::string>(range));
    EXPECT_EQ(files.Requests()[1].Header("Range"), std::optional<std::string>(range));
}
} // namespace
