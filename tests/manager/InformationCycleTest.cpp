/*
 * Drives UpdateManager's information cycle against servers set up by ManagerFixture. Update
 * queries the resources server for the wanted SKUs and builds or refreshes a ProductModel per
 * product, setting its installer status and its file under Downloads. It also fires changed and
 * list-changed events and writes the cycle to the log that FinishAndReadLog reads back. The tests
 * cover which SKUs are requested, how failed connections and bad answers are logged, platform
 * ranges, offline mode, removal of products no longer wanted, and how a running download keeps its
 * URL and file. They also check that the network settings, OS version source, resource client and
 * clock are taken from the context, which is filled in before MakeManager.
 */
#include "ManagerFixture.h"
#include "resources/HttpResourceClient.h"
#include "resources/ReleaseTrust.h"
#include "support/ForwardProxy.h"
#include "support/MinisignTool.h"
#include "trust/Rfc3339.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>

using namespace Korvane::Testing;
using namespace Korvane::UpdateManager;

namespace
{
// Counts occurrences, overlapping ones included, since each search resumes one character past the
// previous hit: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& pattern)
{
    size_t count = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1))
        ++count;
    return count;
}

// How many times one SKU appears in an event list, so repeated events show up.
size_t CountOf(const std::vector<std::string>& skus, const std::string& sku)
{
    return static_cast<size_t>(std::count(skus.begin(), skus.end(), sku));
}

class InformationCycleTest : public ManagerFixture
{
};

TEST_F(InformationCycleTest, AdditionalProductIsRequestedAsNotInstalled)
{
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(1000));
    MakeManager();
    Manager().SetAdditionalProducts({"alpha"});

    // Update with a SKU queries that product only.
    Manager().Update("alpha");

    // Exactly one resource query reaches the served path.
    EXPECT_EQ(Hits(ResourcePath("alpha")), 1u);
    ASSERT_EQ(Manager().Count(), 1u);
    const ProductModel& model = Manager().GetProduct("alpha");
    // A product added only through SetAdditionalProducts has no local install, so it is reported
    // as not_installed.
    EXPECT_EQ(model.mDescription.mLocalVersion, "not_installed");
    EXPECT_EQ(model.mDescription.mName, "Product alpha");
    EXPECT_EQ(model.mDescription.mVersion, "2.0.0");
    EXPECT_EQ(model.mInstaller.GetStatus(), UpdateNeeded);
    EXPECT_EQ(model.mInstaller.GetDownloadURL(), FileUrl("Alpha.dmg"));
    // The installer file takes the last segment of the download URL and is placed under Downloads.
    EXPECT_EQ(model.mInstaller.GetFile(), Downloads() / "Alpha.dmg");
    EXPECT_TRUE(model.mDownloader != nullptr);
    EXPECT_EQ(mEvents.mChanged, std::vector<std::string>{"alpha"});
    EXPECT_EQ(mEvents.mListChanged, 1);

    const std::string log = FinishAndReadLog();
    EXPECT_NE(log.find(" Initialize UpdateManager"), std::string::npos) << log;
    EXPECT_NE(log.find(" Getting descriptions for all products"), std::string::npos) << log;
    EXPECT_NE(log.find("  Local computed data:"), std::string::npos) << log;
    // The whole per-product block must appear verbatim, indentation and quoted path included.
    const std::string data = "Data for Product alpha:\n"
                             "  URL:            " +
                             FileUrl("Alpha.dmg") +
                             "\n"
                             "  SKU:            alpha\n"
                             "  Local version:  not_installed\n"
                             "  Latest Version: 2.0.0\n"
                             "  Installer File: \"" +
                             (Downloads() / "Alpha.dmg").string() +
                             "\"\n"
                             "  Status:         update needed";
    EXPECT_NE(log.find(data), std::string::npos) << log;
    EXPECT_NE(log.find(" Terminate UpdateManager"), std::string::npos) << log;
}

// Without SetAdditionalProducts the SKU is not wanted, so no query goes out and no model is made,
// yet the list-changed event still fires once.
TEST_F(InformationCycleTest, UnwantedUnknownProductIsNotRequested)
{
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(1000));
    MakeManager();

    Manager().Update("alpha");

    EXPECT_EQ(Hits(ResourcePath("alpha")), 0u);
    EXPECT_EQ(Manager().Count(), 0u);
    EXPECT_TRUE(mEvents.mChanged.empty());
    EXPECT_EQ(mEvents.mListChanged, 1);
    // GetProduct throws std::out_of_range for an absent SKU.
    EXPECT_THROW(Manager().GetProduct("alpha"), std::out_of_range);
}

TEST_F(InformationCycleTest, ConnectionFailureStopsTheCycle)
{
    // The server closes at the end of the block, leaving a host and port that refuse connections.
    std::string closedHost;
    {
        LoopbackHttpServer gone([](const RecordedRequest&)
                                { return ScriptedResponse::Status(200); });
        closedHost = gone.HostAndPort();
    }
    // Built by hand rather than with MakeManager so that the manager talks to the closed host;
    // events then have to be attached explicitly.
    mManager = std::make_unique<UpdateManager>("", closedHost);
    mEvents.Attach(*mManager);
    Manager().SetAdditionalProducts({"alpha", "beta"});

    Manager().Update();

    // Both wanted products still get models, left at Unknown.
    ASSERT_EQ(Manager().Count(), 2u);
    EXPECT_EQ(Status("alpha"), Unknown);
    EXPECT_EQ(Status("beta"), Unknown);
    EXPECT_EQ(Manager().GetProduct("beta").mDescription.mLocalVersion, "not_installed");
    // With no answer there is no URL, hence no installer file.
    EXPECT_TRUE(Manager().GetProduct("beta").mInstaller.GetFile().empty());

    const std::string log = FinishAndReadLog();
    EXPECT_EQ(Count(log, " Could not connect to resources server."), 1u) << log;
    // Only the first SKU (in key order) was tried.
    EXPECT_EQ(Count(log, "Error connecting to "), 1u) << log;
    EXPECT_NE(log.find("/alpha/mac/latest"), std::string::npos) << log;
    EXPECT_EQ(log.find("/beta/mac/latest"), std::string::npos) << log;
}

TEST_F(InformationCycleTest, BadAnswersAreLoggedAndTheCycleGoesOn)
{
    // In key order: no resource (404), not JSON, a list whose count differs
    // from its total, a resource of another SKU, and a good one.
    ServedProduct notJson;
    notJson.mRawAnswer = "<html>busy</html>";
    // a-missing is never served, so its query gets a 404.
    Serve("b-html", notJson);
    ServedProduct badList;
    // The total is the string "2" while the list holds one resource.
    badList.mRawAnswer = R"({"total": "2", "resources": [{"product_sku": "c-list"}]})";
    Serve("c-list", badList);
    ServedProduct otherSku;
    otherSku.mName = "Other";
    otherSku.mPermalink = FileUrl("Other.dmg");
    // The answer is well formed but names another SKU.
    otherSku.mProductSku = "someone-else";
    Serve("d-other", otherSku);
    ServeProductWithFile("e-good", "Good.dmg", Payload(10));
    MakeManager();
    Manager().SetAdditionalProducts({"a-missing", "b-html", "c-list", "d-other", "e-good"});

    Manager().Update();

    // Every wanted SKU gets a model, whatever its answer.
    ASSERT_EQ(Manager().Count(), 5u);
    for (const char* sku : {"a-missing", "b-html", "c-list", "d-other"})
    {
        EXPECT_EQ(Status(sku), Unknown) << sku;
        EXPECT_EQ(Manager().GetProduct(sku).mDescription.mLocalVersion, "not_installed") << sku;
    }
    EXPECT_EQ(Status("e-good"), UpdateNeeded);
    // A changed event fires for each of the five new products, failed ones included.
    EXPECT_EQ(mEvents.mChanged.size(), 5u);

    const std::string log = FinishAndReadLog();
    const std::string prefix = " Could not get product information for ";
    // A 404 and a non-JSON body both end in this same message.
    const std::string noResponse = ": invalid response (no response or invalid json format";
    EXPECT_EQ(Count(log, prefix + "a-missing" + noResponse), 1u) << log;
    EXPECT_EQ(Count(log, prefix + "b-html" + noResponse), 1u) << log;
    EXPECT_EQ(Count(log, prefix + "c-list: invalid resource data"), 1u) << log;
    EXPECT_EQ(Count(log, prefix + "d-other: invalid description data"), 1u) << log;
    EXPECT_EQ(Count(log, prefix + "e-good"), 0u) << log;
}

TEST_F(InformationCycleTest, SkuThatMakesAnUnparsableUrlIsABadAnswer)
{
    // The SKU goes into the query path unescaped; the URL parser rejects it.
    ServeProductWithFile("b-good", "Good.dmg", Payload(10));
    MakeManager();
    // a%zz sorts before b-good, so the good product is queried after the failure.
    Manager().SetAdditionalProducts({"a%zz", "b-good"});

    Manager().Update();

    // The unparsable URL is logged in the same way as a missing or non-JSON answer.
    EXPECT_EQ(Status("a%zz"), Unknown);
    EXPECT_EQ(Status("b-good"), UpdateNeeded);
    const std::string log = FinishAndReadLog();
    EXPECT_EQ(Count(log, " Could not get product information for a%zz: invalid response (no "
                         "response or invalid json format"),
              1u)
        << log;
}

TEST_F(InformationCycleTest, OperatingSystemOutsideTheRangeIsNotSupported)
{
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(1000));
    // The second Serve for alpha sets a platform minimum above the OS version reported here.
    ServedProduct product;
    product.mName = "Alpha";
    product.mPermalink = FileUrl("Alpha.dmg");
    product.mPlatformMin = "999.0";
    Serve("alpha", product);
    MakeManager();
    Manager().SetAdditionalProducts({"alpha"});

    Manager().Update("alpha");

    EXPECT_EQ(Status("alpha"), OsNotSupported);
    // A skipped product: ticks leave it alone and announce nothing.
    mEvents.Clear();
    // One tick of the manager's state processing.
    Manager().ProcessState();
    EXPECT_EQ(Status("alpha"), OsNotSupported);
    EXPECT_TRUE(mEvents.mChanged.empty());
}

// The manager judges the platform range by the version its context reports,
// whatever the process-wide source says.
TEST_F(InformationCycleTest, PlatformRangeIsJudgedByTheContextsOsVersion)
{
    struct FixedOsVersion : Korvane::Platform::IOsVersionSource
    {
        // Always reports 12.4.0, whatever machine runs the test.
        Korvane::Platform::OsVersion GetVersion() const override { return {12, 4, 0}; }
    };
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(1000));
    ServedProduct product;
    product.mName = "Alpha";
    product.mPermalink = FileUrl("Alpha.dmg");
    product.mPlatformMin = "12.5";
    Serve("alpha", product);
    ServedProduct beta = product;
    // beta's minimum equals the reported version and alpha's lies one minor release above it, so
    // the minimum is inclusive.
    beta.mPlatformMin = "12.4";
    Serve("beta", beta);
    // Set before MakeManager so the manager is created with this source.
    mContext.mOsVersion = std::make_shared<FixedOsVersion>();
    MakeManager();
    Manager().SetAdditionalProducts({"alpha", "beta"});

    Manager().Update();

    EXPECT_EQ(Status("alpha"), OsNotSupported);
    EXPECT_EQ(Status("beta"), UpdateNeeded);
}

// Every resource query goes through a client the context makes, with the
// network settings in force.
TEST_F(InformationCycleTest, ResourceQueriesUseTheContextsClient)
{
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(1000));
    std::vector<std::string> proxies;
    // The factory records the proxy of each settings object it receives but returns a client
    // without one, so the query still reaches the test server directly.
    mContext.mResourceClient = [&proxies](const NetworkSettings& network)
    {
        proxies.push_back(network.httpProxy);
        return std::make_unique<HttpResourceClient>(NetworkSettings());
    };
    MakeManager();
    NetworkSettings network;
    network.httpProxy = "127.0.0.1:1";
    Manager().SetNetworkSettings(network);
    Manager().SetAdditionalProducts({"alpha"});

    Manager().Update();

    // One query means one client, made with the settings passed to SetNetworkSettings.
    EXPECT_EQ(proxies, std::vector<std::string>{"127.0.0.1:1"});
    EXPECT_EQ(Status("alpha"), UpdateNeeded);
}

TEST_F(InformationCycleTest, FullUpdateRemovesProductsNoLongerWanted)
{
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(100));
    ServeProductWithFile("beta", "Beta.dmg", Payload(100));
    MakeManager();
    Manager().SetAdditionalProducts({"alpha", "beta"});
    // Create builds models for the wanted SKUs; Product(i) lists them in SKU order.
    Manager().Create();
    ASSERT_EQ(Manager().Count(), 2u);
    EXPECT_EQ(Manager().Product(0).mDescription.mSku, "alpha");
    EXPECT_EQ(Manager().Product(1).mDescription.mSku, "beta");
    // A weak pointer observes beta's worker without keeping it alive.
    std::weak_ptr<DownloaderBackgrounder> betaWorker = Manager().GetProduct("beta").mDownloader;

    Manager().SetAdditionalProducts({"alpha"});
    Manager().Update();

    ASSERT_EQ(Manager().Count(), 1u);
    EXPECT_EQ(Manager().Products().begin()->first, "alpha");
    EXPECT_THROW(Manager().GetProduct("beta"), std::out_of_range);
    // Removing beta destroyed its worker, so nothing else owned it.
    EXPECT_TRUE(betaWorker.expired());
}

TEST_F(InformationCycleTest, NewProductFiresOnceAndARepeatedUpdateNever)
{
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(100));
    MakeManager();
    Manager().SetAdditionalProducts({"alpha"});

    Manager().Update("alpha");
    // The changed event fires when the product first appears.
    EXPECT_EQ(CountOf(mEvents.mChanged, "alpha"), 1u);
    EXPECT_EQ(mEvents.mListChanged, 1);

    Manager().Update("alpha");
    Manager().Update();
    EXPECT_EQ(CountOf(mEvents.mChanged, "alpha"), 1u);
    // Repeated updates fire no changed event for an unchanged product, but every update fires
    // list-changed: three updates, three list events, three queries.
    EXPECT_EQ(mEvents.mListChanged, 3);
    EXPECT_EQ(Hits(ResourcePath("alpha")), 3u);
}

TEST_F(InformationCycleTest, CreateWithAVersionSkipsTheScanner)
{
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(100));
    MakeManager();

    // Given a local version, Create compares it with the served 2.0.0 instead of scanning: an
    // equal version gives UpToDate and an older one gives UpdateNeeded.
    Manager().Create("alpha", "2.0.0");
    EXPECT_EQ(Status("alpha"), UpToDate);
    Manager().Create("alpha", "1.9");
    EXPECT_EQ(Status("alpha"), UpdateNeeded);
    EXPECT_EQ(Manager().GetProduct("alpha").mDescription.mLocalVersion, "1.9");
}

TEST_F(InformationCycleTest, OfflineModeMakesNoRequest)
{
    ServeProductWithFile("alpha", "Alpha.dmg", Payload(100));
    MakeManager();
    // Offline mode is set before any product is wanted, so no update ever queries.
    Manager().SetOnlineMode(false);
    Manager().SetAdditionalProducts({"alpha"});

    Manager().Update();

    EXPECT_EQ(Hits(ResourcePath("alpha")), 0u);
    EXPECT_EQ(Status("alpha"), Unknown);
    // No URL, so no installer file and no download.
    EXPECT_FALSE(Manager().LaunchDownload("alpha", true));
}

TEST_F(InformationCycleTest, UrlChangeDuringARunningDownloadKeepsTheOldUrlAndFile)
{
    // An "ftp" installer is queued but never transferred: the product stays
    // in DownloadInProgress with an idle worker.
    ServedProduct product;
    product.mName = "Alpha";
    product.mPermalink = "ftp://127.0.0.1/dl/Old.dmg";
    Serve("alpha", product);
    MakeManager();
    Manager().SetAdditionalProducts({"alpha"});
    Manager().Update("alpha");
    // The ftp download is accepted and queued, which holds the product in DownloadInProgress.
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_EQ(Status("alpha"), DownloadInProgress);

    // Serving alpha again with a new permalink changes the next answer.
    product.mPermalink = FileUrl("New.dmg");
    Serve("alpha", product);
    Manager().Update("alpha");

    const ProductModel& model = Manager().GetProduct("alpha");
    // The description follows the new answer while the installer keeps the URL and file of the
    // download that is still running.
    EXPECT_EQ(model.mDescription.mPermalink, FileUrl("New.dmg"));
    EXPECT_EQ(model.mInstaller.GetDownloadURL(), "ftp://127.0.0.1/dl/Old.dmg");
    EXPECT_EQ(model.mInstaller.GetFile(), Downloads() / "Old.dmg");
    EXPECT_EQ(model.mInstaller.GetStatus(), DownloadInProgress);
}

TEST_F(InformationCycleTest, UnusablePermalinkGetsNoFileAndNoDownload)
{
    // A permalink ending in "/.." would otherwise make the home directory the
    // installer file, which a cancel deletes.
    ServedProduct product;
    product.mName = "Alpha";
    // The served permalink ends in a parent-directory segment.
    product.mPermalink = mServer.Url("/files/..");
    Serve("alpha", product);
    ServeProductWithFile("beta", "Beta.dmg", Payload(100));
    // A file in Downloads that must survive the cancel below.
    Korvane::Testing::WriteFile(Downloads() / "keep.txt", "keep");
    MakeManager();
    Manager().SetAdditionalProducts({"alpha", "beta"});
    Manager().Update();

    EXPECT_EQ(Status("alpha"), UpdateNeeded);
    // No installer file is derived from such a permalink.
    EXPECT_TRUE(Manager().GetProduct("alpha").mInstaller.GetFile().empty());
    EXPECT_FALSE(Manager().LaunchDownload("alpha", false));
    EXPECT_FALSE(Manager().LaunchDownload("alpha", true));
    // Cancel still returns true even though there is no file.
    EXPECT_TRUE(Manager().CancelDownload("alpha"));
    // Launching all products starts beta alone; alpha stays at UpdateNeeded.
    Manager().LaunchDownload();
    EXPECT_EQ(Status("alpha"), UpdateNeeded);
    EXPECT_EQ(Status("beta"), DownloadInProgress);
    // Neither the Downloads folder nor its contents were removed.
    EXPECT_TRUE(boost::filesystem::exists(Downloads() / "keep.txt"));
    EXPECT_TRUE(boost::filesystem::is_directory(Downloads()));

    const std::string log = FinishAndReadLog();
    // The refused-launch line appears exactly twice.
    EXPECT_EQ(
        Count(log, " Attempt to launch download for Alpha (alpha) but status is update needed"), 2u)
        << log;
}

TEST_F(InformationCycleTest, ProductModelCopiesShareTheirWorker)
{
    // A default model has status Error, progress -1 and no worker.
    ProductModel empty;
    EXPECT_EQ(empty.mInstaller.GetStatus(), Error);
    EXPECT_EQ(empty.mInstaller.GetProgress(), -1.0);
    EXPECT_EQ(empty.mDownloader, nullptr);

    ProductDescription description;
    description.mName = "Alpha";
    description.mSku = "alpha";
    // Constructing a model from a description creates a worker.
    auto first = std::make_unique<ProductModel>(description);
    std::weak_ptr<DownloaderBackgrounder> worker = first->mDownloader;
    {
        // Copy construction and assignment share the same worker instead of making new ones.
        ProductModel copy(*first);
        EXPECT_EQ(copy.mDownloader, first->mDownloader);
        ProductModel assigned;
        assigned = *first;
        EXPECT_EQ(assigned.mDownloader, first->mDownloader);
        EXPECT_EQ(assigned.mDescription.mSku, "alpha");
    }
    // The copies are gone, but first still owns the worker.
    EXPECT_FALSE(worker.expired());
    first.reset();
    // Resetting the last owner destroys the worker.
    EXPECT_TRUE(worker.expired());
}
} // namespace

namespace
{
// The settings handed to the manager reach both the resource query and the
// download it starts.
TEST_F(InformationCycleTest, NetworkSettingsReachTheQueryAndTheDownload)
{
    const std::string contents = Payload(50000);
    ServeProductWithFile("alpha", "Alpha.dmg", contents);
    MakeManager();
    ForwardProxy proxy(mHome.Path());
    // An empty host and port means the proxy did not start.
    ASSERT_FALSE(proxy.HostAndPort().empty());
    NetworkSettings network;
    // The proxy setting includes the http scheme.
    network.httpProxy = "http://" + proxy.HostAndPort();
    Manager().SetNetworkSettings(network);
    Manager().SetAdditionalProducts({"alpha"});

    Manager().Update("alpha");
    ASSERT_EQ(Manager().GetProduct("alpha").mInstaller.GetStatus(), UpdateNeeded);
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(TickUntilStatus("alpha", InstallerAvailable));
    EXPECT_EQ(ReadFile(Downloads() / "Alpha.dmg"), contents);

    const auto seen = proxy.Requests();
    // Exactly two requests pass through the proxy: the query, then the download.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].mMethod, "GET");
    EXPECT_NE(seen[0].mTarget.find(ResourcePath("alpha")), std::string::npos);
    EXPECT_EQ(seen[0].mTarget.rfind("http://", 0), 0u);
    // The download is requested by its full file URL.
    EXPECT_EQ(seen[1].mTarget, FileUrl("Alpha.dmg"));
}

// One clock setting and the refusal text expected under it.
struct ExpiryCase
{
    const char* name;
    const char* now;     // the context's clock
    const char* refusal; // part of the refusal; empty: accepted
};

// Prints a case by its name.
void PrintTo(const ExpiryCase& c, std::ostream* out)
{
    *out << c.name;
}

// A signed answer that expires on 2027-02-01, judged by the context's clock
// (the trust handed over carries a clock that always accepts it).
class SignedAnswerExpiry : public ManagerFixture, public ::testing::WithParamInterface<ExpiryCase>
{
};

TEST_P(SignedAnswerExpiry, IsJudgedByTheContextsClock)
{
    const ExpiryCase& c = GetParam();
    MinisignTool tool;
    if (!tool.Available())
        GTEST_SKIP() << "minisign is not installed";
    const boost::filesystem::path keys = mHome.Path() / "keys";
    boost::filesystem::create_directories(keys);
    // Generates a signing key pair in the keys folder.
    const MinisignTool::KeyPair maker = tool.GenerateKey("maker", keys);
    // The backup file is removed before the folder is loaded, and the load must then yield exactly
    // one key.
    boost::filesystem::remove(keys / "maker.key.bak");
    auto trust = std::make_shared<ReleaseTrust>();
    trust->mKeys = Korvane::Trust::TrustedKeyStore::Load(keys, "", nullptr);
    ASSERT_EQ(trust->mKeys.Size(), 1u);
    trust->mRecordDirectory = mHome.Path() / "record";
    trust->mClock = [] { return *Korvane::Trust::ParseRfc3339("2027-01-15T12:00:00Z"); };
    const std::time_t now = *Korvane::Trust::ParseRfc3339(c.now);
    // The case's time, parsed once and returned on every call.
    mContext.mClock = [now] { return now; };

    ServedProduct product;
    // A one-resource answer with an expires field, using 64 'a' characters as the sha256 value.
    product.mRawAnswer =
        R"({"total": 1, "expires": "2027-02-01T00:00:00Z", "resources": [{"product_sku": "alpha",)"
        R"( "name": "Alpha", "version": "2.0.0", "resources_site_link": "http://example.org/alpha",)"
        R"( "permalink": ")" +
        FileUrl("Alpha.dmg") + R"(", "size": 1000, "sha256": ")" + std::string(64, 'a') + R"("}]})";
    // The signature covers the exact raw answer bytes, so the answer must not change after
    // signing.
    product.mSignature = tool.Sign(maker, *product.mRawAnswer, {});
    Serve("alpha", product);
    MakeManager();
    // The trust is set after MakeManager and before the update that reads the signed answer.
    Manager().SetReleaseTrust(trust);
    Manager().SetAdditionalProducts({"alpha"});

    Manager().Update();

    // GetRefusal returns an empty string for an accepted answer.
    const std::string refusal = Manager().GetRefusal("alpha");
    if (std::string(c.refusal).empty())
    {
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(Manager().GetProduct("alpha").mDescription.mVersion, "2.0.0");
    }
    else
    {
        // On refusal, only a fragment of the message is checked.
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

// One case falls one second before the expiry and is accepted; the other falls after it and is
// refused, with the expiry in the message.
INSTANTIATE_TEST_SUITE_P(
    Clock, SignedAnswerExpiry,
    ::testing::Values(
        ExpiryCase{.name = "BeforeTheExpiry", .now = "2027-01-31T23:59:59Z", .refusal = ""},
        ExpiryCase{.name = "AfterTheExpiry",
                   .now = "2027-03-01T00:00:00Z",
                   .refusal = "expired at 2027-02-01T00:00:00Z"}),
    [](const ::testing::TestParamInfo<ExpiryCase>& info) { return std::string(info.param.name); });
} // namespace
