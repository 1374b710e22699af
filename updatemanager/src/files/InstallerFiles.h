#pragma once

#include "files/OwnedFile.h"
#include "files/OwnedFileRecord.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{

// Decides which file in the Downloads folder holds a product's installer,
// and keeps the record of the files the updater created there. The updater
// only resumes, overwrites or deletes a file it created itself (per the
// record, same device and inode); a name the user's own file holds is left
// alone and the installer takes the browser-style "Name (N).ext" beside it.
// The confirm file follows the installer's name. Each operation locks the
// record and reads it afresh: the updater of another product may have changed
// it meanwhile. GUI thread only.
class InstallerFiles
{
  public:
    // "Name (1)" to "Name (99)" are tried after the plain name.
    static constexpr unsigned kMaxNumber = 99;

    // `stateFolder` holds the record; empty: the record lasts this run only.
    explicit InstallerFiles(const boost::filesystem::path& stateFolder);

    // The installer file for `release` (whose mPath is the plain name in the
    // Downloads folder): the updater's own file of that release when there is
    // one, so that it resumes; else the first name that is free together
    // with its confirm name. Own files of the same product from another
    // release are deleted first: a new release starts afresh. With
    // `keepOtherNames` only those under one of this release's names are (the
    // rest wait for the next start). Empty when every name is taken.
    boost::filesystem::path Choose(const OwnedFile& release, bool keepOtherNames = false);

    // Makes sure `release.mPath` is the updater's own file, for a download to
    // write to: creates it (exclusively, never through a link) and records
    // it when the name is free. A recorded file must still be the one the
    // updater made (device and inode) and hold no more than it wrote;
    // otherwise the name is the user's: the entry is forgotten and the file
    // left alone. Gives the identity of the file to write to; none, logged,
    // when the name holds anything else (Choose then gives another name).
    std::optional<Platform::FileIdentity> Claim(const OwnedFile& release);

    // A transfer into the own file at `path` has ended with `bytes` in the
    // file: a later Claim finds the file grown when anyone else wrote to it.
    void NoteWritten(const boost::filesystem::path& path, uint64_t bytes);

    // Deletes the installer at `path` and its confirm file when the updater
    // created it, and forgets it. Anything else at that name is left alone.
    // False when an own file could not be deleted.
    bool Remove(const boost::filesystem::path& path);

    bool IsOurs(const boost::filesystem::path& path);

    static boost::filesystem::path ConfirmFileOf(const boost::filesystem::path& installer);

  private:
    // Entries whose file is gone or was replaced by another are forgotten;
    // the confirm file of a vanished own installer goes with it.
    bool ForgetVanishedFiles();
    bool RemoveOwn(const OwnedFile& file);
    bool IsFree(const boost::filesystem::path& path) const;
    // The plain name and "Name (1)" to "Name (kMaxNumber)".
    static std::vector<boost::filesystem::path> Candidates(const boost::filesystem::path& plain);

    OwnedFileRecord mRecord;
};

} // namespace UpdateManager
} // namespace Korvane
