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
constexpr std::size_t kSignatureLineSize = 2 + 8 + 64;
const std::string kUntrustedCommentPrefix = "untrusted comment: ";
const std::string kTrustedCommentPrefix = "trusted comment: ";

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ParseAlgorithm(const std::vector<uint8_t>& bytes, MinisignSignature::Algorithm& algorithm)
{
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
    const auto bytes = DecodeBase64Exact(line, signature.mGlobalSignature.size());
    if (!bytes)
    {
        error = "global signature line is not base64 of 64 bytes";
        return false;
    }
    std::copy(bytes->begin(), bytes->end(), signature.mGlobalSignature.begin());
    return true;
}

const char* MissingLine(std::size_t lineCount)
{
    switch (lineCount)
    {
    case 1:
        return "no signature line";
    case 2:
        return "no trusted comment line";
    default:
        return "no global signature line";
    }
}
} // namespace

std::optional<MinisignSignature> MinisignSignature::Parse(const std::string& text,
                                                          std::string& error)
{
    const std::vector<std::string> lines = SplitLines(text);
    if (lines.empty() || !StartsWith(lines[0], kUntrustedCommentPrefix))
    {
        error = "no \"untrusted comment: \" line";
        return std::nullopt;
    }
    if (lines.size() < 4)
    {
        error = MissingLine(lines.size());
        return std::nullopt;
    }
    if (lines.size() > 4)
    {
        error = "text after the global signature line";
        return std::nullopt;
    }
    MinisignSignature signature;
    if (!ParseSignatureLine(lines[1], signature, error))
        return std::nullopt;
    if (!StartsWith(lines[2], kTrustedCommentPrefix))
    {
        error = "third line is not a \"trusted comment: \"";
        return std::nullopt;
    }
    signature.mTrustedComment = lines[2].substr(kTrustedCommentPrefix.size());
    if (!ParseGlobalSignatureLine(lines[3], signature, error))
        return std::nullopt;
    error.clear();
    return signature;
}

} // namespace Trust
} // namespace Korvane
