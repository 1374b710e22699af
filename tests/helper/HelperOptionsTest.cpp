/*
 * Tests ParseHelperOptions, which turns the helper's command line into an optional HelperOptions.
 * It returns no value for an invalid line, and otherwise the mode and its settings. Two tables of
 * cases run through a wrapper that adds the program name as argv[0]. Each valid case is compared
 * field by field, and SCOPED_TRACE shows the arguments of any row that fails.
 */
#include "HelperOptions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using Korvane::Helper::HelperOptions;
using Korvane::Helper::ParseHelperOptions;

namespace
{
// One row holds the arguments after the program name, whether they parse, and the fields a valid
// parse must produce. The defaults equal what an empty command line is expected to give.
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

std::optional<HelperOptions> Parse(const std::vector<const char*>& arguments)
{
    // argv[0] is the program name, so the parser sees the arguments from index 1 on, as it would
    // from main.
    std::vector<const char*> argv = {"UpdaterHelper"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ParseHelperOptions(static_cast<int>(argv.size()), argv.data());
}

std::string Shown(const std::vector<const char*>& arguments)
{
    // The arguments joined by spaces for the trace; an empty row shows as an empty string.
    std::string shown;
    for (const char* argument : arguments)
        shown += std::string(argument) + " ";
    return shown;
}
} // namespace

TEST(HelperOptionsTest, ModesAndTheirOptions)
{
    // Expected rules: --platform-root needs --system, loses a trailing slash, and "/" becomes
    // empty. --detach, --idle-exit and --user are accepted only outside system mode. Values must
    // be present, absolute where they are paths, and numbers that are non-negative and not too
    // large.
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
        SCOPED_TRACE(Shown(each.mArguments));
        const auto options = Parse(each.mArguments);
        // A wrong verdict ends the test; invalid rows have no fields to compare.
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
        const char* mDpkgRoot = "";
    };
    // --dpkg-root follows the same rules as --platform-root: system mode only, an absolute path,
    // trailing slashes removed ("/tmp/dpkg//" becomes "/tmp/dpkg"), and "/" alone giving empty. It
    // is set independently of --platform-root.
    const DpkgRootCase cases[] = {
        {.mArguments = {"--system"}, .mValid = true},
        {.mArguments = {"--system", "--dpkg-root", "/tmp/dpkg//"},
         .mValid = true,
         .mDpkgRoot = "/tmp/dpkg"},
        {.mArguments = {"--dpkg-root", "/", "--system"}, .mValid = true},
        {.mArguments = {"--system", "--platform-root", "/p", "--dpkg-root", "/d"},
         .mValid = true,
         .mDpkgRoot = "/d"},
        {.mArguments = {"--dpkg-root", "/tmp/dpkg"}, .mValid = false},
        {.mArguments = {"--system", "--dpkg-root", "relative"}, .mValid = false},
        {.mArguments = {"--system", "--dpkg-root"}, .mValid = false},
    };
    for (const DpkgRootCase& each : cases)
    {
        SCOPED_TRACE(Shown(each.mArguments));
        const auto options = Parse(each.mArguments);
        ASSERT_EQ(options.has_value(), each.mValid);
        if (options)
        {
            // Only mDpkgRoot is checked here; the other fields are covered by the first table.
            EXPECT_EQ(options->mDpkgRoot, each.mDpkgRoot);
        }
    }
}
