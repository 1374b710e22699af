/*
 * Tests AcceptedVersionRecord, which stores one accepted version per SKU as a JSON file named
 * after the SKU in a record directory. Each test gets a fresh temporary directory, and the record
 * directory under it does not exist until a Write creates it. The cases cover round trips,
 * permissions, escaping, replacement while another thread reads, symlinks at the record path, SKUs
 * that cannot be file names, malformed contents and a directory that cannot be created.
 */
#include "trust/AcceptedVersionRecord.h"
#include "support/TempDirectory.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace fs = boost::filesystem;
using Korvane::Testing::ReadFile;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::WriteFile;
using Korvane::Trust::AcceptedVersionRecord;
using ::testing::HasSubstr;

namespace
{
class AcceptedVersionRecordTest : public ::testing::Test
{
  protected:
    // Two levels below the temporary directory, so the first Write must create both missing
    // directories.
    fs::path RecordDirectory() const { return mDirectory / "state" / "accepted"; }

    TempDirectory mDirectory;
    // mDirectory is declared first, so it exists when this initializer calls RecordDirectory().
    AcceptedVersionRecord mRecord{RecordDirectory()};
};

// lstat describes a symlink itself rather than its target, and the mask keeps only the permission,
// setuid, setgid and sticky bits, so results compare directly with 0700 or 0600.
mode_t ModeOf(const fs::path& path)
{
    struct stat status;
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST_F(AcceptedVersionRecordTest, RoundTripCreatesAPrivateDirectory)
{
    // Reading before any write gives an empty optional, not an error.
    EXPECT_FALSE(mRecord.Read("korvane-demo"));
    std::string error;
    ASSERT_TRUE(mRecord.Write("korvane-demo", "1.0.7", error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(mRecord.Read("korvane-demo"), std::optional<std::string>("1.0.7"));
    EXPECT_EQ(ModeOf(RecordDirectory()), 0700u);
    EXPECT_EQ(ModeOf(mRecord.FileFor("korvane-demo")), 0600u);
    EXPECT_EQ(mRecord.FileFor("korvane-demo"), RecordDirectory() / "korvane-demo.json");
    // Each SKU has its own record.
    EXPECT_FALSE(mRecord.Read("korvane-other"));
}

TEST_F(AcceptedVersionRecordTest, TextNeedingEscapesRoundTrips)
{
    std::string error;
    // Quotes, backslashes, control characters and non-ASCII bytes in the version, plus a space in
    // the SKU, must survive JSON encoding and decoding; each write replaces the previous one under
    // the same SKU.
    for (const std::string& version : {std::string("2.0 \"beta\" \\ 1"), std::string("3.0\t\n"),
                                       std::string("4.0-\xc3\xa9t\xc3\xa9")})
    {
        ASSERT_TRUE(mRecord.Write("sku with space", version, error)) << error;
        EXPECT_EQ(mRecord.Read("sku with space"), std::optional<std::string>(version));
    }
}

TEST_F(AcceptedVersionRecordTest, ReplaceLeavesOnlyTheNewRecord)
{
    std::string error;
    ASSERT_TRUE(mRecord.Write("korvane-demo", "1.0.7", error)) << error;
    ASSERT_TRUE(mRecord.Write("korvane-demo", "1.0.8", error)) << error;
    EXPECT_EQ(mRecord.Read("korvane-demo"), std::optional<std::string>("1.0.8"));
    // Only the record remains, so replacing leaves no temporary or backup file in the directory.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(RecordDirectory()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"korvane-demo.json"});
}

TEST_F(AcceptedVersionRecordTest, ReadersNeverSeeAPartialRecord)
{
    std::string error;
    ASSERT_TRUE(mRecord.Write("korvane-demo", "1.0.0", error)) << error;
    std::atomic<bool> writing{true};
    std::atomic<int> badReads{0};
    // The reader loops until the writer finishes; a read that finds no record, or a version not
    // starting with "1.0.", counts as bad, so any moment with the file missing or half written
    // fails the test.
    std::thread reader(
        [&]
        {
            while (writing)
            {
                const auto version = mRecord.Read("korvane-demo");
                if (!version || version->compare(0, 4, "1.0.") != 0)
                    ++badReads;
            }
        });
    // 199 writes, 1.0.1 through 1.0.199, each replacing the last.
    for (int i = 1; i < 200; ++i)
        EXPECT_TRUE(mRecord.Write("korvane-demo", "1.0." + std::to_string(i), error)) << error;
    writing = false;
    reader.join();
    EXPECT_EQ(badReads, 0);
}

TEST_F(AcceptedVersionRecordTest, SymlinkAtTheRecordIsNotFollowed)
{
    // Both record paths are made symlinks before any write. Reads through either give nothing, and
    // the write replaces the link with a regular file instead of writing into the target, whose
    // text stays unchanged.
    const fs::path target = mDirectory / "precious.txt";
    WriteFile(target, "do not touch\n");
    fs::create_directories(RecordDirectory());
    fs::create_symlink(target, mRecord.FileFor("korvane-demo"));
    WriteFile(mDirectory / "planted.json", "{\"sku\": \"korvane-demo\", \"version\": \"0.1\"}");
    fs::create_symlink(mDirectory / "planted.json", mRecord.FileFor("planted"));

    EXPECT_FALSE(mRecord.Read("korvane-demo"));
    EXPECT_FALSE(mRecord.Read("planted"));
    std::string error;
    ASSERT_TRUE(mRecord.Write("korvane-demo", "1.0.7", error)) << error;
    EXPECT_EQ(ReadFile(target), "do not touch\n");
    EXPECT_FALSE(fs::is_symlink(mRecord.FileFor("korvane-demo")));
    EXPECT_EQ(mRecord.Read("korvane-demo"), std::optional<std::string>("1.0.7"));
}

TEST_F(AcceptedVersionRecordTest, SkusThatCannotNameAFileAreRefused)
{
    // Empty and dot names, anything with a slash, an embedded NUL (the length is given so the NUL
    // stays in the string) and a 201-character name must each be refused by both Write and Read.
    const std::vector<std::string> badSkus{"",
                                           ".",
                                           "..",
                                           "a/b",
                                           "../escape",
                                           "/abs",
                                           std::string("nul\0byte", 8),
                                           std::string(201, 's')};
    for (const std::string& sku : badSkus)
    {
        std::string error;
        EXPECT_FALSE(mRecord.Write(sku, "1.0", error)) << sku;
        EXPECT_THAT(error, HasSubstr("cannot name a record file"));
        EXPECT_FALSE(mRecord.Read(sku));
    }
    // Neither place that "../escape" could reach gained a file.
    EXPECT_FALSE(fs::exists(mDirectory / "escape.json"));
    EXPECT_FALSE(fs::exists(mDirectory / "state" / "escape.json"));
    std::string error;
    // An empty version is refused as well.
    EXPECT_FALSE(mRecord.Write("korvane-demo", "", error));
}

TEST_F(AcceptedVersionRecordTest, UnexpectedFileContentsReadAsNothing)
{
    struct ContentsCase
    {
        const char* mName;
        std::string mContents;
    };
    // Each case is written straight to the record path, bypassing Write, and must read as no
    // record. A record naming another SKU, or a valid record padded past 4 KiB, counts as
    // unreadable just as garbage does.
    const std::vector<ContentsCase> cases{
        {"garbage", "\x7f\x45LF garbage"},
        {"empty", ""},
        {"truncated JSON", "{\"sku\": \"korvane-demo\", \"vers"},
        {"another SKU's record", "{\"sku\": \"korvane-other\", \"version\": \"9.9\"}"},
        {"no SKU", "{\"version\": \"9.9\"}"},
        {"no version", "{\"sku\": \"korvane-demo\"}"},
        {"empty version", "{\"sku\": \"korvane-demo\", \"version\": \"\"}"},
        {"version not a value", "{\"sku\": \"korvane-demo\", \"version\": {\"a\": \"1\"}}"},
        {"over 4 KiB",
         "{\"sku\": \"korvane-demo\", \"version\": \"9.9\"}" + std::string(5000, ' ')},
    };
    for (const ContentsCase& testCase : cases)
    {
        WriteFile(mRecord.FileFor("korvane-demo"), testCase.mContents);
        EXPECT_FALSE(mRecord.Read("korvane-demo")) << testCase.mName;
    }
    fs::remove(mRecord.FileFor("korvane-demo"));
    // A directory at the record path also reads as nothing.
    fs::create_directory(mRecord.FileFor("korvane-demo"));
    EXPECT_FALSE(mRecord.Read("korvane-demo")) << "a directory";
}

TEST_F(AcceptedVersionRecordTest, UnwritableDirectoryIsReported)
{
    // A regular file named "state" keeps Write from creating the record directory below it, and
    // the failure comes back in error.
    WriteFile(mDirectory / "state", "a file where the directory should be");
    std::string error;
    EXPECT_FALSE(mRecord.Write("korvane-demo", "1.0.7", error));
    EXPECT_THAT(error, HasSubstr("cannot create"));
}
} // namespace
