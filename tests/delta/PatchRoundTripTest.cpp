/*
 * Builds an old and new release pair through MakeReleasePair. Checks that the zstd patch and the
 * bsdiff patch each turn the old payload into the new one, and that each patch is under a quarter
 * of the new payload's size. A PayloadTarget with an empty hash, which checks only the size, must
 * still be accepted by both Apply functions.
 */
#include "DeltaPackages.h"

#include "delta/BsdiffPatch.h"
#include "delta/ZstdPatch.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

namespace Korvane
{
namespace
{
using Delta::BsdiffPatch;
using Delta::PayloadTarget;
using Delta::ZstdPatch;

class PatchRoundTripTest : public testing::Test
{
  protected:
    // Skips instead of failing when MissingDeltaTools names any absent tool. mTarget is the size
    // and SHA-256 that every Apply in this fixture must produce.
    void SetUp() override
    {
        const std::string missing = Testing::MissingDeltaTools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        mPair = Testing::MakeReleasePair(mWork.Path());
        ASSERT_TRUE(mPair.mOk) << mPair.mError;
        mTarget = PayloadTarget{mPair.mNewPayload.size(), mPair.mNewSha256};
    }

    Testing::TempDirectory mWork;
    Testing::ReleasePair mPair;
    PayloadTarget mTarget;
};

TEST_F(PatchRoundTripTest, BothPatchesOfAPairGiveTheNewPayload)
{
    // The patches are worth having: far smaller than what they produce.
    EXPECT_LT(mPair.mZstdPatch.size(), mPair.mNewPayload.size() / 4);
    EXPECT_LT(mPair.mBsdiffPatch.size(), mPair.mNewPayload.size() / 4);
    // The zstd patch must be recognised as zstd data by ZstdPatch's own check.
    EXPECT_TRUE(ZstdPatch::LooksLikeZstd(mPair.mZstdPatch));

    std::string fromZstd;
    std::string error;
    // The same error string is passed to both Apply calls, so a message shown after the second
    // failure comes from that call.
    ASSERT_TRUE(ZstdPatch::Apply(mPair.mOldPayload, mPair.mZstdPatch, mTarget, fromZstd, error))
        << error;
    std::string fromBsdiff;
    ASSERT_TRUE(
        BsdiffPatch::Apply(mPair.mOldPayload, mPair.mBsdiffPatch, mTarget, fromBsdiff, error))
        << error;
    EXPECT_TRUE(fromZstd == mPair.mNewPayload);
    EXPECT_TRUE(fromBsdiff == mPair.mNewPayload);
}

TEST_F(PatchRoundTripTest, AppliesWithoutAHashWhenNoneIsGiven)
{
    // The maker's own check of a patch it just made knows only the size.
    const PayloadTarget sizeOnly{mPair.mNewPayload.size(), ""};
    // The same payload string receives both results, and after each Apply it must equal the new
    // payload.
    std::string payload;
    std::string error;
    ASSERT_TRUE(BsdiffPatch::Apply(mPair.mOldPayload, mPair.mBsdiffPatch, sizeOnly, payload, error))
        << error;
    EXPECT_TRUE(payload == mPair.mNewPayload);
    ASSERT_TRUE(ZstdPatch::Apply(mPair.mOldPayload, mPair.mZstdPatch, sizeOnly, payload, error))
        << error;
    EXPECT_TRUE(payload == mPair.mNewPayload);
}

} // namespace
} // namespace Korvane
