/*
 * Checks SeedStore's handling of each product's seed. It keeps one payload per product under its
 * SHA-256 in a folder only the owner may use, and a newer release replaces the old seed. It also
 * keeps payload bytes handed to it and forgets a product on request. A seed whose bytes no longer
 * match its name is refused and removed. Symbolic links are refused both at the seed's name and in
 * place of the product folder, and so is a folder others may write. Malformed product names and
 * hashes are rejected before anything is written.
 */
#include "DeltaPackages.h"

#include "delta/DebianPayload.h"
#include "delta/SeedStore.h"
#include "support/TempDirectory.h"
#include "trust/Sha256Digest.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace
{
using Delta::SeedStore;
using Testing::ReadFile;
using Testing::TempDirectory;
using Testing::WriteFile;

constexpr char kSku[] = "korvane-delta";

class SeedStoreTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string missing = Testing::MissingDeltaTools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    // The store's root, inside a home folder within the temporary directory.
    fs::path Cache() const { return mWork / "home/.cache/updater"; }
    fs::path ProductFolder() const { return Cache() / kSku; }

    // Keeps release `release`; the SHA-256 of its payload.
    std::string Keep(const SeedStore& store, int release)
    {
        // Builds release `release` as an xz package; release 1 and release 2 must give different
        // payload hashes.
        const fs::path deb = Testing::BuildRelease(release, "xz", mWork.Path());
        EXPECT_FALSE(deb.empty());
        // Writes the payload that KeepPackage should extract to expected.payload; each call
        // overwrites it, so it always holds the latest release.
        const Delta::DebianPayload::Written payload =
            Delta::DebianPayload::WriteFile(deb, mWork / "expected.payload");
        EXPECT_TRUE(payload.mOk) << payload.mError;
        std::string error;
        // The store extracts the payload from the package itself. The hash returned is the
        // separately computed one, which the tests then use as the name the store should have
        // used.
        EXPECT_TRUE(store.KeepPackage(kSku, deb, error)) << error;
        return payload.mSha256;
    }

    TempDirectory mWork;
};

TEST_F(SeedStoreTest, KeepsOnePayloadPerProductUnderItsHash)
{
    const SeedStore store(Cache());
    // Before anything is kept, the product has no recorded seeds.
    EXPECT_TRUE(store.Recorded(kSku).empty());
    const std::string first = Keep(store, 1);
    EXPECT_EQ(store.Recorded(kSku), std::vector<std::string>{first});
    std::string error;
    const std::optional<std::string> seed = store.Load(kSku, first, error);
    ASSERT_TRUE(seed) << error;
    EXPECT_TRUE(*seed == ReadFile(mWork / "expected.payload"));
    // owner_all is mode 0700, so only the owner may read, write or enter the product folder.
    EXPECT_EQ(fs::status(ProductFolder()).permissions(), fs::owner_all);

    // A newer release replaces it, leaving no second file behind.
    const std::string second = Keep(store, 2);
    EXPECT_NE(first, second);
    EXPECT_EQ(store.Recorded(kSku), std::vector<std::string>{second});
    EXPECT_FALSE(store.Load(kSku, first, error));
    ASSERT_TRUE(store.Load(kSku, second, error)) << error;
    // The folder holds exactly one entry, so the first seed's file is gone and not merely
    // unrecorded.
    EXPECT_EQ(std::distance(fs::directory_iterator(ProductFolder()), fs::directory_iterator()), 1);

    // A payload built elsewhere is kept the same way.
    const std::string bytes = "!<arch>\nnot really a payload";
    ASSERT_TRUE(store.KeepPayload(kSku, bytes, Trust::Sha256Digest::OfBytes(bytes), error))
        << error;
    EXPECT_EQ(*store.Load(kSku, Trust::Sha256Digest::OfBytes(bytes), error), bytes);
    store.Forget(kSku);
    EXPECT_TRUE(store.Recorded(kSku).empty());
}

TEST_F(SeedStoreTest, AnAlteredSeedIsNoSeedAndGoes)
{
    const SeedStore store(Cache());
    const std::string sha256 = Keep(store, 1);
    const fs::path file = ProductFolder() / (sha256 + ".payload");
    std::string bytes = ReadFile(file);
    // Flipping the low bit of the middle byte keeps the size, so only rehashing the file finds the
    // change.
    bytes[bytes.size() / 2] ^= 0x01;
    WriteFile(file, bytes);
    std::string error;
    EXPECT_FALSE(store.Load(kSku, sha256, error));
    EXPECT_NE(error.find("altered"), std::string::npos) << error;
    // Load deletes the altered seed rather than leaving it for a later call.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SeedStoreTest, NeverReadsOrWritesThroughALink)
{
    const SeedStore store(Cache());
    const std::string sha256 = Keep(store, 1);
    const fs::path file = ProductFolder() / (sha256 + ".payload");
    // A link at the seed's name to a file with the right bytes is still refused.
    fs::rename(file, mWork / "elsewhere.payload");
    fs::create_symlink(mWork / "elsewhere.payload", file);
    std::string error;
    EXPECT_TRUE(store.Recorded(kSku).empty());
    EXPECT_FALSE(store.Load(kSku, sha256, error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

    // A link in place of the product's folder is not followed either.
    fs::remove_all(ProductFolder());
    fs::create_directories(mWork / "planted");
    fs::create_symlink(mWork / "planted", ProductFolder());
    EXPECT_FALSE(store.KeepPayload(kSku, "x", Trust::Sha256Digest::OfBytes("x"), error));
    EXPECT_TRUE(fs::is_empty(mWork / "planted"));
    EXPECT_FALSE(store.Load(kSku, sha256, error));
}

TEST_F(SeedStoreTest, RefusesAFolderOthersMayWrite)
{
    const SeedStore store(Cache());
    Keep(store, 1);
    ::chmod(ProductFolder().c_str(), 0777);
    std::string error;
    EXPECT_FALSE(store.KeepPayload(kSku, "x", Trust::Sha256Digest::OfBytes("x"), error));
    EXPECT_NE(error.find("others may write"), std::string::npos) << error;
    EXPECT_TRUE(store.Recorded(kSku).empty());
}

TEST_F(SeedStoreTest, RefusesNamesThatAreNoProductFolder)
{
    const SeedStore store(Cache());
    const std::string sha256 = Trust::Sha256Digest::OfBytes("x");
    // Empty, "." and ".." names, a path that climbs out, a slash, a leading dot, a space and a
    // name 129 characters long are all refused.
    const std::vector<std::string> names = {"",    ".",       "..",         "../escape",
                                            "a/b", ".hidden", "with space", std::string(129, 'a')};
    for (const std::string& sku : names)
    {
        SCOPED_TRACE(sku);
        std::string error;
        EXPECT_FALSE(SeedStore::IsValidSku(sku));
        EXPECT_FALSE(store.KeepPayload(sku, "x", sha256, error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(store.Recorded(sku).empty());
    }
    // "../escape" must not have made any folder named escape in the work directory.
    EXPECT_FALSE(fs::exists(mWork / "escape"));
    std::string error;
    // A hash that is not one is refused as a name for a seed file, and so is a path that climbs
    // out given to Load.
    EXPECT_FALSE(store.KeepPayload(kSku, "x", "not a hash", error));
    EXPECT_FALSE(store.Load(kSku, "../../etc/passwd", error));
}

} // namespace
} // namespace Korvane
