#include "http/NetworkSettings.h"
#include "resources/HttpClient.h"

#include "support/CapturedLog.h"
#include "support/ForwardProxy.h"
#include "support/LoopbackHttpServer.h"
#include "support/ResourceServerProcess.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <memory>
#include <sstream>

using Korvane::Testing::CapturedLog;
using Korvane::Testing::ForwardProxy;
using Korvane::Testing::LoopbackHttpServer;
using Korvane::Testing::RecordedRequest;
using Korvane::Testing::ResourceServerProcess;
using Korvane::Testing::ScriptedResponse;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::TestCertificates;
using Korvane::Testing::WriteFile;
using Korvane::UpdateManager::HttpClient;
using Korvane::UpdateManager::HttpResultComplete;
using Korvane::UpdateManager::HttpResultConnectionError;
using Korvane::UpdateManager::HttpResultNone;
using Korvane::UpdateManager::NetworkSettings;

namespace
{
const std::string kBody(100000, 'p');

std::string ReadAll(HttpClient& client)
{
    std::ostringstream sink;
    while (client.HasBytesToRead())
        client.Read(sink);
    return sink.str();
}

struct ProxyCase
{
    const char* name;
    bool https;
    const char* proxyAccepts;     // credentials the proxy asks for; "" for none
    const char* proxyCredentials; // in the proxy setting, "user:password"; "" for none
    bool proxySchemeWritten;      // "http://" in front of the proxy setting
    const char* noProxy;
    bool throughProxy;
    int result;
};

void PrintTo(const ProxyCase& c, std::ostream* out)
{
    *out << c.name;
}

class ThroughProxy : public ::testing::TestWithParam<ProxyCase>
{
};

TEST_P(ThroughProxy, ReachesTheOrigin)
{
    const ProxyCase& c = GetParam();
    if (c.https && !TestCertificates::Available())
        GTEST_SKIP() << "no " << TestCertificates::kOpenssl;
    TempDirectory directory;
    ForwardProxy proxy(directory.Path(), c.proxyAccepts);
    ASSERT_FALSE(proxy.HostAndPort().empty());

    // The origin: a loopback server for http, resource-server with a test
    // certificate for https.
    NetworkSettings network;
    std::string url;
    std::unique_ptr<LoopbackHttpServer> plain;
    std::unique_ptr<TestCertificates> ca;
    std::unique_ptr<ResourceServerProcess> secure;
    if (c.https)
    {
        ca = std::make_unique<TestCertificates>();
        const auto files = ca->IssueServer("loopback", {"localhost"}, {"127.0.0.1"});
        boost::filesystem::create_directories(directory / "root");
        WriteFile(directory / "root" / "files" / "Setup.dmg", kBody);
        secure = std::make_unique<ResourceServerProcess>(
            RESOURCE_SERVER_PATH, directory / "root", directory / "server.log",
            std::vector<std::string>{"--tls-cert", files.mCertificate.string(), "--tls-key",
                                     files.mKey.string()});
        ASSERT_FALSE(secure->HostAndPort().empty());
        url = secure->Url("https", "/files/Setup.dmg");
        network.caFile = ca->CaFile().string();
    }
    else
    {
        plain = std::make_unique<LoopbackHttpServer>(
            [](const RecordedRequest&) { return ScriptedResponse::Status(200, kBody); });
        url = plain->Url("/files/Setup.dmg");
    }
    const std::string credentials =
        *c.proxyCredentials == '\0' ? "" : std::string(c.proxyCredentials) + "@";
    const std::string setting =
        (c.proxySchemeWritten ? "http://" : "") + credentials + proxy.HostAndPort();
    (c.https ? network.httpsProxy : network.httpProxy) = setting;
    network.noProxy = c.noProxy;

    CapturedLog log("web");
    HttpClient client(network);
    client.Setup(url);
    const std::string body = ReadAll(client);
    // A second request on the same settings.
    client.Setup(url);
    const std::string again = ReadAll(client);
    const std::string output = log.Release();

    EXPECT_EQ(client.GetResult(), c.result) << output;
    if (c.result == HttpResultComplete)
    {
        EXPECT_EQ(body, kBody);
        EXPECT_EQ(again, kBody);
    }
    const auto seen = proxy.Requests();
    if (!c.throughProxy)
    {
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(output.find("via proxy"), std::string::npos) << output;
        return;
    }
    ASSERT_FALSE(seen.empty());
    const std::string origin =
        url.substr(url.find("://") + 3, url.find("/files") - url.find("://") - 3);
    EXPECT_EQ(seen[0].mMethod, c.https ? "CONNECT" : "GET");
    EXPECT_EQ(seen[0].mTarget, c.https ? origin : url);
    if (*c.proxyCredentials != '\0')
    {
        const std::string user =
            std::string(c.proxyCredentials).substr(0, std::string(c.proxyCredentials).find(':'));
        EXPECT_TRUE(seen[0].Header("Proxy-Authorization").has_value());
        EXPECT_NE(output.find("via proxy http://" + user + ":********@" + proxy.HostAndPort()),
                  std::string::npos)
            << output;
        const std::string password =
            std::string(c.proxyCredentials).substr(std::string(c.proxyCredentials).find(':') + 1);
        EXPECT_EQ(output.find(password), std::string::npos) << output;
    }
    else
    {
        EXPECT_EQ(seen[0].Header("Proxy-Authorization"), std::nullopt);
        EXPECT_NE(output.find("via proxy http://" + proxy.HostAndPort()), std::string::npos)
            << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughProxy,
    ::testing::Values(ProxyCase{.name = "HttpThroughTheProxy",
                                .https = false,
                                .proxyAccepts = "",
                                .proxyCredentials = "",
                                .proxySchemeWritten = true,
                                .noProxy = "",
                                .throughProxy = true,
                                .result = HttpResultComplete},
                      ProxyCase{.name = "HttpProxyWithoutScheme",
                                .https = false,
                                .proxyAccepts = "",
                                .proxyCredentials = "",
                                .proxySchemeWritten = false,
                                .noProxy = "",
                                .throughProxy = true,
                                .result = HttpResultComplete},
                      ProxyCase{.name = "HttpsThroughConnect",
                                .https = true,
                                .proxyAccepts = "",
                                .proxyCredentials = "",
                                .proxySchemeWritten = true,
                                .noProxy = "",
                                .throughProxy = true,
                                .result = HttpResultComplete},
                      ProxyCase{.name = "HttpWithCredentials",
                                .https = false,
                                .proxyAccepts = "proxyuser:pr0xy-s3cret",
                                .proxyCredentials = "proxyuser:pr0xy-s3cret",
                                .proxySchemeWritten = true,
                                .noProxy = "",
                                .throughProxy = true,
                                .result = HttpResultComplete},
                      ProxyCase{.name = "HttpsWithCredentials",
                                .https = true,
                                .proxyAccepts = "proxyuser:pr0xy-s3cret",
                                .proxyCredentials = "proxyuser:pr0xy-s3cret",
                                .proxySchemeWritten = true,
                                .noProxy = "",
                                .throughProxy = true,
                                .result = HttpResultComplete},
                      // The proxy's 407 is the answer: not a success, not a broken connection.
                      ProxyCase{.name = "HttpWrongCredentials",
                                .https = false,
                                .proxyAccepts = "proxyuser:right",
                                .proxyCredentials = "proxyuser:wr0ng-s3cret",
                                .proxySchemeWritten = true,
                                .noProxy = "",
                                .throughProxy = true,
                                .result = HttpResultNone},
                      ProxyCase{.name = "HttpsWrongCredentials",
                                .https = true,
                                .proxyAccepts = "proxyuser:right",
                                .proxyCredentials = "proxyuser:wr0ng-s3cret",
                                .proxySchemeWritten = true,
                                .noProxy = "",
                                .throughProxy = true,
                                .result = HttpResultConnectionError},
                      ProxyCase{.name = "HttpNoProxyForTheHost",
                                .https = false,
                                .proxyAccepts = "",
                                .proxyCredentials = "",
                                .proxySchemeWritten = true,
                                .noProxy = "localhost, 127.0.0.1",
                                .throughProxy = false,
                                .result = HttpResultComplete},
                      ProxyCase{.name = "HttpsNoProxyForAll",
                                .https = true,
                                .proxyAccepts = "",
                                .proxyCredentials = "",
                                .proxySchemeWritten = true,
                                .noProxy = "*",
                                .throughProxy = false,
                                .result = HttpResultComplete},
                      ProxyCase{.name = "HttpNoProxyForAnotherHost",
                                .https = false,
                                .proxyAccepts = "",
                                .proxyCredentials = "",
                                .proxySchemeWritten = true,
                                .noProxy = "example.com",
                                .throughProxy = true,
                                .result = HttpResultComplete}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Proxy, HttpsProxyIsNotUsedForHttp)
{
    TempDirectory directory;
    ForwardProxy proxy(directory.Path());
    LoopbackHttpServer origin([](const RecordedRequest&)
                              { return ScriptedResponse::Status(200, "direct"); });
    NetworkSettings network;
    network.httpsProxy = "http://" + proxy.HostAndPort();
    HttpClient client(network);
    client.Setup(origin.Url("/a"));
    EXPECT_EQ(ReadAll(client), "direct");
    EXPECT_TRUE(proxy.Requests().empty());
}

struct UnusableProxyCase
{
    const char* name;
    const char* setting;
    const char* logged;
};

void PrintTo(const UnusableProxyCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnusableProxy : public ::testing::TestWithParam<UnusableProxyCase>
{
};

// Never a silent direct connection, never the password in the log.
TEST_P(UnusableProxy, IsAConnectionError)
{
    const UnusableProxyCase& c = GetParam();
    LoopbackHttpServer origin([](const RecordedRequest&)
                              { return ScriptedResponse::Status(200, "direct"); });
    NetworkSettings network;
    network.httpProxy = c.setting;
    CapturedLog log("web");
    HttpClient client(network);
    client.Setup(origin.Url("/a"));
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    EXPECT_TRUE(origin.Requests().empty());
    const std::string output = log.Release();
    EXPECT_NE(output.find(c.logged), std::string::npos) << output;
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableProxy,
    ::testing::Values(UnusableProxyCase{"OtherScheme", "socks5://user:s0cks-s3cret@127.0.0.1:1",
                                        "unsupported proxy scheme"},
                      UnusableProxyCase{"BadPort", "http://user:s3cret@127.0.0.1:99999999",
                                        "unparsable proxy setting"},
                      UnusableProxyCase{"NoHost", "http://user:s3cret@:8080",
                                        "proxy without a host"},
                      UnusableProxyCase{"NobodyListening", "http://user:s3cret@127.0.0.1:1",
                                        "Error connecting to "}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
