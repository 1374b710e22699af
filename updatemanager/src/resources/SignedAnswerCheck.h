#pragma once

#include "resources/ReleaseTrust.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// Decides whether a resource answer may be used in signed mode: its
// signature is by a trusted key, it has not expired, every resource names
// the SHA-256 of its installer, and its version is not lower than the highest
// the record holds for the SKU. The updater keeps one record per user; the
// system helper keeps its own, which no user can lower.
class SignedAnswerCheck
{
  public:
    // What the signed answer says about the release (its first resource).
    struct SignedRelease
    {
        std::string mVersion;
        std::string mSha256;
        // The installer's size in bytes; -1 when the answer gives none.
        int64_t mSize = -1;
        // The last segment of the installer's permalink.
        std::string mFileName;
    };
    struct Outcome
    {
        bool mAccepted = false;
        // Why it was refused, for the log and the user ("signature does not
        // match", "answer expired at 2027-01-31T00:00:00Z", ...).
        std::string mReason;
        SignedRelease mRelease;
    };

    explicit SignedAnswerCheck(const ReleaseTrust& trust)
        : SignedAnswerCheck(trust.mKeys, trust.mRecordDirectory, trust.mClock)
    {
    }
    // `keys` must outlive the check.
    SignedAnswerCheck(const Trust::TrustedKeyStore& keys, boost::filesystem::path recordDirectory,
                      std::function<std::time_t()> clock);

    // Verify, then raises the record to an accepted answer's version (a
    // failure to write it is logged on "update_manager").
    // `answer`: the exact bytes the server sent; `signature`: the text of
    // its ".minisig". Any bytes; never throws.
    Outcome Check(const std::string& sku, const std::string& answer,
                  const std::string& signature) const;
    // Every check, without touching the record.
    Outcome Verify(const std::string& sku, const std::string& answer,
                   const std::string& signature) const;

  private:
    const Trust::TrustedKeyStore& mKeys;
    boost::filesystem::path mRecordDirectory;
    std::function<std::time_t()> mClock;
};

} // namespace UpdateManager
} // namespace Korvane
