/*
 * Unit tests for HelperService and the free functions IsCallerAllowed and ParseInstallCommand,
 * with no process or socket involved. The fixture builds the service for uid kServed and tool path
 * kTool, with a runner lambda that records each argument vector in mRuns and returns mStatus.
 * Tests can therefore choose the installer's exit status and see whether anything ran. Answer maps
 * a caller uid and request text to reply text; Handle takes peer credentials and a message
 * dictionary and chooses to reply, do nothing or close.
 */
#include "HelperService.h"

#include "interprocess/CommandLineText.h"
#include "interprocess/IPCCommon.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Korvane;
using namespace Korvane::Helper;

namespace
{
constexpr uid_t kServed = 1000;
// The only accepted program: the same installer path without the "/root" prefix is refused in the
// command test.
const std::string kTool = "/root/usr/sbin/installer";

std::string InstallLine(const std::string& package)
{
    return IPC::JoinArguments({kTool, "-verboseR", "-target", "/", "-pkg", package});
}

class HelperServiceTest : public ::testing::Test
{
  protected:
    std::vector<std::vector<std::string>> mRuns;
    int mStatus = 0;
    // Members initialize in declaration order, so mRuns and mStatus exist before the lambda
    // captures this; mStatus is read at call time, so changing it between calls changes the reply.
    HelperService mService{kServed, kTool,
                           [this](const std::vector<std::string>& arguments)
                           {
                               mRuns.push_back(arguments);
                               return mStatus;
                           }};
};
} // namespace

TEST(HelperCallerTest, OnlyRootAndTheServedUserMayCall)
{
    EXPECT_TRUE(IsCallerAllowed(0, kServed));
    EXPECT_TRUE(IsCallerAllowed(kServed, kServed));
    EXPECT_FALSE(IsCallerAllowed(kServed + 1, kServed));
    // All bits set, as for uid -1, is neither root nor the served uid.
    EXPECT_FALSE(IsCallerAllowed(static_cast<uid_t>(-1), kServed));
}

TEST(HelperCommandTest, AcceptsOnlyThePackageInstallerWithItsOptions)
{
    const std::string package = "/Volumes/up date/it's $(x);`y`.pkg";
    std::vector<std::string> arguments;
    // The parsed vector ends with the package path exactly as given, quotes and shell characters
    // included.
    ASSERT_TRUE(ParseInstallCommand(InstallLine(package), kTool, arguments));
    EXPECT_EQ(arguments.back(), package);

    // Refused in order: another program, the unprefixed installer path, a relative package, an
    // extra argument, a target other than "/", an empty package path, an unterminated quote, and
    // an empty line.
    const std::string refused[] = {
        IPC::JoinArguments({"/bin/sh", "-c", "id"}),
        IPC::JoinArguments({"/usr/sbin/installer", "-verboseR", "-target", "/", "-pkg", "/p.pkg"}),
        IPC::JoinArguments({kTool, "-verboseR", "-target", "/", "-pkg", "relative.pkg"}),
        IPC::JoinArguments({kTool, "-verboseR", "-target", "/", "-pkg", "/p.pkg", "-extra"}),
        IPC::JoinArguments({kTool, "-verboseR", "-target", "/tmp", "-pkg", "/p.pkg"}),
        IPC::JoinArguments({kTool, "-verboseR", "-target", "/", "-pkg", ""}),
        kTool + " -verboseR -target / -pkg '/unterminated",
        "",
    };
    for (const std::string& line : refused)
        EXPECT_FALSE(ParseInstallCommand(line, kTool, arguments)) << line;
}

TEST_F(HelperServiceTest, RunsTheInstallerAndReportsItsStatus)
{
    EXPECT_EQ(mService.Answer(kServed, "run " + InstallLine("/V/a b.pkg")), "ok");
    ASSERT_EQ(mRuns.size(), 1u);
    EXPECT_EQ(mRuns[0],
              (std::vector<std::string>{kTool, "-verboseR", "-target", "/", "-pkg", "/V/a b.pkg"}));
    // A status of 3 reads "failed: exit status 3"; -1 gets kReplyStartFailed instead of an exit
    // status.
    mStatus = 3;
    // Root (uid 0) is allowed as well as the served uid.
    EXPECT_EQ(mService.Answer(0, "run " + InstallLine("/V/b.pkg")), "failed: exit status 3");
    mStatus = -1;
    EXPECT_EQ(mService.Answer(0, "run " + InstallLine("/V/b.pkg")), kReplyStartFailed);
}

TEST_F(HelperServiceTest, RefusesWithoutRunningAnything)
{
    // Refused: another uid, the verb in capitals, the verb alone, another program, an unterminated
    // quote, and binary bytes.
    const std::pair<uid_t, std::string> cases[] = {
        {kServed + 1, "run " + InstallLine("/V/a.pkg")},
        {kServed, "RUN " + InstallLine("/V/a.pkg")},
        {kServed, "run"},
        {kServed, "run /bin/sh -c id"},
        {kServed, "run 'open"},
        {kServed, std::string("\0\xff\x01", 3)},
    };
    for (const auto& [caller, text] : cases)
        EXPECT_NE(mService.Answer(caller, text), "ok") << text;
    // An empty mRuns shows every refusal happens before the runner is called.
    EXPECT_TRUE(mRuns.empty());
}

TEST_F(HelperServiceTest, MessageHandlingReadsDataAndClosesOnMalformedFrames)
{
    using Platform::MessageValue;
    using Response = Platform::MessageServer::Response;
    Platform::PeerCredentials peer{kServed, 42};
    const Platform::MessageDictionary request = {
        {IPC::kPropertySource, MessageValue::String("updater")},
        {IPC::kPropertyMessage, MessageValue::Data("run " + InstallLine("/V/a.pkg"))}};

    // With the third argument true the reply carries "ok"; with false the action is None, and a
    // null request closes the connection.
    Response response = mService.Handle(peer, &request, true);
    EXPECT_EQ(response.action, Response::Action::Reply);
    EXPECT_EQ(response.reply.at(IPC::kPropertyMessage).bytes, "ok");

    EXPECT_EQ(mService.Handle(peer, &request, false).action, Response::Action::None);
    EXPECT_EQ(mService.Handle(peer, nullptr, false).action, Response::Action::Close);

    // The same text stored as a String rather than Data is answered with kReplyNotRunRequest, so
    // only a Data value counts as the request.
    const Platform::MessageDictionary asString = {
        {IPC::kPropertyMessage, MessageValue::String("run " + InstallLine("/V/a.pkg"))}};
    response = mService.Handle(peer, &asString, true);
    EXPECT_EQ(response.reply.at(IPC::kPropertyMessage).bytes, kReplyNotRunRequest);

    peer.uid = kServed + 7;
    response = mService.Handle(peer, &request, true);
    EXPECT_EQ(response.reply.at(IPC::kPropertyMessage).bytes, kReplyCallerRefused);
    // Still one run, from the first Handle call: neither the String request nor the refused uid
    // ran anything.
    EXPECT_EQ(mRuns.size(), 1u);
}
