/*
 * Checks GetLocation and ReplaceKnownLocation against fixed tables, first with HOME set to
 * /home/tester and then with HOME unset or empty. ScopedEnvironment sets the variable for one
 * scope only, so each test sees just its own HOME. Expected entries with a leading '~' stand for
 * the user's home from the password database, and ExpandPasswdHome turns them into real text
 * before the comparison.
 */
#include "basictools/location.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

using Korvane::GetLocation;
using Korvane::Location;
using Korvane::ReplaceKnownLocation;
using Korvane::Testing::ScopedEnvironment;

namespace
{
struct LocationCase
{
    int location;
    const char* withHome;    // HOME=/home/tester
    const char* withoutHome; // a leading '~': the password database's home
};

// Only a leading '~' is replaced, using getpwuid's pw_dir for the real user id. For example,
// "~/Desktop/" becomes that directory followed by "/Desktop/".
std::string ExpandPasswdHome(const std::string& text)
{
    if (text.empty() || text[0] != '~')
        return text;
    const passwd* entry = getpwuid(getuid());
    return std::string(entry != nullptr ? entry->pw_dir : "<no entry>") + text.substr(1);
}

// Locations 1 and 2 must still return true, even though their expected text is empty.
const LocationCase kLocations[] = {
    {0, "/Library/", "/Library/"},
    {1, "", ""},
    {2, "", ""},
    {3, "/home/tester/Desktop/", "~/Desktop/"},
    {4, "/home/tester/Downloads/", "~/Downloads/"},
    {5, "/home/tester/", "~/"},
    {6, "/", "/"},
};
} // namespace

TEST(LocationTest, GetLocationWithHomeSet)
{
    ScopedEnvironment home("HOME", std::string("/home/tester"));
    for (const LocationCase& c : kLocations)
    {
        // The text starts out non-empty so the check shows that GetLocation overwrites it, even
        // with an empty result.
        std::string text = "previous";
        EXPECT_TRUE(GetLocation(static_cast<Location>(c.location), text)) << c.location;
        EXPECT_EQ(text, c.withHome) << c.location;
    }
}

TEST(LocationTest, GetLocationWithHomeUnsetOrEmptyUsesThePasswordDatabase)
{
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")})
    {
        ScopedEnvironment home("HOME", value);
        for (const LocationCase& c : kLocations)
        {
            std::string text = "previous";
            EXPECT_TRUE(GetLocation(static_cast<Location>(c.location), text)) << c.location;
            EXPECT_EQ(text, ExpandPasswdHome(c.withoutHome)) << c.location;
        }
    }
}

TEST(LocationTest, GetLocationOutsideTheTableLeavesTextAlone)
{
    // Both -1 and values past the table's last entry, 6, must be rejected.
    for (const int value : {7, 100, -1})
    {
        std::string text = "previous";
        EXPECT_FALSE(GetLocation(static_cast<Location>(value), text)) << value;
        EXPECT_EQ(text, "previous");
    }
}

namespace
{
struct ReplaceCase
{
    const char* path;
    const char* withHome;
    const char* withoutHome;
};

// Only an exact lower-case tag at the very start of the path is replaced, and it is replaced only
// once. A tag later in the path, an unclosed or upper-case tag, or an unlisted one such as
// <desktop> passes through unchanged.
const ReplaceCase kReplacements[] = {
    {"<pf64>/Applications/My Product.app", "/Applications/My Product.app",
     "/Applications/My Product.app"},
    {"<pf86>/Applications/A.app", "/Applications/A.app", "/Applications/A.app"},
    {"<data>Application Support/A", "/Library/Application Support/A",
     "/Library/Application Support/A"},
    {"<user>Applications/A.app", "/home/tester/Applications/A.app", "~/Applications/A.app"},
    {"<user>", "/home/tester/", "~/"},
    {"/Applications/<user>A.app", "/Applications/<user>A.app", "/Applications/<user>A.app"},
    {"<desktop>A.app", "<desktop>A.app", "<desktop>A.app"},
    {"<data", "<data", "<data"},
    {"<USER>A.app", "<USER>A.app", "<USER>A.app"},
    {"<user><data>A", "/home/tester/<data>A", "~/<data>A"},
    {"", "", ""},
    {"relative/path", "relative/path", "relative/path"},
};
} // namespace

TEST(LocationTest, ReplaceKnownLocationWithHomeSet)
{
    ScopedEnvironment home("HOME", std::string("/home/tester"));
    for (const ReplaceCase& c : kReplacements)
        EXPECT_EQ(ReplaceKnownLocation(c.path), c.withHome) << c.path;
}

TEST(LocationTest, ReplaceKnownLocationWithHomeUnset)
{
    ScopedEnvironment home("HOME", std::nullopt);
    for (const ReplaceCase& c : kReplacements)
        EXPECT_EQ(ReplaceKnownLocation(c.path), ExpandPasswdHome(c.withoutHome)) << c.path;
}
