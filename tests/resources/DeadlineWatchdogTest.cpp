/*
 * Tests for DeadlineWatchdog, which runs a callback once when an armed deadline passes. Each test
 * counts callback runs in an atomic, since the callback fires from the watchdog's own thread.
 * Waits are bounded by WaitUntil rather than fixed sleeps.
 */
#include "http/DeadlineWatchdog.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace
{
using Korvane::Testing::WaitUntil;
using Korvane::UpdateManager::DeadlineWatchdog;
using namespace std::chrono_literals;

TEST(DeadlineWatchdogTest, FiresOnceWhenTheDeadlinePassesWhileArmed)
{
    std::atomic<int> fired{0};
    DeadlineWatchdog watchdog([&] { ++fired; });
    watchdog.Arm(DeadlineWatchdog::Clock::now() + 20ms);
    ASSERT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
    EXPECT_TRUE(watchdog.HasFired());
    // Disarm returns true here because the watchdog had fired.
    EXPECT_TRUE(watchdog.Disarm());
    // Disarming ends the fired state; nothing fires again.
    EXPECT_FALSE(watchdog.HasFired());
    EXPECT_FALSE(watchdog.Disarm());
    EXPECT_EQ(fired.load(), 1);
}

TEST(DeadlineWatchdogTest, DisarmedOrReArmedDeadlinesDoNotFire)
{
    std::atomic<int> fired{0};
    DeadlineWatchdog watchdog([&] { ++fired; });
    watchdog.Arm(DeadlineWatchdog::Clock::now() + 50ms);
    // Disarming before the 50 ms deadline returns false: nothing had fired.
    EXPECT_FALSE(watchdog.Disarm());
    // A later deadline replaces an earlier one.
    watchdog.Arm(DeadlineWatchdog::Clock::now() + 50ms);
    watchdog.Arm(DeadlineWatchdog::Clock::now() + 1h);
    // A fresh watchdog with a near deadline tells when the first two would have fired.
    std::atomic<bool> probe{false};
    DeadlineWatchdog later([&] { probe = true; });
    // Its 200 ms deadline comes well after both 50 ms deadlines, so once it fires the replaced
    // ones would already have shown in `fired`.
    later.Arm(DeadlineWatchdog::Clock::now() + 200ms);
    ASSERT_TRUE(WaitUntil([&] { return probe.load(); }));
    EXPECT_EQ(fired.load(), 0);
    EXPECT_FALSE(watchdog.HasFired());
}

TEST(DeadlineWatchdogTest, DestroyingAnArmedWatchdogEndsItsThread)
{
    std::atomic<int> fired{0};
    {
        DeadlineWatchdog watchdog([&] { ++fired; });
        watchdog.Arm(DeadlineWatchdog::Clock::now() + 1h);
    }
    // Leaving the scope must not run the callback, even though its deadline is still pending.
    EXPECT_EQ(fired.load(), 0);
}
} // namespace
