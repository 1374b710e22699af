/*
 * Checks CTiming's unit names and that an immediate millisecond reading is 0. It also checks that
 * destroying a timer logs its name, count and unit at notice level, which CapturedLog captures
 * from the timing channel.
 */
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "support/CapturedLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using Korvane::CTiming;

TEST(TimingTest, UnitsAndShortDurations)
{
    CTiming millis("m", true);
    CTiming micros("u", false);
    EXPECT_EQ(millis.GetUnit(), "ms");
    EXPECT_EQ(micros.GetUnit(), "micros");
    // Well under a millisecond has passed: truncated to 0 ms.
    EXPECT_EQ(millis.GetDuration(), 0);
    EXPECT_GE(micros.GetDuration(), 0);
}

TEST(TimingTest, DestructorLogsNameValueAndUnit)
{
    Korvane::Testing::CapturedLog capture({{"timing", eLogNotice}});
    {
        CTiming timing("Complete Scan", true);
        // The regex accepts any number of digits because the sleep can take longer than 3 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const std::string output = capture.Release();
    EXPECT_TRUE(std::regex_search(
        output, std::regex(R"(\| timing +\| notice \| Complete Scan : [0-9]+ ms\n)")))
        << output;
}
