#pragma once

#include "trust/TrustedKeyStore.h"

#include <boost/filesystem/path.hpp>

#include <ctime>
#include <functional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// What the engine trusts releases by. With at least one key every release
// must be signed by one of them (signed mode); so with a key that did not
// load (then every release is refused with that reason); with none, releases
// are taken as the server describes them.
struct ReleaseTrust
{
    Trust::TrustedKeyStore mKeys;
    // Holds the highest version accepted for each SKU (rollback protection).
    boost::filesystem::path mRecordDirectory;
    // The current time, for the answers' expiry.
    std::function<std::time_t()> mClock = [] { return std::time(nullptr); };

    bool IsSignedMode() const { return mKeys.RequiresSignatures(); }

    // The keys of `keyDirectory` plus `compiledInKey` (may be empty), with the
    // record in `recordDirectory`. Logs on "update_manager" every key that
    // does not load and which mode results.
    static ReleaseTrust Load(const boost::filesystem::path& keyDirectory,
                             const std::string& compiledInKey,
                             const boost::filesystem::path& recordDirectory);
};

} // namespace UpdateManager
} // namespace Korvane
