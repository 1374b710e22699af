// The verifier against signatures and keys made by the real minisign: what
// minisign signs must verify, and every alteration must fail for its reason.
#include "TestKeys.h"
#include "support/MinisignTool.h"

#include "trust/SignatureVerifier.h"
#include "trust/TrustedKeyStore.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace fs = boost::filesystem;
using Korvane::Testing::MinisignTool;
using Korvane::Trust::MinisignPublicKey;
using Korvane::Trust::SignatureVerifier;
using Korvane::Trust::TrustedKeyStore;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// About the size of a signed answer from the resource server.
std::string AnswerMessage()
{
    // Adds release entries until the text reaches 2000 bytes; each entry ends in a comma, so the
    // closing "{}]}" keeps the JSON well-formed.
    std::string message = "{\"sku\": \"korvane-demo\", \"releases\": [";
    for (int i = 0; message.size() < 2000; ++i)
        message += "{\"version\": \"1.0." + std::to_string(i) +
                   "\", \"url\": \"https://example.invalid/a.tgz\"}, ";
    return message + "{}]}\n";
}

// Splits on '\n' without a final empty piece: "a\nb\n" gives {"a", "b"} and "a\n\n" gives {"a",
// ""}. A '\r' stays at the end of its line, and text without a line break comes back as one line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Ends every line with '\n', so Joined(Lines(text)) gives back any text that ends in a line break.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Replaces one base64 character in the middle of a line by another one, so
// that the line stays well-formed but one decoded byte changes.
void AlterBase64Character(std::string& line, std::size_t position)
{
    // 'A' becomes 'B' and any other character becomes 'A', so the character always changes and
    // stays in the base64 alphabet.
    line[position] = line[position] == 'A' ? 'B' : 'A';
}

class MinisignInteropTest : public ::testing::Test
{
  protected:
    // The two key pairs go in separate directories and only the trusted one is loaded, so mOther's
    // signatures come from a key the store does not know. The keys are generated before Load so
    // the store finds the trusted key's file.
    void SetUp() override
    {
        if (!mTool.Available())
            GTEST_SKIP() << "minisign is not installed (scripts/setup-deps installs it)";
        fs::create_directories(TrustedDirectory());
        fs::create_directories(mTool.Directory() / "untrusted");
        mTrusted = mTool.GenerateKey("maker", TrustedDirectory());
        mOther = mTool.GenerateKey("stranger", mTool.Directory() / "untrusted");
        std::vector<std::string> problems;
        mStore = TrustedKeyStore::Load(TrustedDirectory(), "", &problems);
        // The store must load exactly one key with no problems reported.
        ASSERT_TRUE(problems.empty()) << problems.front();
        ASSERT_EQ(mStore.Size(), 1u);
    }

    fs::path TrustedDirectory() const { return mTool.Directory() / "trusted"; }

    MinisignTool mTool;
    MinisignTool::KeyPair mTrusted;
    MinisignTool::KeyPair mOther;
    TrustedKeyStore mStore;
    // Built from AnswerMessage for each test, so every test signs the same text.
    const std::string mMessage = AnswerMessage();
};

TEST_F(MinisignInteropTest, KeyLoadsWithTheIdMinisignPrints)
{
    // The public key file must be a comment line ending in the key id text, then a base64 line;
    // the loader must print the same id, and that base64 line must be what the generator printed
    // after -P.
    const std::string fileText = Korvane::Testing::ReadFile(mTrusted.mPublicKeyFile);
    const std::vector<std::string> lines = Lines(fileText);
    ASSERT_EQ(lines.size(), 2u);
    const std::string commentPrefix = "untrusted comment: minisign public key ";
    ASSERT_THAT(lines[0], StartsWith(commentPrefix));
    std::string error;
    const auto key = MinisignPublicKey::FromFileText(fileText, error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(key->KeyIdText(), lines[0].substr(commentPrefix.size()));
    EXPECT_THAT(mTrusted.mGeneratorOutput, HasSubstr("-P " + lines[1]));
    EXPECT_NE(mStore.Find(key->mKeyId), nullptr);
}

struct GoodSignatureCase
{
    const char* mName;
    bool mLegacy;
    std::string mTrustedComment; // empty: minisign's default
    std::function<std::string(const std::string&)> mReshape;
};

TEST_F(MinisignInteropTest, SignaturesMadeByMinisignVerify)
{
    // Each reshaper changes only the signature text, never the message: CRLF line ends, or
    // dropping the last character, which is the final line break.
    const auto unchanged = [](const std::string& text) { return text; };
    const auto crlf = [](const std::string& text)
    { return boost::algorithm::replace_all_copy(text, "\n", "\r\n"); };
    const auto withoutFinalNewline = [](const std::string& text)
    { return text.substr(0, text.size() - 1); };
    const std::vector<GoodSignatureCase> cases{
        {"hashed (ED, the default)", false, "", unchanged},
        {"legacy (Ed, -l)", true, "", unchanged},
        {"own trusted comment", false, "sku:korvane-demo\tversion:1.0.7", unchanged},
        {"CRLF line ends", false, "", crlf},
        {"no final line break", true, "", withoutFinalNewline},
    };
    const SignatureVerifier verifier(mStore);
    for (const GoodSignatureCase& testCase : cases)
    {
        SCOPED_TRACE(testCase.mName);
        const std::string signature =
            mTool.Sign(mTrusted, mMessage, {testCase.mLegacy, testCase.mTrustedComment});
        const auto verdict = verifier.Verify(mMessage, testCase.mReshape(signature));
        EXPECT_TRUE(verdict.mValid) << verdict.mReason;
        EXPECT_EQ(verdict.mReason, "");
        // With no comment given, minisign writes its own; the test expects it to start with
        // "timestamp:" and to contain "hashed" only for non-legacy signatures, which shows the
        // verdict reports the comment that was actually signed.
        if (testCase.mTrustedComment.empty())
        {
            EXPECT_THAT(verdict.mTrustedComment, StartsWith("timestamp:"));
            EXPECT_EQ(verdict.mTrustedComment.find("hashed") != std::string::npos,
                      !testCase.mLegacy);
        }
        else
        {
            EXPECT_EQ(verdict.mTrustedComment, testCase.mTrustedComment);
        }
    }
}

TEST_F(MinisignInteropTest, EmptyAndBinaryMessagesVerify)
{
    const SignatureVerifier verifier(mStore);
    // The length is given because the literal starts with a NUL byte, which would otherwise end
    // the string at once.
    const std::string binary("\0\xff\n\r\x80 binary", 12);
    // An empty message and a binary one are each signed in both the hashed and the legacy form.
    for (const std::string& message : {std::string(), binary})
    {
        for (const bool legacy : {false, true})
        {
            const auto verdict =
                verifier.Verify(message, mTool.Sign(mTrusted, message, {legacy, ""}));
            EXPECT_TRUE(verdict.mValid) << verdict.mReason;
        }
    }
}

struct TamperedCase
{
    const char* mName;
    // Alters a good signature of the message by the trusted key (or both).
    std::function<void(std::string& message, std::string& signature)> mTamper;
    std::string mReason;      // a part of the expected reason
    bool mMinisignRefusesToo; // false where this verifier is the stricter one
};

TEST_F(MinisignInteropTest, AlteredSignaturesFailForTheirReason)
{
    // A signature by the untrusted key, and that key's id text taken from its public key file's
    // comment line, plus the decoded bytes of the trusted public key.
    const std::string otherSignature = mTool.Sign(mOther, mMessage, {});
    const std::string otherKeyId =
        Lines(Korvane::Testing::ReadFile(mOther.mPublicKeyFile))[0].substr(
            std::string("untrusted comment: minisign public key ").size());
    const auto trustedKey = Korvane::Testing::DecodeBase64Loosely(
        Lines(Korvane::Testing::ReadFile(mTrusted.mPublicKeyFile))[1]);

    // Builds a tamper function that edits one line of the signature, chosen by its index after
    // Lines, and joins the lines back; lines.at throws if the signature has fewer lines.
    const auto editLine = [](std::size_t index, std::function<void(std::string&)> edit)
    {
        return [index, edit](std::string&, std::string& signature)
        {
            std::vector<std::string> lines = Lines(signature);
            edit(lines.at(index));
            signature = Joined(lines);
        };
    };
    const std::vector<TamperedCase> cases{
        {"message altered by one byte",
         [](std::string& message, std::string&) { message[100] ^= 0x01; },
         "signature does not match", true},
        {"signature line altered",
         editLine(1, [](std::string& line) { AlterBase64Character(line, 40); }),
         "signature does not match", true},
        {"trusted comment altered",
         editLine(2, [](std::string& line) { line += " version:9.9.9"; }),
         "trusted comment signature does not match", true},
        {"global signature altered",
         editLine(3, [](std::string& line) { AlterBase64Character(line, 20); }),
         "trusted comment signature does not match", true},
        {"signed by an unknown key",
         [&](std::string&, std::string& signature) { signature = otherSignature; },
         "unknown key " + otherKeyId, true},
        {"another key's signature under the trusted key's id",
         [&](std::string&, std::string& signature)
         {
             // Bytes 2 to 9 of the trusted public key replace the same bytes of the other
             // signature's decoded line, so the lookup finds the trusted key but the signature
             // itself still does not match.
             std::vector<std::string> lines = Lines(otherSignature);
             std::vector<uint8_t> bytes = Korvane::Testing::DecodeBase64Loosely(lines[1]);
             std::copy_n(trustedKey.begin() + 2, 8, bytes.begin() + 2);
             lines[1] = Korvane::Testing::EncodeBase64(bytes);
             signature = Joined(lines);
         },
         "signature does not match", true},
        {"algorithm unknown", editLine(1, [](std::string& line) { line.replace(0, 2, "RV"); }),
         "neither \"ED\" nor \"Ed\"", true},
        {"truncated",
         [](std::string&, std::string& signature) { signature.resize(signature.size() / 2); },
         "not in minisign format", true},
        {"signature line cut short", editLine(1, [](std::string& line) { line.pop_back(); }),
         "signature line is not base64 of 74 bytes", true},
        {"garbage",
         [](std::string&, std::string& signature) { signature = "<html>502 Bad Gateway</html>\n"; },
         "no \"untrusted comment: \" line", true},
        {"empty", [](std::string&, std::string& signature) { signature.clear(); },
         "signature is empty", true},
        {"over the size bound",
         editLine(0, [](std::string& line)
                  { line += std::string(SignatureVerifier::kMaxSignatureSize, 'x'); }),
         "signature too large", false},
        {"untrusted comment line only",
         [](std::string&, std::string& signature) { signature = Lines(signature)[0] + "\n"; },
         "no signature line", true},
        // minisign reads four lines and ignores the rest; a signature here is
        // checked as a whole, so nothing unsigned rides along with it.
        {"a line after the global signature",
         [](std::string&, std::string& signature) { signature += "untrusted comment: more\n"; },
         "text after the global signature line", false},
        {"blank line before the trusted comment",
         [](std::string&, std::string& signature)
         {
             // A blank line at index 2 pushes the trusted comment down, so the line after the
             // signature is no longer a trusted comment line.
             std::vector<std::string> lines = Lines(signature);
             lines.insert(lines.begin() + 2, "");
             signature = Joined(lines);
         },
         "no \"trusted comment: \" line", true},
    };
    const SignatureVerifier verifier(mStore);
    for (const TamperedCase& testCase : cases)
    {
        SCOPED_TRACE(testCase.mName);
        // Every case starts from a fresh good signature of the unaltered message, so no tampering
        // carries over between cases.
        std::string message = mMessage;
        std::string signature = mTool.Sign(mTrusted, mMessage, {});
        testCase.mTamper(message, signature);
        const auto verdict = verifier.Verify(message, signature);
        EXPECT_FALSE(verdict.mValid);
        EXPECT_THAT(verdict.mReason, HasSubstr(testCase.mReason));
        // A failed verdict carries no trusted comment, even when only the comment's own signature
        // was wrong.
        EXPECT_EQ(verdict.mTrustedComment, "");
        // Cases marked false are ones minisign itself accepts; for all the others, minisign must
        // refuse the same altered pair.
        if (testCase.mMinisignRefusesToo)
        {
            EXPECT_FALSE(mTool.VerifiesWithMinisign(mTrusted, message, signature));
        }
    }
}

TEST_F(MinisignInteropTest, EveryTrustedKeyIsAccepted)
{
    // A second key in the trusted directory; reloading picks up both files, and passing nullptr
    // means problems are not collected.
    const auto second = mTool.GenerateKey("second-maker", TrustedDirectory());
    const TrustedKeyStore store = TrustedKeyStore::Load(TrustedDirectory(), "", nullptr);
    ASSERT_EQ(store.Size(), 2u);
    const SignatureVerifier verifier(store);
    EXPECT_TRUE(verifier.Verify(mMessage, mTool.Sign(mTrusted, mMessage, {})).mValid);
    EXPECT_TRUE(verifier.Verify(mMessage, mTool.Sign(second, mMessage, {})).mValid);
    EXPECT_FALSE(verifier.Verify(mMessage, mTool.Sign(mOther, mMessage, {})).mValid);
}

TEST_F(MinisignInteropTest, NoTrustedKeyAcceptsNothing)
{
    // A default-constructed store holds no key, so even the trusted key's signature is refused as
    // coming from an unknown key.
    const TrustedKeyStore empty;
    const auto verdict =
        SignatureVerifier(empty).Verify(mMessage, mTool.Sign(mTrusted, mMessage, {}));
    EXPECT_FALSE(verdict.mValid);
    EXPECT_THAT(verdict.mReason, StartsWith("unknown key "));
}
} // namespace
