/*
 * Parameterized tests drive Installer::ComputeStatus with a local and latest version and a
 * prepared disk state: an installer file of a given size or none, and beside it a confirm file
 * holding text, a directory in its place, or nothing. Each case checks the resulting status, the
 * offset a resumed download starts from, that the installer file is kept whole, whether the
 * confirm file survives, and what update_manager logged at debug level. Further tests cover a
 * running download, default, copied and assigned state, and the confirm file's name. The last
 * tests run a corpus of seed confirm files and a deeply nested one through the five-argument
 * constructor, which computes the status itself.
 */
#include "resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "support/CapturedLog.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <optional>
#include <ostream>
#include <string>

namespace fs = boost::filesystem;
using Korvane::Testing::CapturedLog;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::WriteFile;
using namespace Korvane::UpdateManager;

namespace
{
// 3 GiB is 3221225472 bytes, beyond a signed 32-bit size; the truncated case writes -1073741824,
// which is 3221225472 minus 4294967296, the value that size takes when wrapped to 32-bit signed.
constexpr int64_t kThreeGiB = 3LL * 1024 * 1024 * 1024;

// How Lay prepares the confirm path beside the installer; Directory is filled so that removing it
// fails, which the ConfirmCannotBeRemoved case expects.
enum class ConfirmKind
{
    None,      // no confirm file
    Text,      // a confirm file holding `confirmText`
    Directory, // a non-empty directory where the confirm file would be
};

struct StatusCase
{
    const char* name;
    std::string localVersion;
    std::string latestVersion;
    std::optional<int64_t> installerSize; // none: no installer file
    ConfirmKind confirm;
    std::string confirmText;
    UpdateStatus expectedStatus;
    // The byte offset a resumed download would start from: the installer's size when only a
    // partial file is there, 0 otherwise.
    int64_t expectedStartingPosition;
    // Checked only when a confirm path was laid, that is when confirm is not None.
    bool confirmRemains;
    std::string expectedLog; // "" when no update_manager line is expected
    // Name the installer so that its confirm file's name is too long for the
    // file system: testing for the confirm file fails, the installer's works.
    bool confirmNameTooLong = false;
    // Name the installer so that testing for it fails.
    bool installerNameTooLong = false;
};

// gtest finds this overload through argument lookup, so failure messages and listings name the
// case instead of dumping the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

// Confirm file text with size quoted as a JSON string and a fixed checksum; Confirm("1000") gives
// {"size": "1000", "checksum": "0123"} over four lines.
std::string Confirm(const std::string& size)
{
    return "{\n    \"size\": \"" + size + "\",\n    \"checksum\": \"0123\"\n}\n";
}

class ComputeStatusTest : public ::testing::TestWithParam<StatusCase>
{
  protected:
    // 300 characters exceed the 255-byte name limit of common Linux file systems, so even testing
    // for the installer fails; 250 characters plus .dmg make 254, which fits, but adding .confirm
    // makes 262, so only testing for the confirm file fails.
    fs::path InstallerPath(const StatusCase& c) const
    {
        if (c.installerNameTooLong)
            return mDirectory / std::string(300, 'i');
        if (c.confirmNameTooLong)
            return mDirectory / (std::string(250, 'i') + ".dmg");
        return mDirectory / "Setup.dmg";
    }

    // Files are laid after the installer exists because their paths come from it. An empty file
    // resized to the case's size gives the 3 GiB case its length without writing its bytes;
    // writing inside under the confirm path leaves a non-empty directory there.
    void Lay(const StatusCase& c, const Installer& installer)
    {
        if (c.installerSize)
        {
            WriteFile(installer.GetFile(), "");
            fs::resize_file(installer.GetFile(), static_cast<uintmax_t>(*c.installerSize));
        }
        if (c.confirm == ConfirmKind::Text)
            WriteFile(installer.GetConfirmFile(), c.confirmText);
        if (c.confirm == ConfirmKind::Directory)
            WriteFile(installer.GetConfirmFile() / "inside", "x");
    }

    // gtest builds a new fixture for each case, so each case starts in its own empty directory.
    TempDirectory mDirectory;
};

TEST_P(ComputeStatusTest, StatusFollowsVersionsAndFilesOnDisk)
{
    const StatusCase& c = GetParam();
    CapturedLog capture({{"update_manager", eLogDebug}});

    // Error is only a starting status: the constructor computes with empty versions before any
    // file is laid, and the ComputeStatus call below sets the status the case checks.
    Installer installer("http://host/Setup.dmg", InstallerPath(c), Error);
    Lay(c, installer);
    installer.ComputeStatus(c.localVersion, c.latestVersion);

    EXPECT_EQ(installer.GetStatus(), c.expectedStatus);
    EXPECT_EQ(installer.GetStartingPosition(), c.expectedStartingPosition);
    // Whatever ComputeStatus decides, it must leave the installer file in place at its full size;
    // a name too long to test cannot be checked this way.
    if (c.installerSize && !c.installerNameTooLong)
    {
        ASSERT_TRUE(fs::exists(installer.GetFile())) << "the installer file is never deleted";
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(installer.GetFile())), *c.installerSize);
    }
    if (c.confirm != ConfirmKind::None)
    {
        // A Directory confirm survives because it cannot be removed, and a matching confirm or one
        // never examined survives too; any other confirm file must be gone.
        EXPECT_EQ(fs::exists(installer.GetConfirmFile()), c.confirmRemains);
    }

    const std::string log = capture.Release();
    // An empty expectation means nothing captured may mention update_manager, so the quiet cases
    // stay quiet.
    if (c.expectedLog.empty())
    {
        EXPECT_EQ(log.find("update_manager"), std::string::npos) << log;
    }
    else
    {
        // A non-empty expectation is a substring, such as the quoted confirm path followed by its
        // opening parenthesis in ConfirmEmpty.
        EXPECT_NE(log.find(c.expectedLog), std::string::npos) << log;
    }
}

// kOld is below kNew, so every file-driven case starts from an update being due.
const std::string kOld = "1.2.0";
const std::string kNew = "1.3.0";

// Each case's name becomes its test suffix. An unusable or empty latest version gives Unknown, and
// a current or newer install UpToDate, without deleting even a mismatching confirm; 1.10 beats
// 1.9.9, so parts compare as numbers, and not_installed counts as older. Otherwise no file gives
// UpdateNeeded from 0, a file alone DownloadPaused from its size, and a confirm whose size equals
// the file's, as string or number, InstallerAvailable from 0. Any other confirm, including one for
// an empty file, is deleted and the download resumes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeStatusTest,
    ::testing::Values(StatusCase{.name = "NoInstallerFile",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = std::nullopt,
                                 .confirm = ConfirmKind::None,
                                 .confirmText = "",
                                 .expectedStatus = UpdateNeeded,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "PartialDownload",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::None,
                                 .confirmText = "",
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "ConfirmedDownload",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = Confirm("1000"),
                                 .expectedStatus = InstallerAvailable,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = true,
                                 .expectedLog = ""},
                      StatusCase{.name = "ConfirmedSizeAsJsonNumber",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = "{\"size\": 1000}",
                                 .expectedStatus = InstallerAvailable,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = true,
                                 .expectedLog = ""},
                      StatusCase{.name = "ConfirmOfAnotherSize",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = Confirm("999"),
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "EmptyInstallerNeverConfirmed",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 0,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = Confirm("0"),
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "ThreeGiBInstallerConfirmedByExactSize",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = kThreeGiB,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = Confirm("3221225472"),
                                 .expectedStatus = InstallerAvailable,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = true,
                                 .expectedLog = ""},
                      StatusCase{.name = "ThreeGiBInstallerWithTruncatedSize",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = kThreeGiB,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = Confirm("-1073741824"),
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = kThreeGiB,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "ConfirmNotJson",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = "size=1000",
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = "Error reading confirm file \""},
                      StatusCase{.name = "ConfirmEmpty",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = "",
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = "Setup.dmg.confirm\"("},
                      StatusCase{.name = "ConfirmWithoutSize",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = "{\"checksum\": \"0123\"}",
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "ConfirmSizeNotANumber",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = Confirm("1000 bytes"),
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "ConfirmSizeIsAnObject",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = "{\"size\": {\"bytes\": \"1000\"}}",
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "ConfirmCannotBeRemoved",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Directory,
                                 .confirmText = "",
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = true,
                                 .expectedLog = "Failed to remove \""},
                      StatusCase{.name = "LatestVersionUnusable",
                                 .localVersion = kOld,
                                 .latestVersion = "1.3.x",
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = Confirm("999"),
                                 .expectedStatus = Unknown,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = true,
                                 .expectedLog = ""},
                      StatusCase{.name = "LatestVersionEmpty",
                                 .localVersion = "",
                                 .latestVersion = "",
                                 .installerSize = std::nullopt,
                                 .confirm = ConfirmKind::None,
                                 .confirmText = "",
                                 .expectedStatus = Unknown,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "InstalledIsLatest",
                                 .localVersion = kNew,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::Text,
                                 .confirmText = Confirm("999"),
                                 .expectedStatus = UpToDate,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = true,
                                 .expectedLog = ""},
                      StatusCase{.name = "InstalledIsNewer",
                                 .localVersion = "1.10",
                                 .latestVersion = "1.9.9",
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::None,
                                 .confirmText = "",
                                 .expectedStatus = UpToDate,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "NotInstalled",
                                 .localVersion = "not_installed",
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::None,
                                 .confirmText = "",
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = ""},
                      StatusCase{.name = "InstallerCannotBeTested",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = std::nullopt,
                                 .confirm = ConfirmKind::None,
                                 .confirmText = "",
                                 .expectedStatus = UpdateNeeded,
                                 .expectedStartingPosition = 0,
                                 .confirmRemains = false,
                                 .expectedLog = "Failed to check file existence. (",
                                 .confirmNameTooLong = false,
                                 .installerNameTooLong = true},
                      StatusCase{.name = "ConfirmCannotBeTested",
                                 .localVersion = kOld,
                                 .latestVersion = kNew,
                                 .installerSize = 1000,
                                 .confirm = ConfirmKind::None,
                                 .confirmText = "",
                                 .expectedStatus = DownloadPaused,
                                 .expectedStartingPosition = 1000,
                                 .confirmRemains = false,
                                 .expectedLog = "Failed to check file existence. (",
                                 .confirmNameTooLong = true}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The file-driven constructor first computes DownloadPaused from the 1000 bytes; once a download
// is running, ComputeStatus keeps DownloadInProgress and only clears the resume offset to 0.
TEST(ComputeStatusRunningDownloadTest, OnlyStartingPositionIsReset)
{
    TempDirectory directory;
    WriteFile(directory / "Setup.dmg", std::string(1000, 'x'));
    Installer installer("http://host/Setup.dmg", directory / "Setup.dmg", Error, "1.2", "1.3");
    // Asserted rather than expected: without this starting state the reset checked below would
    // prove nothing.
    ASSERT_EQ(installer.GetStatus(), DownloadPaused);
    ASSERT_EQ(installer.GetStartingPosition(), 1000);

    installer.SetStatus(DownloadInProgress);
    installer.ComputeStatus("1.2", "1.3");
    EXPECT_EQ(installer.GetStatus(), DownloadInProgress);
    EXPECT_EQ(installer.GetStartingPosition(), 0);
}

TEST(InstallerTest, DefaultState)
{
    const Installer installer;
    EXPECT_EQ(installer.GetDownloadURL(), "");
    EXPECT_TRUE(installer.GetFile().empty());
    EXPECT_EQ(installer.GetStartingPosition(), 0);
    EXPECT_EQ(installer.GetStatus(), Error);
    EXPECT_EQ(installer.GetProgress(), -1.0);
}

// The status argument does not survive: with empty versions the constructor computes Unknown, here
// for a file that does not exist.
TEST(InstallerTest, ThreeArgumentConstructorComputesWithEmptyVersions)
{
    const Installer installer("http://host/a.dmg", "/nowhere/a.dmg", InstallerStart);
    EXPECT_EQ(installer.GetStatus(), Unknown);
    EXPECT_EQ(installer.GetDownloadURL(), "http://host/a.dmg");
    EXPECT_EQ(installer.GetFile(), fs::path("/nowhere/a.dmg"));
}

// The extension is appended to the whole name, not swapped for the last one: Setup.tar.gz gives
// Setup.tar.gz.confirm.
TEST(InstallerTest, ConfirmFileIsTheFullNamePlusExtension)
{
    const Installer installer("u", "/d/Setup.tar.gz", Error);
    EXPECT_EQ(installer.GetConfirmFile(), fs::path("/d/Setup.tar.gz.confirm"));
    EXPECT_STREQ(Installer::kConfirmExtension, ".confirm");
}

// SetURLAndFile leaves the status alone, and both copying and assignment carry status, URL and
// file, with progress still -1.0.
TEST(InstallerTest, CopiesCarryStatusAndProgress)
{
    Installer installer("u", "/d/a.dmg", Error);
    installer.SetStatus(InstallInProgress);
    installer.SetURLAndFile("v", "/e/b.dmg");
    const Installer copy(installer);
    EXPECT_EQ(copy.GetStatus(), InstallInProgress);
    EXPECT_EQ(copy.GetDownloadURL(), "v");
    EXPECT_EQ(copy.GetFile(), fs::path("/e/b.dmg"));
    EXPECT_EQ(copy.GetProgress(), -1.0);

    Installer assigned;
    assigned = copy;
    EXPECT_EQ(assigned.GetStatus(), InstallInProgress);
    EXPECT_EQ(assigned.GetFile(), fs::path("/e/b.dmg"));
}
} // namespace

// The fuzzing seeds: only the one whose "size" matches confirms the download;
// none of the others may do more than make it a partial download.
TEST(ComputeStatusCorpusTest, SeedsAreJudgedWithoutCrashing)
{
    // Each seed sits in a fresh directory as the confirm file of an 11-byte installer, hello
    // world, so a refused seed resumes at 11 and one seed's deletion cannot touch the next.
    const fs::path corpus = fs::path(UPDATER_SOURCE_DIR) / "tests/installer_state/corpus";
    size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(corpus))
    {
        TempDirectory directory;
        WriteFile(directory / "Setup.dmg", "hello world");
        fs::copy_file(entry.path(), directory / "Setup.dmg.confirm");
        // The five-argument constructor computes the status itself, with 1.0 below 2.0, so no
        // ComputeStatus call follows.
        Installer installer("u", directory / "Setup.dmg", Error, "1.0", "2.0");
        const bool confirms = entry.path().filename() == "valid.confirm";
        EXPECT_EQ(installer.GetStatus(), confirms ? InstallerAvailable : DownloadPaused)
            << entry.path();
        EXPECT_EQ(installer.GetStartingPosition(), confirms ? 0 : 11) << entry.path();
        EXPECT_EQ(fs::exists(directory / "Setup.dmg.confirm"), confirms) << entry.path();
        ++seeds;
    }
    // At least five seeds, so an emptied corpus directory cannot pass with nothing checked.
    EXPECT_GE(seeds, 5u);
}

// A confirm file nested deep enough to exhaust the stack of a recursive JSON
// reader is refused like any unreadable one: partial download, file deleted.
TEST(ComputeStatusCorpusTest, DeeplyNestedConfirmFileIsAPartialDownload)
{
    // The read error is expected among the update_manager lines captured at eLogInfo, not only at
    // debug level.
    CapturedLog capture({{"update_manager", eLogInfo}});
    TempDirectory directory;
    WriteFile(directory / "Setup.dmg", "hello world");
    // The brackets balance, 200000 of each, so size holds a well-formed array nested 200000 deep;
    // the 11 checked below is the length of hello world.
    WriteFile(directory / "Setup.dmg.confirm",
              "{\"size\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
    Installer installer("u", directory / "Setup.dmg", Error, "1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), DownloadPaused);
    EXPECT_EQ(installer.GetStartingPosition(), 11);
    EXPECT_FALSE(fs::exists(directory / "Setup.dmg.confirm"));
    EXPECT_NE(capture.Release().find("Error reading confirm file "), std::string::npos);
}
