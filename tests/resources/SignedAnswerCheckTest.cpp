// The decision on a signed answer, with keys and signatures made by the real
// minisign tool and the record on disk.
#include "resources/SignedAnswerCheck.h"

#include "support/MinisignTool.h"
#include "support/TempDirectory.h"
#include "trust/AcceptedVersionRecord.h"
#include "trust/Rfc3339.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

using namespace Korvane::Testing;
using Korvane::Trust::AcceptedVersionRecord;
using Korvane::UpdateManager::ReleaseTrust;
using Korvane::UpdateManager::SignedAnswerCheck;
namespace fs = boost::filesystem;

namespace
{
const char kSku[] = "demo";
const char kNow[] = "2027-01-15T12:00:00Z";
const char kSha256[] = "9c27914ea20696c87072ca0a54e4fc2deda09266c8ff03502afec41124ff12d8";

// An answer as publish-release writes it, with the given members.
struct AnswerParts
{
    std::string sku = kSku;
    std::string version = "2.0.0";
    std::string sha256 = kSha256;
    std::optional<std::string> expires = std::string("2027-02-01T00:00:00Z");
};

std::string Answer(const AnswerParts& parts)
{
    std::string text = "{\n  \"total\": 1,\n  \"resources\": [\n    {\n      \"product_sku\": \"" +
                       parts.sku + "\",\n      \"version\": \"" + parts.version +
                       "\",\n      \"permalink\": \"http://localhost/files/Demo.dmg\",\n"
                       "      \"size\": 1000,\n      \"checksum\": "
                       "\"710bf4f618b4c15cc66de2517bc387dc\"";
    if (!parts.sha256.empty())
        text += ",\n      \"sha256\": \"" + parts.sha256 + "\"";
    text += "\n    }\n  ]";
    if (parts.expires)
        text += ",\n  \"expires\": \"" + *parts.expires + "\"";
    return text + "\n}\n";
}

class SignedAnswerCheckTest : public ::testing::Test
{
  public:
    std::pair<std::string, std::string> SignedByMaker(const AnswerParts& parts)
    {
        const std::string answer = Answer(parts);
        return {answer, Sign(mMaker, answer)};
    }
    std::pair<std::string, std::string> SignedByStranger(const AnswerParts& parts)
    {
        const std::string answer = Answer(parts);
        return {answer, Sign(mStranger, answer)};
    }

  protected:
    void SetUp() override
    {
        if (!mTool.Available())
            GTEST_SKIP() << "minisign is not installed";
        fs::create_directories(mKeys.Path());
        mMaker = mTool.GenerateKey("maker", mKeys.Path());
        mStranger = mTool.GenerateKey("stranger");
        fs::remove(mMaker.mSecretKeyFile.parent_path() / "maker.key.bak");
        mTrust.mKeys = Korvane::Trust::TrustedKeyStore::Load(mKeys.Path(), "", nullptr);
        ASSERT_EQ(mTrust.mKeys.Size(), 1u);
        mTrust.mRecordDirectory = mState.Path() / "updater";
        mTrust.mClock = [] { return *Korvane::Trust::ParseRfc3339(kNow); };
    }

    std::string Sign(const MinisignTool::KeyPair& key, const std::string& answer,
                     bool legacy = false)
    {
        MinisignTool::SignOptions options;
        options.mLegacy = legacy;
        return mTool.Sign(key, answer, options);
    }

    SignedAnswerCheck::Outcome Check(const std::string& answer, const std::string& signature)
    {
        return SignedAnswerCheck(mTrust).Check(kSku, answer, signature);
    }

    std::optional<std::string> Recorded() const
    {
        return AcceptedVersionRecord(mTrust.mRecordDirectory).Read(kSku);
    }

    void Record(const std::string& version)
    {
        std::string error;
        ASSERT_TRUE(AcceptedVersionRecord(mTrust.mRecordDirectory).Write(kSku, version, error))
            << error;
    }

    MinisignTool mTool;
    TempDirectory mKeys;
    TempDirectory mState;
    MinisignTool::KeyPair mMaker;
    MinisignTool::KeyPair mStranger;
    ReleaseTrust mTrust;
};

struct RefusalCase
{
    const char* name;
    // The answer and its signature as the server would give them.
    std::function<std::pair<std::string, std::string>(SignedAnswerCheckTest&)> serve;
    const char* reason; // part of the refusal's reason
};

class Refusal : public SignedAnswerCheckTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Refusal, IsRefusedWithItsReasonAndLeavesTheRecordAlone)
{
    const auto [answer, signature] = GetParam().serve(*this);
    const SignedAnswerCheck::Outcome outcome = Check(answer, signature);
    EXPECT_FALSE(outcome.mAccepted);
    EXPECT_NE(outcome.mReason.find(GetParam().reason), std::string::npos) << outcome.mReason;
    EXPECT_FALSE(Recorded());
}

AnswerParts With(std::function<void(AnswerParts&)> change)
{
    AnswerParts parts;
    change(parts);
    return parts;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{.name = "UnknownKey",
                    .serve = [](SignedAnswerCheckTest& t) { return t.SignedByStranger({}); },
                    .reason = "unknown key"},
        RefusalCase{.name = "AlteredAfterSigning",
                    .serve =
                        [](SignedAnswerCheckTest& t)
                    {
                        auto served = t.SignedByMaker({});
                        boost::algorithm::replace_first(served.first, "2.0.0", "2.0.1");
                        return served;
                    },
                    .reason = "signature does not match"},
        RefusalCase{.name = "NoSignature",
                    .serve = [](SignedAnswerCheckTest&)
                    { return std::make_pair(Answer({}), std::string()); },
                    .reason = "signature is empty"},
        RefusalCase{.name = "NoExpiry",
                    .serve = [](SignedAnswerCheckTest& t)
                    { return t.SignedByMaker(With([](AnswerParts& p) { p.expires.reset(); })); },
                    .reason = "no expiry"},
        RefusalCase{.name = "ExpiryNotATime",
                    .serve =
                        [](SignedAnswerCheckTest& t) {
                            return t.SignedByMaker(
                                With([](AnswerParts& p) { p.expires = "31 January 2027"; }));
                        },
                    .reason = "not an RFC 3339 time"},
        RefusalCase{.name = "Expired",
                    .serve =
                        [](SignedAnswerCheckTest& t) {
                            return t.SignedByMaker(
                                With([](AnswerParts& p) { p.expires = "2027-01-15T11:59:59Z"; }));
                        },
                    .reason = "expired at 2027-01-15T11:59:59Z"},
        RefusalCase{.name = "ExpiresThisVerySecond",
                    .serve = [](SignedAnswerCheckTest& t)
                    { return t.SignedByMaker(With([](AnswerParts& p) { p.expires = kNow; })); },
                    .reason = "expired"},
        RefusalCase{.name = "NoSha256",
                    .serve = [](SignedAnswerCheckTest& t)
                    { return t.SignedByMaker(With([](AnswerParts& p) { p.sha256.clear(); })); },
                    .reason = "SHA-256"},
        RefusalCase{.name = "UpperCaseSha256",
                    .serve =
                        [](SignedAnswerCheckTest& t)
                    {
                        return t.SignedByMaker(With(
                            [](AnswerParts& p)
                            {
                                p.sha256 = "9C27914EA20696C87072CA0A54E4FC2DEDA09266C8FF03502AFEC4"
                                           "1124FF12D8";
                            }));
                    },
                    .reason = "SHA-256"},
        RefusalCase{.name = "AnotherProductsAnswer",
                    .serve = [](SignedAnswerCheckTest& t)
                    { return t.SignedByMaker(With([](AnswerParts& p) { p.sku = "other"; })); },
                    .reason = "another product"},
        RefusalCase{.name = "NoUsableVersion",
                    .serve = [](SignedAnswerCheckTest& t)
                    { return t.SignedByMaker(With([](AnswerParts& p) { p.version = "two"; })); },
                    .reason = "no usable version"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(SignedAnswerCheckTest, BothAlgorithmsAreAcceptedAndRecordTheVersion)
{
    for (const bool legacy : {false, true})
    {
        const std::string answer = Answer({});
        const SignedAnswerCheck::Outcome outcome = Check(answer, Sign(mMaker, answer, legacy));
        EXPECT_TRUE(outcome.mAccepted) << outcome.mReason;
        EXPECT_EQ(Recorded(), std::optional<std::string>("2.0.0"));
    }
}

TEST_F(SignedAnswerCheckTest, OlderVersionThanRecordedIsARollback)
{
    Record("3.0.0");
    const std::string answer = Answer({});
    const SignedAnswerCheck::Outcome outcome = Check(answer, Sign(mMaker, answer));
    EXPECT_FALSE(outcome.mAccepted);
    EXPECT_NE(outcome.mReason.find("rollback"), std::string::npos) << outcome.mReason;
    EXPECT_EQ(Recorded(), std::optional<std::string>("3.0.0"));
}

TEST_F(SignedAnswerCheckTest, SameOrNewerVersionIsAcceptedAndOnlyANewerOneRaisesTheRecord)
{
    Record("2.0.0");
    std::string answer = Answer({});
    EXPECT_TRUE(Check(answer, Sign(mMaker, answer)).mAccepted);
    EXPECT_EQ(Recorded(), std::optional<std::string>("2.0.0"));

    answer = Answer(With([](AnswerParts& p) { p.version = "2.1"; }));
    EXPECT_TRUE(Check(answer, Sign(mMaker, answer)).mAccepted);
    EXPECT_EQ(Recorded(), std::optional<std::string>("2.1"));
}

TEST_F(SignedAnswerCheckTest, AnUnwritableRecordDoesNotBlockAnUpdate)
{
    // A file where the record's directory should be.
    fs::create_directories(mTrust.mRecordDirectory.parent_path());
    std::ofstream(mTrust.mRecordDirectory.string()) << "not a directory";
    const std::string answer = Answer({});
    EXPECT_TRUE(Check(answer, Sign(mMaker, answer)).mAccepted);
}
} // namespace
