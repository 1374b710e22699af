/*
 * Builds a package with PatchedPackage::Build from a seed held in SeedStore and a downloaded
 * patch. With either patch method, the result must be the new payload byte for byte and a package
 * dpkg-deb reads as version 1.1.0. A table of spoiled inputs covers the seed, the patch, the
 * offer's hash and the method. Each must make Build fail, put an expected phrase in the error and
 * leave no package file. The fixture keeps the old payload as the seed under its SHA-256, and the
 * offer carries the new payload's size and hash.
 */
#include "DeltaPackages.h"

#include "delta/DebianPayload.h"
#include "delta/PatchedPackage.h"
#include "delta/SeedStore.h"
#include "support/ProgramRun.h"
#include "support/TempDirectory.h"
#include "trust/Sha256Digest.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <functional>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace
{
using Delta::DeltaEntry;
using Delta::DeltaOffer;
using Delta::PatchedPackage;
using Delta::SeedStore;
using Testing::ReadFile;
using Testing::WriteFile;

// The product name under which the seed is kept; seedFile below uses it as a folder name inside
// the store.
constexpr char kSku[] = "korvane-delta";

class PatchedPackageTest : public testing::Test
{
  public:
    void SetUp() override
    {
        const std::string missing = Testing::MissingDeltaTools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        mPair = Testing::MakeReleasePair(mWork.Path());
        ASSERT_TRUE(mPair.mOk) << mPair.mError;
        std::string error;
        // The seed is kept from the payload bytes themselves, under the hash of those bytes.
        ASSERT_TRUE(mSeeds.KeepPayload(kSku, mPair.mOldPayload,
                                       Trust::Sha256Digest::OfBytes(mPair.mOldPayload), error))
            << error;
        mOffer.mPayloadSize = mPair.mNewPayload.size();
        mOffer.mPayloadSha256 = mPair.mNewSha256;
    }

    // The entry names the old payload's hash as its starting point, plus the method and the
    // patch's size and SHA-256. Build checks the downloaded file against this size and hash, and
    // the spoiler rows below break each one separately.
    DeltaEntry EntryFor(const std::string& method, const std::string& patch) const
    {
        return DeltaEntry{Trust::Sha256Digest::OfBytes(mPair.mOldPayload), method,
                          "https://cdn.example/p.patch", patch.size(),
                          Trust::Sha256Digest::OfBytes(patch)};
    }

    // Public: the rows of the fallback table reach into them.
    Testing::TempDirectory mWork;
    Testing::ReleasePair mPair;
    // The store's root is cache/updater inside the temporary folder; seedFile builds its path from
    // this same root.
    SeedStore mSeeds{mWork / "cache/updater"};
    DeltaOffer mOffer;
};

TEST_F(PatchedPackageTest, EitherMethodGivesThePackageDpkgReads)
{
    for (const std::string method : {"zstd", "bsdiff"})
    {
        SCOPED_TRACE(method);
        const std::string& patch = method == "zstd" ? mPair.mZstdPatch : mPair.mBsdiffPatch;
        WriteFile(mWork / "download.patch", patch);
        const fs::path package = mWork / ("patched-" + method + ".deb");
        std::string error;
        ASSERT_TRUE(PatchedPackage::Build(mSeeds, kSku, mOffer, EntryFor(method, patch),
                                          mWork / "download.patch", package, error))
            << error;
        // A correct build yields exactly the new payload, which is itself a whole .deb.
        EXPECT_TRUE(ReadFile(package) == mPair.mNewPayload);
        EXPECT_TRUE(Delta::DebianPayload::LooksLikeDebianPackage(ReadFile(package)));
        const Testing::ProgramResult info = Testing::RunProgram(
            {"/usr/bin/dpkg-deb", "--field", package.string(), "Version"}, mWork.Path());
        // dpkg-deb --field prints only the field's value and a newline.
        EXPECT_EQ(info.mOutput, "1.1.0\n");
    }
}

struct FallbackCase
{
    std::string mName;
    // Changes the fixture, the entry or the patch bytes before Build runs, so that only one thing
    // is wrong in each row.
    std::function<void(PatchedPackageTest&, DeltaEntry&, std::string& patch)> mSpoil;
    // Text that must appear somewhere in Build's error.
    std::string mErrorPart;
};

TEST_F(PatchedPackageTest, EveryCauseForTheFullDownloadIsRefusedAndLeavesNoPackage)
{
    // Where the store keeps a seed: the product folder, then the payload's SHA-256 with ".payload"
    // added.
    const auto seedFile = [](PatchedPackageTest& test)
    {
        return test.mWork / "cache/updater" / kSku /
               (Trust::Sha256Digest::OfBytes(test.mPair.mOldPayload) + ".payload");
    };
    // The patch rows spoil the bytes after the entry has recorded their size and hash. Flipping
    // byte 40 keeps the size, so only the hash check catches it. Adding or dropping a byte breaks
    // the signed size, and the two cases get different errors. Sixty-four zeros give an offer hash
    // the built payload cannot match.
    const std::vector<FallbackCase> cases = {
        {.mName = "no seed",
         .mSpoil = [](PatchedPackageTest& t, DeltaEntry&, std::string&) { t.mSeeds.Forget(kSku); },
         .mErrorPart = "no seed"},
        {.mName = "seed altered",
         .mSpoil =
             [seedFile](PatchedPackageTest& t, DeltaEntry&, std::string&)
         {
             std::string bytes = ReadFile(seedFile(t));
             // Flipping the low bit of one byte keeps the seed's size the same, so only a content
             // check finds the change.
             bytes[bytes.size() / 3] ^= 1;
             WriteFile(seedFile(t), bytes);
         },
         .mErrorPart = "altered"},
        {.mName = "patch corrupted",
         .mSpoil = [](PatchedPackageTest&, DeltaEntry&, std::string& patch) { patch[40] ^= 1; },
         .mErrorPart = "SHA-256"},
        {.mName = "patch bigger than its signed size",
         .mSpoil = [](PatchedPackageTest&, DeltaEntry&, std::string& patch) { patch += "x"; },
         .mErrorPart = "over"},
        {.mName = "patch shorter than its signed size",
         .mSpoil = [](PatchedPackageTest&, DeltaEntry&, std::string& patch) { patch.pop_back(); },
         .mErrorPart = "not the"},
        {.mName = "wrong payload hash",
         .mSpoil = [](PatchedPackageTest& t, DeltaEntry&, std::string&)
         { t.mOffer.mPayloadSha256 = std::string(64, '0'); },
         .mErrorPart = "SHA-256"},
        {.mName = "unknown method",
         .mSpoil = [](PatchedPackageTest&, DeltaEntry& entry, std::string&)
         { entry.mMethod = "xdelta3"; },
         .mErrorPart = "unknown"},
    };
    // Seven rows for each of two methods make fourteen Build calls.
    for (const std::string method : {"zstd", "bsdiff"})
        for (const FallbackCase& row : cases)
        {
            SCOPED_TRACE(row.mName + " (" + method + ")");
            std::string error;
            // The seed is kept afresh on every row, because the "no seed" row forgets it and the
            // "seed altered" row damages the stored file.
            ASSERT_TRUE(mSeeds.KeepPayload(kSku, mPair.mOldPayload,
                                           Trust::Sha256Digest::OfBytes(mPair.mOldPayload), error));
            // Resets the hash that the "wrong payload hash" row overwrites in the shared offer.
            mOffer.mPayloadSha256 = mPair.mNewSha256;
            // A copy, so the spoilers never touch the pair's patches that later rows use.
            std::string patch = method == "zstd" ? mPair.mZstdPatch : mPair.mBsdiffPatch;
            // The entry is built before the spoiler runs, so its size and hash describe the patch
            // as it was made.
            DeltaEntry entry = EntryFor(method, patch);
            row.mSpoil(*this, entry, patch);
            WriteFile(mWork / "download.patch", patch);
            const fs::path package = mWork / "patched.deb";
            EXPECT_FALSE(PatchedPackage::Build(mSeeds, kSku, mOffer, entry,
                                               mWork / "download.patch", package, error));
            EXPECT_NE(error.find(row.mErrorPart), std::string::npos) << error;
            // Every row uses the same output path, so this also shows that no earlier row left a
            // package behind.
            EXPECT_FALSE(fs::exists(package));
        }
}

} // namespace
} // namespace Korvane
