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
    // Every "*.pub" file directly in `directory` (a missing directory holds
    // none; symlinks and files over 4 KiB are not read), plus `compiledInKey`
    // (a base64 line) when it is not empty. A file or key that does not load
    // is skipped and its reason added to `problems` (when given): an
    // unreadable key must not silently turn signed mode off, so callers log
    // the problems.
    static TrustedKeyStore Load(const boost::filesystem::path& directory,
                                const std::string& compiledInKey,
                                std::vector<std::string>* problems);

    void Add(const MinisignPublicKey& key);
    bool Empty() const { return mKeys.empty(); }
    std::size_t Size() const { return mKeys.size(); }
    // nullptr when no trusted key has this id.
    const MinisignPublicKey* Find(const MinisignPublicKey::KeyId& keyId) const;

  private:
    std::vector<MinisignPublicKey> mKeys;
};

} // namespace Trust
} // namespace Korvane
