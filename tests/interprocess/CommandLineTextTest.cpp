/*
 * Checks the shell-style argument helpers. QuoteArgument wraps an argument in single quotes only
 * when needed. JoinArguments followed by SplitArguments must give back the original list.
 * SplitArguments rejects empty, unbalanced or control-character input and clears its output when
 * it fails.
 */
#include "interprocess/CommandLineText.h"

#include <gtest/gtest.h>

using namespace Korvane::IPC;

TEST(CommandLineTextTest, QuotesOnlyWhatNeedsIt)
{
    // A single quote cannot appear inside single quotes, so it is closed, written as \' and
    // reopened: it's becomes 'it'\''s'. An empty argument still needs '' to survive as a word.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/sbin/installer", "/usr/sbin/installer"},
        {"-verboseR", "-verboseR"},
        {"", "''"},
        {"/Volumes/my disk/P.pkg", "'/Volumes/my disk/P.pkg'"},
        {"it's", "'it'\\''s'"},
        {"$(rm -rf ~);`x`\"", "'$(rm -rf ~);`x`\"'"},
    };
    for (const auto& [argument, quoted] : cases)
        EXPECT_EQ(QuoteArgument(argument), quoted);
}

TEST(CommandLineTextTest, SplitIsTheInverseOfJoin)
{
    const std::vector<std::vector<std::string>> cases = {
        {"/usr/sbin/installer", "-verboseR", "-target", "/", "-pkg", "/Volumes/a b/P.pkg"},
        {"a", "", "b"},
        {"'", "''", "\\", "a'b'c", "$HOME", "x;y|z&w", "tab\there", "new\nline", "`id`"},
        {"\xc3\xa9t\xc3\xa9 / caf\xc3\xa9"},
    };
    for (const std::vector<std::string>& arguments : cases)
    {
        std::vector<std::string> split;
        ASSERT_TRUE(SplitArguments(JoinArguments(arguments), split)) << JoinArguments(arguments);
        EXPECT_EQ(split, arguments);
    }
}

TEST(CommandLineTextTest, SplitAcceptsExtraSpacesAndEscapes)
{
    std::vector<std::string> split;
    // Runs of spaces and tabs separate words, a backslash escapes the next character, and quoted
    // and unquoted parts that touch form one word, as with 'd e'f.
    ASSERT_TRUE(SplitArguments("  a\t b\\ c  'd e'f ", split));
    EXPECT_EQ(split, (std::vector<std::string>{"a", "b c", "d ef"}));
}

TEST(CommandLineTextTest, SplitRejectsMalformedLines)
{
    const std::string cases[] = {
        "", "   ", "'open", "a 'b", "trailing\\", std::string("a\0b", 3), "a\nb"};
    for (const std::string& line : cases)
    {
        // Pre-filled so the test can see that a failed split leaves the vector empty rather than
        // stale.
        std::vector<std::string> split{"stale"};
        EXPECT_FALSE(SplitArguments(line, split)) << line;
        EXPECT_TRUE(split.empty());
    }
}
