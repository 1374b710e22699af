#include "ProductDescription.h"
#include "platform/OsVersion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

using Korvane::Platform::OsVersion;
using Korvane::UpdateManager::ProductDescription;

namespace
{
struct VersionCase
{
    std::string text;
    uint64_t expected;
};

void PrintTo(const VersionCase& c, std::ostream* out)
{
    *out << "'" << c.text << "'";
}

class StringVersionToIntTest : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(StringVersionToIntTest, Packs)
{
    EXPECT_EQ(ProductDescription::StringVersionToInt(GetParam().text), GetParam().expected)
        << "'" << GetParam().text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringVersionToIntTest,
    ::testing::Values(
        VersionCase{.text = "1.2", .expected = 281483566645248ULL},
        VersionCase{.text = "1.2.3", .expected = 281483566841856ULL},
        VersionCase{.text = "1.2.3.4", .expected = 281483566841860ULL},
        VersionCase{.text = "1.2.3.4.5", .expected = 281483566841860ULL},
        VersionCase{.text = "1.0.5.20", .expected = 281474977038356ULL},
        VersionCase{.text = "2.0.0.1234", .expected = 562949953422546ULL},
        VersionCase{.text = "65535.65535.65535.65535", .expected = 18446744073709551615ULL},
        VersionCase{.text = "10", .expected = 0}, VersionCase{.text = "", .expected = 0},
        VersionCase{.text = "1..2", .expected = 0}, VersionCase{.text = "1.2.x", .expected = 0},
        VersionCase{.text = "1.2.3b", .expected = 0}, VersionCase{.text = "1.65536", .expected = 0},
        VersionCase{.text = "1.2.3.4.x", .expected = 281483566841860ULL},
        VersionCase{.text = "not_installed", .expected = 0},
        VersionCase{.text = "1.", .expected = 0},
        VersionCase{.text = "1.-1", .expected = (1ULL << 48) + (65535ULL << 32)},
        VersionCase{.text = "+1.2", .expected = 281483566645248ULL},
        VersionCase{.text = "1. 2", .expected = 0}, VersionCase{.text = "1.+", .expected = 0},
        VersionCase{.text = "1.99999999999", .expected = 0}));

struct OsCase
{
    std::string min;
    std::string max;
    bool expected;
};

void PrintTo(const OsCase& c, std::ostream* out)
{
    *out << "min '" << c.min << "' max '" << c.max << "'";
}

class IsOsSupportedTest : public ::testing::TestWithParam<OsCase>
{
};

TEST_P(IsOsSupportedTest, AtTenNineFive)
{
    ProductDescription product;
    product.mPlatformMinVersion = GetParam().min;
    product.mPlatformMaxVersion = GetParam().max;
    EXPECT_EQ(product.IsOsSupported(OsVersion{10, 9, 5}), GetParam().expected)
        << "min '" << GetParam().min << "' max '" << GetParam().max << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsOsSupportedTest,
    ::testing::Values(OsCase{.min = "", .max = "", .expected = true},
                      OsCase{.min = "10.7", .max = "", .expected = true},
                      OsCase{.min = "10.10", .max = "", .expected = false},
                      OsCase{.min = "", .max = "10.9", .expected = true},
                      OsCase{.min = "", .max = "10.9.4", .expected = false},
                      OsCase{.min = "", .max = "10", .expected = true},
                      OsCase{.min = "10", .max = "", .expected = true},
                      OsCase{.min = "abc", .max = "", .expected = true},
                      OsCase{.min = "", .max = "abc", .expected = false},
                      OsCase{.min = "10.9.5", .max = "10.9.5", .expected = true},
                      OsCase{.min = "10.9.6", .max = "11", .expected = false}));

TEST(IsOsSupported, UnreadableSystemVersionCountsAsSupported)
{
    ProductDescription product;
    product.mPlatformMinVersion = "99.0";
    product.mPlatformMaxVersion = "abc";
    EXPECT_TRUE(product.IsOsSupported(OsVersion{0, 0, 0}));
}

TEST(OsVersion, ParsesLeadingNumbersOfARelease)
{
    struct Case
    {
        const char* release;
        uint32_t major, minor, patch;
    };
    const Case cases[] = {
        {.release = "6.1.0-18-amd64", .major = 6, .minor = 1, .patch = 0},
        {.release = "5.15.133.1-microsoft", .major = 5, .minor = 15, .patch = 133},
        {.release = "4.19", .major = 4, .minor = 19, .patch = 0},
        {.release = "6.8-rc3", .major = 6, .minor = 8, .patch = 0},
        {.release = "", .major = 0, .minor = 0, .patch = 0},
        {.release = "abc", .major = 0, .minor = 0, .patch = 0},
        {.release = nullptr, .major = 0, .minor = 0, .patch = 0}};
    for (const Case& c : cases)
    {
        const OsVersion version = Korvane::Platform::ParseOsVersion(c.release);
        EXPECT_EQ(version.mMajor, c.major) << (c.release ? c.release : "null");
        EXPECT_EQ(version.mMinor, c.minor) << (c.release ? c.release : "null");
        EXPECT_EQ(version.mPatch, c.patch) << (c.release ? c.release : "null");
    }
}

TEST(OsVersion, SystemSourceIsTheDefault)
{
    const OsVersion system = Korvane::Platform::SystemOsVersionSource().GetVersion();
    const OsVersion current = Korvane::Platform::CurrentOsVersion();
    EXPECT_EQ(system.mMajor, current.mMajor);
    EXPECT_GT(system.mMajor, 0u);
}
} // namespace
