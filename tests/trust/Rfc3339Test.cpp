/*
 * Tests ParseRfc3339, which turns an RFC 3339 timestamp into seconds since the Unix epoch, or
 * gives an empty optional. One table of valid times is checked on its own, then again under
 * several TZ settings to show the local zone plays no part. A list of near misses must all be
 * refused.
 */
#include "trust/Rfc3339.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <ctime>

using Korvane::Trust::ParseRfc3339;

namespace
{
struct ValidCase
{
    const char* mText;
    std::time_t mEpoch;
};

// Offsets are subtracted to reach UTC: 01:30:00+01:30, and 19:00:00-05:00 on the day before, both
// land on midnight. 23:59:59+23:59 becomes 00:00:59, which is 59 seconds after 1801353600. Years
// 0000 and 9999 are both accepted.
const std::vector<ValidCase> kValidCases{
    {"2027-01-31T00:00:00Z", 1801353600},
    {"1970-01-01T00:00:00Z", 0},
    {"1970-01-01t00:00:00z", 0},
    {"2000-02-29T12:34:56Z", 951827696},
    {"2038-01-19T03:14:08Z", 2147483648},
    {"1969-12-31T23:59:59Z", -1},
    {"1969-12-31T23:59:59.999Z", -1}, // fractions round towards the past
    {"2027-01-31T00:00:00.5Z", 1801353600},
    {"2027-01-31T00:00:00.123456789Z", 1801353600},
    {"2027-01-31T01:30:00+01:30", 1801353600},
    {"2027-01-30T19:00:00-05:00", 1801353600},
    {"2027-01-31T00:00:00-00:00", 1801353600},
    {"2027-01-31T00:00:00+00:00", 1801353600},
    {"2024-12-31T23:59:60Z", 1735689600}, // a leap second counts as the next one
    {"0000-01-01T00:00:00Z", -62167219200},
    {"9999-12-31T23:59:59Z", 253402300799},
    {"2027-01-31T23:59:59+23:59", 1801353600 + 86399 - 86340},
};

TEST(Rfc3339Test, ValidTimesGiveTheirEpochSeconds)
{
    for (const ValidCase& testCase : kValidCases)
    {
        SCOPED_TRACE(testCase.mText);
        const auto epoch = ParseRfc3339(testCase.mText);
        ASSERT_TRUE(epoch);
        EXPECT_EQ(*epoch, testCase.mEpoch);
    }
}

TEST(Rfc3339Test, ResultDoesNotDependOnTheTimeZone)
{
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"})
    {
        // tzset makes the C library reread TZ after each change, and once more after the loop.
        Korvane::Testing::ScopedEnvironment environment("TZ", zone);
        ::tzset();
        for (const ValidCase& testCase : kValidCases)
            EXPECT_EQ(ParseRfc3339(testCase.mText), testCase.mEpoch)
                << zone << " " << testCase.mText;
    }
    ::tzset();
}

TEST(Rfc3339Test, AnythingElseIsRefused)
{
    // Only exact forms pass: a four-digit year, two-digit fields, 'T' and 'Z' in either case, and
    // a fraction of at least one digit after a dot. Offsets must be ±hh:mm below 24:00 with
    // minutes below 60. Dates must be real, with no surrounding text and no non-ASCII digits.
    const std::vector<std::string> invalid{
        "",
        "2027-01-31",
        "2027-01-31T00:00:00",  // no offset
        "2027-01-31 00:00:00Z", // space instead of T
        "2027-01-31T00:00Z",    // no seconds
        "27-01-31T00:00:00Z",
        "2027-1-31T00:00:00Z",
        "2027-01-31T0:00:00Z",
        "2027-01-31T00:00:00.Z", // empty fraction
        "2027-01-31T00:00:00,5Z",
        "2027-01-31T00:00:00+0100",
        "2027-01-31T00:00:00+01",
        "2027-01-31T00:00:00+24:00",
        "2027-01-31T00:00:00+01:60",
        "2027-01-31T00:00:00ZZ",
        "2027-01-31T00:00:00Z ",
        " 2027-01-31T00:00:00Z",
        "2027-00-31T00:00:00Z",
        "2027-13-01T00:00:00Z",
        "2027-01-00T00:00:00Z",
        "2027-01-32T00:00:00Z",
        "2027-04-31T00:00:00Z",
        "2027-02-29T00:00:00Z", // not a leap year
        "1900-02-29T00:00:00Z", // divisible by 100
        "2027-01-31T24:00:00Z",
        "2027-01-31T23:60:00Z",
        "2027-01-31T23:59:61Z",
        "+2027-01-31T00:00:00Z",
        "2027-01-31T00:00:00\0Z",
        "２０２７-01-31T00:00:00Z",
    };
    for (const std::string& text : invalid)
        EXPECT_FALSE(ParseRfc3339(text)) << text;
    // The length is given so the trailing NUL stays in the string; the parser must refuse it.
    EXPECT_FALSE(ParseRfc3339(std::string("2027-01-31T00:00:00Z\0", 21)));
    // 2000 is a leap year although it is divisible by 100.
    EXPECT_TRUE(ParseRfc3339("2000-02-29T00:00:00Z")); // divisible by 400
}
} // namespace
