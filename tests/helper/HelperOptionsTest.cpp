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
    // What a valid command line sets.
    bool mSystem = false;
    const char* mPlatformRoot = "";
    unsigned mIdleExit = 0;
    bool mDetach = false;
};
} // namespace

TEST(HelperOptionsTest, ModesAndTheirOptions)
{
    const OptionsCase cases[] = {
        {.mArguments = {}, .mValid = true},
        {.mArguments = {"--system"}, .mValid = true, .mSystem = true},
        {.mArguments = {"--system", "--platform-root", "/tmp/root/"},
         .mValid = true,
         .mSystem = true,
         .mPlatformRoot = "/tmp/root"},
        {.mArguments = {"--platform-root", "/", "--system"}, .mValid = true, .mSystem = true},
        {.mArguments = {"--detach", "--idle-exit", "5"},
         .mValid = true,
         .mIdleExit = 5,
         .mDetach = true},
        {.mArguments = {"--user", "1000"}, .mValid = true},
        // Per-user options and the platform root belong to one mode each.
        {.mArguments = {"--system", "--detach"}, .mValid = false},
        {.mArguments = {"--system", "--user", "0"}, .mValid = false},
        {.mArguments = {"--platform-root", "/tmp/root"}, .mValid = false},
        // Malformed values.
        {.mArguments = {"--system", "--platform-root", "relative"}, .mValid = false},
        {.mArguments = {"--system", "--platform-root"}, .mValid = false},
        {.mArguments = {"--idle-exit", "-1"}, .mValid = false},
        {.mArguments = {"--idle-exit", "99999999"}, .mValid = false},
        {.mArguments = {"--user", "12x"}, .mValid = false},
        {.mArguments = {"--unknown"}, .mValid = false},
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
