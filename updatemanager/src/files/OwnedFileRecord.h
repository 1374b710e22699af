#pragma once

#include "files/OwnedFile.h"
#include "platform/FileLock.h"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{

// The list of files the updater created, kept in its state folder as
// downloads.record so that a later start knows which files in Downloads are its
// own (not ".json": the folder also holds one "<sku>.json" per product, and a
// product may be called "downloads"):
//
//   {"format": "1", "files": [{"path": "/home/u/Downloads/Setup.dmg",
//     "sku": "demo", "permalink": "http://host/files/Setup.dmg",
//     "size": "123", "md5": "<hex>", "sha256": "", "device": "2049",
//     "inode": "1234", "written": "4096"}]}
//
// (numbers are written as strings, as the property-tree writer does; members
// that a reader does not know are ignored). Reading is bounded, and a record
// that is missing, too large or unreadable in any way means "owns nothing":
// the updater then leaves every file alone. Writing replaces the file in one
// step (temporary file, fsync, rename). Updaters of several products may run
// at once: each change is a LockAndLoad, the change, and a Save, so none of
// them drops another's entries. GUI thread only.
class OwnedFileRecord
{
  public:
    static constexpr const char* kFileName = "downloads.record";
    static constexpr size_t kMaxBytes = 1024 * 1024;
    // Beyond this many files the oldest are forgotten (left alone for good).
    static constexpr size_t kMaxFiles = 256;
    static constexpr const char* kLockFileName = "downloads.record.lock";
    // A change takes milliseconds; an updater that holds the lock longer is
    // stuck, and the record is changed without it.
    static constexpr std::chrono::seconds kLockWait{5};

    // `stateFolder` empty: nothing is read or written, the record lives in
    // memory for this run only.
    explicit OwnedFileRecord(boost::filesystem::path stateFolder);

    // Replaces what is in memory with what the file holds. Logs why a record
    // that exists could not be used.
    void Load();
    // Takes the record's lock and then Loads: hold the result until the change
    // is saved. Without a state folder the record in memory stays as it is
    // and nothing is locked.
    Platform::FileLock LockAndLoad();
    // Writes what is in memory, creating the state folder (mode 0700) when
    // needed. False, logged, when it cannot be written.
    bool Save() const;

    const std::vector<OwnedFile>& Files() const { return mFiles; }
    std::optional<OwnedFile> Find(const boost::filesystem::path& path) const;
    // Adds `file`, replacing any entry for the same path.
    void Put(const OwnedFile& file);
    void Forget(const boost::filesystem::path& path);
    // Whether the name still stands for the file the updater created: a
    // regular file (not a link) with the recorded device and inode.
    bool IsOurs(const boost::filesystem::path& path) const;
    // IsOurs, and the file holds no more than the updater wrote to it (see
    // OwnedFile::SizeBound): the only file a download may append to.
    bool IsOursUnchanged(const boost::filesystem::path& path) const;

    // The document's text, and back; Parse gives none for anything that is
    // not a well-formed record (no entry is taken from a damaged one).
    static std::string Serialize(const std::vector<OwnedFile>& files);
    static std::optional<std::vector<OwnedFile>> Parse(const std::string& text);

    boost::filesystem::path RecordPath() const;

  private:
    bool CreateStateFolder() const;

    boost::filesystem::path mStateFolder;
    std::vector<OwnedFile> mFiles;
};

} // namespace UpdateManager
} // namespace Korvane
