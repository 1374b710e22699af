/*
 * Checks how UserDirectories derives the home, Downloads, state and cache folders from HOME,
 * XDG_STATE_HOME and XDG_CACHE_HOME, and that PasswordDatabaseHome agrees with getpwuid. Each
 * table row sets or unsets the variables through ScopedEnvironment, then compares the paths that
 * FromEnvironment builds. When HOME is unset, empty or relative, the password database's home is
 * expected instead, written in the table with a leading '~'.
 */
#include "platform/UserDirectories.h"
#include "platform/HomeDirectory.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

using Korvane::Platform::PasswordDatabaseHome;
using Korvane::Platform::UserDirectories;
using Korvane::Testing::ScopedEnvironment;

namespace
{
// The oracle: what the password database says, read the plain way.
std::string PasswdHome()
{
    // getpwuid returns null when the uid has no entry; the empty string then makes the first
    // assertion of the test fail.
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_dir : "";
}

struct DirectoriesCase
{
    const char* label;
    std::optional<std::string> home;
    std::optional<std::string> stateHome;
    // A leading '~' stands for the password database's home.
    const char* downloads;
    const char* state;
};

std::string Expand(const std::string& text)
{
    // Only a leading '~' is replaced: "~/Downloads" becomes the password database home followed by
    // "/Downloads".
    return !text.empty() && text[0] == '~' ? PasswdHome() + text.substr(1) : text;
}

const DirectoriesCase kCases[] = {
    {"HomeSet", std::string("/h"), std::nullopt, "/h/Downloads", "/h/.local/state/updater"},
    {"StateHomeSet", std::string("/h"), std::string("/s"), "/h/Downloads", "/s/updater"},
    {"StateHomeEmpty", std::string("/h"), std::string(), "/h/Downloads", "/h/.local/state/updater"},
    // Relative values are ignored (XDG base directory rules).
    {"StateHomeRelative", std::string("/h"), std::string("s"), "/h/Downloads",
     "/h/.local/state/updater"},
    {"HomeUnset", std::nullopt, std::nullopt, "~/Downloads", "~/.local/state/updater"},
    {"HomeEmpty", std::string(), std::string("/s"), "~/Downloads", "/s/updater"},
    {"HomeRelative", std::string("h"), std::nullopt, "~/Downloads", "~/.local/state/updater"},
};

TEST(UserDirectoriesTest, FromTheEnvironment)
{
    ASSERT_FALSE(PasswdHome().empty()) << "this user has no password database entry";
    // The same home read two ways must agree before the fallback rows can rely on it.
    EXPECT_EQ(PasswordDatabaseHome(), PasswdHome());
    for (const DirectoriesCase& c : kCases)
    {
        SCOPED_TRACE(c.label);
        ScopedEnvironment home("HOME", c.home);
        ScopedEnvironment stateHome("XDG_STATE_HOME", c.stateHome);
        const UserDirectories directories = UserDirectories::FromEnvironment();
        EXPECT_EQ(directories.mDownloads.string(), Expand(c.downloads));
        EXPECT_EQ(directories.mState.string(), Expand(c.state));
        // Whatever HOME holds, the home is absolute, because a relative or missing HOME falls back
        // to the password database.
        EXPECT_TRUE(directories.mHome.is_absolute());
    }
}
} // namespace

namespace
{
struct CacheCase
{
    const char* label;
    std::optional<std::string> cacheHome;
    const char* cache;
};

const CacheCase kCacheCases[] = {
    {"CacheHomeUnset", std::nullopt, "/h/.cache/updater"},
    {"CacheHomeSet", std::string("/c"), "/c/updater"},
    {"CacheHomeEmpty", std::string(), "/h/.cache/updater"},
    // Relative values are ignored (XDG base directory rules).
    {"CacheHomeRelative", std::string("c"), "/h/.cache/updater"},
};

TEST(UserDirectoriesTest, TheCacheFolderFromTheEnvironment)
{
    for (const CacheCase& c : kCacheCases)
    {
        SCOPED_TRACE(c.label);
        // HOME is fixed at /h so every expected cache path can be written out; an empty or
        // relative XDG_CACHE_HOME falls back to /h/.cache.
        ScopedEnvironment home("HOME", std::string("/h"));
        ScopedEnvironment cacheHome("XDG_CACHE_HOME", c.cacheHome);
        EXPECT_EQ(UserDirectories::FromEnvironment().mCache.string(), c.cache);
    }
}
} // namespace
