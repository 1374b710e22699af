/*
 * Decides an installer's update status from two versions and the files on disk, and keeps a JSON
 * confirm file beside the installer recording its size, checksum and optional SHA-256.
 * ComputeStatus classifies the installer: an installer with a matching confirm file is available,
 * and one without is a paused download that resumes from its current size. A confirm file that no
 * longer matches is deleted. ConfirmDownload writes that record once a download ends, and
 * IsStillTheVerifiedFile hashes the file again before installing. Copies transfer the atomic
 * members by load and store.
 */
#include "resources/Installer.h"

#include "ProductDescription.h"
#include "basictools/logger/CLog.h"
#include "platform/SafeFiles.h"
#include "resources/Check.h"
#include "scanner/DebianVersion.h"
#include "scanner/JsonCommentStripper.h"
#include "trust/Sha256Digest.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// A confirm file is one flat object.
constexpr size_t kMaxConfirmDepth = 16;

template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog("update_manager", level, parts...);
}

// A confirm file's members; empty when the file is unreadable or not JSON.
pt::ptree ReadConfirmFile(const fs::path& confirm)
{
    // Stays empty on any failure, so the caller's defaulted reads give 0 and "" and nothing is
    // confirmed.
    pt::ptree document;
    try
    {
        std::ifstream in(confirm.string(), std::ios::binary);
        // Thrown as a json_parser_error so that one catch handles open, read, nesting and parse
        // failures alike.
        if (!in)
            throw pt::json_parser_error("cannot open file", confirm.string(), 0);
        // The whole text is read first so the nesting check and the parser see the same bytes.
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (in.bad())
            throw pt::json_parser_error("read error", confirm.string(), 0);
        // The recursive reader would run out of stack on a deeply nested file.
        if (const size_t line = FindExcessiveNesting(text, kMaxConfirmDepth))
            throw pt::json_parser_error("nesting too deep", confirm.string(), line);
        std::istringstream json(text);
        pt::read_json(json, document);
    }
    // Besides parse errors, a read failure (the confirm path is a directory,
    // an I/O error) escapes the parser as a stream exception.
    catch (const std::exception& error)
    {
        Log(eLogError, "Error reading confirm file ", confirm, "(", error.what(), ")");
    }
    return document;
}

// Whether a confirm file vouches for an installer of `size` bytes (and, when
// one is expected, of that SHA-256).
bool ConfirmsDownload(const fs::path& confirm, int64_t size, const std::string& sha256)
{
    const pt::ptree document = ReadConfirmFile(confirm);
    // A size of 0 never confirms, so an empty file or a record without "size" fails. If the record
    // says 1048576 and the file has 1048576 bytes, the check moves on to the SHA-256; a 1000-byte
    // file is rejected.
    if (size == 0 || document.get<int64_t>("size", 0) != size)
        return false;
    // With no SHA-256 expected, the size alone confirms. With one expected, a record lacking
    // "sha256" reads as "" and fails.
    return sha256.empty() || document.get<std::string>("sha256", "") == sha256;
}
} // namespace

Installer::Installer() = default;

Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status)
    : Installer(url, file, status, "", "")
{
}

Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status,
                     const std::string& localVersion, const std::string& latestVersion)
    : mDownloadUrl(url), mFile(file), mStatus(status)
{
    ComputeStatus(localVersion, latestVersion);
}

// std::atomic cannot be copy-constructed, so each atomic is loaded. The copy shares the same
// broker object and holds its own copy of the callback.
Installer::Installer(const Installer& other)
    : mDownloadUrl(other.mDownloadUrl), mFile(other.mFile),
      mStartingPosition(other.mStartingPosition), mExpectedSha256(other.mExpectedSha256),
      mSignedAnswer(other.mSignedAnswer), mStatus(other.mStatus.load()), mSilent(other.mSilent),
      mBroker(other.mBroker), mOnFinished(other.mOnFinished), mDelta(other.mDelta),
      mPatchedPackageFailed(other.mPatchedPackageFailed.load()),
      mInstallProgress(other.mInstallProgress.load())
{
}

Installer& Installer::operator=(const Installer& other)
{
    if (this != &other)
    {
        mDownloadUrl = other.mDownloadUrl;
        mFile = other.mFile;
        mStartingPosition = other.mStartingPosition;
        mExpectedSha256 = other.mExpectedSha256;
        mSignedAnswer = other.mSignedAnswer;
        // Atomics are assigned by load then store. The pair is not one atomic step across both
        // objects.
        mStatus.store(other.mStatus.load());
        mSilent = other.mSilent;
        mBroker = other.mBroker;
        mOnFinished = other.mOnFinished;
        mDelta = other.mDelta;
        mPatchedPackageFailed.store(other.mPatchedPackageFailed.load());
        mInstallProgress.store(other.mInstallProgress.load());
    }
    return *this;
}

void Installer::SetBroker(std::shared_ptr<Platform::IPrivilegeBroker> broker)
{
    mBroker = std::move(broker);
}

fs::path Installer::GetConfirmFile() const
{
    fs::path confirm = mFile;
    // Appended to the full name, so "setup.dmg" becomes "setup.dmg.confirm" and the extension is
    // not replaced.
    confirm += kConfirmExtension;
    return confirm;
}

void Installer::SetURLAndFile(const std::string& url, const fs::path& file)
{
    mDownloadUrl = url;
    mFile = file;
}

void Installer::ComputeStatus(const std::string& localVersion, const std::string& latestVersion)
{
    // Reset first so that no early return leaves a stale resume offset.
    mStartingPosition = 0;
    // A running download keeps its status, and its offset is now 0.
    if (mStatus.load() == DownloadInProgress)
        return;

    const uint64_t installed = ProductDescription::StringVersionToInt(localVersion);
    const uint64_t latest = ProductDescription::StringVersionToInt(latestVersion);
    // A latest version that converts to 0 cannot be compared, so the status is Unknown.
    if (latest == 0)
    {
        mStatus.store(Unknown);
        return;
    }
    // A version that dpkg reports ("2.0.0-1", "1:2.0") is not a dotted
    // number; it is compared in dpkg's own order.
    if (installed >= latest || DebianVersion::IsAtLeast(localVersion, latestVersion))
    {
        mStatus.store(UpToDate);
        return;
    }

    const fs::path confirm = GetConfirmFile();
    bool fileExists = false;
    bool confirmExists = false;
    try
    {
        fileExists = fs::exists(mFile);
        confirmExists = fs::exists(confirm);
    }
    catch (const fs::filesystem_error& error)
    {
        Log(eLogWarning, "Failed to check file existence. (", error.what(), ")");
    }

    if (!fileExists)
    {
        mStartingPosition = 0;
        mStatus.store(UpdateNeeded);
        return;
    }

    const int64_t size = Check::ComputeSize(mFile);
    if (confirmExists)
    {
        // The SHA-256 expected at this moment is used, so SetExpectedSha256 must come before this
        // call for it to count.
        if (ConfirmsDownload(confirm, size, mExpectedSha256))
        {
            mStatus.store(InstallerAvailable);
            return;
        }
        // A confirm file that does not match is deleted. For example, a record of 5000 bytes
        // against a 3000-byte file is removed, and the download resumes at byte 3000.
        try
        {
            fs::remove(confirm);
        }
        catch (const fs::filesystem_error& error)
        {
            Log(eLogError, "Failed to remove ", confirm, "(", error.what(), ")");
        }
    }

    // The resume offset equals the bytes already on disk.
    mStartingPosition = size;
    mStatus.store(DownloadPaused);
}

void Installer::ConfirmDownload(const std::string& checksum, const std::string& sha256)
{
    const int64_t size = Check::ComputeSize(mFile);
    pt::ptree document;
    // Stored as text; ReadConfirmFile's get<int64_t> parses it back into a number.
    document.put("size", std::to_string(size));
    document.put("checksum", checksum.empty() ? Check::ComputeChecksum(mFile) : checksum);
    if (!sha256.empty())
        document.put("sha256", sha256);
    std::ostringstream text;
    pt::write_json(text, document, true);
    // A new file, never written through a link planted at its name; no
    // temporary name shows beside the installer. A confirm file cut short
    // (the process killed while writing it) does not read as confirmed.
    const fs::path confirm = GetConfirmFile();
    // The old name is removed first because WriteNewFile only creates a new file. Either failure
    // throws, leaving the download unconfirmed.
    if (!Platform::RemoveName(confirm) || !Platform::WriteNewFile(confirm, text.str()))
        throw pt::json_parser_error("cannot write the confirm file", confirm.string(), 0);
}

bool Installer::IsStillTheVerifiedFile() const
{
    if (mExpectedSha256.empty())
        return true;
    // Hashes the whole file on every call, so any change since the confirm file was written is
    // caught.
    const std::string onDisk = Trust::Sha256Digest::OfFile(mFile);
    if (onDisk == mExpectedSha256)
        return true;
    Log(eLogError, "The SHA-256 of ", mFile, " is '", onDisk, "' while '", mExpectedSha256,
        "' was verified: not installing it");
    return false;
}

} // namespace UpdateManager
} // namespace Korvane
