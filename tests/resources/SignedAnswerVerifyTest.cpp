// The signed-answer policy shared by the updater and the system helper:
// Verify judges without touching the record, Check also raises it.
#include "resources/SignedAnswerCheck.h"
#include "support/SystemHelperSupport.h"
#include "trust/AcceptedVersionRecord.h"
#include "trust/TrustedKeyStore.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace Korvane;
using namespace Korvane::Testing;
using Korvane::UpdateManager::SignedAnswerCheck;

namespace
{
constexpr char kSku[] = "demo";

Trust::TrustedKeyStore MakerKeys(const SystemHelperWorld& world)
{
    return Trust::TrustedKeyStore::Load(world.Root() / "etc/updater/trusted-keys", "", nullptr);
}
} // namespace

TEST(SignedAnswerVerifyTest, VerifyTellsTheSignedReleaseAndLeavesTheRecordAlone)
{
    SystemHelperWorld world;
    const Trust::TrustedKeyStore keys = MakerKeys(world);
    ASSERT_FALSE(keys.Empty());
    const SignedReleaseFiles release = world.MakeRelease(kSku, "2.0.0", world.MakerSecret());
    TempDirectory records;
    const SignedAnswerCheck check(keys, records.Path(), [] { return std::time(nullptr); });

    const SignedAnswerCheck::Outcome verified =
        check.Verify(kSku, release.mAnswer, release.mSignature);
    ASSERT_TRUE(verified.mAccepted) << verified.mReason;
    EXPECT_EQ(verified.mRelease.mVersion, "2.0.0");
    EXPECT_EQ(verified.mRelease.mFileName, "Demo.dmg");
    EXPECT_EQ(verified.mRelease.mSize, static_cast<int64_t>(ReadFile(release.mImage).size()));
    EXPECT_EQ(verified.mRelease.mSha256.size(), 64u);
    EXPECT_FALSE(Trust::AcceptedVersionRecord(records.Path()).Read(kSku));

    EXPECT_TRUE(check.Check(kSku, release.mAnswer, release.mSignature).mAccepted);
    EXPECT_EQ(Trust::AcceptedVersionRecord(records.Path()).Read(kSku), "2.0.0");

    // Measured against the record from now on, by both.
    const SignedReleaseFiles older = world.MakeRelease(kSku, "1.0.0", world.MakerSecret());
    for (const SignedAnswerCheck::Outcome& outcome :
         {check.Verify(kSku, older.mAnswer, older.mSignature),
          check.Check(kSku, older.mAnswer, older.mSignature)})
    {
        EXPECT_FALSE(outcome.mAccepted);
        EXPECT_NE(outcome.mReason.find("(rollback)"), std::string::npos) << outcome.mReason;
    }
}

TEST(SignedAnswerVerifyTest, TheClockGivenDecidesTheExpiry)
{
    SystemHelperWorld world;
    const Trust::TrustedKeyStore keys = MakerKeys(world);
    const SignedReleaseFiles release = world.MakeRelease(kSku, "2.0.0", world.MakerSecret(), 60);
    TempDirectory records;
    const SignedAnswerCheck later(keys, records.Path(), [] { return std::time(nullptr) + 3600; });
    const SignedAnswerCheck::Outcome outcome =
        later.Verify(kSku, release.mAnswer, release.mSignature);
    EXPECT_FALSE(outcome.mAccepted);
    EXPECT_NE(outcome.mReason.find("expired"), std::string::npos) << outcome.mReason;
}
