/*
 * Builds a map from SKU to a set of version finders out of JSON definition documents, then queries
 * it. Each document, whether the main file read by Load or a dropped-in one read by LoadDroppedIn,
 * has its comments stripped and its nesting bounded before a property tree is parsed from it.
 * AddProducts walks its "scanner" entries, and AddProduct turns each rule into a file,
 * registry-key or dpkg finder appended under the SKU in mDefinitions. The constructor sets the
 * dpkg status path before any load because AddProduct hands it to every dpkg finder.
 */
#include "scanner/Scanner.h"

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "platform/SafeFiles.h"
#include "scanner/DpkgVersionFinder.h"
#include "scanner/FileVersionFinder.h"
#include "scanner/JsonCommentStripper.h"
#include "scanner/RegKeyVersionFinder.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Korvane
{
namespace UpdateManager
{

namespace
{

const char kChannel[] = "update_manager";

// Deeper documents would exhaust the stack of the recursive JSON reader.
constexpr size_t kMaxJsonDepth = 256;

template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog(kChannel, level, parts...);
}

bool ReadWholeFile(const fs::path& path, std::string& text)
{
    try
    {
        std::ifstream in(path.string(), std::ios::in);
        if (!in)
            return false;
        char buffer[8192];
        // read fails on the last short chunk but still sets gcount, so the loop appends that tail
        // too; reaching end of file is not an error, only badbit is.
        while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
            text.append(buffer, static_cast<size_t>(in.gcount()));
        return !in.bad();
    }
    catch (const std::exception&)
    {
        // Reading a path that is not a regular file (a directory) throws.
        return false;
    }
}

// A definition's text as JSON; throws json_parser_error with the reader's texts.
pt::ptree ParseDefinitionText(const std::string& text)
{
    const std::string json = StripJsonComments(text);
    // Comments are blanked first, so braces inside them are not counted and the line found matches
    // the file; a non-zero result becomes the error's line.
    if (const size_t line = FindExcessiveNesting(json, kMaxJsonDepth))
        throw pt::json_parser_error("nesting too deep", std::string(), line);

    std::istringstream in(json);
    pt::ptree tree;
    pt::read_json(in, tree);
    return tree;
}

// The whole file as JSON; throws json_parser_error with the reader's texts.
pt::ptree ParseDefinitionFile(const fs::path& path)
{
    std::string text;
    // Unlike a dropped-in file, this read has no size bound; a failed read becomes the parser's
    // error type, so Load handles both in one catch.
    if (!ReadWholeFile(path, text))
        throw pt::json_parser_error("read error", std::string(), 0);
    return ParseDefinitionText(text);
}

// The "*.json" files directly in `directory`, in name order; links and
// anything else that is not a regular file are left out.
std::vector<fs::path> DefinitionFilesIn(const fs::path& directory)
{
    std::vector<fs::path> files;
    boost::system::error_code error;
    // symlink_status does not follow a link, so a link to a directory yields no files.
    const fs::file_status status = fs::symlink_status(directory, error);
    if (error || !fs::is_directory(status))
        return files;
    // An error from the walk or from an entry's status ends the loop; the files found so far are
    // still sorted and returned.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    {
        const fs::path& path = it->path();
        // Hidden names are dropped, a bare ".json" among them; the extension test comes first, so
        // front() never sees an empty name.
        if (path.extension() != ".json" || path.filename().string().front() == '.')
            continue;
        if (fs::is_regular_file(it->symlink_status(error)) && !error)
            files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Each byte becomes one wide character of the same value, with no UTF-8 decoding: the two bytes C3
// A9 give two characters.
std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (const char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

std::unique_ptr<VersionFinder> MakeRegKeyFinder(const std::string& kind, const pt::ptree& strings)
{
    // The rule value must be an array of two or three strings; a plain string has no children, so
    // its size is 0 and it is refused.
    if (strings.size() != 2 && strings.size() != 3)
    {
        Log(eLogWarning, "Missing a string in RegkeyVersionFinder definition in json '", kind, "'");
        return nullptr;
    }
    std::vector<std::wstring> parts;
    for (const auto& child : strings)
        parts.push_back(Widen(child.second.data()));
    const std::wstring extra = parts.size() == 3 ? parts[2] : std::wstring();
    return std::make_unique<RegKeyVersionFinder>(parts[0], parts[1], extra);
}

} // namespace

Scanner::Scanner(fs::path definitionPath, InstalledProductSources sources)
    : mDpkgStatusFile(sources.mDpkgStatusFile.empty()
                          ? fs::path(InstalledProductSources::kDefaultDpkgStatusFile)
                          : sources.mDpkgStatusFile)
{
    // Load runs first, so for a SKU in both the main file and a dropped-in file the main file's
    // finders come first in its set; success of either marks the scanner initialized.
    mInitialized = Load(std::move(definitionPath));
    if (LoadDroppedIn(sources))
        mInitialized = true;
}

bool Scanner::LoadDroppedIn(const InstalledProductSources& sources)
{
    bool loaded = false;
    boost::system::error_code error;
    // A missing file is skipped quietly, but a dangling link is not missing to symlink_status and
    // reaches LoadDroppedInFile to be logged.
    if (!sources.mDefinitionFile.empty() &&
        fs::symlink_status(sources.mDefinitionFile, error).type() != fs::file_not_found)
        loaded = LoadDroppedInFile(sources.mDefinitionFile) || loaded;
    std::vector<fs::path> files;
    if (!sources.mDefinitionDirectory.empty())
        files = DefinitionFilesIn(sources.mDefinitionDirectory);
    if (files.size() > kMaxDefinitionFiles)
    {
        Log(eLogWarning, "Reading the first ", kMaxDefinitionFiles, " of ", files.size(),
            " scanner definitions in ", sources.mDefinitionDirectory);
        files.resize(kMaxDefinitionFiles);
    }
    for (const fs::path& file : files)
        loaded = LoadDroppedInFile(file) || loaded;
    return loaded;
}

bool Scanner::LoadDroppedInFile(const fs::path& path)
{
    // Root's files, but read as if anyone could have planted a link there.
    const std::optional<std::string> text = Platform::ReadBoundedFile(path, kMaxDefinitionSize);
    if (!text)
    {
        Log(eLogWarning, "Skipping scanner definition ", path,
            ": a link, not a regular file, unreadable or larger than ", kMaxDefinitionSize,
            " bytes");
        return false;
    }
    pt::ptree tree;
    try
    {
        // A document without "scanner" still counts as read; AddProducts only logs it.
        tree = ParseDefinitionText(*text);
    }
    catch (const pt::json_parser_error& e)
    {
        Log(eLogError, "Skipping scanner definition ", path, ": ", e.what());
        return false;
    }
    Log(eLogInfo, "Reading scanner definition ", path);
    AddProducts(tree);
    return true;
}

bool Scanner::Load(fs::path definitionPath)
{
    // An empty path skips the existence check and then fails in ParseDefinitionFile, since an
    // empty name cannot be opened.
    if (!definitionPath.empty())
    {
        bool exists = false;
        try
        {
            // exists throws when the path cannot be checked; that failure returns false without a
            // log line.
            exists = fs::exists(definitionPath);
        }
        catch (const fs::filesystem_error&)
        {
            return false;
        }
        if (!exists)
        {
            Log(eLogWarning, "Could not find scanner definition file: ", definitionPath);
            return false;
        }
    }

    pt::ptree tree;
    try
    {
        tree = ParseDefinitionFile(definitionPath);
    }
    catch (const pt::json_parser_error& e)
    {
        Log(eLogError, " Caught exception while parsing json file ", definitionPath, ": ",
            e.what());
        return false;
    }

    AddProducts(tree);
    return true;
}

void Scanner::AddProducts(const pt::ptree& tree)
{
    const pt::ptree* products = nullptr;
    try
    {
        products = &tree.get_child("scanner");
    }
    catch (const pt::ptree_error& e)
    {
        Log(eLogError, "'scanner' node not found in scanner definition file: ", e.what());
        return;
    }

    // Children are taken in order whatever their keys, so products may form a JSON array or an
    // object.
    for (const auto& product : *products)
    {
        std::string name;
        try
        {
            // The name is read first so the warning for a missing sku or rules can name the
            // product; a product without a name is skipped and logged with an empty name.
            name = product.second.get<std::string>("name");
            const std::string sku = product.second.get<std::string>("sku");
            const pt::ptree& rules = product.second.get_child("rules");
            AddProduct(sku, rules);
        }
        catch (const pt::ptree_error& e)
        {
            Log(eLogWarning, "Bad scanner definition for product '", name, "': ", e.what());
        }
    }
}

void Scanner::AddProduct(const std::string& sku, const pt::ptree& rules)
{
    for (const auto& rule : rules)
    {
        // A rule with no members, such as {} or a bare string, is skipped without a log line.
        if (rule.second.empty())
            continue;
        // Only the first member counts: {"file": "/a", "dpkg": "b"} makes just a file finder.
        const auto& member = rule.second.front();
        const std::string& kind = member.first;

        std::unique_ptr<VersionFinder> finder;
        // A file rule is accepted even with an empty path; a dpkg rule needs a package name.
        if (kind == "file")
            finder = std::make_unique<FileVersionFinder>(member.second.data());
        else if (kind == "regkey")
            finder = MakeRegKeyFinder(kind, member.second);
        else if (kind == "dpkg" && !member.second.data().empty())
            finder = std::make_unique<DpkgVersionFinder>(member.second.data(), mDpkgStatusFile);

        if (!finder)
        {
            Log(eLogWarning, "Could not add Unknown Rule '", kind, "'");
            continue;
        }
        mDefinitions[sku].Add(std::move(finder));
    }
    Log(eLogInfo, mDefinitions[sku].Size(), " scan rules to find ", sku);
}

bool Scanner::HasDefinition(const std::string& sku) const
{
    return mDefinitions.count(sku) != 0;
}

std::pair<std::string, std::string> Scanner::Scan(const std::string& sku) const
{
    Log(eLogInfo, "Searching for ", sku);
    std::pair<std::string, std::string> result;
    // find, so an unknown SKU gives two empty strings and adds no entry.
    const auto entry = mDefinitions.find(sku);
    if (entry != mDefinitions.end())
    {
        std::string version;
        bool found = false;
        entry->second.Get(version, found);
        if (found)
            result = {sku, version};
    }
    Log(eLogInfo, "Searching for ", "Found ", result.first, "/", result.second);
    return result;
}

std::map<std::string, std::string> Scanner::Scan() const
{
    CTiming timing("Complete Scan", true);
    Log(eLogInfo, "Complete Scan");
    std::map<std::string, std::string> result;
    for (const auto& entry : mDefinitions)
    {
        std::string version;
        bool found = false;
        entry.second.Get(version, found);
        if (found)
            result[entry.first] = version;
    }
    return result;
}

} // namespace UpdateManager
} // namespace Korvane
