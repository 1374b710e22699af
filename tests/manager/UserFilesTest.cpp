// The user's files in Downloads: only the files the updater created are
// resumed, overwritten or deleted; the record of them lives in the state
// folder and survives restarts (a new manager) and damage.
#include "ManagerFixture.h"
#include "support/TempDirectory.h"

#include "files/InstallerFiles.h"
#include "files/NumberedFileName.h"
#include "files/OwnedFileRecord.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Korvane::Testing;
using namespace Korvane::UpdateManager;
namespace fs = boost::filesystem;

namespace
{
// 60000 bytes, so a server stall at 20000 leaves a partial file strictly smaller than the
// installer.
constexpr size_t kInstallerSize = 60000;
// The content of files the user owns, compared afterwards to show the updater left them unchanged.
const char kUserBytes[] = "the user's own Setup.dmg";

class UserFilesTest : public ManagerFixture
{
  protected:
    // Every test serves the same 60000-byte installer unless it serves another release itself.
    UserFilesTest() : mContents(Payload(kInstallerSize, 'u')) {}

    // Always serves product "alpha" with installer name Setup.dmg; stallAfter, when given, holds
    // the transfer after that many bytes.
    void ServeRelease(const std::string& contents, std::optional<size_t> stallAfter = {})
    {
        ServeProductWithFile("alpha", "Setup.dmg", contents, stallAfter);
    }

    // A new manager, as a new start of the updater makes.
    void Start()
    {
        // Detaches the event recorder from the old manager before destroying it, then builds the
        // new one.
        if (mManager)
        {
            mEvents.Detach(*mManager);
            mManager.reset();
        }
        MakeManager();
        Manager().SetAdditionalProducts({"alpha"});
        Manager().Update();
    }

    // Reads mManager directly, so Start must have run first. It returns the path the manager
    // picked for the installer, which may be a numbered name.
    fs::path File() const { return mManager->GetProduct("alpha").mInstaller.GetFile(); }

    // True only when a non-forced launch is accepted and the ticks end in InstallerAvailable. A
    // refused launch or a failed or paused end gives false.
    bool DownloadToTheEnd()
    {
        if (!Manager().LaunchDownload("alpha", false))
            return false;
        return TickUntil([&] { return Status("alpha") != DownloadInProgress; }) &&
               Status("alpha") == InstallerAvailable;
    }

    // Starts a download that the server holds after `partial` bytes, then
    // stops it: the updater's own partial file.
    void LeavePartialDownload()
    {
        ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
        ASSERT_TRUE(mServer.WaitForStall(kTickBound));
        EXPECT_TRUE(Manager().StopDownload("alpha", false));
        // The stop was requested while the server held the transfer; releasing the stall lets the
        // manager see it at the next chunk and pause.
        mServer.ReleaseStall();
        ASSERT_TRUE(TickUntilStatus("alpha", DownloadPaused));
    }

    // One entry per request for the installer, holding its Range header or nullopt when there was
    // none. Tests compare counts before and after to isolate a single transfer.
    std::vector<std::optional<std::string>> InstallerRanges() const
    {
        std::vector<std::optional<std::string>> ranges;
        for (const RecordedRequest& request : mServer.Requests())
        {
            if (request.mTarget == "/files/Setup.dmg")
                ranges.push_back(request.Header("Range"));
        }
        return ranges;
    }

    // The record of owned files lives here, under the test home, so it persists across Start calls
    // within a test.
    fs::path StateFolder() const { return mHome.Path() / ".local" / "state" / "updater"; }
    fs::path RecordFile() const { return StateFolder() / OwnedFileRecord::kFileName; }

    std::string mContents;
};

// The user already has Setup.dmg and Setup (1).dmg, so the installer goes to Setup (2).dmg. After
// a restart the manager still finds it as its own, and cancelling removes only that file and its
// confirm file.
TEST_F(UserFilesTest, UsersOwnFileIsUntouchedAndTheInstallerLandsBesideIt)
{
    WriteFile(Downloads() / "Setup.dmg", kUserBytes);
    WriteFile(Downloads() / "Setup (1).dmg", kUserBytes);
    ServeRelease(mContents);
    Start();
    EXPECT_EQ(File(), Downloads() / "Setup (2).dmg");
    ASSERT_TRUE(DownloadToTheEnd());
    EXPECT_EQ(ReadFile(Downloads() / "Setup (2).dmg"), mContents);
    EXPECT_TRUE(fs::exists(Downloads() / "Setup (2).dmg.confirm"));

    // A new start, and the end of the run, delete only the updater's files.
    Start();
    // The same numbered name is kept after a restart, because the record shows the file belongs to
    // the updater.
    EXPECT_EQ(File(), Downloads() / "Setup (2).dmg");
    EXPECT_TRUE(Manager().LaunchDownload("alpha", true));
    ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));
    EXPECT_TRUE(Manager().CancelDownload("alpha"));
    EXPECT_FALSE(fs::exists(Downloads() / "Setup (2).dmg"));
    EXPECT_FALSE(fs::exists(Downloads() / "Setup (2).dmg.confirm"));
    EXPECT_EQ(ReadFile(Downloads() / "Setup.dmg"), kUserBytes);
    EXPECT_EQ(ReadFile(Downloads() / "Setup (1).dmg"), kUserBytes);
}

// After the updater's partial Setup.dmg is replaced by a different file under the same name, a
// restart treats the name as the user's. The status returns to UpdateNeeded and the installer goes
// to Setup (1).dmg.
TEST_F(UserFilesTest, UserFileOfTheSameNameAfterOursIsNotTakenForOurs)
{
    ServeRelease(mContents, 20000);
    Start();
    LeavePartialDownload();
    // The user replaces the partial file by a file of their own (written
    // beside it first, so that it cannot get the freed inode number).
    WriteFile(mHome.Path() / "mine.dmg", kUserBytes);
    fs::rename(mHome.Path() / "mine.dmg", Downloads() / "Setup.dmg");

    Start();
    EXPECT_EQ(File(), Downloads() / "Setup (1).dmg");
    EXPECT_EQ(Status("alpha"), UpdateNeeded);
    ASSERT_TRUE(DownloadToTheEnd());
    EXPECT_EQ(ReadFile(Downloads() / "Setup.dmg"), kUserBytes);
    EXPECT_EQ(ReadFile(Downloads() / "Setup (1).dmg"), mContents);
}

// A symbolic link put in Downloads that points at a file outside it.
struct PlantedLinkCase
{
    const char* label;
    const char* linkName;   // in Downloads
    bool plantedAfterStart; // after the file was chosen, before the download
    const char* installer;  // where the installer lands; empty: no download
};

class PlantedLinkTest : public UserFilesTest, public ::testing::WithParamInterface<PlantedLinkCase>
{
};

// A link is planted either before Start or after it. The target file must keep its content and the
// link must still be a link after the download and the cancel. An empty installer means the launch
// itself is expected to be refused.
TEST_P(PlantedLinkTest, IsNeverFollowed)
{
    const PlantedLinkCase& param = GetParam();
    const fs::path target = mHome.Path() / "precious.txt";
    WriteFile(target, "precious");
    const auto plant = [&] { fs::create_symlink(target, Downloads() / param.linkName); };
    ServeRelease(mContents);
    if (!param.plantedAfterStart)
        plant();
    Start();
    if (param.plantedAfterStart)
        plant();

    if (std::string(param.installer).empty())
    {
        EXPECT_FALSE(Manager().LaunchDownload("alpha", false));
    }
    else
    {
        ASSERT_TRUE(DownloadToTheEnd());
        EXPECT_EQ(File(), Downloads() / param.installer);
        EXPECT_EQ(ReadFile(Downloads() / param.installer), mContents);
        EXPECT_TRUE(Manager().CancelDownload("alpha"));
    }
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_TRUE(fs::is_symlink(Downloads() / param.linkName));
}

// In all three cases the installer lands in Setup (1).dmg. This holds for a link at the confirm
// name as well, so a link at either name rules out the base name.
INSTANTIATE_TEST_SUITE_P(Links, PlantedLinkTest,
                         ::testing::Values(PlantedLinkCase{.label = "AtTheInstallersName",
                                                           .linkName = "Setup.dmg",
                                                           .plantedAfterStart = false,
                                                           .installer = "Setup (1).dmg"},
                                           PlantedLinkCase{.label = "AtTheConfirmName",
                                                           .linkName = "Setup.dmg.confirm",
                                                           .plantedAfterStart = false,
                                                           .installer = "Setup (1).dmg"},
                                           // The name became the user's: the download
                                           // takes the next one.
                                           PlantedLinkCase{.label = "AtTheInstallersNameOnceChosen",
                                                           .linkName = "Setup.dmg",
                                                           .plantedAfterStart = true,
                                                           .installer = "Setup (1).dmg"}),
                         [](const ::testing::TestParamInfo<PlantedLinkCase>& info)
                         { return std::string(info.param.label); });

// What the user does to a paused download's file before the same run resumes
// it; afterwards the file must hold exactly what it held then.
struct PausedFileCase
{
    // Shown as the test name suffix.
    const char* label;
    // Receives the test home and the paused file's path, and changes the file as the user would.
    std::function<void(const fs::path& home, const fs::path& file)> change;
};

// gtest finds this overload through the parameter type and prints a case by its label, since a
// struct holding a std::function has no readable default output.
void PrintTo(const PausedFileCase& c, std::ostream* out)
{
    *out << c.label;
}

class PausedFileTakenByTheUser : public UserFilesTest,
                                 public ::testing::WithParamInterface<PausedFileCase>
{
};

// After the user changes the paused file, resuming in the same run must leave the file exactly as
// the user left it. The installer goes to Setup (1).dmg instead, with no confirm file created for
// Setup.dmg.
TEST_P(PausedFileTakenByTheUser, StaysByteIdenticalAndTheDownloadTakesTheNextName)
{
    ServeRelease(mContents, 20000);
    Start();
    LeavePartialDownload();
    GetParam().change(mHome.Path(), Downloads() / "Setup.dmg");
    // The user's bytes are read right after the change; every later check compares against this
    // snapshot.
    const std::string users = ReadFile(Downloads() / "Setup.dmg");

    // The window resumes a paused download in the same run.
    ASSERT_TRUE(DownloadToTheEnd());
    EXPECT_EQ(ReadFile(Downloads() / "Setup.dmg"), users);
    EXPECT_EQ(File(), Downloads() / "Setup (1).dmg");
    EXPECT_EQ(ReadFile(Downloads() / "Setup (1).dmg"), mContents);
    EXPECT_FALSE(fs::exists(Downloads() / "Setup.dmg.confirm"));

    // Neither cancelling nor a new start touches it.
    EXPECT_TRUE(Manager().CancelDownload("alpha"));
    Start();
    EXPECT_EQ(ReadFile(Downloads() / "Setup.dmg"), users);
}

// One case puts a different file at the path through a rename. The other keeps the same file but
// appends to it, so its size grows past what the updater wrote.
INSTANTIATE_TEST_SUITE_P(Changes, PausedFileTakenByTheUser,
                         ::testing::Values(
                             // Written beside first, so that it cannot get the freed inode number.
                             PausedFileCase{"TheirFileMovedOverIt",
                                            [](const fs::path& home, const fs::path& file)
                                            {
                                                WriteFile(home / "mine.dmg", kUserBytes);
                                                fs::rename(home / "mine.dmg", file);
                                            }},
                             // The same file, grown past what the updater wrote.
                             PausedFileCase{"WrittenToByThem",
                                            [](const fs::path&, const fs::path& file)
                                            { WriteFile(file, ReadFile(file) + kUserBytes); }}),
                         [](const ::testing::TestParamInfo<PausedFileCase>& info)
                         { return std::string(info.param.label); });

// A link at the confirm name appears while the transfer is held. Finishing the download must not
// write through it into the target.
TEST_F(UserFilesTest, ConfirmLinkPlantedDuringTheDownloadIsNotFollowed)
{
    const fs::path target = mHome.Path() / "precious.txt";
    WriteFile(target, "precious");
    ServeRelease(mContents, 20000);
    Start();
    ASSERT_TRUE(Manager().LaunchDownload("alpha", false));
    ASSERT_TRUE(mServer.WaitForStall(kTickBound));
    fs::create_symlink(target, Downloads() / "Setup.dmg.confirm");
    mServer.ReleaseStall();
    ASSERT_TRUE(TickUntil([&] { return Status("alpha") != DownloadInProgress; }));
    EXPECT_EQ(ReadFile(target), "precious");
}

// A partial file the updater wrote is resumed after a restart. The status is DownloadPaused and
// exactly one new request asks for "bytes=<partial>-". For example, a 20000-byte partial gives
// "bytes=20000-".
TEST_F(UserFilesTest, NextStartResumesTheUpdatersOwnPartialFile)
{
    ServeRelease(mContents, 20000);
    Start();
    LeavePartialDownload();
    // Measured from disk rather than assumed to be the stall point, because the Range check below
    // must match what is actually on disk.
    const uintmax_t partial = fs::file_size(Downloads() / "Setup.dmg");
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, kInstallerSize);

    Start();
    EXPECT_EQ(File(), Downloads() / "Setup.dmg");
    EXPECT_EQ(Status("alpha"), DownloadPaused);
    const size_t before = InstallerRanges().size();
    ASSERT_TRUE(DownloadToTheEnd());
    const auto ranges = InstallerRanges();
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(partial) + "-");
    EXPECT_EQ(ReadFile(Downloads() / "Setup.dmg"), mContents);
}

// A new release makes the updater delete its old file and download from scratch with no Range
// header. This holds both for a new size under the same address and for a new address.
TEST_F(UserFilesTest, NewReleaseStartsAfreshAndDeletesTheOldFile)
{
    ServeRelease(mContents, 20000);
    Start();
    LeavePartialDownload();

    struct Release
    {
        const char* label;
        std::string name;
        std::string contents;
    };
    // Another size and checksum under the same address (over the old partial
    // file), then a new address (over the complete installer of the second).
    const std::vector<Release> releases = {
        {"same address", "Setup.dmg", Payload(kInstallerSize + 1, 'n')},
        {"new address", "Setup-3.dmg", Payload(kInstallerSize, 'm')},
    };
    for (const Release& release : releases)
    {
        SCOPED_TRACE(release.label);
        ServeProductWithFile("alpha", release.name, release.contents);
        Start();
        EXPECT_EQ(File(), Downloads() / release.name);
        EXPECT_EQ(Status("alpha"), UpdateNeeded);
        // Downloads must be empty right after the restart, so the old partial file, or the old
        // installer with its confirm file, is already gone before the download.
        EXPECT_TRUE(fs::is_empty(Downloads()));
        const size_t before = mServer.Requests().size();
        ASSERT_TRUE(DownloadToTheEnd());
        EXPECT_EQ(ReadFile(Downloads() / release.name), release.contents);
        const std::vector<RecordedRequest> requests = mServer.Requests();
        // Exactly one request per release, with no Range header, so nothing was resumed.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_FALSE(requests.back().Header("Range").has_value());
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Downloads()))
        names.push_back(entry.path().filename().string());
    // Sorted because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Setup-3.dmg", "Setup-3.dmg.confirm"}));
}

struct DamagedRecordCase
{
    const char* label;
    std::function<void(const fs::path& record)> damage;
};

void PrintTo(const DamagedRecordCase& param, std::ostream* out)
{
    *out << param.label;
}

class DamagedRecordTest : public UserFilesTest,
                          public ::testing::WithParamInterface<DamagedRecordCase>
{
};

// Once the record is damaged, a restart treats the partial Setup.dmg as the user's. The file is
// kept and the installer goes to Setup (1).dmg.
TEST_P(DamagedRecordTest, MeansTheUpdaterOwnsNothing)
{
    ServeRelease(mContents, 20000);
    Start();
    LeavePartialDownload();
    ASSERT_TRUE(fs::exists(RecordFile()));
    GetParam().damage(RecordFile());

    // Without a usable record the partial file is not known as ours: it stays.
    Start();
    EXPECT_EQ(File(), Downloads() / "Setup (1).dmg");
    ASSERT_TRUE(DownloadToTheEnd());
    EXPECT_EQ(ReadFile(Downloads() / "Setup (1).dmg"), mContents);
    EXPECT_TRUE(fs::exists(Downloads() / "Setup.dmg"));
}

// Cases cover truncated JSON, an empty file, 100000 opening brackets, a record grown past
// kMaxBytes, a non-numeric inode, a folder in place of the record, and a link to an otherwise
// valid record moved aside.
INSTANTIATE_TEST_SUITE_P(
    Records, DamagedRecordTest,
    ::testing::Values(
        DamagedRecordCase{.label = "NotJson",
                          .damage = [](const fs::path& p) { WriteFile(p, "{\"files\": [ {"); }},
        DamagedRecordCase{.label = "Empty", .damage = [](const fs::path& p) { WriteFile(p, ""); }},
        DamagedRecordCase{.label = "DeeplyNested",
                          .damage = [](const fs::path& p)
                          { WriteFile(p, std::string(100000, '[')); }},
        DamagedRecordCase{.label = "TooLarge",
                          .damage =
                              [](const fs::path& p)
                          {
                              // Appending kMaxBytes spaces to the non-empty record pushes its
                              // length past the limit while the JSON stays valid.
                              const std::string text = ReadFile(p);
                              WriteFile(p, text + std::string(OwnedFileRecord::kMaxBytes, ' '));
                          }},
        DamagedRecordCase{.label = "InodeNotANumber",
                          .damage =
                              [](const fs::path& p)
                          {
                              std::string text = ReadFile(p);
                              // The searched text is 10 characters long, so at + 10 is just inside
                              // the quoted inode value, where an "x" makes it non-numeric. The
                              // record must hold the inode in exactly this quoted form.
                              const size_t at = text.find("\"inode\": \"");
                              text.insert(at + 10, "x");
                              WriteFile(p, text);
                          }},
        DamagedRecordCase{.label = "AFolder",
                          .damage =
                              [](const fs::path& p)
                          {
                              fs::remove(p);
                              fs::create_directories(p / "inside");
                          }},
        DamagedRecordCase{.label = "ALinkToARecord",
                          .damage =
                              [](const fs::path& p)
                          {
                              // The link points at a record file moved beside the original, so the
                              // content is valid and only the link form differs.
                              const fs::path elsewhere = p.parent_path() / "elsewhere.json";
                              fs::rename(p, elsewhere);
                              fs::create_symlink(elsewhere, p);
                          }}),
    [](const ::testing::TestParamInfo<DamagedRecordCase>& info)
    { return std::string(info.param.label); });

// Round-trips two identical entries and keeps both. The entries include a size of
// 18446744073709551615 (the largest uint64) and a permalink with quotes, which the serialized text
// must escape. An empty list round-trips to zero entries.
TEST(OwnedFileRecordTest, SerializedRecordReadsBack)
{
    OwnedFile file;
    file.mPath = "/home/u/Downloads/Setup (1).dmg";
    file.mSku = "demo";
    file.mPermalink = "http://host/files/Setup.dmg?a=\"b\"";
    file.mSize = 18446744073709551615u;
    file.mMd5 = "0123456789abcdef0123456789abcdef";
    file.mIdentity = {2049, 1234567};
    const auto files = OwnedFileRecord::Parse(OwnedFileRecord::Serialize({file, file}));
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].mPath, file.mPath);
    EXPECT_TRUE((*files)[0].IsSameRelease(file));
    EXPECT_EQ((*files)[0].mIdentity, file.mIdentity);
    EXPECT_EQ(OwnedFileRecord::Parse(OwnedFileRecord::Serialize({}))->size(), 0u);

    // What the updater wrote, when known; none while a transfer runs.
    OwnedFile written = file;
    // mWritten is optional: an entry that sets it reads back 4096, while an entry without it reads
    // back nullopt.
    written.mWritten = 4096;
    const auto withWritten = OwnedFileRecord::Parse(OwnedFileRecord::Serialize({written, file}));
    ASSERT_TRUE(withWritten);
    EXPECT_EQ((*withWritten)[0].mWritten, std::optional<uint64_t>(4096));
    EXPECT_EQ((*withWritten)[1].mWritten, std::nullopt);
    // SizeBound gives mWritten when present (4096), otherwise the release size
    // (18446744073709551615).
    EXPECT_EQ((*withWritten)[0].SizeBound(), std::optional<uint64_t>(4096));
    EXPECT_EQ((*withWritten)[1].SizeBound(), std::optional<uint64_t>(file.mSize));
}

TEST(OwnedFileRecordTest, NumbersOutOfRangeOrRelativePathsAreDamage)
{
    // A template record in which the placeholders "PATH" and "SIZE" (4 characters each) are
    // replaced per call.
    const std::string entry = R"({"format": "1", "files": [{"path": "PATH", "sku": "s",
        "permalink": "p", "size": "SIZE", "device": "1", "inode": "2"}]})";
    const auto with = [&](const std::string& path, const std::string& size)
    {
        std::string text = entry;
        text.replace(text.find("PATH"), 4, path);
        text.replace(text.find("SIZE"), 4, size);
        return OwnedFileRecord::Parse(text);
    };
    // 18446744073709551615 is the largest uint64 and parses; one more overflows and is rejected. A
    // minus sign, a leading space or a path that is not absolute is also rejected.
    EXPECT_TRUE(with("/d/Setup.dmg", "18446744073709551615"));
    EXPECT_FALSE(with("/d/Setup.dmg", "18446744073709551616"));
    EXPECT_FALSE(with("/d/Setup.dmg", "-1"));
    EXPECT_FALSE(with("/d/Setup.dmg", " 1"));
    EXPECT_FALSE(with("Setup.dmg", "1"));
    // Also rejected: a format of "2" with files as a string, and format "1" with files as an
    // object instead of an array.
    EXPECT_FALSE(OwnedFileRecord::Parse(R"({"format": "2", "files": ""})"));
    EXPECT_FALSE(OwnedFileRecord::Parse(R"({"format": "1", "files": {"a": "b"}})"));
}

struct NumberedNameCase
{
    const char* name;
    unsigned number;
    const char* expected;
};

// Updaters of two products run at once and share the record: neither may drop
// the entry the other added after it first read the record.
TEST(InstallerFilesTest, UpdatersOfTwoProductsAtOnceKeepEachOthersEntries)
{
    // Two InstallerFiles on one state folder each read the record before either claims. Each claim
    // must keep the other's entry, as a third instance shows, and alpha removing its own entry
    // must leave beta's in place.
    TempDirectory scratch;
    fs::create_directories(scratch / "Downloads");
    const fs::path state = scratch / "state";
    const auto release = [&](const std::string& sku, const std::string& name)
    {
        OwnedFile file;
        file.mPath = scratch / "Downloads" / name;
        file.mSku = sku;
        file.mPermalink = "http://host/files/" + name;
        file.mSize = 10;
        return file;
    };
    InstallerFiles alpha(state);
    InstallerFiles beta(state);
    // Both have read the record before either changes it.
    EXPECT_FALSE(alpha.IsOurs(release("alpha", "A.dmg").mPath));
    EXPECT_FALSE(beta.IsOurs(release("beta", "B.dmg").mPath));
    ASSERT_TRUE(alpha.Claim(release("alpha", "A.dmg")));
    ASSERT_TRUE(beta.Claim(release("beta", "B.dmg")));

    InstallerFiles nextStart(state);
    EXPECT_TRUE(nextStart.IsOurs(release("alpha", "A.dmg").mPath));
    EXPECT_TRUE(nextStart.IsOurs(release("beta", "B.dmg").mPath));
    EXPECT_TRUE(alpha.Remove(release("alpha", "A.dmg").mPath));
    // A fresh instance still sees beta's entry after alpha removed only its own.
    EXPECT_TRUE(InstallerFiles(state).IsOurs(release("beta", "B.dmg").mPath));
}

TEST(NumberedFileNameTest, InsertsTheNumberBeforeTheExtension)
{
    // Number 0 leaves the name unchanged. The number goes before the last extension, or before a
    // known two-part archive extension in any case. A name with no extension, or only a leading
    // dot, gets the number at the end, and a trailing dot stays after the number.
    const NumberedNameCase cases[] = {
        {.name = "Setup.dmg", .number = 0, .expected = "Setup.dmg"},
        {.name = "Setup.dmg", .number = 1, .expected = "Setup (1).dmg"},
        {.name = "Setup.dmg", .number = 99, .expected = "Setup (99).dmg"},
        {.name = "Setup", .number = 2, .expected = "Setup (2)"},
        {.name = ".profile", .number = 1, .expected = ".profile (1)"},
        {.name = "a.tar.gz", .number = 1, .expected = "a (1).tar.gz"},
        {.name = "a.TAR.XZ", .number = 1, .expected = "a (1).TAR.XZ"},
        {.name = "a.b.tar.bz2", .number = 1, .expected = "a.b (1).tar.bz2"},
        // Too long a part before ".gz" to be an extension; a dot that leads.
        {.name = "release.notes.gz", .number = 1, .expected = "release.notes (1).gz"},
        {.name = ".tar.gz", .number = 1, .expected = ".tar (1).gz"},
        {.name = "v1.2.dmg", .number = 1, .expected = "v1.2 (1).dmg"},
        {.name = "name.", .number = 1, .expected = "name (1)."},
    };
    for (const NumberedNameCase& c : cases)
        EXPECT_EQ(NumberedFileName(c.name, c.number), c.expected) << c.name << " " << c.number;
}

} // namespace
