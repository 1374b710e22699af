// A download that ends before its first byte leaves nothing in Downloads:
// the empty file the updater made for it goes, and the log says why the
// download failed.
#include "ManagerFixture.h"

#include "support/NginxServer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace Korvane::Testing;
using namespace Korvane::UpdateManager;
namespace fs = boost::filesystem;

namespace
{
// Lists bare file names in a folder, without recursing; comparing the result with an empty vector
// proves nothing was left, not even an empty file.
std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// A permalink whose download cannot start, and the servers behind it.
struct DeadEnd
{
    // The test reads an empty permalink as a skip.
    std::string mPermalink;
    NetworkSettings mNetwork;
    // The servers are owned here so they stay up for as long as the test keeps the DeadEnd; only
    // the redirect case fills these fields.
    std::unique_ptr<LoopbackHttpServer> mPlain;
    std::unique_ptr<TestCertificates> mCa;
    std::unique_ptr<NginxServer> mNginx;
};

struct FailedStartCase
{
    // Used both as the printed value and as the test name suffix.
    const char* label;
    // Empty when the peer it needs is missing (the reason is in `skip`).
    DeadEnd (*make)(std::string& skip);
    UpdateStatus status;
    const char* cause; // in the "Download failed" line
};

// Lets gtest print a case by its label instead of as raw bytes.
void PrintTo(const FailedStartCase& c, std::ostream* out)
{
    *out << c.label;
}

// Starts a server only to learn a port, then lets it close at the end of the block, so the
// permalink points at a port where the connection is refused.
DeadEnd RefusedConnection(std::string&)
{
    uint16_t port = 0;
    {
        LoopbackHttpServer gone([](const RecordedRequest&)
                                { return ScriptedResponse::Status(200); });
        port = gone.Port();
    }
    DeadEnd end;
    end.mPermalink = "http://127.0.0.1:" + std::to_string(port) + "/files/Setup.dmg";
    return end;
}

DeadEnd RedirectFromHttpsToHttp(std::string& skip)
{
    DeadEnd end;
    // Missing tools leave mPermalink empty, which the test turns into a skip, with the reason
    // taken from skip.
    if (!TestCertificates::Available() || !NginxServer::Available())
    {
        skip =
            std::string("needs ") + TestCertificates::kOpenssl + " and " + NginxServer::kExecutable;
        return end;
    }
    end.mPlain = std::make_unique<LoopbackHttpServer>(
        [](const RecordedRequest&) { return ScriptedResponse::Status(200, "plain"); });
    end.mCa = std::make_unique<TestCertificates>();
    const auto files = end.mCa->IssueServer("loopback", {"localhost"}, {"127.0.0.1"});
    NginxServer::Options options;
    options.mTlsCertificate = files.mCertificate;
    options.mTlsKey = files.mKey;
    options.mServerDirectives =
        "location = /files/Setup.dmg { return 302 " + end.mPlain->Url("/files/Setup.dmg") + "; }";
    end.mNginx = std::make_unique<NginxServer>(options);
    if (!end.mNginx->Running())
    {
        skip = "nginx did not start: " + end.mNginx->ErrorLog();
        return end;
    }
    end.mPermalink = end.mNginx->Url("/files/Setup.dmg");
    // The test CA is handed to the manager so that the TLS leg itself succeeds and only the
    // redirect can fail the download.
    end.mNetwork.caFile = end.mCa->CaFile().string();
    return end;
}

class FailedStartTest : public ManagerFixture, public ::testing::WithParamInterface<FailedStartCase>
{
};

TEST_P(FailedStartTest, LeavesDownloadsEmpty)
{
    const FailedStartCase& param = GetParam();
    std::string skip;
    DeadEnd end = param.make(skip);
    // GTEST_SKIP returns from the test body, so nothing below it runs.
    if (end.mPermalink.empty())
        GTEST_SKIP() << skip;
    ServedProduct product;
    product.mName = "Product alpha";
    product.mPermalink = end.mPermalink;
    // Size and checksum describe a payload that is never delivered.
    product.mSize = 60000;
    product.mChecksum = Md5Of(Payload(60000));
    Serve("alpha", product);
    MakeManager();
    Manager().SetNetworkSettings(end.mNetwork);
    Manager().SetAdditionalProducts({"alpha"});
    Manager().Update();
    // The resource query must have made the product downloadable before any attempt is made.
    ASSERT_EQ(Status("alpha"), UpdateNeeded);

    // Twice, as the window's retries do: each attempt leaves nothing.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
        // TickUntil drives the manager until the attempt ends, whether it succeeds or not.
        ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));
        // A refused connection pauses the download while a refused redirect fails it, as each case
        // sets.
        EXPECT_EQ(Status("alpha"), param.status);
        EXPECT_EQ(Names(Downloads()), std::vector<std::string>{});
    }
    if (end.mPlain)
    {
        // The plain server must see no request, so the redirect was refused rather than followed.
        EXPECT_TRUE(end.mPlain->Requests().empty());
    }

    const std::string log = FinishAndReadLog();
    // The failure line gives the installer path in quotes, followed by the case's cause.
    EXPECT_NE(log.find("Download failed (\"" + (Downloads() / "Setup.dmg").string() +
                       "\"): " + param.cause),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Download complete"), std::string::npos) << log;
}

// Each case pairs a way to break the start with the status and the logged cause it must produce;
// the name generator makes the label the test name.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedStartTest,
    ::testing::Values(FailedStartCase{"ConnectionRefused", &RefusedConnection, DownloadPaused,
                                      "no connection to the server"},
                      FailedStartCase{"RedirectFromHttpsToHttp", &RedirectFromHttpsToHttp,
                                      DownloadFailed, "the answer was refused"}),
    [](const ::testing::TestParamInfo<FailedStartCase>& info)
    { return std::string(info.param.label); });
} // namespace
