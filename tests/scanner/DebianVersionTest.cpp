/*
 * Checks DebianVersion against the dpkg program itself. Each pair in kPairs is parsed, compared
 * both ways and through IsAtLeast, and the sign of every result must match what `dpkg
 * --compare-versions` reports for the same pair. DpkgOrder turns dpkg's exit statuses into -1, 0
 * or 1, and Sign reduces Compare's result to the same range. The ordering test is skipped when
 * dpkg is absent. The parsing tests run without dpkg and use it, when present, only as a second
 * witness that a refused text is refused.
 */
#include "scanner/DebianVersion.h"
#include "support/ProgramRun.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Korvane::Testing::FindProgram;
using Korvane::Testing::ProgramResult;
using Korvane::Testing::RunProgram;
using Korvane::Testing::TempDirectory;
using Korvane::UpdateManager::DebianVersion;

namespace
{

// One comparison, always read as left against right; OrdersLikeDpkg also checks the reverse.
struct VersionPair
{
    const char* left;
    const char* right;
};

// Pairs that exercise each rule of dpkg's order: epochs, revisions, "~"
// before everything (even the end), letters before other characters, digit
// runs as numbers with leading zeros, and the dotted numbers products use.
const VersionPair kPairs[] = {
    {.left = "1.0", .right = "1.0"},
    {.left = "1.0", .right = "1.1"},
    {.left = "1.2", .right = "1.10"},
    {.left = "1.0", .right = "1.0.0"},
    {.left = "2.0.0", .right = "2.0.0-1"},
    {.left = "2.0.0-1", .right = "2.0.0-2"},
    {.left = "2.0.0-9", .right = "2.0.0-10"},
    {.left = "2.0.0-1", .right = "2.0.1"},
    {.left = "1:1.0", .right = "2.0"},
    {.left = "1:1.0", .right = "0:9.9"},
    {.left = "0:1.0", .right = "1.0"},
    {.left = "2:1.0", .right = "10:0.1"},
    {.left = "1.0~rc1", .right = "1.0"},
    {.left = "1.0~rc1", .right = "1.0~rc2"},
    {.left = "1.0~~", .right = "1.0~"},
    {.left = "1.0~", .right = "1.0"},
    {.left = "1.0-1~bpo1", .right = "1.0-1"},
    {.left = "1.0a", .right = "1.0"},
    {.left = "1.0a", .right = "1.0b"},
    {.left = "1.0a", .right = "1.0+"},
    {.left = "1.0+dfsg", .right = "1.0.1"},
    {.left = "1.0.", .right = "1.0a"},
    {.left = "001.02", .right = "1.2"},
    {.left = "1.02", .right = "1.1"},
    {.left = "1.0-1ubuntu1", .right = "1.0-1"},
    {.left = "1.0-1.1", .right = "1.0-1+b1"},
    {.left = "7.6p2-4", .right = "7.6-0"},
    {.left = "1.2.3-4-5", .right = "1.2.3-4"},
    {.left = "2.0.0", .right = "10.0.0"},
    {.left = "2.0.65535", .right = "2.1"},
};

// dpkg's own verdict: -1, 0 or 1.
int DpkgOrder(const boost::filesystem::path& dpkg, const TempDirectory& scratch,
              const std::string& left, const std::string& right)
{
    // dpkg answers one relation per run, so lt is asked first and then eq. If neither exits 0,
    // left must be greater. Example: "1.2" against "1.10" makes lt exit 0, which gives -1. "1.0"
    // against "1.0" fails lt with 1 and then passes eq, which gives 0.
    for (const auto& [relation, order] : {std::pair{"lt", -1}, std::pair{"eq", 0}})
    {
        const ProgramResult result = RunProgram(
            {dpkg.string(), "--compare-versions", left, relation, right}, scratch.Path());
        if (result.mExitStatus == 0)
            return order;
        // Exit status 1 only means the relation is false. Any other status means dpkg itself
        // failed, for example on a version it refuses. That is reported, but the loop still goes
        // on.
        EXPECT_EQ(result.mExitStatus, 1) << result.mOutput;
    }
    return 1;
}

// Compare may return any magnitude, so its result is reduced to -1, 0 or 1 before matching dpkg.
// For example, 7 gives 1, -3 gives -1 and 0 gives 0.
int Sign(int value)
{
    return (value > 0) - (value < 0);
}

} // namespace

TEST(DebianVersionTest, OrdersLikeDpkg)
{
    const boost::filesystem::path dpkg = FindProgram("dpkg");
    if (dpkg.empty())
        GTEST_SKIP() << "dpkg is not installed: nothing to compare the order with";
    TempDirectory scratch;
    for (const VersionPair& pair : kPairs)
    {
        SCOPED_TRACE(std::string(pair.left) + " vs " + pair.right);
        const auto left = DebianVersion::Parse(pair.left);
        const auto right = DebianVersion::Parse(pair.right);
        // Every pair in kPairs must be accepted by Parse; the refused texts are tested separately.
        ASSERT_TRUE(left && right);
        const int expected = DpkgOrder(dpkg, scratch, pair.left, pair.right);
        EXPECT_EQ(Sign(DebianVersion::Compare(*left, *right)), expected);
        // Swapping the sides must flip the sign, so an order that is not antisymmetric is caught
        // even when one direction happens to agree with dpkg.
        EXPECT_EQ(Sign(DebianVersion::Compare(*right, *left)), -expected);
        // IsAtLeast takes the raw strings, so it is checked to be true exactly when dpkg puts left
        // at or above right.
        EXPECT_EQ(DebianVersion::IsAtLeast(pair.left, pair.right), expected >= 0);
    }
}

TEST(DebianVersionTest, ParsesEpochUpstreamAndRevision)
{
    // The epoch ends at the first colon and the revision starts after the last hyphen, so the
    // upstream part keeps its inner hyphen: "1.2-3" with revision "4ubuntu1".
    const auto version = DebianVersion::Parse("3:1.2-3-4ubuntu1");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->Epoch(), 3u);
    EXPECT_EQ(version->Upstream(), "1.2-3");
    EXPECT_EQ(version->Revision(), "4ubuntu1");
}

TEST(DebianVersionTest, RefusesWhatDpkgRefuses)
{
    // Each is refused by `dpkg --compare-versions` as well (checked below
    // when dpkg is there): the updater never orders by a version dpkg would
    // not accept.
    const char* const refused[] = {
        "",   "not_installed", "unknown", "a1.0",    "1.0-", "x:1.0", ":1.0",
        "1:", "1.0 2",         "1.0-a:b", "1.0/2.0", "-1"};
    const boost::filesystem::path dpkg = FindProgram("dpkg");
    TempDirectory scratch;
    for (const char* text : refused)
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DebianVersion::Parse(text));
        // A text that does not parse must make IsAtLeast false on either side, so it can never
        // count as being at least, or below, a real version.
        EXPECT_FALSE(DebianVersion::IsAtLeast(text, "1.0"));
        EXPECT_FALSE(DebianVersion::IsAtLeast("9.0", text));
        // dpkg takes a leading '-' for an option.
        if (!dpkg.empty() && *text != '\0' && *text != '-')
        {
            // Only texts that are non-empty and do not start with '-' reach dpkg. dpkg must
            // mention "version" in its output, as its complaint about the bad text.
            const ProgramResult result = RunProgram(
                {dpkg.string(), "--compare-versions", text, "lt", "1.0"}, scratch.Path());
            EXPECT_NE(result.mOutput.find("version"), std::string::npos)
                << "dpkg accepts '" << text << "' silently: " << result.mOutput;
        }
    }
}
