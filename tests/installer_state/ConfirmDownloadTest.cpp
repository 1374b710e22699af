/*
 * Checks Installer::ConfirmDownload, which writes a JSON file next to the download, named after it
 * with ".confirm" added, holding the download's size and a checksum. It also checks how
 * ComputeStatus reads that file back. The fixture writes an 11-byte download before each test. A
 * derived fixture also sets an expected SHA-256. After that, a confirm file must carry that exact
 * digest, or ComputeStatus deletes it and reports the download as paused.
 */
#include "resources/Installer.h"

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

namespace fs = boost::filesystem;
using Korvane::Testing::ReadFile;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::WriteFile;
using namespace Korvane::UpdateManager;

namespace
{
// The checksum the installer is expected to compute for the fixture's 11-byte content when
// ConfirmDownload is given an empty one.
const std::string kHelloMd5 = "5eb63bbbe01eeed093cb22bb8f5acdc3";

struct ConfirmTest : ::testing::Test
{
    // Runs after both members exist, so the download is in place before any test calls the
    // installer.
    ConfirmTest() { WriteFile(mDirectory / "Setup.dmg", "hello world"); }

    TempDirectory mDirectory;
    // Initialized from mDirectory, so mDirectory must stay declared above it: members are
    // initialized in declaration order, before the constructor body runs.
    Installer mInstaller{"http://host/Setup.dmg", mDirectory / "Setup.dmg", Error};
};

TEST_F(ConfirmTest, EmptyChecksumIsComputed)
{
    // An empty argument makes the installer compute the checksum itself; the size is written as
    // the string "11", not a number.
    mInstaller.ConfirmDownload("");
    EXPECT_EQ(ReadFile(mDirectory / "Setup.dmg.confirm"),
              "{\n    \"size\": \"11\",\n    \"checksum\": \"" + kHelloMd5 + "\"\n}\n");
}

TEST_F(ConfirmTest, GivenChecksumIsWrittenUnchanged)
{
    mInstaller.ConfirmDownload("NOT-Checked");
    EXPECT_EQ(ReadFile(mDirectory / "Setup.dmg.confirm"),
              "{\n    \"size\": \"11\",\n    \"checksum\": \"NOT-Checked\"\n}\n");
}

TEST_F(ConfirmTest, EarlierContentIsReplaced)
{
    // The old content is longer than the new JSON, so an exact match shows the file is truncated
    // and not overwritten in place.
    WriteFile(mDirectory / "Setup.dmg.confirm", std::string(500, ' ') + "{}");
    mInstaller.ConfirmDownload(kHelloMd5);
    EXPECT_EQ(ReadFile(mDirectory / "Setup.dmg.confirm"),
              "{\n    \"size\": \"11\",\n    \"checksum\": \"" + kHelloMd5 + "\"\n}\n");
}

TEST_F(ConfirmTest, ConfirmedDownloadIsThenAvailable)
{
    mInstaller.ConfirmDownload("");
    // A confirm file whose size matches the download is enough to skip the download: status
    // available, starting at byte 0.
    mInstaller.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(mInstaller.GetStatus(), InstallerAvailable);
    EXPECT_EQ(mInstaller.GetStartingPosition(), 0);
}

TEST_F(ConfirmTest, UnwritableConfirmFileRaisesTheWriterError)
{
    // A folder at the confirm path makes the JSON writer fail, and ConfirmDownload lets that
    // exception through.
    fs::create_directories(mDirectory / "Setup.dmg.confirm");
    EXPECT_THROW(mInstaller.ConfirmDownload(""), boost::property_tree::json_parser_error);
}
} // namespace

namespace
{
// SHA-256 of "hello world".
const std::string kHelloSha256 = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

// A release whose SHA-256 was verified: the confirm file must vouch for that
// very SHA-256, and the file must still have it when the install starts.
struct VerifiedConfirmTest : ConfirmTest
{
    VerifiedConfirmTest() { mInstaller.SetExpectedSha256(kHelloSha256); }
};

TEST_F(VerifiedConfirmTest, ConfirmFileRecordsTheSha256AndMakesTheInstallerAvailable)
{
    // Both digests are written when a SHA-256 is passed, in the order size, checksum, sha256.
    mInstaller.ConfirmDownload(kHelloMd5, kHelloSha256);
    EXPECT_EQ(ReadFile(mDirectory / "Setup.dmg.confirm"),
              "{\n    \"size\": \"11\",\n    \"checksum\": \"" + kHelloMd5 +
                  "\",\n    \"sha256\": \"" + kHelloSha256 + "\"\n}\n");
    mInstaller.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(mInstaller.GetStatus(), InstallerAvailable);
    EXPECT_TRUE(mInstaller.IsStillTheVerifiedFile());
}

TEST_F(VerifiedConfirmTest, ConfirmFileWithoutThatSha256IsNotTrusted)
{
    for (const std::string& recorded : {std::string(), std::string(64, '0')})
    {
        // Each recorded value differs from the expected SHA-256. Each pass writes the confirm file
        // again, because ComputeStatus in the previous pass deleted it.
        mInstaller.ConfirmDownload(kHelloMd5, recorded);
        mInstaller.ComputeStatus("1.0", "2.0");
        EXPECT_EQ(mInstaller.GetStatus(), DownloadPaused) << recorded;
        EXPECT_FALSE(fs::exists(mDirectory / "Setup.dmg.confirm"));
    }
}

TEST_F(VerifiedConfirmTest, FileChangedAfterItsCheckIsNoLongerTheVerifiedOne)
{
    // The confirm file is written while the download still holds the verified bytes.
    mInstaller.ConfirmDownload(kHelloMd5, kHelloSha256);
    // Same size, so that only the digest can tell.
    WriteFile(mDirectory / "Setup.dmg", "hello World");
    mInstaller.ComputeStatus("1.0", "2.0");
    // Status still counts as available, because the size still matches. Only
    // IsStillTheVerifiedFile notices that the content changed.
    EXPECT_EQ(mInstaller.GetStatus(), InstallerAvailable);
    EXPECT_FALSE(mInstaller.IsStillTheVerifiedFile());
}
} // namespace
