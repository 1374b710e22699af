/*
 * Stores, per SKU, the last accepted release version as a small JSON file, and reads it back.
 * Write checks the SKU, version and size, renders the JSON by hand and passes it to
 * WriteFileAtomically. Read loads the file without following symlinks and parses it with
 * property_tree. It accepts the result only when the stored SKU matches the one asked for. Both
 * use IsUsableSku and the same 4 KiB limit.
 */
#include "trust/AcceptedVersionRecord.h"

#include "trust/AtomicFileWriter.h"
#include "trust/NoFollowFile.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Korvane
{
namespace Trust
{

namespace
{
constexpr std::size_t kMaxRecordSize = 4096;
// Leaves room for ".json" and the temporary file's affixes within the
// 255-byte name limit of common file systems.
constexpr std::size_t kMaxSkuSize = 200;

bool IsUsableSku(const std::string& sku)
{
    // The SKU becomes a file name in mDirectory. A slash, "." or ".." would leave the directory or
    // name one, and a NUL would cut the name short at the system call.
    return !sku.empty() && sku != "." && sku != ".." && sku.size() <= kMaxSkuSize &&
           sku.find('/') == std::string::npos && sku.find('\0') == std::string::npos;
}

// JSON string escapes for what JSON requires; other bytes (UTF-8) stay as
// they are, which the reader takes back unchanged.
std::string JsonString(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            quoted += std::string("\\") + c;
        else if (byte < 0x20)
            quoted += std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 0x0f];
        else
            quoted += c;
    }
    return quoted + "\"";
}

std::string RecordText(const std::string& sku, const std::string& version)
{
    return "{\n    \"sku\": " + JsonString(sku) + ",\n    \"version\": " + JsonString(version) +
           "\n}\n";
}

// The leaf value of `key`, nullopt when missing or not a plain value.
std::optional<std::string> LeafValue(const pt::ptree& tree, const std::string& key)
{
    const auto child = tree.get_child_optional(key);
    // A child that has children is an object or an array, not a plain value, and is refused.
    if (!child || !child->empty())
        return std::nullopt;
    return child->data();
}
} // namespace

AcceptedVersionRecord::AcceptedVersionRecord(fs::path directory) : mDirectory(std::move(directory))
{
}

fs::path AcceptedVersionRecord::FileFor(const std::string& sku) const
{
    return mDirectory / (sku + ".json");
}

std::optional<std::string> AcceptedVersionRecord::Read(const std::string& sku) const
{
    if (!IsUsableSku(sku))
        return std::nullopt;
    std::string error;
    const auto text = ReadRegularFileNoFollow(FileFor(sku), kMaxRecordSize, error);
    if (!text)
        return std::nullopt;
    pt::ptree tree;
    try
    {
        std::istringstream stream(*text);
        pt::read_json(stream, tree);
    }
    catch (const pt::ptree_error&)
    {
        return std::nullopt;
    }
    const auto recordedSku = LeafValue(tree, "sku");
    const auto version = LeafValue(tree, "version");
    // The stored SKU must equal the requested one, so a record copied under another SKU's file
    // name is ignored. An empty version counts as no record.
    if (!recordedSku || *recordedSku != sku || !version || version->empty())
        return std::nullopt;
    return version;
}

bool AcceptedVersionRecord::Write(const std::string& sku, const std::string& version,
                                  std::string& error) const
{
    if (!IsUsableSku(sku))
    {
        error = "the SKU cannot name a record file (empty, \".\", \"..\", a \"/\", a NUL or "
                "over " +
                std::to_string(kMaxSkuSize) + " bytes)";
        return false;
    }
    if (version.empty())
    {
        error = "empty version";
        return false;
    }
    const std::string text = RecordText(sku, version);
    // Same limit as Read, so a record written here is never too large for Read to load.
    if (text.size() > kMaxRecordSize)
    {
        error = "record would be over 4 KiB";
        return false;
    }
    return WriteFileAtomically(mDirectory, sku + ".json", text, error);
}

} // namespace Trust
} // namespace Korvane
