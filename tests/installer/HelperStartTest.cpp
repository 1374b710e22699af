// The per-user helper the broker starts: one for two updaters starting at
// once, in a session of its own, not a child of the updater (which may turn
// into the relaunched product), ending by itself when idle.
#include "InstallerTestSupport.h"

#include "platform/MessageChannel.h"
#include "platform/linux/LinuxPrivilegeBroker.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace Korvane;
using namespace Korvane::Testing;

namespace
{
std::string HelperDirectory()
{
    return std::string(UPDATER_BINARY_DIR) + "/bin";
}

// Field `index` (1-based, after the command name) of /proc/PID/stat.
long StatField(pid_t pid, int index)
{
    std::ifstream stream("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int at = 0; at < index && fields >> field; ++at)
    {
    }
    return std::stol(field.empty() ? "-1" : field);
}
} // namespace

TEST(HelperStartTest, TwoUpdatersStartingAtOnceEndUpWithOneDetachedHelper)
{
    Platform::LinuxPrivilegeBroker first(HelperDirectory());
    Platform::LinuxPrivilegeBroker second(HelperDirectory());
    bool firstServes = false;
    bool secondServes = false;
    std::thread racer([&] { secondServes = second.BlessHelper("com.Korvane.UpdaterHelper"); });
    firstServes = first.BlessHelper("com.Korvane.UpdaterHelper");
    racer.join();
    ASSERT_TRUE(firstServes);
    ASSERT_TRUE(secondServes);

    const pid_t helper = first.StartedHelperPid();
    ASSERT_GT(helper, 0);
    // Both ended up with the same helper, whichever of them started it.
    EXPECT_EQ(second.StartedHelperPid(), helper);
    // state, ppid, pgrp, session
    EXPECT_NE(StatField(helper, 2), static_cast<long>(getpid()));
    EXPECT_EQ(StatField(helper, 4), static_cast<long>(helper));
    EXPECT_NE(StatField(helper, 4), static_cast<long>(getsid(0)));

    // Idle, it ends by itself (bounded wait), and removes its socket.
    for (int wait = 0; wait < 1500 && kill(helper, 0) == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(helper, 0), 0);
    EXPECT_FALSE(Platform::IsServiceListening(HelperSocketPath()));
}
