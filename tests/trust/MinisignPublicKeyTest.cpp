/*
 * Checks how MinisignPublicKey reads keys, from a bare base64 line or from the text of a public
 * key file, and how it prints key ids. Known keys from TestKeys.h supply the expected id texts.
 * Table-driven cases show which file layouts load and which error text each refusal carries.
 */
#include "TestKeys.h"

#include "trust/MinisignPublicKey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using Korvane::Testing::kKnownKeyA;
using Korvane::Testing::kKnownKeyB;
using Korvane::Testing::PublicKeyFileText;
using Korvane::Trust::MinisignPublicKey;
using ::testing::HasSubstr;

namespace
{
TEST(MinisignPublicKeyTest, KeyIdTextIsWhatMinisignPrints)
{
    for (const auto& known : {kKnownKeyA, kKnownKeyB})
    {
        std::string error;
        // FromBase64 gives an empty optional on failure and must leave error empty on success.
        const auto key = MinisignPublicKey::FromBase64(known.mBase64Line, error);
        ASSERT_TRUE(key) << error;
        EXPECT_EQ(key->KeyIdText(), known.mKeyIdText);
        EXPECT_EQ(error, "");
    }
}

struct KeyTextCase
{
    const char* mName;
    std::string mFileText;
    std::string mError; // empty: loads as key A
};

TEST(MinisignPublicKeyTest, FileTextIsReadStrictly)
{
    // Accepted layouts are an optional comment line, LF or CRLF line ends, and an optional final
    // break. Refused: more lines than a comment and one base64 line, a first line that is not a
    // comment, altered or non-canonical base64, a changed algorithm prefix, and text over 4 KiB.
    const std::string line = kKnownKeyA.mBase64Line;
    const std::string comment = "untrusted comment: minisign public key B130AAE004C28053";
    const std::vector<KeyTextCase> cases{
        {"as minisign writes it", PublicKeyFileText(kKnownKeyA), ""},
        {"CRLF", comment + "\r\n" + line + "\r\n", ""},
        {"no final line break", comment + "\n" + line, ""},
        {"base64 line alone", line + "\n", ""},
        {"empty", "", "not one base64 line"},
        {"three lines", comment + "\n" + line + "\n" + line + "\n", "not one base64 line"},
        {"blank line at the end", comment + "\n" + line + "\n\n", "not one base64 line"},
        {"first line no comment", line + "\n" + line + "\n", "untrusted comment"},
        {"a base64 character changed", comment + "\n" + line.substr(0, 55) + "!\n", "base64"},
        {"one character short", comment + "\n" + line.substr(0, 55) + "\n", "base64"},
        {"space inside", comment + "\n" + line.substr(0, 20) + " " + line.substr(20) + "\n",
         "base64"},
        {"signature algorithm ED", comment + "\nRUR" + line.substr(3) + "\n", "not an Ed25519"},
        {"over 4 KiB", std::string(4000, '#') + "\n" + comment + "\n" + line + "\n", "4 KiB"},
    };
    for (const KeyTextCase& testCase : cases)
    {
        SCOPED_TRACE(testCase.mName);
        std::string error;
        const auto key = MinisignPublicKey::FromFileText(testCase.mFileText, error);
        if (testCase.mError.empty())
        {
            ASSERT_TRUE(key) << error;
            EXPECT_EQ(key->KeyIdText(), kKnownKeyA.mKeyIdText);
        }
        else
        {
            EXPECT_FALSE(key);
            EXPECT_THAT(error, HasSubstr(testCase.mError));
        }
    }
}

TEST(MinisignPublicKeyTest, Base64MustBeCanonical)
{
    // 42 bytes take 56 characters without padding; the last character of a
    // 64-byte value carries 4 unused bits that must be zero.
    const std::string line = kKnownKeyA.mBase64Line;
    // Padding, leading whitespace, a trailing line break, a shortened line padded with "==" and
    // the empty string must each fail with some error text.
    for (const std::string& variant : {line + "=", line + "====", " " + line, line + "\n",
                                       line.substr(0, 54) + "==", std::string()})
    {
        std::string error;
        EXPECT_FALSE(MinisignPublicKey::FromBase64(variant, error)) << variant;
        EXPECT_NE(error, "");
    }
}
} // namespace

TEST(MinisignPublicKeyTest, KeyIdTextHasNoLeadingZerosAsMinisignPrintsIt)
{
    // A key minisign made and announced as "minisign public key CE9BF54B63679D2".
    const Korvane::Trust::MinisignPublicKey::KeyId id = {0xD2, 0x79, 0x36, 0xB6,
                                                         0x54, 0xBF, 0xE9, 0x0C};
    EXPECT_EQ(Korvane::Trust::MinisignPublicKey::KeyIdText(id), "CE9BF54B63679D2");
    EXPECT_EQ(Korvane::Trust::MinisignPublicKey::KeyIdText({}), "0");
}
