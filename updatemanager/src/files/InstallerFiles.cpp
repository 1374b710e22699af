/*
 * Picks, claims and deletes installer files in the Downloads folder while keeping the record of
 * which files the updater created there. Each operation that reads or changes the record first
 * calls LockAndLoad, holds the returned lock until it returns, and saves after any change.
 * ForgetVanishedFiles and RemoveOwn only change the record in memory, so their callers save.
 * Choose either resumes the updater's own file of a release or names a free one. Claim then
 * creates or rechecks that file. NoteWritten records how much a transfer left in it.
 */
#include "files/InstallerFiles.h"

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "files/NumberedFileName.h"
#include "platform/SafeFiles.h"

#include <algorithm>
#include <vector>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Beside the installer's full name (see Installer::kConfirmExtension).
constexpr const char* kConfirmExtension = ".confirm";

template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog("update_manager", level, parts...);
}
} // namespace

InstallerFiles::InstallerFiles(const fs::path& stateFolder) : mRecord(stateFolder) {}

fs::path InstallerFiles::ConfirmFileOf(const fs::path& installer)
{
    fs::path confirm = installer;
    // `+=` appends to the whole name, so "Setup.dmg" gives "Setup.dmg.confirm" rather than
    // replacing the extension.
    confirm += kConfirmExtension;
    return confirm;
}

bool InstallerFiles::IsFree(const fs::path& path) const
{
    // A name is free only when both it and its confirm name are unused, so a stray confirm file
    // also rules the name out.
    return !Platform::IsNameTaken(path) && !Platform::IsNameTaken(ConfirmFileOf(path));
}

bool InstallerFiles::IsOurs(const fs::path& path)
{
    const Platform::FileLock lock = mRecord.LockAndLoad();
    return mRecord.IsOurs(path);
}

bool InstallerFiles::ForgetVanishedFiles()
{
    bool changed = false;
    // A copy, not a reference: Forget below erases from the record's vector while this loop runs.
    const std::vector<OwnedFile> files = mRecord.Files();
    for (const OwnedFile& file : files)
    {
        // The entry still matches a regular file with the recorded device and inode.
        if (mRecord.IsOurs(file.mPath))
            continue;
        // No longer ours: whatever has the name now is someone else's. The
        // confirm file went out with our installer, so it is ours only while
        // no other installer stands beside it.
        if (!Platform::IsNameTaken(file.mPath))
            Platform::RemoveName(ConfirmFileOf(file.mPath));
        mRecord.Forget(file.mPath);
        changed = true;
    }
    return changed;
}

bool InstallerFiles::RemoveOwn(const OwnedFile& file)
{
    // `&&` stops at the first failure: when the installer cannot be removed, its confirm file is
    // not tried.
    const bool removed =
        Platform::RemoveName(file.mPath) && Platform::RemoveName(ConfirmFileOf(file.mPath));
    if (!removed)
        Log(eLogError, "Could not delete ", file.mPath, " or its confirm file");
    // The entry is forgotten whether or not the deletion worked, so the record stops claiming the
    // name either way.
    mRecord.Forget(file.mPath);
    return removed;
}

std::vector<fs::path> InstallerFiles::Candidates(const fs::path& plain)
{
    std::vector<fs::path> names;
    // Number 0 is the plain name, so there are kMaxNumber + 1 = 100 names: ".../Setup.dmg",
    // ".../Setup (1).dmg" and so on to ".../Setup (99).dmg".
    for (unsigned number = 0; number <= kMaxNumber; ++number)
        names.push_back(plain.parent_path() / NumberedFileName(plain.filename().string(), number));
    return names;
}

fs::path InstallerFiles::Choose(const OwnedFile& release, bool keepOtherNames)
{
    const Platform::FileLock lock = mRecord.LockAndLoad();
    // Pruning comes first so that no file the user has since put under a recorded name is deleted
    // below; `changed` gathers every change for a single Save.
    bool changed = ForgetVanishedFiles();

    const std::vector<fs::path> candidates = Candidates(release.mPath);
    const auto isCandidate = [&candidates](const fs::path& path)
    { return std::find(candidates.begin(), candidates.end(), path) != candidates.end(); };
    const std::vector<OwnedFile> files = mRecord.Files();
    fs::path own;
    for (const OwnedFile& file : files)
    {
        if (file.mSku != release.mSku)
            continue;
        // The own file must hold this very release and sit in the same folder; the loop goes on so
        // that the product's other own files are still handled.
        if (file.IsSameRelease(release) && file.mPath.parent_path() == release.mPath.parent_path())
        {
            own = file.mPath;
            continue;
        }
        // With keepOtherNames, another release's file survives unless it sits under one of this
        // release's 100 names.
        if (keepOtherNames && !isCandidate(file.mPath))
            continue;
        Log(eLogInfo, "Deleting ", file.mPath, ", the partial or old installer of another release");
        // Every entry left after ForgetVanishedFiles matched its file on disk moments earlier,
        // under the same lock.
        RemoveOwn(file);
        changed = true;
    }
    if (changed)
        mRecord.Save();
    if (!own.empty())
        return own;

    // The chosen name is neither created nor recorded here; Claim does that later with an
    // exclusive create. Example: the user's "Setup.dmg" exists and "Setup (1).dmg" and its confirm
    // name are unused, so "Setup (1).dmg" is chosen.
    for (const fs::path& candidate : candidates)
    {
        // Another product's own file is taken like the user's.
        if (IsFree(candidate))
        {
            if (candidate != release.mPath)
                Log(eLogInfo, "Leaving the file ", release.mPath,
                    " alone (the updater did not make it); the installer goes to ", candidate);
            return candidate;
        }
    }
    Log(eLogError, "No free name for the installer ", release.mPath);
    return fs::path();
}

std::optional<Platform::FileIdentity> InstallerFiles::Claim(const OwnedFile& release)
{
    const Platform::FileLock lock = mRecord.LockAndLoad();
    if (std::optional<OwnedFile> own = mRecord.Find(release.mPath))
    {
        // Another release is recorded at this path, so its partial bytes are not overwritten.
        if (!own->IsSameRelease(release))
        {
            Log(eLogError, "Refusing to download into ", release.mPath,
                ": the updater keeps another download there");
            return std::nullopt;
        }
        // IsOursUnchanged requires the recorded identity and a size no larger than SizeBound.
        if (!mRecord.IsOursUnchanged(release.mPath))
        {
            Log(eLogWarning, "Leaving ", release.mPath,
                " alone: it is no longer the file the updater made, or holds more than the "
                "updater wrote to it");
            mRecord.Forget(release.mPath);
            mRecord.Save();
            return std::nullopt;
        }
        // Until the transfer's end is seen, only the release's size bounds the file.
        own->mWritten.reset();
        mRecord.Put(*own);
        mRecord.Save();
        return own->mIdentity;
    }
    OwnedFile file = release;
    file.mWritten.reset();
    // A failure leaves the record untouched.
    if (!Platform::CreateNewFile(file.mPath, file.mIdentity))
    {
        Log(eLogError, "Refusing to download into ", file.mPath,
            ": the name is taken by a file the updater did not make, or cannot be created");
        return std::nullopt;
    }
    mRecord.Put(file);
    // Without the record the download still works; only a later start will
    // not know the file as the updater's own and will leave it alone.
    mRecord.Save();
    return file.mIdentity;
}

void InstallerFiles::NoteWritten(const fs::path& path, uint64_t bytes)
{
    const Platform::FileLock lock = mRecord.LockAndLoad();
    std::optional<OwnedFile> own = mRecord.Find(path);
    // Nothing is noted for an unrecorded path, or for one whose file has since been replaced.
    if (!own || !mRecord.IsOurs(path))
        return;
    // This becomes the size bound for the next Claim: with 4096 noted, a file later found at 5000
    // bytes is refused.
    own->mWritten = bytes;
    mRecord.Put(*own);
    mRecord.Save();
}

bool InstallerFiles::Remove(const fs::path& path)
{
    const Platform::FileLock lock = mRecord.LockAndLoad();
    const std::optional<OwnedFile> file = mRecord.Find(path);
    // Nothing recorded at this path: nothing is deleted and the call counts as done.
    if (!file)
        return true;
    if (!mRecord.IsOurs(path))
    {
        Log(eLogWarning, "Leaving ", path, " alone: it is no longer the file the updater made");
        ForgetVanishedFiles();
        mRecord.Save();
        // True because no file of the updater's own remains there to delete.
        return true;
    }
    const bool removed = RemoveOwn(*file);
    mRecord.Save();
    return removed;
}

} // namespace UpdateManager
} // namespace Korvane
