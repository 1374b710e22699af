/*
 * Checks how UpdateManager::GetOutputFileFromUrl turns a URL into a file in the Downloads folder
 * of the home taken from the HOME value passed to UserDirectories::From, and that it returns an
 * empty path for names that are empty, that decode to "." or "..", or that hold a slash or a NUL.
 * A parameterised table covers the URLs; "~" in an expected value is expanded to the
 * password-database home before the comparison. Separate tests pass names with a real embedded NUL
 * and check that DefaultResourceServer prefers the UPDATER_RESOURCE_SERVER variable to the
 * built-in host.
 */
#include "DefaultResourceServer.h"
#include "DefaultUpdateManagerContext.h"
#include "UpdateManager.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

using Korvane::Platform::UserDirectories;
using Korvane::Testing::ScopedEnvironment;
using Korvane::UpdateManager::DefaultResourceServer;
using Korvane::UpdateManager::DefaultUpdateManagerContext;
using Korvane::UpdateManager::UpdateManager;

namespace
{
// One row of the table. `home` set to nullopt means HOME is unset, while an empty string means
// HOME is set but empty. An empty `expected` means the returned path must be empty.
struct OutputFileCase
{
    const char* label;
    const char* url;
    std::optional<std::string> home;
    const char* expected; // empty: no usable installer file; "~": the passwd home
};

// The home the password database gives this user: what stands in for HOME
// when it is unset, empty or relative.
std::string ExpandPasswdHome(const std::string& text)
{
    // Only a leading '~' is replaced, so absolute expectations and the empty one pass through
    // unchanged. For example, "~/Downloads/Setup.dmg" becomes pw_dir followed by
    // "/Downloads/Setup.dmg".
    if (text.empty() || text[0] != '~')
        return text;
    const passwd* entry = getpwuid(getuid());
    // Without a passwd entry, a placeholder string is used so the comparison fails visibly instead
    // of building a std::string from a null pointer.
    return std::string(entry != nullptr ? entry->pw_dir : "<no entry>") + text.substr(1);
}

// gtest uses this to print the row by its label instead of dumping the struct's bytes.
void PrintTo(const OutputFileCase& param, std::ostream* out)
{
    *out << param.label;
}

class OutputFileTest : public ::testing::TestWithParam<OutputFileCase>
{
};

TEST_P(OutputFileTest, NamesTheFileInTheDownloadsFolder)
{
    const OutputFileCase& param = GetParam();
    // A nullopt home is passed as a null pointer, which is how the unset-HOME cases are expressed.
    const UserDirectories directories =
        UserDirectories::From(param.home ? param.home->c_str() : nullptr, nullptr);
    UpdateManager manager("", "127.0.0.1:1", DefaultUpdateManagerContext(directories));
    EXPECT_EQ(manager.GetOutputFileFromUrl(param.url).string(), ExpandPasswdHome(param.expected));
}

// The last lambda names each instance after its label. The rows show that percent-encoding is kept
// in an ordinary name ("%20" stays), that only the last path segment counts even inside a query,
// and that encoded dots, slashes and NULs cause a refusal.
INSTANTIATE_TEST_SUITE_P(
    Urls, OutputFileTest,
    ::testing::Values(
        OutputFileCase{.label = "HomeSet",
                       .url = "http://host/dl/Setup.dmg",
                       .home = std::string("/Users/u"),
                       .expected = "/Users/u/Downloads/Setup.dmg"},
        OutputFileCase{.label = "HomeUnset",
                       .url = "http://host/dl/Setup.dmg",
                       .home = std::nullopt,
                       .expected = "~/Downloads/Setup.dmg"},
        OutputFileCase{.label = "HomeEmpty",
                       .url = "http://host/dl/Setup.dmg",
                       .home = std::string(),
                       .expected = "~/Downloads/Setup.dmg"},
        OutputFileCase{.label = "HomeRelative",
                       .url = "http://host/dl/Setup.dmg",
                       .home = std::string("rel/home"),
                       .expected = "~/Downloads/Setup.dmg"},
        OutputFileCase{.label = "BareName",
                       .url = "Setup.dmg",
                       .home = std::string("/h"),
                       .expected = "/h/Downloads/Setup.dmg"},
        OutputFileCase{.label = "EncodedSpaceKept",
                       .url = "http://host/dl/Setup%20v2.dmg",
                       .home = std::string("/h"),
                       .expected = "/h/Downloads/Setup%20v2.dmg"},
        OutputFileCase{.label = "QueryLastSegment",
                       .url = "http://host/dl/get?file=a/Setup.dmg",
                       .home = std::string("/h"),
                       .expected = "/h/Downloads/Setup.dmg"},
        // Names that would make the folder itself, or its parent, the file.
        OutputFileCase{.label = "TrailingSlash",
                       .url = "http://host/dl/",
                       .home = std::string("/h"),
                       .expected = ""},
        OutputFileCase{
            .label = "Dot", .url = "http://host/dl/.", .home = std::string("/h"), .expected = ""},
        OutputFileCase{.label = "DotDot",
                       .url = "http://host/dl/..",
                       .home = std::string("/h"),
                       .expected = ""},
        OutputFileCase{.label = "Empty", .url = "", .home = std::string("/h"), .expected = ""},
        OutputFileCase{
            .label = "BareDotDot", .url = "..", .home = std::string("/h"), .expected = ""},
        OutputFileCase{.label = "EncodedDotDot",
                       .url = "http://host/dl/%2e%2e",
                       .home = std::string("/h"),
                       .expected = ""},
        OutputFileCase{.label = "EncodedDot",
                       .url = "http://host/dl/%2E",
                       .home = std::string("/h"),
                       .expected = ""},
        OutputFileCase{.label = "EncodedSlashes",
                       .url = "http://host/dl/..%2F..%2Fetc",
                       .home = std::string("/h"),
                       .expected = ""},
        OutputFileCase{.label = "EncodedSlash",
                       .url = "http://host/dl/a%2fb.dmg",
                       .home = std::string("/h"),
                       .expected = ""},
        OutputFileCase{.label = "EncodedNul",
                       .url = "http://host/dl/Setup.dmg%00.txt",
                       .home = std::string("/h"),
                       .expected = ""}),
    [](const ::testing::TestParamInfo<OutputFileCase>& info)
    { return std::string(info.param.label); });

template <size_t N> std::string WithNul(const char (&text)[N])
{
    return std::string(text, N - 1);
}

TEST(OutputFileNulTest, ANulInTheNameIsRefused)
{
    UpdateManager manager("", "127.0.0.1:1",
                          DefaultUpdateManagerContext(UserDirectories::From("/h", nullptr)));
    // A NUL refuses the name whether it follows ".." or sits inside an ordinary name.
    EXPECT_TRUE(manager.GetOutputFileFromUrl(WithNul("http://h/..\0x")).empty());
    EXPECT_TRUE(manager.GetOutputFileFromUrl(WithNul("http://h/a\0b")).empty());
}

TEST(DefaultResourceServerTest, EnvironmentOverridesTheBuiltInHost)
{
    {
        // Each ScopedEnvironment lives only inside its own block. An unset variable and an empty
        // variable both fall back to the compile-time UPDATER_DEFAULT_RESOURCE_SERVER.
        ScopedEnvironment server("UPDATER_RESOURCE_SERVER", std::string("example.org:81"));
        EXPECT_EQ(DefaultResourceServer(), "example.org:81");
    }
    {
        ScopedEnvironment server("UPDATER_RESOURCE_SERVER", std::nullopt);
        EXPECT_EQ(DefaultResourceServer(), UPDATER_DEFAULT_RESOURCE_SERVER);
    }
    {
        ScopedEnvironment server("UPDATER_RESOURCE_SERVER", std::string(""));
        EXPECT_EQ(DefaultResourceServer(), UPDATER_DEFAULT_RESOURCE_SERVER);
    }
}
} // namespace
