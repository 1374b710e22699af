// The updater's side of a squashfs image (a Debian package inside): only the
// system helper installs it; opened by hand, its package is extracted with
// the real unsquashfs and handed to the xdg-open stand-in. No root needed.
#include "InstallerTestSupport.h"

#include "resources/Installer.h"
#include "support/InstallerImageTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <functional>

using namespace Korvane;
using namespace Korvane::Testing;
using Korvane::UpdateManager::Installer;
using Korvane::UpdateManager::UpdateStatus;
namespace fs = boost::filesystem;

namespace
{
fs::path Root()
{
    return PlatformRootEnvironment::Root();
}

// Gives an empty string when the xdg-open script never wrote its log. That is what the cases that
// expect nothing opened compare against.
std::string OpenedByXdgOpen()
{
    // The log is removed before each case and after the loop, so one case's entry cannot satisfy
    // the next.
    const fs::path log = Root() / "xdg-open.log";
    return fs::exists(log) ? ReadFile(log) : std::string();
}

// What lies beside the image after the run (the image itself excluded).
std::vector<fs::path> BesideTheImage(const fs::path& image)
{
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(image.parent_path()), end; it != end; ++it)
        if (it->path() != image)
            entries.push_back(it->path());
    return entries;
}

// One run of the installer on a squashfs image. mSilent and mSigned set the installer's silent
// flag and signed answer before Run.
struct ImageRunCase
{
    const char* mName;
    bool mSilent;
    bool mSigned;
    // Fills `content` (the image's top level) from the package built.
    std::function<void(const fs::path& deb, const fs::path& content)> mArrange;
    UpdateStatus mExpectedStatus;
    const char* mExpectedLog;
    // The name of the package handed to xdg-open; empty: nothing opened.
    const char* mExpectedOpened;
};

// Copies the built package into the image's top level under its built file name, which is the name
// the "opened by hand" case expects to be opened.
void PackageAlone(const fs::path& deb, const fs::path& content)
{
    fs::copy_file(deb, content / deb.filename());
}
} // namespace

TEST(DebianPackageImageTest, OnlyTheSystemHelperInstallsItAndTheManualRunOpensThePackage)
{
    if (!fs::exists("/usr/bin/unsquashfs") || !fs::exists("/usr/bin/dpkg-deb"))
        GTEST_SKIP() << "squashfs-tools and dpkg are needed (scripts/setup-deps installs them)";
    // Both silent cases expect Error whether or not a signed answer is present, because no system
    // helper is serving.
    const ImageRunCase cases[] = {
        {"silent, signed, no system helper serving", true, true, PackageAlone, UpdateManager::Error,
         "a Debian package needs the system helper", ""},
        {"silent and unsigned", true, false, PackageAlone, UpdateManager::Error,
         "a Debian package needs the system helper", ""},
        {"opened by hand", false, false, PackageAlone, UpdateManager::InstallComplete,
         "Open installer ", "korvane-demo_2.0.0_all.deb"},
        {"opened by hand: links and nested packages are passed over", false, true,
         [](const fs::path& deb, const fs::path& content)
         {
             // "a-link.deb" and "nested/b-nested.deb" sort before "c-product.deb". The case
             // expects both to be passed over and the regular top-level package to be the one
             // opened.
             fs::create_symlink("/etc/shadow", content / "a-link.deb");
             WriteFile(content / "nested/b-nested.deb", "nested");
             fs::copy_file(deb, content / "c-product.deb");
         },
         UpdateManager::InstallComplete, "Open installer ", "c-product.deb"},
        {"opened by hand, no package inside", false, false,
         [](const fs::path&, const fs::path& content)
         { WriteFile(content / "README", "nothing to install\n"); },
         UpdateManager::Error, "holds no Debian package at its top level", ""},
    };
    int index = 0;
    for (const ImageRunCase& each : cases)
    {
        SCOPED_TRACE(each.mName);
        // Each case gets its own numbered work folder, for example debian-image/1, so no files
        // carry over between cases.
        const fs::path work = Root() / "debian-image" / std::to_string(++index);
        DemoPackage package;
        package.mVersion = "2.0.0";
        package.mFiles = {{"opt/korvane-demo/version", "2.0.0\n"}};
        const fs::path deb = BuildDeb(package, work / "build");
        ASSERT_FALSE(deb.empty());
        fs::create_directories(work / "content");
        each.mArrange(deb, work / "content");
        // The image name has a space, so the opened path must survive quoting.
        const fs::path image = work / "Downloads" / "Demo 2.0.0.sqfs";
        fs::create_directories(image.parent_path());
        ASSERT_TRUE(MakeSquashfsOf(work / "content", image));
        fs::remove(Root() / "xdg-open.log");

        // The installer is put in progress before Run, as the other installer tests do.
        Installer installer("http://localhost/files/Demo.sqfs", image,
                            UpdateManager::InstallInProgress);
        installer.SetStatus(UpdateManager::InstallInProgress);
        installer.SetSilent(each.mSilent);
        // Only signed cases get a signed answer. The unsigned silent case must fail with the same
        // message.
        if (each.mSigned)
            installer.SetSignedAnswer({"demo-product", "{}", "signature"});
        const std::string log = CaptureLog([&] { installer.Run(); });

        EXPECT_EQ(installer.GetStatus(), each.mExpectedStatus) << log;
        EXPECT_NE(log.find(each.mExpectedLog), std::string::npos) << log;
        const std::vector<fs::path> beside = BesideTheImage(image);
        // An empty mExpectedOpened means nothing was opened and nothing was extracted beside the
        // image.
        if (std::string(each.mExpectedOpened).empty())
        {
            EXPECT_EQ(OpenedByXdgOpen(), "");
            EXPECT_TRUE(beside.empty()) << beside.front();
            continue;
        }
        // A new folder beside the image holds the package, byte for byte.
        ASSERT_EQ(beside.size(), 1u);
        const fs::path opened = beside.front() / each.mExpectedOpened;
        EXPECT_EQ(OpenedByXdgOpen(), opened.string() + "\n");
        // symlink_status is used so that a link, even one to a package, would not pass as the
        // opened regular file.
        EXPECT_EQ(fs::symlink_status(opened).type(), fs::regular_file);
        EXPECT_EQ(ReadFile(opened), ReadFile(deb));
        // The link in the image must not be carried into the extracted folder.
        EXPECT_FALSE(fs::exists(fs::symlink_status(beside.front() / "a-link.deb")));
    }
    fs::remove(Root() / "xdg-open.log");
}
