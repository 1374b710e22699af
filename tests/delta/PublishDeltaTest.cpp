/*
 * Runs the publish-release script with --delta-from set first to the old squashfs image and then
 * to the old .deb. Reads the latest.json it writes and checks the new payload's size and hash, the
 * single delta entry, its URL and the published patch file's size and SHA-256. It then applies the
 * patch, by whichever method the entry names, to the old payload and expects the announced result.
 * A second test runs the updater-payload tool. Its JSON figures must match
 * DebianPayload::WriteFile and the payload it writes must be identical to that one. Input that is
 * not a .deb must exit 1 with a message prefixed by the tool's name.
 */
#include "DeltaPackages.h"

#include "delta/BsdiffPatch.h"
#include "delta/DebianPayload.h"
#include "delta/ZstdPatch.h"
#include "support/InstallerImageTestSupport.h"
#include "support/ProgramRun.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDirectory.h"
#include "trust/Sha256Digest.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Korvane
{
namespace
{
using Testing::ReadFile;

// mAsImage chooses whether --delta-from gets the old squashfs image or the old .deb itself.
struct OldInstallerCase
{
    std::string mName;
    bool mAsImage = false;
};

class PublishDeltaTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::string missing = Testing::MissingDeltaTools();
        // mksquashfs is looked for only when the other delta tools are all present, so the skip
        // message names the first set that is missing.
        if (missing.empty() && Testing::FindProgram("mksquashfs").empty())
            missing = "mksquashfs is not installed (scripts/setup-deps installs squashfs-tools)";
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    Testing::TempDirectory mWork;
};

// publish-release --delta-from with the real updater-payload, zstd, bsdiff
// and squashfs images: the answer names a patch that turns the old payload
// into the one the answer announces.
TEST_F(PublishDeltaTest, PublishesThePatchFromEachOldInstaller)
{
    // Puts the built tools/payload folder first on PATH, so that the script run below finds the
    // updater-payload built with these tests.
    const Testing::ScopedEnvironment path("PATH", std::string(UPDATER_BINARY_DIR) +
                                                      "/tools/payload:" + std::getenv("PATH"));
    // Release 1 must be named 1.0.0 for the expected patch name below, because only the new
    // version, 1.1.0, is passed to the script.
    const fs::path oldDeb = Testing::BuildRelease(1, "xz", mWork.Path());
    const fs::path newDeb = Testing::BuildRelease(2, "xz", mWork.Path());
    ASSERT_FALSE(oldDeb.empty() || newDeb.empty());
    ASSERT_TRUE(Testing::MakeImage(oldDeb, mWork / "Old.sqfs"));
    ASSERT_TRUE(Testing::MakeImage(newDeb, mWork / "New.sqfs"));
    // The payloads come from the .debs, not the images, and give the figures the answer must
    // announce. The old one is also the seed the patch is applied to.
    const Delta::DebianPayload::Written oldPayload =
        Delta::DebianPayload::WriteFile(oldDeb, mWork / "old.payload");
    const Delta::DebianPayload::Written newPayload =
        Delta::DebianPayload::WriteFile(newDeb, mWork / "new.payload");
    ASSERT_TRUE(oldPayload.mOk && newPayload.mOk);

    for (const OldInstallerCase& row : {OldInstallerCase{.mName = "image", .mAsImage = true},
                                        OldInstallerCase{.mName = "package", .mAsImage = false}})
    {
        SCOPED_TRACE(row.mName);
        // Each row publishes into its own root, so that the second row cannot read the first row's
        // answer or patch.
        const fs::path root = mWork / ("root-" + row.mName);
        const Testing::ProgramResult published = Testing::RunProgram(
            {std::string(UPDATER_SOURCE_DIR) + "/scripts/publish-release", "--root", root.string(),
             "--sku", "korvane-delta", "--name", "Korvane Delta", "--version", "1.1.0",
             "--platform", "linux", "--installer", (mWork / "New.sqfs").string(), "--delta-from",
             (row.mAsImage ? mWork / "Old.sqfs" : oldDeb).string()},
            mWork.Path());
        ASSERT_EQ(published.mExitStatus, 0) << published.mOutput;

        pt::ptree answer;
        pt::read_json((root / "korvane-delta/linux/latest.json").string(), answer);
        // A JSON array becomes ptree children with empty keys, so begin()->second is the first
        // resource.
        const pt::ptree& resource = answer.get_child("resources").begin()->second;
        EXPECT_EQ(resource.get<std::uint64_t>("payload_size"), newPayload.mSize);
        EXPECT_EQ(resource.get<std::string>("payload_sha256"), newPayload.mSha256);
        const pt::ptree& deltas = resource.get_child("deltas");
        ASSERT_EQ(deltas.size(), 1u);
        const pt::ptree& delta = deltas.begin()->second;
        EXPECT_EQ(delta.get<std::string>("from_payload_sha256"), oldPayload.mSha256);
        // The product's display name, with its space turned into a hyphen, followed by the new
        // version and the old one.
        const std::string name = "Korvane-Delta-1.1.0-from-1.0.0.patch";
        EXPECT_EQ(delta.get<std::string>("url"),
                  "http://localhost:8723/files/korvane-delta/" + name);
        // The file is read from the root's files/korvane-delta folder, the path the URL above ends
        // with.
        const std::string patch = ReadFile(root / "files/korvane-delta" / name);
        EXPECT_EQ(delta.get<std::uint64_t>("size"), patch.size());
        EXPECT_EQ(delta.get<std::string>("sha256"), Trust::Sha256Digest::OfBytes(patch));
        // The bound is a quarter of the new squashfs image, not of the payload.
        EXPECT_LT(patch.size(), fs::file_size(mWork / "New.sqfs") / 4);

        // The script picks the method, and the test accepts either of the two it knows.
        const std::string method = delta.get<std::string>("method");
        const Delta::PayloadTarget target{newPayload.mSize, newPayload.mSha256};
        std::string payload;
        std::string error;
        const std::string seed = ReadFile(mWork / "old.payload");
        if (method == "zstd")
            EXPECT_TRUE(Delta::ZstdPatch::Apply(seed, patch, target, payload, error)) << error;
        else if (method == "bsdiff")
            EXPECT_TRUE(Delta::BsdiffPatch::Apply(seed, patch, target, payload, error)) << error;
        else
            ADD_FAILURE() << "unknown method " << method;
    }
}

TEST_F(PublishDeltaTest, PayloadToolPrintsTheFiguresAndWritesThePayload)
{
    const fs::path deb = Testing::BuildRelease(1, "zstd", mWork.Path());
    ASSERT_FALSE(deb.empty());
    const std::string tool = std::string(UPDATER_BINARY_DIR) + "/tools/payload/updater-payload";
    const Delta::DebianPayload::Written expected =
        Delta::DebianPayload::WriteFile(deb, mWork / "expected.payload");
    ASSERT_TRUE(expected.mOk) << expected.mError;
    // The expected output is exact text: key order, spacing and the trailing newline all count.
    const std::string figures = "{\"payload_size\": " + std::to_string(expected.mSize) +
                                ", \"payload_sha256\": \"" + expected.mSha256 + "\"}\n";

    const Testing::ProgramResult printed = Testing::RunProgram({tool, deb.string()}, mWork.Path());
    EXPECT_EQ(printed.mExitStatus, 0);
    EXPECT_EQ(printed.mOutput, figures);
    // Given an output path, the tool writes the payload and still prints the same figures.
    const Testing::ProgramResult written =
        Testing::RunProgram({tool, deb.string(), (mWork / "out.payload").string()}, mWork.Path());
    EXPECT_EQ(written.mExitStatus, 0);
    EXPECT_EQ(written.mOutput, figures);
    EXPECT_TRUE(ReadFile(mWork / "out.payload") == ReadFile(mWork / "expected.payload"));

    // A plain text file as input must give exit status 1 and an error that begins with the tool's
    // name.
    Testing::WriteFile(mWork / "not.deb", "plain text");
    const Testing::ProgramResult refused =
        Testing::RunProgram({tool, (mWork / "not.deb").string()}, mWork.Path());
    EXPECT_EQ(refused.mExitStatus, 1);
    EXPECT_NE(refused.mOutput.find("updater-payload: "), std::string::npos) << refused.mOutput;
}

} // namespace
} // namespace Korvane
