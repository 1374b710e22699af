// The system helper installs the Debian package inside a signed squashfs
// image, or the bare package a patch built (the signed payload): a real loop mount, the real dpkg
// on a database of its own
// (--dpkg-root), asked by an unprivileged user. Needs root and loop devices:
// skipped (visibly) where the machine has neither.
#include "support/InstallerImageTestSupport.h"
#include "support/SystemHelperSupport.h"

#include "delta/DebianPayload.h"
#include "platform/ProcessRunner.h"
#include "trust/AcceptedVersionRecord.h"
#include "trust/Sha256Digest.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace Korvane;
using namespace Korvane::Testing;
namespace fs = boost::filesystem;

namespace
{
// kSku keys the signing and the accepted-version record; kPackageName is the dpkg name queried
// after installs.
constexpr char kSku[] = "demo-product";
constexpr char kPackageName[] = "korvane-demo";

// Builds a one-file package whose version file holds version plus a newline, and whose postinst
// writes a configured marker and echoes its first argument, so the log shows "postinst ran with
// configure".
DemoPackage ProductPackage(const std::string& version)
{
    DemoPackage package;
    package.mName = kPackageName;
    package.mVersion = version;
    package.mFiles = {{"opt/korvane-demo/version", version + "\n"}};
    // Runs chrooted into the dpkg root: proves the scripts ran where the
    // files went.
    package.mPostinst = "#!/bin/sh\nset -e\necho configured > /opt/korvane-demo/configured\n"
                        "echo \"postinst ran with $1\"\n";
    return package;
}

// SetUp skips with the reason when mounting is unavailable, otherwise builds the world, checks a
// signing key was made, prepares a private dpkg root and starts the helper logging to helper.log.
class SquashfsInstallTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        const std::string reason = MountingUnavailableReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        mWorld = std::make_unique<SystemHelperWorld>();
        ASSERT_FALSE(mWorld->MakerSecret().empty()) << "minisign could not make a key";
        ASSERT_TRUE(PrepareDpkgRoot(DpkgRoot()));
        mWorld->UseDpkgRoot(DpkgRoot());
        ASSERT_TRUE(StartHelperLogging());
    }

    void TearDown() override
    {
        // mWorld stays null when SetUp skipped, so there is nothing to stop or unmount.
        if (!mWorld)
            return;
        mWorld->StopHelper(SIGTERM);
        // Whatever a failing test left mounted must not outlive it.
        std::vector<std::string> mounted = MountsUnder(RealRoot());
        // Descending order puts a nested mount point such as "/a/b" before "/a", so children are
        // unmounted before their parents.
        std::sort(mounted.rbegin(), mounted.rend());
        for (const std::string& mountPoint : mounted)
            Platform::RunProcess({"/usr/bin/umount", "--lazy", mountPoint});
    }

    fs::path DpkgRoot() const { return mWorld->Root() / "dpkg-root"; }
    // canonical resolves links in the root path before mounts under it are listed.
    fs::path RealRoot() const { return fs::canonical(mWorld->Root()); }
    std::string HelperLog() const { return ReadFile(mWorld->Root() / "helper.log"); }

    // The helper's standard error (its log) goes to helper.log.
    bool StartHelperLogging()
    {
        const fs::path log = mWorld->Root() / "helper.log";
        const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // stderr is swapped for the log only around StartHelper: the duplicate made by dup2 has no
        // close-on-exec, so the started helper inherits the log, and the test's own stderr is
        // restored.
        const int saved = dup(STDERR_FILENO);
        if (file < 0 || saved < 0)
            return false;
        dup2(file, STDERR_FILENO);
        const bool started = mWorld->StartHelper();
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(file);
        return started;
    }

    // The package built with dpkg-deb and put in an image by
    // scripts/make-image.
    fs::path ImageOf(const DemoPackage& package) const
    {
        // EXPECT rather than ASSERT so a path is still returned; a failed build or image fails the
        // test through these checks.
        const fs::path deb = BuildDeb(package, mWorld->Root() / "debs" / package.mVersion);
        EXPECT_FALSE(deb.empty()) << "dpkg-deb could not build " << package.mName;
        const fs::path image =
            mWorld->Root() / "images" / (package.mName + "_" + package.mVersion + ".sqfs");
        fs::create_directories(image.parent_path());
        EXPECT_TRUE(MakeImage(deb, image));
        return image;
    }

    // Signs the image for kSku and version with the maker's key and sends the install as kNobody,
    // an unprivileged caller, returning the helper's reply text.
    std::string Install(const std::string& id, const fs::path& image, const std::string& version)
    {
        const SignedReleaseFiles release =
            mWorld->SignImage(image, kSku, version, mWorld->MakerSecret());
        return InstallAsUser(kNobody, *mWorld, id, kSku, release, release.mImage);
    }

    std::string RecordedVersion() const
    {
        // An empty string means no version was recorded for kSku.
        return Trust::AcceptedVersionRecord(mWorld->StateRoot() / "state")
            .Read(kSku)
            .value_or(std::string());
    }

    std::unique_ptr<SystemHelperWorld> mWorld;
};

struct FailureCase
{
    const char* mName;
    // Writes the image the signed answer describes; returns its path.
    std::function<fs::path(const SquashfsInstallTest&, const fs::path& directory)> mMakeImage;
    const char* mExpectedReason; // part of the reply after "failed: "
};
} // namespace

TEST_F(SquashfsInstallTest, InstallsAndUpgradesTheDebianPackageOfASignedImage)
{
    // Each install gets a distinct request id, "deb-1" then "deb-2".
    int request = 0;
    // The second version installs over the first, so the loop covers both a fresh install and an
    // upgrade.
    for (const std::string version : {"2.0.0", "2.1.0"})
    {
        SCOPED_TRACE(version);
        const fs::path image = ImageOf(ProductPackage(version));
        EXPECT_EQ(Install("deb-" + std::to_string(++request), image, version), "ok") << HelperLog();

        EXPECT_EQ(InstalledVersion("--root=" + DpkgRoot().string(), kPackageName), version);
        EXPECT_EQ(ReadFile(DpkgRoot() / "opt/korvane-demo/version"), version + "\n");
        EXPECT_EQ(ReadFile(DpkgRoot() / "opt/korvane-demo/configured"), "configured\n");
        EXPECT_EQ(RecordedVersion(), version);
        // After every install, nothing remains mounted under the root and staging is empty.
        EXPECT_EQ(MountsUnder(RealRoot()), std::vector<std::string>());
        EXPECT_TRUE(mWorld->StagingAndMountsEmpty());
    }
    // dpkg's output is in the helper's log, and the disk-image tools never ran.
    const std::string log = HelperLog();
    EXPECT_NE(log.find("dpkg --install korvane-demo_2.1.0_all.deb: ok"), std::string::npos) << log;
    EXPECT_NE(log.find("postinst ran with configure"), std::string::npos) << log;
    EXPECT_EQ(mWorld->InstalledVersion(), "");
}

TEST_F(SquashfsInstallTest, FailedInstallsLeaveNothingMountedAndRecordNothing)
{
    // Each case builds a different bad image and names the reason the reply must contain.
    const FailureCase cases[] = {
        {"the package's postinst fails",
         [](const SquashfsInstallTest& test, const fs::path&)
         {
             DemoPackage package = ProductPackage("3.0.0");
             package.mPostinst = "#!/bin/sh\necho \"postinst refuses\" >&2\nexit 3\n";
             return test.ImageOf(package);
         },
         "dpkg --install failed with exit status 1"},
        {"the image holds no Debian package",
         [](const SquashfsInstallTest&, const fs::path& directory)
         {
             WriteFile(directory / "content/README", "no package here\n");
             // A .deb below the top level of the image is not counted as its package.
             WriteFile(directory / "content/nested/product.deb", "not at the top level\n");
             const fs::path image = directory / "NoPackage.sqfs";
             EXPECT_TRUE(MakeSquashfsOf(directory / "content", image));
             return image;
         },
         "the squashfs image holds no Debian package"},
        {"a corrupt image with the squashfs magic",
         [](const SquashfsInstallTest&, const fs::path& directory)
         {
             const fs::path image = directory / "Corrupt.sqfs";
             // Starts with the squashfs magic but holds only filler after it, so mounting fails.
             WriteFile(image, "hsqs" + std::string(8192, '\x5a'));
             return image;
         },
         "the squashfs image could not be attached: mount failed"},
        // The bytes decide, not the name: a ".sqfs" without the magic is
        // taken for a disk image, which this one is not either.
        {"a file named .sqfs that is no squashfs image",
         [](const SquashfsInstallTest&, const fs::path& directory)
         {
             const fs::path image = directory / "Other.sqfs";
             // No magic, so it is handled as a disk image, and attaching that fails too.
             WriteFile(image, std::string(8192, 'x'));
             return image;
         },
         "the disk image could not be attached"},
    };
    int index = 0;
    for (const FailureCase& failure : cases)
    {
        SCOPED_TRACE(failure.mName);
        // A separate directory per case keeps the files of different cases apart.
        const fs::path directory = mWorld->Root() / ("case-" + std::to_string(++index));
        const fs::path image = failure.mMakeImage(*this, directory);
        const std::string reply = Install("failure-" + std::to_string(index), image, "3.0.0");
        // rfind at position 0 returning 0 means the reply starts with "failed: ".
        EXPECT_EQ(reply.rfind("failed: ", 0), 0u) << reply;
        EXPECT_NE(reply.find(failure.mExpectedReason), std::string::npos) << reply << "\n"
                                                                          << HelperLog();
        // No failure records a version or leaves a mount or staged file behind.
        EXPECT_EQ(RecordedVersion(), "");
        EXPECT_EQ(MountsUnder(RealRoot()), std::vector<std::string>());
        EXPECT_TRUE(mWorld->StagingAndMountsEmpty());
    }
    // dpkg's complaint reached the helper's log.
    EXPECT_NE(HelperLog().find("postinst refuses"), std::string::npos) << HelperLog();
}

namespace
{
// The members a signed answer gives a release's payload.
std::string PayloadMembers(uint64_t size, const std::string& sha256)
{
    // Returns a fragment starting with a comma, added to the signed answer's members; an empty
    // string means the answer describes no payload.
    return ", \"payload_size\": " + std::to_string(size) + ", \"payload_sha256\": \"" + sha256 +
           "\"";
}
} // namespace

// The package a patch builds (the release's payload, a bare Debian package)
// is installed when it is exactly what the signed answer describes; the
// installer's own rules (no downgrade, the record) apply to it unchanged.
TEST_F(SquashfsInstallTest, InstallsTheSignedPayloadAsABareDebianPackage)
{
    const fs::path image = ImageOf(ProductPackage("2.0.0"));
    // 2.0.0 is installed first, so the 2.1.0 payload is an upgrade under the no-downgrade rule.
    ASSERT_EQ(Install("payload-0", image, "2.0.0"), "ok") << HelperLog();

    const fs::path deb = BuildDeb(ProductPackage("2.1.0"), mWorld->Root() / "debs/payload");
    const fs::path payload = mWorld->Root() / "payload/korvane-demo_2.1.0.payload";
    fs::create_directories(payload.parent_path());
    // WriteFile reports the payload's size and SHA-256, which the signed answer then carries.
    const Delta::DebianPayload::Written written = Delta::DebianPayload::WriteFile(deb, payload);
    ASSERT_TRUE(written.mOk) << written.mError;
    const fs::path newImage = ImageOf(ProductPackage("2.1.0"));
    const SignedReleaseFiles release =
        mWorld->SignImage(newImage, kSku, "2.1.0", mWorld->MakerSecret(), 3600,
                          PayloadMembers(written.mSize, written.mSha256));
    // The caller hands the payload file, not the signed image, copied into the client directory
    // and made readable by everyone.
    const fs::path handed = mWorld->ClientDirectory() / "payload.deb";
    fs::copy_file(payload, handed, fs::copy_options::overwrite_existing);
    chmod(handed.c_str(), 0644);

    EXPECT_EQ(InstallAsUser(kNobody, *mWorld, "payload-1", kSku, release, handed), "ok")
        << HelperLog();
    EXPECT_EQ(InstalledVersion("--root=" + DpkgRoot().string(), kPackageName), "2.1.0");
    EXPECT_EQ(ReadFile(DpkgRoot() / "opt/korvane-demo/version"), "2.1.0\n");
    EXPECT_EQ(RecordedVersion(), "2.1.0");
    EXPECT_TRUE(mWorld->StagingAndMountsEmpty());
    EXPECT_NE(HelperLog().find("dpkg --install"), std::string::npos) << HelperLog();
}

TEST_F(SquashfsInstallTest, RefusesACopyThatIsNeitherTheSignedInstallerNorTheSignedPayload)
{
    const fs::path deb = BuildDeb(ProductPackage("3.0.0"), mWorld->Root() / "debs/refused");
    const fs::path payload = mWorld->Root() / "payload/korvane-demo_3.0.0.payload";
    fs::create_directories(payload.parent_path());
    const Delta::DebianPayload::Written written = Delta::DebianPayload::WriteFile(deb, payload);
    ASSERT_TRUE(written.mOk) << written.mError;
    const std::string bytes = ReadFile(payload);
    const fs::path image = ImageOf(ProductPackage("3.0.0"));
    std::string altered = bytes;
    // Flipping the low bit of the last byte keeps the size but changes the hash, so the reply must
    // mention SHA-256.
    altered[altered.size() - 1] ^= 0x01;

    struct RefusalCase
    {
        const char* mName;
        std::string mHanded;  // what the caller's file holds
        std::string mMembers; // the payload's members in the signed answer
        const char* mExpected;
    };
    // Cases in order: altered bytes, matching size and hash but not a Debian package, an answer
    // with no payload members, and one with only the size.
    const RefusalCase cases[] = {
        {"the payload altered after the answer was signed", altered,
         PayloadMembers(written.mSize, written.mSha256), "SHA-256"},
        {"a payload of the signed size and hash that is no Debian package",
         std::string(bytes.size(), 'x'),
         PayloadMembers(bytes.size(), Trust::Sha256Digest::OfBytes(std::string(bytes.size(), 'x'))),
         "the signed payload is not a bare Debian package"},
        {"the payload where the answer describes none", bytes, std::string(), "bytes"},
        {"the payload where the answer gives only its size", bytes,
         ", \"payload_size\": " + std::to_string(bytes.size()), "bytes"},
    };
    int index = 0;
    for (const RefusalCase& refusal : cases)
    {
        SCOPED_TRACE(refusal.mName);
        const SignedReleaseFiles release =
            mWorld->SignImage(image, kSku, "3.0.0", mWorld->MakerSecret(), 3600, refusal.mMembers);
        const fs::path handed = mWorld->ClientDirectory() / "handed.deb";
        WriteFile(handed, refusal.mHanded);
        chmod(handed.c_str(), 0644);
        const std::string reply = InstallAsUser(
            kNobody, *mWorld, "refused-" + std::to_string(++index), kSku, release, handed);
        EXPECT_EQ(reply.rfind("refused: ", 0), 0u) << reply;
        EXPECT_NE(reply.find(refusal.mExpected), std::string::npos) << reply;
        EXPECT_EQ(InstalledVersion("--root=" + DpkgRoot().string(), kPackageName), "");
        EXPECT_EQ(RecordedVersion(), "");
        // Every refusal leaves the package uninstalled, no version recorded and staging empty.
        EXPECT_TRUE(mWorld->StagingAndMountsEmpty());
    }
}
