/*
 * Checks DeltaOffer. FromResource turns a parsed JSON answer into a payload size, a payload hash
 * and a list of delta entries, and Choose picks a patch for the seeds already held. The helpers
 * build each answer as JSON text so that a case can vary a single field. Unsigned answers, a bad
 * payload size or hash, unknown methods and malformed entries all leave no entries kept.
 */
#include "delta/DeltaOffer.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace pt = boost::property_tree;

namespace Korvane
{
namespace
{
using Delta::DeltaEntry;
using Delta::DeltaOffer;

// These are 64-character hex digests: kOld and kOther name seed payloads, kPatchSha a patch, and
// kPayloadSha the new payload.
const std::string kOld(64, 'a');
const std::string kOther(64, 'b');
const std::string kPatchSha(64, 'c');
const std::string kPayloadSha(64, 'd');

// `size` is pasted into the JSON unquoted, so a caller can pass either a number or a quoted string
// such as the "12x" case.
std::string Entry(const std::string& from, const std::string& method, const std::string& size,
                  const std::string& url = "https://cdn.example/files/p/P-2-from-1.patch",
                  const std::string& sha = kPatchSha)
{
    return "{\"from_payload_sha256\": \"" + from + "\", \"method\": \"" + method +
           "\", \"url\": \"" + url + "\", \"size\": " + size + ", \"sha256\": \"" + sha + "\"}";
}

// payload_size is pasted raw in the same way, so an empty quoted string gives an answer with no
// usable size.
pt::ptree Resource(const std::string& deltas, const std::string& payloadSize = "1000",
                   const std::string& payloadSha = kPayloadSha)
{
    std::istringstream json("{\"version\": \"2.0\", \"payload_size\": " + payloadSize +
                            ", \"payload_sha256\": \"" + payloadSha + "\", \"deltas\": " + deltas +
                            "}");
    pt::ptree tree;
    pt::read_json(json, tree);
    return tree;
}

struct OfferCase
{
    std::string mName;
    pt::ptree mResource;
    bool mSigned = true;
    std::vector<std::string> mMethodsKept;
};

TEST(DeltaOfferTest, KeepsOnlyWellFormedEntriesOfASignedAnswer)
{
    // The malformed entries fail, in order, on a hash that is not 64 hex digits, a negative size,
    // a zero size, a non-https URL, a non-hex patch hash, and a size given as text.
    const std::vector<OfferCase> cases = {
        {.mName = "both methods",
         .mResource = Resource("[" + Entry(kOld, "zstd", "100") + ", " +
                               Entry(kOther, "bsdiff", "90") + "]"),
         .mSigned = true,
         .mMethodsKept = {"zstd", "bsdiff"}},
        {.mName = "unsigned answer: nothing to trust the result by",
         .mResource = Resource("[" + Entry(kOld, "zstd", "100") + "]"),
         .mSigned = false,
         .mMethodsKept = {}},
        {.mName = "another method is skipped",
         .mResource = Resource("[" + Entry(kOld, "courgette", "100") + ", " +
                               Entry(kOld, "bsdiff", "100") + "]"),
         .mSigned = true,
         .mMethodsKept = {"bsdiff"}},
        {.mName = "malformed entries are skipped",
         .mResource = Resource("[" + Entry("ABC", "zstd", "100") + ", " +
                               Entry(kOld, "zstd", "-1") + ", " + Entry(kOld, "zstd", "0") + ", " +
                               Entry(kOld, "zstd", "100", "file:///etc/passwd") + ", " +
                               Entry(kOld, "zstd", "100", "https://x/p", "nothex") + ", " +
                               Entry(kOld, "zstd", "\"12x\"") + "]"),
         .mSigned = true,
         .mMethodsKept = {}},
        {.mName = "no payload size",
         .mResource = Resource("[" + Entry(kOld, "zstd", "100") + "]", "\"\""),
         .mSigned = true,
         .mMethodsKept = {}},
        {.mName = "payload over the limit",
         .mResource = Resource("[" + Entry(kOld, "zstd", "100") + "]", "99999999999"),
         .mSigned = true,
         .mMethodsKept = {}},
        {.mName = "upper-case payload hash",
         .mResource =
             Resource("[" + Entry(kOld, "zstd", "100") + "]", "1000", std::string(64, 'D')),
         .mSigned = true,
         .mMethodsKept = {}},
        {.mName = "deltas as an object, not a list",
         .mResource = Resource("{\"a\": " + Entry(kOld, "zstd", "100") + "}"),
         .mSigned = true,
         .mMethodsKept = {}},
    };
    for (const OfferCase& row : cases)
    {
        SCOPED_TRACE(row.mName);
        const DeltaOffer offer = DeltaOffer::FromResource(row.mResource, row.mSigned);
        std::vector<std::string> methods;
        for (const DeltaEntry& entry : offer.mDeltas)
            methods.push_back(entry.mMethod);
        EXPECT_EQ(methods, row.mMethodsKept);
        // The payload fields are checked only when some entry survives.
        if (!offer.mDeltas.empty())
        {
            EXPECT_EQ(offer.mPayloadSize, 1000u);
            EXPECT_EQ(offer.mPayloadSha256, kPayloadSha);
        }
    }
}

TEST(DeltaOfferTest, ChoosesTheSmallestPatchFromAKeptSeedUnderSeventyPercent)
{
    const DeltaOffer offer = DeltaOffer::FromResource(
        Resource("[" + Entry(kOld, "zstd", "700") + ", " + Entry(kOld, "bsdiff", "500") + ", " +
                 Entry(kOther, "bsdiff", "10") + "]"),
        true);
    ASSERT_EQ(offer.mDeltas.size(), 3u);

    // With only kOld held, the candidates are zstd 700 and bsdiff 500. Since 700 is exactly 70 %
    // of 1000 and so not under it, the smaller bsdiff patch is chosen.
    const std::optional<DeltaEntry> chosen = offer.Choose({kOld}, 1000);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->mMethod, "bsdiff");
    EXPECT_EQ(chosen->mSize, 500u);
    // Holding both seeds makes the 10-byte patch from kOther available, and it is the smallest of
    // all.
    EXPECT_EQ(offer.Choose({kOther, kOld}, 1000)->mSize, 10u);
    // No seed, or only patches over 70 % of the installer: the full download.
    EXPECT_FALSE(offer.Choose({}, 1000));
    EXPECT_FALSE(offer.Choose({std::string(64, 'e')}, 1000));
    // The limit is strict: 500 is over 70 % of 714 (499.8) but under 70 % of 715 (500.5). An
    // installer size of 0 allows no patch at all.
    EXPECT_FALSE(offer.Choose({kOld}, 714));
    EXPECT_EQ(offer.Choose({kOld}, 715)->mSize, 500u);
    EXPECT_FALSE(offer.Choose({kOld}, 0));
}

} // namespace
} // namespace Korvane
