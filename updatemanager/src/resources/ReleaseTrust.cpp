/*
 * Builds the engine's release trust from a key directory plus an optional compiled-in key. It then
 * logs on "update_manager" each key that failed to load and the mode that results.
 */
#include "resources/ReleaseTrust.h"

#include "basictools/logger/CLog.h"

#include <vector>

namespace Korvane
{
namespace UpdateManager
{

ReleaseTrust ReleaseTrust::Load(const boost::filesystem::path& keyDirectory,
                                const std::string& compiledInKey,
                                const boost::filesystem::path& recordDirectory)
{
    CLog* log = CSingleton<CLog>::getInstance();
    std::vector<std::string> problems;
    ReleaseTrust trust;
    trust.mKeys = Trust::TrustedKeyStore::Load(keyDirectory, compiledInKey, &problems);
    trust.mRecordDirectory = recordDirectory;
    for (const std::string& problem : problems)
        log->buildLog("update_manager", eLogWarning, "Trusted key not loaded: ", problem);
    // A load failure is checked before the mode, so it is the message logged whenever LoadFailure
    // is non-empty; only otherwise is signed or unverified mode reported.
    if (!trust.mKeys.LoadFailure().empty())
        log->buildLog("update_manager", eLogError,
                      "Every release is refused: ", trust.mKeys.LoadFailure());
    else if (trust.IsSignedMode())
        log->buildLog("update_manager", eLogInfo, "Releases must be signed by one of ",
                      trust.mKeys.Size(), " trusted keys");
    else
        log->buildLog("update_manager", eLogInfo, "No trusted key: releases are not verified (",
                      keyDirectory, ")");
    return trust;
}

} // namespace UpdateManager
} // namespace Korvane
