#pragma once

#include "trust/MinisignPublicKey.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Korvane
{
namespace Trust
{

// The makers' keys this installation trusts. At least one key means every
// release must carry a valid signature by one of them.
class TrustedKeyStore
{
  public:
    // A key file's name (for the reasons) and its text.
    struct KeyFileText
    {
        std::string mName;
        std::string mText;
    };

    // Every "*.pub" file directly in `directory` (a missing directory holds
    // none; symlinks and files over 4 KiB are not read), plus `compiledInKey`
    // (a base64 line) when it is not empty. A file or key that does not load
    // is skipped and its reason added to `problems` (when given). A directory
    // that exists but cannot be listed, or a "*.pub" that cannot be read or
    // parsed, also sets the load failure: an unreadable key must never turn
    // signed mode off.
    static TrustedKeyStore Load(const boost::filesystem::path& directory,
                                const std::string& compiledInKey,
                                std::vector<std::string>* problems);
    // The keys of texts read by the caller (the system helper reads them from
    // descriptors it checked), plus `compiledInKey`; a text that does not
    // parse sets the load failure, as in Load.
    static TrustedKeyStore FromTexts(const std::vector<KeyFileText>& files,
                                     const std::string& compiledInKey,
                                     std::vector<std::string>* problems);

    void Add(const MinisignPublicKey& key);
    bool Empty() const { return mKeys.empty(); }
    // Why the keys did not all load ("<dir>: cannot be listed: ...", "<file>:
    // public key is not base64"); empty when they did.
    const std::string& LoadFailure() const { return mLoadFailure; }
    void SetLoadFailure(const std::string& failure);
    // Signed mode: a key loaded, or one failed to (then every release is
    // refused with the failure).
    bool RequiresSignatures() const { return !mKeys.empty() || !mLoadFailure.empty(); }
    std::size_t Size() const { return mKeys.size(); }
    // nullptr when no trusted key has this id.
    const MinisignPublicKey* Find(const MinisignPublicKey::KeyId& keyId) const;

  private:
    void AddKeyText(const std::string& name, const std::string& text,
                    std::vector<std::string>* problems);

    std::vector<MinisignPublicKey> mKeys;
    std::string mLoadFailure;
};

} // namespace Trust
} // namespace Korvane
