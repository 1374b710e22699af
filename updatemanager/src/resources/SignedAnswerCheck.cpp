/*
 * Wraps Trust::SignedAnswerCheck for the engine. Construction forwards the keys, record directory
 * and clock. Check passes through, adding a warning on "update_manager" when recording the
 * accepted version failed; Verify forwards unchanged.
 */
#include "resources/SignedAnswerCheck.h"

#include "basictools/logger/CLog.h"

namespace Korvane
{
namespace UpdateManager
{

SignedAnswerCheck::SignedAnswerCheck(const Trust::TrustedKeyStore& keys,
                                     boost::filesystem::path recordDirectory,
                                     std::function<std::time_t()> clock)
    : mCheck(keys, std::move(recordDirectory), std::move(clock))
{
}

SignedAnswerCheck::Outcome SignedAnswerCheck::Check(const std::string& sku,
                                                    const std::string& answer,
                                                    const std::string& signature) const
{
    Outcome outcome = mCheck.Check(sku, answer, signature);
    // A record error leaves the returned outcome as it is; it is only logged with the version and
    // SKU, e.g. "Could not record version 1.2 of ab: ...".
    if (!outcome.mRecordError.empty())
        CSingleton<CLog>::getInstance()->buildLog(
            "update_manager", eLogWarning, "Could not record version ", outcome.mRelease.mVersion,
            " of ", sku, ": ", outcome.mRecordError);
    return outcome;
}

SignedAnswerCheck::Outcome SignedAnswerCheck::Verify(const std::string& sku,
                                                     const std::string& answer,
                                                     const std::string& signature) const
{
    return mCheck.Verify(sku, answer, signature);
}

} // namespace UpdateManager
} // namespace Korvane
