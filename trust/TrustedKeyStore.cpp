/*
 * Builds the set of trusted minisign public keys from an optional compiled-in base64 key plus
 * "*.pub" files in a directory or texts the caller supplies. File keys go through AddKeyText,
 * which parses each one and skips one whose id already names a different key; Add drops exact
 * duplicates. Every problem goes to the optional list, while an unlistable directory or an
 * unreadable or unparsable file also sets a load failure that keeps only the first cause. Find
 * then serves lookups by key id.
 */
#include "trust/TrustedKeyStore.h"

#include "trust/NoFollowFile.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Trust
{

namespace
{
// Key files larger than this are not read.
constexpr std::size_t kMaxKeyFileSize = 4096;

// With a null list the problem is dropped.
void Report(std::vector<std::string>* problems, const std::string& problem)
{
    if (problems != nullptr)
        problems->push_back(problem);
}

// The "*.pub" names directly in `directory`, sorted so that loading (and the
// order of the problems) does not depend on the file system's order.
std::vector<fs::path> PublicKeyFiles(const fs::path& directory, std::vector<std::string>* problems,
                                     std::string& failure)
{
    std::vector<fs::path> files;
    boost::system::error_code error;
    // Only a missing path yields no files and no failure; anything else that is not a directory,
    // including a status error, fails.
    const fs::file_status status = fs::status(directory, error);
    if (status.type() == fs::file_not_found)
        return files;
    if (status.type() != fs::directory_file)
    {
        failure = directory.string() + ": is not a readable directory";
        Report(problems, failure);
        return files;
    }
    fs::directory_iterator entry(directory, error);
    // The error_code overload of increment makes a listing error stop the loop instead of
    // throwing.
    for (; !error && entry != fs::directory_iterator(); entry.increment(error))
    {
        if (entry->path().extension() == ".pub")
            files.push_back(entry->path());
    }
    if (error)
    {
        failure = directory.string() + ": cannot be listed: " + error.message();
        Report(problems, failure);
        // A partly listed directory yields no files at all, so it cannot pass for a complete one.
        files.clear();
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Adds `key` unless a different key already has its id: verification looks
// keys up by id, so two keys under one id would make one of them useless.
void AddUnlessIdClashes(TrustedKeyStore& store, const MinisignPublicKey& key,
                        const std::string& source, std::vector<std::string>* problems)
{
    const MinisignPublicKey* known = store.Find(key.mKeyId);
    // The same id with the same key bytes is no clash; Add then ignores it as a duplicate.
    if (known != nullptr && known->mKey != key.mKey)
    {
        Report(problems,
               source + ": key ID " + key.KeyIdText() + " is already trusted with a different key");
        return;
    }
    store.Add(key);
}
} // namespace

TrustedKeyStore TrustedKeyStore::Load(const fs::path& directory, const std::string& compiledInKey,
                                      std::vector<std::string>* problems)
{
    // The compiled-in key goes in first, so on an id clash it stays and the file's key is the one
    // reported and skipped.
    TrustedKeyStore store = FromTexts({}, compiledInKey, problems);
    std::string failure;
    for (const fs::path& file : PublicKeyFiles(directory, problems, failure))
    {
        std::string error;
        // A read failure both reports and sets the load failure, then moves on so later files
        // still load and report.
        const auto text = ReadRegularFileNoFollow(file, kMaxKeyFileSize, error);
        if (!text)
        {
            Report(problems, file.string() + ": " + error);
            store.SetLoadFailure(file.string() + ": " + error);
            continue;
        }
        store.AddKeyText(file.string(), *text, problems);
    }
    // When listing failed the file list was empty, so this directory failure is the first one set
    // and names the cause.
    if (!failure.empty())
        store.SetLoadFailure(failure);
    return store;
}

TrustedKeyStore TrustedKeyStore::FromTexts(const std::vector<KeyFileText>& files,
                                           const std::string& compiledInKey,
                                           std::vector<std::string>* problems)
{
    TrustedKeyStore store;
    // An empty text means no compiled-in key; a bad one is only reported and, unlike a bad file,
    // never sets the load failure.
    if (!compiledInKey.empty())
    {
        std::string error;
        if (const auto key = MinisignPublicKey::FromBase64(compiledInKey, error))
            store.Add(*key);
        else
            Report(problems, "compiled-in key: " + error);
    }
    for (const KeyFileText& file : files)
        store.AddKeyText(file.mName, file.mText, problems);
    return store;
}

void TrustedKeyStore::AddKeyText(const std::string& name, const std::string& text,
                                 std::vector<std::string>* problems)
{
    std::string error;
    const auto key = MinisignPublicKey::FromFileText(text, error);
    if (!key)
    {
        Report(problems, name + ": " + error);
        SetLoadFailure(name + ": " + error);
        return;
    }
    // An id clash is reported but does not set the load failure.
    AddUnlessIdClashes(*this, *key, name, problems);
}

void TrustedKeyStore::SetLoadFailure(const std::string& failure)
{
    // The first failure names the cause; the problems list has them all.
    if (mLoadFailure.empty())
        mLoadFailure = "the trusted keys cannot all be read (" + failure + ")";
}

void TrustedKeyStore::Add(const MinisignPublicKey& key)
{
    // Add itself drops only exact duplicates (same id and same key) and does not check id clashes.
    const bool alreadyKnown =
        std::any_of(mKeys.begin(), mKeys.end(),
                    [&](const MinisignPublicKey& known)
                    { return known.mKeyId == key.mKeyId && known.mKey == key.mKey; });
    if (!alreadyKnown)
        mKeys.push_back(key);
}

const MinisignPublicKey* TrustedKeyStore::Find(const MinisignPublicKey::KeyId& keyId) const
{
    const auto found =
        std::find_if(mKeys.begin(), mKeys.end(),
                     [&](const MinisignPublicKey& key) { return key.mKeyId == keyId; });
    // The pointer points into mKeys, so it stays valid only until the next Add.
    return found == mKeys.end() ? nullptr : &*found;
}

} // namespace Trust
} // namespace Korvane
