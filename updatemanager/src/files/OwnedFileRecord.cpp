/*
 * Keeps the list of owned files as a JSON document in the state folder and reads it back strictly.
 * LockAndLoad takes a lock file in the state folder and reloads the list. Find, Put, Forget,
 * IsOurs and IsOursUnchanged work only on the list in memory. Save rewrites the whole list in one
 * replacement. Any malformed entry rejects the whole document, and Load then keeps an empty list.
 */
#include "files/OwnedFileRecord.h"

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "platform/SafeFiles.h"
#include "scanner/JsonCommentStripper.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Written into every record and required on reading; any other value rejects the record.
constexpr const char* kFormat = "1";
// The record is an object holding a list of flat objects.
constexpr size_t kMaxNesting = 8;

template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog("update_manager", level, parts...);
}

// Digits only: the writer's own form of a number; no sign, no blank, no
// overflow.
std::optional<uint64_t> ParseNumber(const std::string& text)
{
    // 20 is the digit count of the largest uint64_t (18446744073709551615); a larger 20-digit
    // value makes stoull throw out_of_range, which is caught below.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    try
    {
        return static_cast<uint64_t>(std::stoull(text));
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

std::optional<OwnedFile> ParseEntry(const pt::ptree& entry)
{
    const auto path = entry.get_optional<std::string>("path");
    const auto sku = entry.get_optional<std::string>("sku");
    const auto permalink = entry.get_optional<std::string>("permalink");
    // A missing member becomes "", which ParseNumber rejects, so size, device and inode are
    // required, while md5 and sha256 default to empty.
    const auto size = ParseNumber(entry.get<std::string>("size", ""));
    const auto device = ParseNumber(entry.get<std::string>("device", ""));
    const auto inode = ParseNumber(entry.get<std::string>("inode", ""));
    // The path must be absolute and hold no NUL, and each required member must be present; one bad
    // entry rejects the whole record in Parse.
    if (!path || !sku || !permalink || !size || !device || !inode || path->empty() ||
        (*path)[0] != '/' || path->find('\0') != std::string::npos)
        return std::nullopt;
    OwnedFile file;
    file.mPath = *path;
    file.mSku = *sku;
    file.mPermalink = *permalink;
    file.mSize = *size;
    file.mMd5 = entry.get<std::string>("md5", "");
    file.mSha256 = entry.get<std::string>("sha256", "");
    file.mIdentity = Platform::FileIdentity{*device, *inode};
    // Absent in records written before it was kept, and while a transfer runs.
    const std::string written = entry.get<std::string>("written", "");
    // A "written" that is present but not plain digits rejects the entry rather than being taken
    // as unknown.
    if (!written.empty())
    {
        file.mWritten = ParseNumber(written);
        if (!file.mWritten)
            return std::nullopt;
    }
    return file;
}
} // namespace

OwnedFileRecord::OwnedFileRecord(fs::path stateFolder) : mStateFolder(std::move(stateFolder)) {}

fs::path OwnedFileRecord::RecordPath() const
{
    // Empty when there is no state folder.
    return mStateFolder.empty() ? fs::path() : mStateFolder / kFileName;
}

void OwnedFileRecord::Load()
{
    // Cleared first, so every early return below leaves the list empty and the updater owns
    // nothing.
    mFiles.clear();
    if (mStateFolder.empty())
        return;
    const fs::path path = RecordPath();
    // No record yet: the list stays empty and nothing is logged.
    if (!Platform::IsNameTaken(path))
        return;
    const std::optional<std::string> text = Platform::ReadBoundedFile(path, kMaxBytes);
    if (!text)
    {
        Log(eLogWarning, "Ignoring the record of downloaded files ", path,
            ": not a readable file of at most ", kMaxBytes, " bytes");
        return;
    }
    const auto files = Parse(*text);
    if (!files)
    {
        Log(eLogWarning, "Ignoring the record of downloaded files ", path, ": damaged");
        return;
    }
    mFiles = *files;
}

Platform::FileLock OwnedFileRecord::LockAndLoad()
{
    if (mStateFolder.empty())
        return Platform::FileLock();
    Platform::FileLock lock;
    // The lock file lives in the state folder, which must exist first.
    if (CreateStateFolder())
        lock = Platform::FileLock(mStateFolder / kLockFileName, kLockWait);
    // After a failed or timed-out lock the record is still read and changed, unlocked.
    if (!lock.IsHeld())
        Log(eLogWarning, "Changing the record of downloaded files without its lock ",
            mStateFolder / kLockFileName);
    // Loaded after the lock is taken, so the list includes what another updater saved meanwhile.
    Load();
    return lock;
}

bool OwnedFileRecord::CreateStateFolder() const
{
    boost::system::error_code error;
    // The error_code overload does not throw, and a folder that already exists is not an error.
    fs::create_directories(mStateFolder, error);
    if (error)
    {
        Log(eLogError, "Could not create the state folder ", mStateFolder, " (", error.message(),
            ")");
        return false;
    }
    // Others need not know what this user downloaded.
    fs::permissions(mStateFolder, fs::owner_all, error);
    return true;
}

bool OwnedFileRecord::Save() const
{
    // Without a state folder nothing is written and the result is false.
    if (mStateFolder.empty() || !CreateStateFolder())
        return false;
    if (!Platform::ReplaceFileAtomically(RecordPath(), Serialize(mFiles)))
    {
        Log(eLogError, "Could not write the record of downloaded files ", RecordPath());
        return false;
    }
    return true;
}

std::optional<OwnedFile> OwnedFileRecord::Find(const fs::path& path) const
{
    for (const OwnedFile& file : mFiles)
    {
        // Put keeps at most one entry per path, so the first match is the only one.
        if (file.mPath == path)
            return file;
    }
    return std::nullopt;
}

void OwnedFileRecord::Put(const OwnedFile& file)
{
    // Forgetting first keeps each path unique.
    Forget(file.mPath);
    mFiles.push_back(file);
    // Entries are appended, so the front holds the oldest; a Put that replaces an entry moves it
    // to the back. With 257 entries, the first one is erased.
    if (mFiles.size() > kMaxFiles)
        mFiles.erase(mFiles.begin(), mFiles.begin() + (mFiles.size() - kMaxFiles));
}

void OwnedFileRecord::Forget(const fs::path& path)
{
    mFiles.erase(std::remove_if(mFiles.begin(), mFiles.end(),
                                [&path](const OwnedFile& file) { return file.mPath == path; }),
                 mFiles.end());
}

bool OwnedFileRecord::IsOurs(const fs::path& path) const
{
    const std::optional<OwnedFile> recorded = Find(path);
    if (!recorded)
        return false;
    const std::optional<Platform::FileIdentity> onDisk = Platform::RegularFileIdentity(path);
    return onDisk && *onDisk == recorded->mIdentity;
}

bool OwnedFileRecord::IsOursUnchanged(const fs::path& path) const
{
    if (!IsOurs(path))
        return false;
    // IsOurs succeeded, so Find returns an entry here.
    const std::optional<uint64_t> bound = Find(path)->SizeBound();
    boost::system::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    // Without a bound any size passes. With mWritten unset and mSize 123, a 124-byte file fails,
    // and so does a file whose size cannot be read.
    return !error && (!bound || size <= *bound);
}

std::string OwnedFileRecord::Serialize(const std::vector<OwnedFile>& files)
{
    pt::ptree list;
    for (const OwnedFile& file : files)
    {
        pt::ptree entry;
        entry.put("path", file.mPath.string());
        entry.put("sku", file.mSku);
        entry.put("permalink", file.mPermalink);
        // Numbers go out as decimal strings, the form ParseNumber accepts.
        entry.put("size", std::to_string(file.mSize));
        entry.put("md5", file.mMd5);
        entry.put("sha256", file.mSha256);
        entry.put("device", std::to_string(file.mIdentity.mDevice));
        entry.put("inode", std::to_string(file.mIdentity.mInode));
        // Omitted while unknown; ParseEntry then leaves mWritten empty.
        if (file.mWritten)
            entry.put("written", std::to_string(*file.mWritten));
        // An empty key makes the child a JSON array element.
        list.push_back({"", entry});
    }
    pt::ptree document;
    document.put("format", kFormat);
    document.add_child("files", list);
    std::ostringstream text;
    pt::write_json(text, document, true);
    return text.str();
}

std::optional<std::vector<OwnedFile>> OwnedFileRecord::Parse(const std::string& text)
{
    // Size and nesting are checked on the raw text before read_json builds a tree.
    if (text.size() > kMaxBytes || FindExcessiveNesting(text, kMaxNesting) != 0)
        return std::nullopt;
    pt::ptree document;
    try
    {
        std::istringstream json(text);
        pt::read_json(json, document);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
    if (document.get<std::string>("format", "") != kFormat)
        return std::nullopt;
    const auto list = document.get_child_optional("files");
    // A plain string under "files" has non-empty data; an array or object has none.
    if (!list || !list->data().empty())
        return std::nullopt;
    std::vector<OwnedFile> files;
    for (const auto& item : *list)
    {
        // A list holds unnamed members; an object here is not a record.
        if (!item.first.empty())
            return std::nullopt;
        const std::optional<OwnedFile> file = ParseEntry(item.second);
        if (!file)
            return std::nullopt;
        files.push_back(*file);
    }
    // More than kMaxFiles entries rejects the record.
    if (files.size() > kMaxFiles)
        return std::nullopt;
    return files;
}

} // namespace UpdateManager
} // namespace Korvane
