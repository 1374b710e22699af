/*
 * Checks that DebianPayload::WriteFile turns a .deb into a payload with the same bytes whatever
 * compression dpkg-deb used. It also checks that the payload is a package dpkg accepts, and that
 * damaged input is refused with a specific error. Each test builds real packages with BuildRelease
 * in a fresh TempDirectory, and SetUp skips the fixture when a needed tool is missing. The tests
 * compare the reported mSize and mSha256 with the bytes actually written to disk.
 */
#include "DeltaPackages.h"

#include "delta/DebianPayload.h"
#include "support/InstallerImageTestSupport.h"
#include "support/ProgramRun.h"
#include "support/TempDirectory.h"
#include "trust/Sha256Digest.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <functional>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace
{
using Delta::DebianPayload;
using Testing::ReadFile;
using Testing::RunProgram;
using Testing::TempDirectory;
using Testing::WriteFile;

class DebianPayloadTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string missing = Testing::MissingDeltaTools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    DebianPayload::Written PayloadOf(const fs::path& deb, const fs::path& payload)
    {
        return DebianPayload::WriteFile(deb, payload);
    }

    // A fresh temporary directory for each test holds every tree, package and payload.
    TempDirectory mWork;
};

TEST_F(DebianPayloadTest, IsTheSameBytesWhateverThePackageWasCompressedWith)
{
    // The uncompressed build is the reference, and every other compression must reproduce its
    // payload byte for byte.
    const fs::path plain = Testing::BuildRelease(1, "none", mWork.Path());
    ASSERT_FALSE(plain.empty());
    const DebianPayload::Written reference = PayloadOf(plain, mWork / "reference.payload");
    ASSERT_TRUE(reference.mOk) << reference.mError;
    const std::string expected = ReadFile(mWork / "reference.payload");
    EXPECT_EQ(reference.mSize, expected.size());
    EXPECT_EQ(reference.mSha256, Trust::Sha256Digest::OfBytes(expected));
    // The headers are dpkg-deb's: no trailing slash, mtime, owner and group 0, mode 100644.
    EXPECT_EQ(expected.substr(0, 68),
              "!<arch>\ndebian-binary   0           0     0     100644  4         `\n");
    // The member names carry no compression suffix and are padded with spaces to the 16-byte name
    // field.
    EXPECT_NE(expected.find("control.tar     0           0     0     100644  "), std::string::npos);
    EXPECT_NE(expected.find("data.tar        0           0     0     100644  "), std::string::npos);

    for (const std::string compression : {"xz", "gzip", "zstd", "none"})
    {
        SCOPED_TRACE(compression);
        const fs::path deb = Testing::BuildRelease(1, compression, mWork.Path());
        ASSERT_FALSE(deb.empty());
        // Each package is converted twice to show that the result does not vary from one run to
        // the next.
        for (const std::string build : {"first", "second"})
        {
            const fs::path payload = mWork / (compression + "-" + build + ".payload");
            const DebianPayload::Written written = PayloadOf(deb, payload);
            ASSERT_TRUE(written.mOk) << written.mError;
            EXPECT_EQ(written.mSha256, reference.mSha256);
            EXPECT_TRUE(ReadFile(payload) == expected) << "payload of " << deb;
        }
    }
}

TEST_F(DebianPayloadTest, IsAPackageThatDpkgInstalls)
{
    const fs::path deb = Testing::BuildRelease(2, "xz", mWork.Path());
    ASSERT_FALSE(deb.empty());
    const fs::path payload = mWork / "korvane-delta.deb";
    const DebianPayload::Written written = PayloadOf(deb, payload);
    ASSERT_TRUE(written.mOk) << written.mError;
    EXPECT_TRUE(DebianPayload::LooksLikeDebianPackage(ReadFile(payload).substr(0, 64)));

    const Testing::ProgramResult info =
        RunProgram({"/usr/bin/dpkg-deb", "--info", payload.string()}, mWork.Path());
    EXPECT_EQ(info.mExitStatus, 0) << info.mOutput;
    // Release 2 has version 1.1.0, so finding that version shows dpkg-deb read the control member
    // out of the payload.
    EXPECT_NE(info.mOutput.find("Version: 1.1.0"), std::string::npos) << info.mOutput;

    // The info checks above still run for a non-root user; only the install into a private root is
    // skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "dpkg --install into a temp root needs root (running as uid " << ::geteuid()
                     << ")";
    const fs::path root = mWork / "root";
    ASSERT_TRUE(Testing::PrepareDpkgRoot(root));
    const Testing::ProgramResult installed = RunProgram(
        {"/usr/bin/dpkg", "--root=" + root.string(), "--install", payload.string()}, mWork.Path());
    ASSERT_EQ(installed.mExitStatus, 0) << installed.mOutput;
    // The release-2 readme text and new-only.dat, which release 1 lacks, show that release 2's
    // data member was unpacked.
    EXPECT_EQ(Testing::InstalledVersion("--root=" + root.string(), "korvane-delta"), "1.1.0");
    EXPECT_EQ(ReadFile(root / "opt/korvane-delta/share/readme.txt"), "Release 1.1.0\n");
    EXPECT_TRUE(fs::exists(root / "opt/korvane-delta/share/new-only.dat"));
}

struct MalformedCase
{
    std::string mName;
    std::function<void(std::string&)> mSpoil;
    std::string mErrorPart;
};

TEST_F(DebianPayloadTest, RefusesWhatIsNoWellFormedPackage)
{
    const fs::path deb = Testing::BuildRelease(1, "xz", mWork.Path());
    ASSERT_FALSE(deb.empty());
    const std::string good = ReadFile(deb);
    // Returns a spoiler that overwrites the first occurrence of `from` with to.size() bytes of
    // `to`. Every use keeps both strings the same length so later offsets do not move, hence the
    // trailing space in "control.xz ".
    const auto rename = [](const std::string& from, const std::string& to)
    { return [from, to](std::string& bytes) { bytes.replace(bytes.find(from), to.size(), to); }; };
    // Offsets count from after the 8-byte ar magic. Offset 8 + 48 is the first header's size
    // field, 8 + 58 is its end marker, and cutting at 8 + 30 leaves that 60-byte header
    // incomplete.
    const std::vector<MalformedCase> cases = {
        {.mName = "empty",
         .mSpoil = [](std::string& bytes) { bytes.clear(); },
         .mErrorPart = "not an ar archive"},
        {.mName = "no magic",
         .mSpoil = [](std::string& bytes) { bytes[1] = '?'; },
         .mErrorPart = "not an ar archive"},
        {.mName = "cut short",
         .mSpoil = [](std::string& bytes) { bytes.resize(bytes.size() - 99); },
         .mErrorPart = "past the end"},
        {.mName = "cut inside a header",
         .mSpoil = [](std::string& bytes) { bytes.resize(8 + 30); },
         .mErrorPart = "inside a member header"},
        {.mName = "size not digits",
         .mSpoil = [](std::string& bytes) { bytes[8 + 48] = 'x'; },
         .mErrorPart = "malformed member header"},
        {.mName = "no header end",
         .mSpoil = [](std::string& bytes) { bytes[8 + 58] = '!'; },
         .mErrorPart = "malformed member header"},
        {.mName = "first member not debian-binary",
         .mSpoil = rename("debian-binary", "debian-binarx"),
         .mErrorPart = "does not hold debian-binary"},
        {.mName = "unknown compression",
         .mSpoil = rename("data.tar.xz", "data.tar.lz"),
         .mErrorPart = "where data.tar belongs"},
        {.mName = "control where data belongs",
         .mSpoil = rename("data.tar.xz", "control.xz "),
         .mErrorPart = "where data.tar belongs"},
        {.mName = "corrupt xz data",
         .mSpoil = [](std::string& bytes) { bytes[bytes.size() - 300] ^= 0x55; },
         .mErrorPart = "data.tar.xz"},
    };
    for (const MalformedCase& row : cases)
    {
        SCOPED_TRACE(row.mName);
        // Each case spoils a fresh copy of the good package, so no case sees another case's
        // damage.
        std::string bytes = good;
        row.mSpoil(bytes);
        WriteFile(mWork / "spoilt.deb", bytes);
        const DebianPayload::Written written =
            PayloadOf(mWork / "spoilt.deb", mWork / "spoilt.payload");
        EXPECT_FALSE(written.mOk);
        // The error must contain the expected fragment, so a case refused for the wrong reason
        // still fails.
        EXPECT_NE(written.mError.find(row.mErrorPart), std::string::npos) << written.mError;
    }
}

} // namespace
} // namespace Korvane
