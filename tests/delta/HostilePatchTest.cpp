/*
 * Feeds ZstdPatch::Apply and BsdiffPatch::Apply patches that must not yield the announced payload.
 * It checks that each one is refused with an empty payload and an error. The first test tampers
 * with a genuine release pair from MakeReleasePair, changing the seed, the patch or the
 * PayloadTarget. The other tests build BSDIFF40 patches by hand with MakeBsdiff to reach control
 * entries that a real bsdiff never writes.
 */
#include "DeltaPackages.h"

#include "delta/BsdiffPatch.h"
#include "delta/ZstdPatch.h"
#include "support/TempDirectory.h"
#include "trust/Sha256Digest.h"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace Korvane
{
namespace
{
using Delta::BsdiffPatch;
using Delta::PayloadTarget;
using Delta::ZstdPatch;

enum class Method
{
    Zstd,
    Bsdiff
};
const std::vector<Method> kBoth = {Method::Zstd, Method::Bsdiff};

bool ApplyWith(Method method, const std::string& seed, const std::string& patch,
               const PayloadTarget& target, std::string& payload, std::string& error)
{
    // The non-empty starting value shows whether Apply clears the output when it refuses.
    payload = "left over from before";
    return method == Method::Zstd ? ZstdPatch::Apply(seed, patch, target, payload, error)
                                  : BsdiffPatch::Apply(seed, patch, target, payload, error);
}

// What a hostile or broken source can change: the patch, the seed it is
// applied to, and the target the answer states.
struct Tampering
{
    std::string mSeed;
    std::string mPatch;
    PayloadTarget mTarget;
};

struct HostileCase
{
    std::string mName;
    std::function<void(Tampering&)> mTamper;
    std::vector<Method> mMethods;
};

class HostilePatchTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string missing = Testing::MissingDeltaTools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        mPair = Testing::MakeReleasePair(mWork.Path());
        ASSERT_TRUE(mPair.mOk) << mPair.mError;
    }

    Testing::TempDirectory mWork;
    Testing::ReleasePair mPair;
};

TEST_F(HostilePatchTest, RefusesEveryPatchThatDoesNotGiveTheAnnouncedPayload)
{
    // The target starts as the true new payload's size and hash. One byte less makes the real
    // output overrun it, halving makes it overrun far, and one byte more leaves the output short.
    const std::vector<HostileCase> cases = {
        {.mName = "expands past payload_size",
         .mTamper = [](Tampering& t) { t.mTarget.mSize -= 1; },
         .mMethods = kBoth},
        {.mName = "expands far past payload_size",
         .mTamper = [](Tampering& t) { t.mTarget.mSize /= 2; },
         .mMethods = kBoth},
        {.mName = "falls short of payload_size",
         .mTamper = [](Tampering& t) { t.mTarget.mSize += 1; },
         .mMethods = kBoth},
        {.mName = "truncated to half",
         .mTamper = [](Tampering& t) { t.mPatch.resize(t.mPatch.size() / 2); },
         .mMethods = kBoth},
        {.mName = "truncated by one byte",
         .mTamper = [](Tampering& t) { t.mPatch.pop_back(); },
         .mMethods = kBoth},
        {.mName = "truncated to nothing",
         .mTamper = [](Tampering& t) { t.mPatch.clear(); },
         .mMethods = kBoth},
        {.mName = "against another seed",
         .mTamper =
             [](Tampering& t)
         {
             // Flips bytes at 100, 1097, 2094 and so on, so the seed keeps its length but differs
             // from the one the patch was made from.
             for (std::size_t offset = 100; offset < t.mSeed.size(); offset += 997)
                 t.mSeed[offset] ^= 0x5a;
         },
         .mMethods = kBoth},
        {.mName = "against no seed",
         .mTamper = [](Tampering& t) { t.mSeed.clear(); },
         .mMethods = kBoth},
        {.mName = "against a shorter seed",
         .mTamper = [](Tampering& t) { t.mSeed.resize(t.mSeed.size() / 3); },
         .mMethods = kBoth},
        {.mName = "a flipped byte inside",
         .mTamper = [](Tampering& t) { t.mPatch[t.mPatch.size() / 2] ^= 0x01; },
         .mMethods = kBoth},
        {.mName = "another payload_sha256",
         .mTamper = [](Tampering& t) { t.mTarget.mSha256 = Trust::Sha256Digest::OfBytes("x"); },
         .mMethods = kBoth},
        {.mName = "payload_size over the limit",
         .mTamper = [](Tampering& t) { t.mTarget.mSize = Delta::kMaxPayloadSize + 1; },
         .mMethods = kBoth},
        {.mName = "the other method's patch",
         .mTamper =
             [](Tampering& t)
         {
             // A patch that LooksLikeZstd accepts gets the BSDIFF40 prefix that MakeBsdiff writes.
             // Any other patch gets a fixed four-byte prefix instead.
             t.mPatch = Delta::ZstdPatch::LooksLikeZstd(t.mPatch) ? "BSDIFF40" + t.mPatch
                                                                  : "\x28\xb5\x2f\xfd" + t.mPatch;
         },
         .mMethods = kBoth},
        {.mName = "data after the frame",
         .mTamper = [](Tampering& t) { t.mPatch += t.mPatch; },
         .mMethods = kBoth},
    };
    for (const HostileCase& row : cases)
        for (const Method method : row.mMethods)
        {
            SCOPED_TRACE(row.mName + (method == Method::Zstd ? " (zstd)" : " (bsdiff)"));
            // Each row starts from the genuine seed, the patch for the method under test and the
            // true target, so every refusal comes from the one tampering.
            Tampering tampering{mPair.mOldPayload,
                                method == Method::Zstd ? mPair.mZstdPatch : mPair.mBsdiffPatch,
                                PayloadTarget{mPair.mNewPayload.size(), mPair.mNewSha256}};
            row.mTamper(tampering);
            std::string payload;
            std::string error;
            EXPECT_FALSE(ApplyWith(method, tampering.mSeed, tampering.mPatch, tampering.mTarget,
                                   payload, error));
            // A refused apply must leave neither the pre-filled text nor any partial output.
            EXPECT_TRUE(payload.empty());
            EXPECT_FALSE(error.empty());
        }
}

// A BSDIFF40 patch put together by hand, for control entries no bsdiff
// would write.
struct BsdiffParts
{
    // This value is written into the header, and its default of 16 matches the target every
    // crafted test uses.
    std::int64_t mNewSize = 16;
    // Per entry, x output bytes are seed bytes plus diff bytes, y are copied from the extra block,
    // and z moves the seed position, as the hand-made test traces.
    std::vector<std::int64_t> mControl; // x, y, z per entry
    std::string mDiff;
    std::string mExtra;
    // Lets a case write a false control-block length into the header.
    std::optional<std::int64_t> mControlLength; // the real one when not given
};

std::string SignMagnitude(std::int64_t value)
{
    // The magnitude is built without negating value itself, which would overflow for the most
    // negative int64. For example, -5 gives magnitude 5, stored little-endian with the top bit of
    // the last byte set: 05 00 00 00 00 00 00 80.
    std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1
                                        : static_cast<std::uint64_t>(value);
    std::string bytes(8, '\0');
    for (int index = 0; index < 8; ++index, magnitude >>= 8)
        bytes[index] = static_cast<char>(magnitude & 0xff);
    if (value < 0)
        bytes[7] = static_cast<char>(bytes[7] | 0x80);
    return bytes;
}

std::string Bzip2(const std::string& plain)
{
    // The buffer is sized for bzip2's worst-case growth of 1 % plus 600 bytes, then shrunk to the
    // length actually written.
    std::string compressed(plain.size() + plain.size() / 100 + 600, '\0');
    auto length = static_cast<unsigned int>(compressed.size());
    const int result =
        BZ2_bzBuffToBuffCompress(compressed.data(), &length, const_cast<char*>(plain.data()),
                                 static_cast<unsigned int>(plain.size()), 9, 0, 0);
    // EXPECT is used because this helper returns a value; a failure still marks the calling test
    // as failed.
    EXPECT_EQ(result, BZ_OK);
    compressed.resize(length);
    return compressed;
}

BsdiffParts Parts(std::vector<std::int64_t> control, std::string diff, std::string extra,
                  std::int64_t newSize = 16, std::optional<std::int64_t> controlLength = {})
{
    BsdiffParts parts;
    parts.mNewSize = newSize;
    parts.mControl = std::move(control);
    parts.mDiff = std::move(diff);
    parts.mExtra = std::move(extra);
    parts.mControlLength = controlLength;
    return parts;
}

std::string MakeBsdiff(const BsdiffParts& parts)
{
    std::string control;
    for (const std::int64_t number : parts.mControl)
        control += SignMagnitude(number);
    const std::string controlBlock = Bzip2(control);
    const std::string diffBlock = Bzip2(parts.mDiff);
    // Layout: the magic, then the control-block length, diff-block length and new size as 8-byte
    // sign-magnitude numbers, then the three bzip2 blocks. Only the control length can be
    // overridden.
    return "BSDIFF40" +
           SignMagnitude(
               parts.mControlLength.value_or(static_cast<std::int64_t>(controlBlock.size()))) +
           SignMagnitude(static_cast<std::int64_t>(diffBlock.size())) +
           SignMagnitude(parts.mNewSize) + controlBlock + diffBlock + Bzip2(parts.mExtra);
}

struct CraftedCase
{
    std::string mName;
    BsdiffParts mParts;
    std::string mErrorPart;
};

TEST(BsdiffPatchTest, AppliesAHandMadePatchEntryByEntry)
{
    const std::string seed = "0123456789";
    // Add 4 seed bytes (+1 each), copy "ab", skip 3 seed bytes, add 3 (+0), copy 7.
    const std::string patch =
        MakeBsdiff(Parts({4, 2, 3, 3, 7, 0}, std::string("\1\1\1\1\0\0\0", 7), "abcdefghi"));
    std::string payload;
    std::string error;
    // After the first entry the seed position is 4, and skipping 3 moves it to 7, so the second
    // entry adds "789". The counts 4 + 2 + 3 + 7 fill exactly 16 bytes.
    ASSERT_TRUE(BsdiffPatch::Apply(seed, patch, PayloadTarget{16, ""}, payload, error)) << error;
    EXPECT_EQ(payload, "1234ab789cdefghi");
}

TEST(BsdiffPatchTest, RefusesControlEntriesThatReachOutsideTheSeedOrTheOutput)
{
    const std::string seed = "0123456789";
    const std::string zeros(32, '\0');
    // Used as a seek distance, so that adding it to a seed position cannot fit in int64.
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // Every case uses a 10-byte seed and a 16-byte target. Seeking -5 after adding 2 reaches -3,
    // and seeking 20 reaches 22, past 10. Adding 20 bytes overruns 16. {4, 0, 0} writes only 4 of
    // the 16 bytes. Adding 8 needs 8 diff bytes where only 4 exist, and copying 16 needs 16 extra
    // bytes where only 3 exist.
    const std::vector<CraftedCase> cases = {
        {.mName = "adds more seed bytes than there are",
         .mParts = Parts({16, 0, 0}, zeros.substr(0, 16), ""),
         .mErrorPart = "outside the seed"},
        {.mName = "seeks before the seed's start",
         .mParts = Parts({2, 0, -5, 2, 12, 0}, zeros.substr(0, 4), zeros),
         .mErrorPart = "outside the seed"},
        {.mName = "seeks past the seed's end",
         .mParts = Parts({2, 0, 20, 2, 12, 0}, zeros.substr(0, 4), zeros),
         .mErrorPart = "outside the seed"},
        {.mName = "seeks until the position overflows",
         .mParts = Parts({0, 1, most, 0, 1, most, 0, 14, 0}, "", zeros),
         .mErrorPart = "outside the seed"},
        {.mName = "adds past the output's end",
         .mParts = Parts({20, 0, 0}, zeros, ""),
         .mErrorPart = "outside the output"},
        {.mName = "copies past the output's end",
         .mParts = Parts({0, 20, 0}, "", zeros),
         .mErrorPart = "outside the output"},
        {.mName = "a negative add",
         .mParts = Parts({-1, 17, 0}, "", zeros),
         .mErrorPart = "outside the output"},
        {.mName = "a negative copy",
         .mParts = Parts({0, -1, 0}, "", zeros),
         .mErrorPart = "outside the output"},
        {.mName = "control entries end before the output does",
         .mParts = Parts({4, 0, 0}, zeros.substr(0, 4), ""),
         .mErrorPart = "control block"},
        {.mName = "diff block shorter than its entries",
         .mParts = Parts({8, 8, 0}, zeros.substr(0, 4), zeros),
         .mErrorPart = "diff block"},
        {.mName = "extra block shorter than its entries",
         .mParts = Parts({0, 16, 0}, "", zeros.substr(0, 3)),
         .mErrorPart = "extra block"},
        {.mName = "header announces another size",
         .mParts = Parts({0, 17, 0}, "", zeros, 17),
         .mErrorPart = "announces 17"},
        {.mName = "header announces a negative size",
         .mParts = Parts({0, 16, 0}, "", zeros, -16),
         .mErrorPart = "header"},
        {.mName = "control length past the patch",
         .mParts = Parts({0, 16, 0}, "", zeros, 16, 1 << 20),
         .mErrorPart = "header"},
        {.mName = "negative control length",
         .mParts = Parts({0, 16, 0}, "", zeros, 16, -8),
         .mErrorPart = "header"},
    };
    for (const CraftedCase& row : cases)
    {
        SCOPED_TRACE(row.mName);
        std::string payload = "left over";
        std::string error;
        EXPECT_FALSE(BsdiffPatch::Apply(seed, MakeBsdiff(row.mParts), PayloadTarget{16, ""},
                                        payload, error));
        EXPECT_TRUE(payload.empty());
        // Each case must be refused for its own reason, named by a fragment of the error text.
        EXPECT_NE(error.find(row.mErrorPart), std::string::npos) << error;
    }
}

} // namespace
} // namespace Korvane
