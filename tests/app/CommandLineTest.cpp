/*
 * Checks the updater's command-line parsing against a table of argument lists. It keeps the usage
 * text fixed word for word and requires each environment variable on its own help line. It also
 * pins down how relaunch arguments are quoted and unquoted.
 */
#include "updater/CommandLine.h"

#include <gtest/gtest.h>

using namespace Korvane::Updater;
using Arguments = std::vector<std::string>;

TEST(CommandLineTest, Parsing)
{
    struct Case
    {
        Arguments arguments;
        bool valid;
        // Defaults state what most cases expect: no SKU, no relaunch arguments, an update request.
        std::string sku = "";
        Arguments relaunch = {};
        CommandLineRequest request = CommandLineRequest::Update;
    };
    // The last --product-sku wins and its value is taken verbatim even when it is "--", and stray
    // words are ignored. Every argument after "--" is wrapped in quotes without doubling one
    // already at either end. Without a nonempty SKU the line is invalid even when relaunch
    // arguments were parsed, and option names are case-sensitive. Of --version and --help the
    // first one decides the request, and a SKU keeps the line valid alongside either.
    const Case cases[] = {
        {.arguments = {"--product-sku", "X"}, .valid = true, .sku = "X"},
        {.arguments = {"--product-sku", "A", "--product-sku", "B"}, .valid = true, .sku = "B"},
        {.arguments = {"--product-sku", "--", "x"}, .valid = true, .sku = "--"},
        {.arguments = {"foo", "--product-sku", "X", "bar"}, .valid = true, .sku = "X"},
        {.arguments = {"--product-sku", "X", "--", "/p/app", "a"},
         .valid = true,
         .sku = "X",
         .relaunch = {"\"/p/app\"", "\"a\""}},
        {.arguments = {"--product-sku", "X", "--", "\"/p/app\"", ""},
         .valid = true,
         .sku = "X",
         .relaunch = {"\"/p/app\"", "\"\""}},
        {.arguments = {"--product-sku", "X", "--", "a\"", "\"b"},
         .valid = true,
         .sku = "X",
         .relaunch = {"\"a\"", "\"b\""}},
        {.arguments = {}, .valid = false},
        {.arguments = {"--product-sku"}, .valid = false},
        {.arguments = {"--product-sku", ""}, .valid = false},
        {.arguments = {"--", "/p/app", "--product-sku", "X"},
         .valid = false,
         .relaunch = {"\"/p/app\"", "\"--product-sku\"", "\"X\""}},
        {.arguments = {"--PRODUCT-SKU", "X"}, .valid = false},
        {.arguments = {"--version"}, .valid = false, .request = CommandLineRequest::Version},
        {.arguments = {"--help"}, .valid = false, .request = CommandLineRequest::Help},
        {.arguments = {"--product-sku", "X", "--version"},
         .valid = true,
         .sku = "X",
         .request = CommandLineRequest::Version},
        {.arguments = {"--help", "--version"}, .valid = false, .request = CommandLineRequest::Help},
        {.arguments = {"--version", "--help"},
         .valid = false,
         .request = CommandLineRequest::Version},
        // After "--" they belong to the product; as the SKU's value they are the SKU.
        {.arguments = {"--product-sku", "X", "--", "--version"},
         .valid = true,
         .sku = "X",
         .relaunch = {"\"--version\""}},
        {.arguments = {"--product-sku", "--help"}, .valid = true, .sku = "--help"},
        {.arguments = {"-version", "-h", "--Help"}, .valid = false},
    };
    for (const Case& c : cases)
    {
        const CommandLine parsed = ParseCommandLine(c.arguments);
        // The printed arguments name the failing case.
        const std::string label = testing::PrintToString(c.arguments);
        EXPECT_EQ(parsed.valid, c.valid) << label;
        EXPECT_EQ(parsed.sku, c.sku) << label;
        EXPECT_EQ(parsed.relaunchCommandLine, c.relaunch) << label;
        EXPECT_EQ(parsed.request, c.request) << label;
    }
}

// Products and their makers' scripts read these lines: they stay as they are.
TEST(CommandLineTest, UsageTextIsUnchanged)
{
    EXPECT_STREQ(UsageText(),
                 "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
                 "Example: updater --product-sku myproduct -- \"/Application/Korvane/My "
                 "Product.app\" myarg1 myarg2\n");
}

TEST(CommandLineTest, HelpStartsWithTheUsageAndNamesEachEnvironmentVariableOnALine)
{
    const std::string help = HelpText();
    // rfind from position 0 finds only a match at the start, so this tests that the help begins
    // with the usage.
    EXPECT_EQ(help.rfind(UsageText(), 0), 0u) << help;
    for (const char* variable : {"UPDATER_RESOURCE_SERVER", "UPDATER_CA_FILE", "UPDATER_LOG",
                                 "UPDATER_PLATFORM_ROOT", "http_proxy", "https_proxy, HTTPS_PROXY",
                                 "no_proxy, NO_PROXY", "HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        EXPECT_NE(help.find(std::string("\n  ") + variable + " "), std::string::npos) << variable;
}

TEST(CommandLineTest, QuotingMatchesTheToolkitRule)
{
    EXPECT_EQ(QuoteRelaunchArgument(""), "\"\"");
    // A lone quote comes back unchanged rather than wrapped, and an argument already quoted at
    // both ends is not quoted again.
    EXPECT_EQ(QuoteRelaunchArgument("\""), "\"");
    EXPECT_EQ(QuoteRelaunchArgument("a b"), "\"a b\"");
    EXPECT_EQ(QuoteRelaunchArgument("\"quoted\""), "\"quoted\"");
}

TEST(CommandLineTest, RelaunchUnquotesOnlyThePath)
{
    Arguments stored{"\"/p/app\"", "\"a\""};
    EXPECT_EQ(RelaunchProgramPath(stored), "/p/app");
    // The array keeps the stored quotes and ends with a null pointer, as an exec-style argument
    // vector.
    const std::vector<char*> array = RelaunchArgumentArray(stored);
    ASSERT_EQ(array.size(), 3u);
    EXPECT_STREQ(array[0], "\"/p/app\"");
    EXPECT_STREQ(array[1], "\"a\"");
    EXPECT_EQ(array[2], nullptr);

    // A lone quote, an empty quoted pair and no arguments all give an empty program path.
    EXPECT_EQ(RelaunchProgramPath({"\""}), "");
    EXPECT_EQ(RelaunchProgramPath({"\"\""}), "");
    EXPECT_EQ(RelaunchProgramPath({}), "");
}
