#pragma once

#include "resources/ReleaseTrust.h"
#include "trust/SignedAnswerCheck.h"

#include <boost/filesystem/path.hpp>

#include <ctime>
#include <functional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// The engine's side of the signed-answer check (Trust::SignedAnswerCheck,
// which the system helper uses too): built from the engine's trust, and
// logging on "update_manager" a version it could not record.
class SignedAnswerCheck
{
  public:
    using SignedRelease = Trust::SignedAnswerCheck::SignedRelease;
    using Outcome = Trust::SignedAnswerCheck::Outcome;

    explicit SignedAnswerCheck(const ReleaseTrust& trust)
        : SignedAnswerCheck(trust.mKeys, trust.mRecordDirectory, trust.mClock)
    {
    }
    // `keys` must outlive the check.
    SignedAnswerCheck(const Trust::TrustedKeyStore& keys, boost::filesystem::path recordDirectory,
                      std::function<std::time_t()> clock);

    // Verify, then raises the record to an accepted answer's version (a
    // failure to write it is logged on "update_manager").
    Outcome Check(const std::string& sku, const std::string& answer,
                  const std::string& signature) const;
    // Every check, without touching the record.
    Outcome Verify(const std::string& sku, const std::string& answer,
                   const std::string& signature) const;

  private:
    Trust::SignedAnswerCheck mCheck;
};

} // namespace UpdateManager
} // namespace Korvane
