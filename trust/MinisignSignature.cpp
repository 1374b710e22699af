/*
 * Splits the text of a .minisig file into a MinisignSignature, one line at a time in the file's
 * fixed order: untrusted comment, base64 signature line, trusted comment, base64 global signature.
 * Parse drives that order and fills a single MinisignSignature. The helpers decode each base64
 * line to its exact size and copy the fields out; on the first problem they set `error` and return
 * false. No signature is checked here; the result only holds the parts.
 */
#include "trust/MinisignSignature.h"

#include "trust/Base64.h"
#include "trust/TextLines.h"

#include <algorithm>
#include <vector>

namespace Korvane
{
namespace Trust
{

namespace
{
// A 2-byte algorithm tag, an 8-byte key id and a 64-byte signature make 74 bytes.
constexpr std::size_t kSignatureLineSize = 2 + 8 + 64;
const std::string kUntrustedCommentPrefix = "untrusted comment: ";
const std::string kTrustedCommentPrefix = "trusted comment: ";

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ParseAlgorithm(const std::vector<uint8_t>& bytes, MinisignSignature::Algorithm& algorithm)
{
    // The tag is case-sensitive: "ED" means the message was hashed first, and "Ed" means it was
    // signed as is. DecodeBase64Exact has already guaranteed 74 bytes, so reading indexes 0 and 1
    // stays in bounds.
    if (bytes[0] == 'E' && bytes[1] == 'D')
        algorithm = MinisignSignature::Algorithm::HashedEd25519;
    else if (bytes[0] == 'E' && bytes[1] == 'd')
        algorithm = MinisignSignature::Algorithm::LegacyEd25519;
    else
        return false;
    return true;
}

// Line 2: algorithm, key id, signature.
bool ParseSignatureLine(const std::string& line, MinisignSignature& signature, std::string& error)
{
    const auto bytes = DecodeBase64Exact(line, kSignatureLineSize);
    if (!bytes)
    {
        error = "signature line is not base64 of 74 bytes";
        return false;
    }
    if (!ParseAlgorithm(*bytes, signature.mAlgorithm))
    {
        error = "signature algorithm is neither \"ED\" nor \"Ed\"";
        return false;
    }
    const auto keyIdStart = bytes->begin() + 2;
    std::copy_n(keyIdStart, signature.mKeyId.size(), signature.mKeyId.begin());
    std::copy_n(keyIdStart + signature.mKeyId.size(), signature.mSignature.size(),
                signature.mSignature.begin());
    return true;
}

// Line 4: the global signature.
bool ParseGlobalSignatureLine(const std::string& line, MinisignSignature& signature,
                              std::string& error)
{
    // The expected size is taken from the array itself (64), so the copy below fills it exactly.
    const auto bytes = DecodeBase64Exact(line, signature.mGlobalSignature.size());
    if (!bytes)
    {
        error = "global signature line is not base64 of 64 bytes";
        return false;
    }
    std::copy(bytes->begin(), bytes->end(), signature.mGlobalSignature.begin());
    return true;
}

} // namespace

std::optional<MinisignSignature> MinisignSignature::Parse(const std::string& text,
                                                          std::string& error)
{
    // Each line is checked in order, so that the reason names the first
    // part that is wrong.
    const std::vector<std::string> lines = SplitLines(text);
    // Only the prefix of the untrusted comment is checked; its text is not kept.
    if (lines.empty() || !StartsWith(lines[0], kUntrustedCommentPrefix))
    {
        error = "no \"untrusted comment: \" line";
        return std::nullopt;
    }
    MinisignSignature signature;
    if (lines.size() < 2)
    {
        error = "no signature line";
        return std::nullopt;
    }
    if (!ParseSignatureLine(lines[1], signature, error))
        return std::nullopt;
    if (lines.size() < 3 || !StartsWith(lines[2], kTrustedCommentPrefix))
    {
        error = "no \"trusted comment: \" line after the signature line";
        return std::nullopt;
    }
    // Only the text after the prefix is kept, and it may be empty.
    signature.mTrustedComment = lines[2].substr(kTrustedCommentPrefix.size());
    if (lines.size() < 4)
    {
        error = "no global signature line";
        return std::nullopt;
    }
    if (!ParseGlobalSignatureLine(lines[3], signature, error))
        return std::nullopt;
    // Any line after the fourth is refused, even another comment.
    if (lines.size() > 4)
    {
        error = "text after the global signature line";
        return std::nullopt;
    }
    error.clear();
    return signature;
}

} // namespace Trust
} // namespace Korvane
