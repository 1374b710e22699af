/*
 * Builds the helper's trusted key store and stops early with only a refusal when the key
 * directory's parent or the key files fail their checks. Otherwise each read "*.pub" text goes to
 * the store with the compiled-in key, and unreadable files mark a load failure.
 */
#include "SystemKeys.h"

#include "platform/RootOwnedFiles.h"

namespace Korvane
{
namespace Helper
{
namespace
{
// Upper bound on a key file's size, handed to the root-owned file reader.
constexpr size_t kMaxKeyFileSize = 4096;
} // namespace

SystemKeys SystemKeys::Load(const SystemLayout& layout, const std::string& compiledInKey)
{
    SystemKeys result;
    const boost::filesystem::path directory = layout.KeyDirectory();
    result.mRefusal = Platform::WritableByOthersReason(directory.parent_path());
    if (!result.mRefusal.empty())
        return result;
    const Platform::RootOwnedFiles files =
        Platform::ReadRootOwnedFiles(directory, ".pub", kMaxKeyFileSize);
    if (!files.mRefusal.empty())
    {
        result.mRefusal = files.mRefusal;
        return result;
    }
    std::vector<Trust::TrustedKeyStore::KeyFileText> texts;
    for (const Platform::RootOwnedFiles::File& file : files.mFiles)
        texts.push_back({file.mName, file.mText});
    result.mKeys = Trust::TrustedKeyStore::FromTexts(texts, compiledInKey, nullptr);
    // Each unreadable file sets the store's load failure, which main logs as every install being
    // refused.
    for (const std::string& unreadable : files.mUnreadable)
        result.mKeys.SetLoadFailure(unreadable);
    return result;
}

} // namespace Helper
} // namespace Korvane
