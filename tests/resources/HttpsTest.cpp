/*
 * Runs the update client's HTTP code against real HTTPS servers on loopback to check certificate
 * verification, resumed downloads and redirects between schemes. TlsPeer hides whether the peer is
 * the resource server process or an nginx instance, so one parameterised test can run each TlsCase
 * against either. Each test issues fresh certificates from a throwaway CA, writes the files to
 * serve under the peer's root, then points an HttpClient or HttpResourceClient at the peer with a
 * NetworkSettings whose caFile decides what is trusted. Outcomes are judged from result codes, the
 * bytes read and the text captured from the "web" log.
 */
#include "http/NetworkSettings.h"
#include "resources/HttpClient.h"
#include "resources/HttpResourceClient.h"

#include "support/CapturedLog.h"
#include "support/LoopbackHttpServer.h"
#include "support/NginxServer.h"
#include "support/ResourceServerProcess.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <memory>
#include <sstream>

using Korvane::Testing::CapturedLog;
using Korvane::Testing::LoopbackHttpServer;
using Korvane::Testing::NginxServer;
using Korvane::Testing::ReadFile;
using Korvane::Testing::RecordedRequest;
using Korvane::Testing::ResourceServerProcess;
using Korvane::Testing::ScriptedResponse;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::TestCertificates;
using Korvane::Testing::WriteFile;
using Korvane::UpdateManager::HttpClient;
using Korvane::UpdateManager::HttpResourceClient;
using Korvane::UpdateManager::HttpResultComplete;
using Korvane::UpdateManager::HttpResultConnectionError;
using Korvane::UpdateManager::HttpResultFailed;
using Korvane::UpdateManager::NetworkSettings;

namespace
{
// Past one receive buffer, so the body takes the socket path more than once.
std::string Installer(size_t size)
{
    // Each byte is (i * 7 + 3) % 251, so index 0 gives 3, 1 gives 10 and 36 gives 4; a period of
    // 251 rather than 256 makes a body spliced at the wrong offset unlikely to still compare
    // equal.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    return bytes;
}

std::string ReadAll(HttpClient& client)
{
    std::ostringstream sink;
    // Read appends whatever the client has ready to the stream; looping until HasBytesToRead turns
    // false gathers the whole body.
    while (client.HasBytesToRead())
        client.Read(sink);
    return sink.str();
}

enum class Peer
{
    ResourceServer,
    Nginx,
};

enum class Certificate
{
    ForLoopback,    // signed by the test CA, names 127.0.0.1 and localhost
    ForAnotherHost, // signed by the test CA, names only other.example
    FromAnotherCa,  // names 127.0.0.1, signed by a CA nobody trusts
};

// One HTTPS peer on loopback serving `root`, with the certificate the case asks for.
class TlsPeer
{
  public:
    // The resource server branch creates the root before starting the process and passes the
    // certificate and key as --tls-cert and --tls-key; nginx takes them through its Options and
    // supplies its own root. Exactly one of the two pointers ends up set, which Running and Url
    // rely on.
    TlsPeer(Peer peer, const TestCertificates::ServerFiles& files, const TempDirectory& directory)
    {
        if (peer == Peer::ResourceServer)
        {
            boost::filesystem::create_directories(directory / "root");
            mResourceServer = std::make_unique<ResourceServerProcess>(
                RESOURCE_SERVER_PATH, directory / "root", directory / "server.log",
                std::vector<std::string>{"--tls-cert", files.mCertificate.string(), "--tls-key",
                                         files.mKey.string()});
            mRoot = directory / "root";
            return;
        }
        NginxServer::Options options;
        options.mTlsCertificate = files.mCertificate;
        options.mTlsKey = files.mKey;
        mNginx = std::make_unique<NginxServer>(options);
        mRoot = mNginx->Root();
    }

    bool Running() const
    {
        // The resource server counts as running once it has reported an address, that is, a
        // non-empty HostAndPort.
        return mNginx ? mNginx->Running() : !mResourceServer->HostAndPort().empty();
    }
    const boost::filesystem::path& Root() const { return mRoot; }
    std::string Url(const std::string& path) const
    {
        return mNginx ? mNginx->Url(path) : mResourceServer->Url("https", path);
    }

  private:
    std::unique_ptr<ResourceServerProcess> mResourceServer;
    std::unique_ptr<NginxServer> mNginx;
    boost::filesystem::path mRoot;
};

// One row of the certificate check: the peer, the certificate it presents, whether the client
// trusts the test CA, and the outcome expected.
struct TlsCase
{
    const char* name;
    Peer peer;
    Certificate certificate;
    bool trustTestCa; // the test CA given as the CA file
    // When false, the download must fail and logged must appear in the captured log.
    bool accepted;
    const char* logged; // in the log when refused
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const TlsCase& c, std::ostream* out)
{
    *out << c.name;
}

class HttpsPeer : public ::testing::TestWithParam<TlsCase>
{
};

TEST_P(HttpsPeer, VerifiesTheServer)
{
    const TlsCase& c = GetParam();
    if (!TestCertificates::Available())
        GTEST_SKIP() << "no " << TestCertificates::kOpenssl;
    if (c.peer == Peer::Nginx && !NginxServer::Available())
        GTEST_SKIP() << "no " << NginxServer::kExecutable;

    TempDirectory directory;
    TestCertificates ca;
    TestCertificates strangers("Stranger CA");
    // ForLoopback and ForAnotherHost both come from the trusted test CA and differ only in the
    // names they carry, while FromAnotherCa names the loopback address but is issued by the
    // separate Stranger CA, so a refusal in that case can only come from the chain.
    const auto files = c.certificate == Certificate::ForLoopback
                           ? ca.IssueServer("loopback", {"localhost"}, {"127.0.0.1"})
                       : c.certificate == Certificate::ForAnotherHost
                           ? ca.IssueServer("other", {"other.example"}, {})
                           : strangers.IssueServer("stranger", {"localhost"}, {"127.0.0.1"});
    TlsPeer peer(c.peer, files, directory);
    ASSERT_TRUE(peer.Running());
    const std::string contents = Installer(200000);
    WriteFile(peer.Root() / "files" / "Setup.dmg", contents);

    NetworkSettings network;
    // Without this the client gets no caFile, and the cases expect the test CA's certificates to
    // be refused then.
    if (c.trustTestCa)
        network.caFile = ca.CaFile().string();
    CapturedLog log("web");
    HttpClient client(network);
    client.Setup(peer.Url("/files/Setup.dmg"));
    std::string body = ReadAll(client);
    // A resume over the same TLS connection.
    client.StartingAt(70001).Setup(peer.Url("/files/Setup.dmg"));
    // For an accepted case the first read yields all 200000 bytes, the first 70001 are kept, and
    // the resumed read supplies offsets 70001 to 199999, 129999 bytes, giving 200000 again; a
    // resume served from offset 0 would give 270001 bytes and fail the comparison. For a refused
    // case both reads are empty, and so is the body.
    body = body.substr(0, std::min<size_t>(body.size(), 70001)) + ReadAll(client);
    const std::string output = log.Release();

    if (c.accepted)
    {
        EXPECT_EQ(client.GetResult(), HttpResultComplete) << output;
        // The resumed request must have been answered as a range, not with the whole file.
        EXPECT_FALSE(client.RangeIgnored());
        EXPECT_EQ(body, contents);
    }
    else
    {
        // A refusal has to happen during setup and be reported as a connection error, not as a
        // failed HTTP exchange.
        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
        EXPECT_TRUE(body.empty());
        // logged is only consulted here, which is why the accepted rows leave it empty.
        EXPECT_NE(output.find(c.logged), std::string::npos) << output;
    }
}

// Each case's name becomes its test name through the lambda, so names must stay unique and made of
// identifier characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsPeer,
    ::testing::Values(
        TlsCase{.name = "ResourceServerTrustedThroughTheCaFile",
                .peer = Peer::ResourceServer,
                .certificate = Certificate::ForLoopback,
                .trustTestCa = true,
                .accepted = true,
                .logged = ""},
        TlsCase{.name = "NginxTrustedThroughTheCaFile",
                .peer = Peer::Nginx,
                .certificate = Certificate::ForLoopback,
                .trustTestCa = true,
                .accepted = true,
                .logged = ""},
        TlsCase{.name = "ResourceServerPrivateCaNotTrusted",
                .peer = Peer::ResourceServer,
                .certificate = Certificate::ForLoopback,
                .trustTestCa = false,
                .accepted = false,
                .logged = "certificate refused: unable to get local issuer certificate"},
        TlsCase{.name = "NginxPrivateCaNotTrusted",
                .peer = Peer::Nginx,
                .certificate = Certificate::ForLoopback,
                .trustTestCa = false,
                .accepted = false,
                .logged = "certificate refused: unable to get local issuer certificate"},
        TlsCase{.name = "ResourceServerCertificateFromAnotherCa",
                .peer = Peer::ResourceServer,
                .certificate = Certificate::FromAnotherCa,
                .trustTestCa = true,
                .accepted = false,
                .logged = "certificate refused"},
        TlsCase{.name = "ResourceServerCertificateForAnotherHost",
                .peer = Peer::ResourceServer,
                .certificate = Certificate::ForAnotherHost,
                .trustTestCa = true,
                .accepted = false,
                .logged = "certificate does not name 127.0.0.1"},
        TlsCase{.name = "NginxCertificateForAnotherHost",
                .peer = Peer::Nginx,
                .certificate = Certificate::ForAnotherHost,
                .trustTestCa = true,
                .accepted = false,
                .logged = "certificate does not name 127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A caFile that does not exist is treated like an untrusted peer: setup fails with a connection
// error, and the log names the URL being fetched.
TEST(Https, MissingCaFileIsARefusal)
{
    if (!TestCertificates::Available())
        GTEST_SKIP() << "no " << TestCertificates::kOpenssl;
    TempDirectory directory;
    TestCertificates ca;
    TlsPeer peer(Peer::ResourceServer, ca.IssueServer("loopback", {"localhost"}, {"127.0.0.1"}),
                 directory);
    ASSERT_TRUE(peer.Running());
    WriteFile(peer.Root() / "files" / "a", "a");
    NetworkSettings network;
    network.caFile = (directory / "missing.pem").string();
    CapturedLog log("web");
    HttpClient client(network);
    client.Setup(peer.Url("/files/a"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpResultConnectionError);
    const std::string output = log.Release();
    EXPECT_NE(output.find("Error connecting to " + peer.Url("/files/a")), std::string::npos)
        << output;
}

// Fetches a resource answer and its detached signature from the TLS resource server through
// HttpResourceClient.
TEST(Https, ResourceAnswerAndItsSignatureOverTls)
{
    if (!TestCertificates::Available())
        GTEST_SKIP() << "no " << TestCertificates::kOpenssl;
    TempDirectory directory;
    TestCertificates ca;
    TlsPeer peer(Peer::ResourceServer, ca.IssueServer("loopback", {"localhost"}, {"127.0.0.1"}),
                 directory);
    ASSERT_TRUE(peer.Running());
    const std::string answer =
        R"({"total": 1, "resources": [{"product_sku": "p", "version": "2"}]})";
    // The requests below rely on the resource server mapping /api/resources/soft/p/mac/latest to
    // p/mac/latest.json under its root, and the .minisig request to latest.json.minisig.
    WriteFile(peer.Root() / "p" / "mac" / "latest.json", answer);
    // The signature text is only compared byte for byte further down.
    WriteFile(peer.Root() / "p" / "mac" / "latest.json.minisig", "untrusted comment: x\nRWQ=\n");
    NetworkSettings network;
    network.caFile = ca.CaFile().string();

    HttpResourceClient client(network);
    boost::property_tree::ptree tree;
    // The server value carries its scheme; nothing is put in front of it.
    ASSERT_TRUE(client.Get(peer.Url("/api/resources/soft/p/mac/latest"), tree, {}));
    // property_tree keeps JSON values as strings, so total is read back as "1".
    EXPECT_EQ(tree.get<std::string>("total"), "1");

    client.Setup(peer.Url("/api/resources/soft/p/mac/latest.minisig"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(ReadAll(client), "untrusted comment: x\nRWQ=\n");
    // Nothing was written for other, so this setup must fail on the same client that just
    // succeeded.
    client.Setup(peer.Url("/api/resources/soft/p/mac/other.minisig"));
    EXPECT_FALSE(client.HasSetupSucceeded());
}

// A redirect from https to plain http must be refused without contacting the http server, while a
// relative redirect on the same https server is still followed.
TEST(Https, RedirectFromHttpsToHttpIsRefused)
{
    if (!TestCertificates::Available() || !NginxServer::Available())
        GTEST_SKIP() << "needs " << TestCertificates::kOpenssl << " and "
                     << NginxServer::kExecutable;
    LoopbackHttpServer plain([](const RecordedRequest&)
                             { return ScriptedResponse::Status(200, "plain"); });
    TestCertificates ca;
    const auto files = ca.IssueServer("loopback", {"localhost"}, {"127.0.0.1"});
    NginxServer::Options options;
    options.mTlsCertificate = files.mCertificate;
    options.mTlsKey = files.mKey;
    // /down answers with a 302 to the plain loopback server; /up answers with a relative 302 that
    // stays on the https host.
    options.mServerDirectives = "location = /down { return 302 " + plain.Url("/x") +
                                "; }\n    location = /up { return 302 /files/a; }";
    NginxServer nginx(options);
    ASSERT_TRUE(nginx.Running()) << nginx.ErrorLog();
    WriteFile(nginx.Root() / "files" / "a", "secure");
    NetworkSettings network;
    network.caFile = ca.CaFile().string();

    CapturedLog log("web");
    HttpClient client(network);
    client.Setup(nginx.Url("/down"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    // This refusal is reported as HttpResultFailed, unlike certificate problems, which give a
    // connection error.
    EXPECT_EQ(client.GetResult(), HttpResultFailed);
    // An empty record shows the client refused before connecting to the redirect target.
    EXPECT_TRUE(plain.Requests().empty());
    // A redirect that stays on https is followed.
    client.Setup(nginx.Url("/up"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(ReadAll(client), "secure");
    const std::string output = log.Release();
    EXPECT_NE(output.find("Redirect refused: from https to http"), std::string::npos) << output;
}

// The upgrade from http to https is followed, and the https hop is verified against the same
// caFile.
TEST(Https, RedirectFromHttpToHttpsIsFollowed)
{
    if (!TestCertificates::Available())
        GTEST_SKIP() << "no " << TestCertificates::kOpenssl;
    TempDirectory directory;
    TestCertificates ca;
    TlsPeer peer(Peer::ResourceServer, ca.IssueServer("loopback", {"localhost"}, {"127.0.0.1"}),
                 directory);
    ASSERT_TRUE(peer.Running());
    WriteFile(peer.Root() / "files" / "a", "secure");
    const std::string target = peer.Url("/files/a");
    // The lambda holds target by reference; target is declared before the server, so it outlives
    // it.
    LoopbackHttpServer plain(
        [&target](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(301);
            response.mHeaders.emplace_back("Location", target);
            return response;
        });
    NetworkSettings network;
    network.caFile = ca.CaFile().string();
    HttpClient client(network);
    // The first hop goes to the plain server; its 301 points at the https URL of the resource
    // server.
    client.Setup(plain.HostAndPort() + "/a");
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(ReadAll(client), "secure");
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
}
} // namespace
