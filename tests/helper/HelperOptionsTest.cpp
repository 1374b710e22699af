#include "HelperOptions.h"

#include <gtest/gtest.h>

#include <vector>

using Korvane::Helper::HelperOptions;
using Korvane::Helper::ParseHelperOptions;

namespace
{
struct OptionsCase
{
    std::vector<const char*> mArguments;
    bool mValid;
    bool mSystem;
    const char* mPlatformRoot;
    unsigned mIdleExit;
    bool mDetach;
};
} // namespace

TEST(HelperOptionsTest, ModesAndTheirOptions)
{
    const OptionsCase cases[] = {
        {{}, true, false, "", 0, false},
        {{"--system"}, true, true, "", 0, false},
        {{"--system", "--platform-root", "/tmp/root/"}, true, true, "/tmp/root", 0, false},
        {{"--platform-root", "/", "--system"}, true, true, "", 0, false},
        {{"--detach", "--idle-exit", "5"}, true, false, "", 5, true},
        {{"--user", "1000"}, true, false, "", 0, false},
        // Per-user options and the platform root belong to one mode each.
        {{"--system", "--detach"}, false, false, "", 0, false},
        {{"--system", "--user", "0"}, false, false, "", 0, false},
        {{"--platform-root", "/tmp/root"}, false, false, "", 0, false},
        // Malformed values.
        {{"--system", "--platform-root", "relative"}, false, false, "", 0, false},
        {{"--system", "--platform-root"}, false, false, "", 0, false},
        {{"--idle-exit", "-1"}, false, false, "", 0, false},
        {{"--idle-exit", "99999999"}, false, false, "", 0, false},
        {{"--user", "12x"}, false, false, "", 0, false},
        {{"--unknown"}, false, false, "", 0, false},
    };
    for (const OptionsCase& each : cases)
    {
        std::vector<const char*> argv = {"UpdaterHelper"};
        argv.insert(argv.end(), each.mArguments.begin(), each.mArguments.end());
        std::string shown;
        for (const char* argument : each.mArguments)
            shown += std::string(argument) + " ";
        SCOPED_TRACE(shown);
        const auto options = ParseHelperOptions(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(options.has_value(), each.mValid);
        if (!options)
            continue;
        EXPECT_EQ(options->mSystem, each.mSystem);
        EXPECT_EQ(options->mPlatformRoot, each.mPlatformRoot);
        EXPECT_EQ(options->mIdleExitSeconds, each.mIdleExit);
        EXPECT_EQ(options->mDetach, each.mDetach);
    }
}

TEST(HelperOptionsTest, DpkgRootIsAnAbsoluteDirectoryOfTheSystemMode)
{
    struct DpkgRootCase
    {
        std::vector<const char*> mArguments;
        bool mValid;
        const char* mDpkgRoot;
    };
    const DpkgRootCase cases[] = {
        {{"--system"}, true, ""},
        {{"--system", "--dpkg-root", "/tmp/dpkg//"}, true, "/tmp/dpkg"},
        {{"--dpkg-root", "/", "--system"}, true, ""},
        {{"--system", "--platform-root", "/p", "--dpkg-root", "/d"}, true, "/d"},
        {{"--dpkg-root", "/tmp/dpkg"}, false, ""},
        {{"--system", "--dpkg-root", "relative"}, false, ""},
        {{"--system", "--dpkg-root"}, false, ""},
    };
    for (const DpkgRootCase& each : cases)
    {
        std::vector<const char*> argv = {"UpdaterHelper"};
        argv.insert(argv.end(), each.mArguments.begin(), each.mArguments.end());
        std::string shown;
        for (const char* argument : each.mArguments)
            shown += std::string(argument) + " ";
        SCOPED_TRACE(shown);
        const auto options = ParseHelperOptions(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(options.has_value(), each.mValid);
        if (options)
        {
            EXPECT_EQ(options->mDpkgRoot, each.mDpkgRoot);
        }
    }
}
