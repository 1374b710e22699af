#include "http/NetworkSettings.h"
#include "resources/HttpFailure.h"
#include "resources/HttpResourceClient.h"

#include "support/ForwardProxy.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Korvane::Testing::ForwardProxy;
using Korvane::Testing::LoopbackHttpServer;
using Korvane::Testing::RecordedRequest;
using Korvane::Testing::ScriptedResponse;
using Korvane::Testing::TempDirectory;
using Korvane::UpdateManager::HttpFailure;
using Korvane::UpdateManager::HttpResourceClient;
using Korvane::UpdateManager::NetworkSettings;
using Kind = Korvane::UpdateManager::HttpFailure::Kind;

namespace
{

// "127.0.0.1:PORT" of a port that was free a moment ago: nothing listens.
std::string ClosedAddress()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(probe);
    return "127.0.0.1:" + std::to_string(port);
}

// The parts of one case's world: servers and proxies made for it, the URL
// asked for and the network settings; `$` in expected texts stands for
// `mNamed`, an address only known once the world stands.
struct World
{
    std::vector<std::unique_ptr<LoopbackHttpServer>> mServers;
    std::unique_ptr<ForwardProxy> mProxy;
    std::string mUrl;
    NetworkSettings mNetwork;
    std::string mNamed;

    LoopbackHttpServer& Serve(LoopbackHttpServer::Handler handler)
    {
        mServers.push_back(std::make_unique<LoopbackHttpServer>(std::move(handler)));
        return *mServers.back();
    }
};

struct FailureCase
{
    const char* name;
    std::function<void(World&, const TempDirectory&)> make;
    Kind kind;
    std::vector<std::string> named; // parts of FailureText(); "$" is World::mNamed
};

ScriptedResponse Answer(int status)
{
    return ScriptedResponse::Status(status);
}

const FailureCase kCases[] = {
    {.name = "UnknownProduct",
     .make =
         [](World& world, const TempDirectory&)
     {
         auto& server = world.Serve([](const RecordedRequest&) { return Answer(404); });
         world.mUrl = server.Url("/api/resources/soft/demo/linux/latest");
         world.mNamed = world.mUrl;
     },
     .kind = Kind::Status,
     .named = {"$ answered 404 Not Found"}},
    {.name = "ServerDown",
     .make =
         [](World& world, const TempDirectory&)
     {
         world.mNamed = ClosedAddress();
         world.mUrl = "http://" + world.mNamed + "/x";
     },
     .kind = Kind::Unreachable,
     .named = {"cannot connect to $ (Connection refused)"}},
    {.name = "UnknownHost",
     .make = [](World& world, const TempDirectory&)
     { world.mUrl = "http://updates.nonexistent.invalid/x"; },
     .kind = Kind::HostNotFound,
     .named = {"cannot find the host updates.nonexistent.invalid ("}},
    {.name = "ProxyDown",
     .make =
         [](World& world, const TempDirectory&)
     {
         world.mNamed = ClosedAddress();
         world.mNetwork.httpProxy = "http://" + world.mNamed;
         world.mUrl = "http://127.0.0.1:9/x";
     },
     .kind = Kind::ProxyUnreachable,
     .named = {"cannot connect to the proxy $ (Connection refused)"}},
    {.name = "ProxyForbidsTheTunnel",
     .make =
         [](World& world, const TempDirectory&)
     {
         auto& proxy = world.Serve([](const RecordedRequest&) { return Answer(403); });
         world.mNamed = proxy.HostAndPort();
         world.mNetwork.httpsProxy = world.mNamed;
         world.mUrl = "https://127.0.0.1:9/x";
     },
     .kind = Kind::ProxyRefused,
     .named = {"the proxy $ refused the tunnel to 127.0.0.1:9 with 403 Forbidden"}},
    {.name = "ProxyWantsCredentials",
     .make =
         [](World& world, const TempDirectory& directory)
     {
         world.mProxy = std::make_unique<ForwardProxy>(directory.Path(), "user:secret");
         world.mNamed = world.mProxy->HostAndPort();
         world.mNetwork.httpsProxy = world.mNamed;
         world.mUrl = "https://127.0.0.1:9/x";
     },
     .kind = Kind::ProxyRefused,
     .named = {"the proxy $ refused", "407 Proxy Authentication Required"}},
    {.name = "StatusThroughAProxy",
     .make =
         [](World& world, const TempDirectory&)
     {
         auto& proxy = world.Serve([](const RecordedRequest&) { return Answer(502); });
         world.mNamed = proxy.HostAndPort();
         world.mNetwork.httpProxy = world.mNamed;
         world.mUrl = "http://127.0.0.1:9/x";
     },
     .kind = Kind::Status,
     .named = {"http://127.0.0.1:9/x answered 502 Bad Gateway through the proxy $"}},
    {.name = "RedirectToFtp",
     .make =
         [](World& world, const TempDirectory&)
     {
         auto& server = world.Serve(
             [](const RecordedRequest&)
             {
                 ScriptedResponse response = Answer(302);
                 response.mHeaders.emplace_back("Location", "ftp://files.example/latest");
                 return response;
             });
         world.mUrl = server.Url("/latest");
     },
     .kind = Kind::Refused,
     .named = {"redirect refused: ftp://files.example/latest is not an http or https address"}},
    {.name = "FtpServer",
     .make = [](World& world, const TempDirectory&) { world.mUrl = "ftp://127.0.0.1/latest"; },
     .kind = Kind::Refused,
     .named = {"ftp://127.0.0.1/latest is not an http or https address"}},
    {.name = "BodyCutShort",
     .make =
         [](World& world, const TempDirectory&)
     {
         auto& server = world.Serve(
             [](const RecordedRequest&)
             {
                 ScriptedResponse response = Answer(200);
                 response.mBody = std::string(1000, '{');
                 response.mCut = ScriptedResponse::Cut::Close;
                 response.mCutAfter = 100;
                 return response;
             });
         world.mUrl = server.Url("/latest");
         world.mNamed = world.mUrl;
     },
     .kind = Kind::Broken,
     .named = {"the connection to $ broke (100 bytes of the body received)"}},
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class QueryFailureTest : public ::testing::TestWithParam<FailureCase>
{
};

} // namespace

// A failed query tells what failed where, in words a user can act on.
TEST_P(QueryFailureTest, NamesTheCauseAndTheAddress)
{
    const FailureCase& c = GetParam();
    TempDirectory directory;
    World world;
    c.make(world, directory);

    HttpResourceClient client(world.mNetwork);
    std::string body;
    EXPECT_FALSE(client.Fetch(world.mUrl, body, HttpResourceClient::kMaxAnswerSize));
    const HttpFailure& failure = client.GetFailure();
    EXPECT_EQ(failure.mKind, c.kind) << failure.Text();
    EXPECT_EQ(client.FailureText(), failure.Text());
    for (std::string part : c.named)
    {
        const size_t marker = part.find('$');
        if (marker != std::string::npos)
            part.replace(marker, 1, world.mNamed);
        EXPECT_NE(client.FailureText().find(part), std::string::npos)
            << "'" << part << "' not in '" << client.FailureText() << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, QueryFailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryFailureTest, SuccessLeavesNoFailure)
{
    LoopbackHttpServer server([](const RecordedRequest& request)
                              { return ScriptedResponse::Resource("{\"total\": 0}", request); });
    HttpResourceClient client;
    // The failure of a first query does not stay with the next.
    std::string body;
    EXPECT_FALSE(client.Fetch("ftp://127.0.0.1/x", body, HttpResourceClient::kMaxAnswerSize));
    EXPECT_TRUE(client.Fetch(server.Url("/latest"), body, HttpResourceClient::kMaxAnswerSize));
    EXPECT_TRUE(client.GetFailure().IsNone());
    EXPECT_TRUE(client.FailureText().empty());
}
