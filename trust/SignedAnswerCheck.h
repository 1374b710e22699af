#pragma once

#include "trust/TrustedKeyStore.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace Korvane
{
namespace Trust
{

// Decides whether a resource answer may be used in signed mode: the keys
// loaded whole (a key directory that cannot be listed or a key that cannot
// be read refuses every answer), its signature is by a trusted key, it has
// not expired, every resource names the SHA-256 of its installer, it
// describes the SKU asked for, and its version is not lower than the highest
// the record holds for the SKU. The updater keeps one record per user; the
// system helper keeps its own, which no user can lower. Both use this one
// check, so that both sides judge an answer alike.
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
        // The release's Debian package in its decompressed form (see
        // Delta::DebianPayload), which a patch builds: its size (-1 when the
        // answer gives no usable one) and SHA-256 (empty likewise).
        int64_t mPayloadSize = -1;
        std::string mPayloadSha256;
    };
    struct Outcome
    {
        bool mAccepted = false;
        // Why it was refused, for the log and the user ("signature does not
        // match", "answer expired at 2027-01-31T00:00:00Z", ...).
        std::string mReason;
        SignedRelease mRelease;
        // Check only: why the accepted version could not be recorded (the
        // answer is accepted all the same); empty when it was.
        std::string mRecordError;
    };

    // The largest answer and the deepest nesting read.
    static constexpr size_t kMaxAnswerSize = 4 << 20;
    static constexpr size_t kMaxAnswerDepth = 256;

    // `keys` must outlive the check.
    SignedAnswerCheck(const TrustedKeyStore& keys, boost::filesystem::path recordDirectory,
                      std::function<std::time_t()> clock);

    // Verify, then raises the record to an accepted answer's version.
    // `answer`: the exact bytes the server sent; `signature`: the text of
    // its ".minisig". Any bytes; never throws.
    Outcome Check(const std::string& sku, const std::string& answer,
                  const std::string& signature) const;
    // Every check, without touching the record.
    Outcome Verify(const std::string& sku, const std::string& answer,
                   const std::string& signature) const;

  private:
    const TrustedKeyStore& mKeys;
    boost::filesystem::path mRecordDirectory;
    std::function<std::time_t()> mClock;
};

} // namespace Trust
} // namespace Korvane
