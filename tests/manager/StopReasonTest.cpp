/*
 * Checks the text the update manager gives when it stops short for a product: ExplainStop after an
 * update, and ExplainDownloadFailure after a failed download. The fixture serves a product answer,
 * either raw or described by a ServedProduct, and builds a new manager for each try through
 * Remake. For signed mode it also installs a ReleaseTrust holding a freshly generated minisign
 * key. Each try runs Update and reads the explanation, and Expect checks that every expected
 * fragment appears and that the phrase "no complete answer" does not. Signed-mode cases are
 * skipped when the minisign tool is unavailable.
 */
#include "ManagerFixture.h"
#include "resources/ReleaseTrust.h"
#include "support/MinisignTool.h"
#include "trust/TrustedKeyStore.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Korvane::Testing;
using namespace Korvane::UpdateManager;

namespace
{

// A product answer with an installer, for the cases to change.
std::string SignedAnswer(const std::string& sku, const std::string& permalink,
                         const std::string& version = "2.0.0")
{
    // Builds a one-resource answer whose total (1) agrees with the resources array, with size 1000
    // and a sha256 of 64 'a' characters. The "expires" date lies far past any time the real clock
    // set in TrustAKey returns. Cases change only sku, permalink or version; for example
    // SignedAnswer("other", permalink) makes product_sku "other" while Explain asks for "alpha".
    // The text itself carries no signature.
    return R"({"total": 1, "expires": "2099-01-01T00:00:00Z", "resources": [{"product_sku": ")" +
           sku + R"(", "name": "Alpha", "version": ")" + version +
           R"(", "resources_site_link": "http://e.org/",)"
           R"( "permalink": ")" +
           permalink + R"(", "size": 1000, "sha256": ")" + std::string(64, 'a') + R"("}]})";
}

// Gives each try a fresh manager. mTrust, once set, stays set, so every later Explain in the same
// test runs in signed mode. mDefinition, when non-empty, makes Explain load a scanner definition
// from the home folder.
class StopReasonTest : public ManagerFixture
{
  protected:
    // Signed mode with a key of the test's own; the answer of `sku`, when
    // given, is signed with it.
    bool TrustAKey()
    {
        // A false return lets the caller skip the signed-mode part, after any unsigned checks have
        // already run.
        if (!mTool.Available())
            return false;
        const boost::filesystem::path keys = mHome.Path() / "keys";
        boost::filesystem::create_directories(keys);
        mKey = mTool.GenerateKey("maker", keys);
        // The backup file is removed before the key directory is loaded as the trusted key store.
        boost::filesystem::remove(keys / "maker.key.bak");
        mTrust = std::make_shared<ReleaseTrust>();
        // Loads the keys from the same directory the pair was just generated into, so the store
        // trusts exactly the test's key.
        mTrust->mKeys = Korvane::Trust::TrustedKeyStore::Load(keys, "", nullptr);
        mTrust->mRecordDirectory = mHome.Path() / "record";
        // Uses the real current time.
        mTrust->mClock = [] { return std::time(nullptr); };
        return true;
    }

    // Signs with the pair made by TrustAKey, so it needs a successful TrustAKey first.
    std::string Sign(const std::string& answer) { return mTool.Sign(mKey, answer, {}); }

    // A manager of its own for each try (the last one goes first).
    void Remake(const std::string& definitionFile = "")
    {
        // The event recorder is detached while the old manager still exists, because Detach takes
        // the manager itself; only then is the manager destroyed.
        if (mManager)
        {
            mEvents.Detach(*mManager);
            mManager.reset();
        }
        MakeManager(definitionFile);
    }

    // Runs one try on a new manager, so no status or cached answer carries over from an earlier
    // try in the same test.
    std::string Explain(const std::string& sku)
    {
        // The scanner definition path is passed only when a test filled mDefinition; otherwise the
        // manager is made without one.
        Remake(mDefinition.empty() ? "" : (mHome.Path() / "scanner.json").string());
        // Release trust is set before Update, so that the update already runs in signed mode.
        if (mTrust)
            Manager().SetReleaseTrust(mTrust);
        Manager().SetAdditionalProducts({sku});
        Manager().Update(sku);
        return Manager().ExplainStop(sku);
    }

    // A case passes only when the explanation holds every expected fragment.
    void Expect(const std::string& explanation, const std::vector<std::string>& parts)
    {
        for (const std::string& part : parts)
            EXPECT_NE(explanation.find(part), std::string::npos)
                << "'" << part << "' not in '" << explanation << "'";
        // An explanation containing "no complete answer" fails even if all fragments are present,
        // so the specific reason must be named.
        EXPECT_EQ(explanation.find("no complete answer"), std::string::npos) << explanation;
    }

    MinisignTool mTool;
    MinisignTool::KeyPair mKey;
    std::shared_ptr<ReleaseTrust> mTrust;
    std::string mDefinition;
};

} // namespace

// Runs the unknown-product case first without trust, then again after TrustAKey. Both modes must
// name the resource URL and the 404 status.
TEST_F(StopReasonTest, UnknownProductNamesTheUrlAndTheStatusInBothModes)
{
    // The full URL that the manager queries for "alpha", built from the test server's host and
    // port.
    const std::string url = "http://" + mServer.HostAndPort() + ResourcePath("alpha");
    Expect(Explain("alpha"), {"the resource server does not know alpha", url, "404 Not Found"});

    // When minisign is missing, the unsigned half has already passed before the skip.
    if (!TrustAKey())
        GTEST_SKIP() << "minisign is not installed: signed mode not tried";
    Expect(Explain("alpha"), {"the resource server does not know alpha", url, "404 Not Found"});
}

// In signed mode an answer is served with no signature file beside it, so the signature request
// for the resource path plus ".minisig" gets a 404. The explanation must name that URL.
TEST_F(StopReasonTest, SignedAnswerWithoutSignatureNamesTheSignaturesUrl)
{
    if (!TrustAKey())
        GTEST_SKIP() << "minisign is not installed";
    ServedProduct product;
    product.mRawAnswer = SignedAnswer("alpha", FileUrl("Alpha.dmg"));
    Serve("alpha", product);
    Expect(Explain("alpha"),
           {"the release of alpha was refused: the answer has no usable signature",
            ResourcePath("alpha") + ".minisig answered 404 Not Found"});
}

// Each case serves one malformed or mismatched raw answer. The explanation must say it is unusable
// and name the offending member or value.
TEST_F(StopReasonTest, UnusableAnswersNameTheMemberThatIsWrong)
{
    struct Case
    {
        const char* name;
        std::string answer;
        std::vector<std::string> parts;
    };
    const std::string permalink = FileUrl("Alpha.dmg");
    // Each case breaks one rule. NotJson is not JSON at all. TotalDisagrees has total 2 but one
    // resource. NoTotal lacks total. AnotherProduct names sku "other". NoPermalink lacks
    // permalink. A version of "2.0.0-1" is rejected as a version. A permalink ending in ".." names
    // no file.
    const std::vector<Case> cases = {
        {.name = "NotJson", .answer = "<html>", .parts = {"is unusable", "is not JSON"}},
        {.name = "TotalDisagrees",
         .answer = R"({"total": 2, "resources": [{"product_sku": "alpha"}]})",
         .parts = {"is unusable", "'total' says 2 but 'resources' holds 1"}},
        {.name = "NoTotal",
         .answer = R"({"resources": []})",
         .parts = {"is unusable", "has no member 'total'"}},
        {.name = "AnotherProduct",
         .answer = SignedAnswer("other", permalink),
         .parts = {"is unusable", "'product_sku' is 'other'"}},
        {.name = "NoPermalink",
         .answer = R"({"total": 1, "resources": [{"product_sku": "alpha", "name": "A"}]})",
         .parts = {"is unusable", "no member 'permalink'"}},
        {.name = "VersionInDebiansForm",
         .answer = SignedAnswer("alpha", permalink, "2.0.0-1"),
         .parts = {"is unusable", "'version' '2.0.0-1' is not a version"}},
        {.name = "PermalinkNamesNoFile",
         .answer = SignedAnswer("alpha", "http://e.org/files/.."),
         .parts = {"is unusable", "'permalink' 'http://e.org/files/..' does not name a file"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServedProduct product;
        product.mRawAnswer = c.answer;
        Serve("alpha", product);
        // The product name "alpha" is added to each case's fragments, so every explanation must
        // also name the product.
        std::vector<std::string> parts = c.parts;
        parts.push_back("alpha");
        Expect(Explain("alpha"), parts);
    }
}

// Works in three steps against the same served release 2.0.0. First an installed dpkg package at
// 2.0.0-1 counts as up to date. Then 1.9.9-7 needs an update and nothing is explained. Finally a
// minimum platform version too high for this system is required.
TEST_F(StopReasonTest, UpToDateAndOtherSystemNameBothVersions)
{
    ServedProduct product;
    product.mPermalink = FileUrl("Alpha.dmg");
    product.mSize = 1000;
    Serve("alpha", product);
    WriteFile(mHome.Path() / "status", "Package: alpha-package\nStatus: install ok installed\n"
                                       "Version: 2.0.0-1\n");
    // Maps the product "alpha" to the dpkg package "alpha-package" named in the status file
    // written above.
    mDefinition = R"({"scanner": [{"name": "A", "sku": "alpha",
                                   "rules": [{"dpkg": "alpha-package"}]}]})";
    WriteFile(mHome.Path() / "scanner.json", mDefinition);
    // Set before Explain builds its manager, so that manager reads the written status file.
    mContext.mInstalledProducts.mDpkgStatusFile = mHome.Path() / "status";
    // Shows both versions: the installed 2.0.0-1 next to the latest 2.0.0.
    EXPECT_EQ(Explain("alpha"), "alpha is up to date (installed 2.0.0-1, latest 2.0.0)");
    EXPECT_EQ(Status("alpha"), UpToDate);

    // An older package: an update, and nothing to explain.
    WriteFile(mHome.Path() / "status", "Package: alpha-package\nStatus: install ok installed\n"
                                       "Version: 1.9.9-7\n");
    // An empty explanation here means the update is available and the manager did not stop.
    EXPECT_EQ(Explain("alpha"), "");
    EXPECT_EQ(Status("alpha"), UpdateNeeded);

    // 9999.1 is a minimum platform version meant to exceed the running system's, so the release is
    // refused for this system.
    product.mPlatformMin = "9999.1";
    Serve("alpha", product);
    Expect(Explain("alpha"),
           {"alpha 2.0.0 does not support this system (version ", "it needs 9999.1 or later)"});
}

// Each case serves a correct 1000-byte installer, then changes one field of the served product
// before downloading. A forced launch must end in DownloadFailed, and ExplainDownloadFailure must
// name the cause.
TEST_F(StopReasonTest, DownloadFailuresNameTheirCause)
{
    struct Case
    {
        const char* name;
        std::function<void(ServedProduct&)> change;
        std::vector<std::string> parts;
    };
    const std::string contents = Payload(1000);
    // MissingInstaller points at a file the server lacks (404). OtherSize announces 999 bytes for
    // a 1000-byte file. BadChecksum announces an MD5 of 32 'f' characters that the payload does
    // not have.
    const std::vector<Case> cases = {
        {.name = "MissingInstaller",
         .change = [this](ServedProduct& p) { p.mPermalink = FileUrl("Gone.dmg"); },
         .parts = {"the download failed: ", "/files/Gone.dmg answered 404 Not Found"}},
        {.name = "OtherSize",
         .change = [](ServedProduct& p) { p.mSize = 999; },
         .parts = {"Alpha.dmg failed: the server announces 1000 bytes, the release has 999"}},
        {.name = "BadChecksum",
         .change = [](ServedProduct& p) { p.mChecksum = std::string(32, 'f'); },
         .parts = {"Alpha.dmg failed: bad checksum: the installer's MD5 is ",
                   ", the release says " + std::string(32, 'f')}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The file and the product are served again for each case, so a change from the previous
        // case does not leak into the next.
        ServeProductWithFile("alpha", "Alpha.dmg", contents);
        ServedProduct product;
        product.mName = "Alpha";
        product.mPermalink = FileUrl("Alpha.dmg");
        product.mSize = contents.size();
        // The case's change is applied to the product description only; the served file keeps its
        // 1000 bytes.
        c.change(product);
        Serve("alpha", product);
        // Made without a scanner definition, so status depends only on the served answer.
        Remake();
        Manager().SetAdditionalProducts({"alpha"});
        Manager().Update("alpha");
        // Passes true as the second argument, the forced variant, which the download tests
        // elsewhere show starts the transfer from byte 0.
        ASSERT_TRUE(Manager().LaunchDownload("alpha", true));
        ASSERT_TRUE(TickUntilStatus("alpha", DownloadFailed));
        Expect(Manager().ExplainDownloadFailure("alpha"), c.parts);
        // Cancelling removes this case's download state before the next case serves the same file
        // name again.
        Manager().CancelDownload("alpha");
    }
}
