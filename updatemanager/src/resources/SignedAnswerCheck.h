#pragma once

#include "resources/ReleaseTrust.h"

#include <string>

namespace Korvane
{
namespace UpdateManager
{

// Decides whether a resource answer may be used in signed mode: its
// signature is by a trusted key, it has not expired, every resource names
// the SHA-256 of its installer, and its version is not lower than the highest
// this user has accepted for the SKU. An accepted answer raises that record.
class SignedAnswerCheck
{
  public:
    struct Outcome
    {
        bool mAccepted = false;
        // Why it was refused, for the log and the user ("signature does not
        // match", "answer expired at 2027-01-31T00:00:00Z", ...).
        std::string mReason;
    };

    explicit SignedAnswerCheck(const ReleaseTrust& trust) : mTrust(trust) {}

    // `answer`: the exact bytes the server sent; `signature`: the text of
    // its ".minisig". Any bytes; never throws.
    Outcome Check(const std::string& sku, const std::string& answer,
                  const std::string& signature) const;

  private:
    const ReleaseTrust& mTrust;
};

} // namespace UpdateManager
} // namespace Korvane
