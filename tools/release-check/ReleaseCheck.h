#pragma once

#include "http/NetworkSettings.h"
#include "trust/MinisignPublicKey.h"
#include "trust/TrustedKeyStore.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
class HttpClient;
class HttpResourceClient;
} // namespace UpdateManager

namespace ReleaseCheck
{

// The outcome of one check, printed as one line: "PASS name: detail".
struct CheckLine
{
    std::string mName;
    bool mPassed = false;
    std::string mDetail;

    std::string Text() const;
};

// Checks a published release from the outside, with the updater's own HTTP
// client (its TLS, proxy and redirect rules) and its own verdict on signed
// answers: what a maker runs against a host or CDN before users do.
//
// The checks, always in this order and each reported:
//   answer     the answer is fetched whole and is a resource answer;
//   signature  its signature (<answer URL>.minisig) is fetched;
//   signed     the signature is by the given key and the answer is one the
//              updater accepts in signed mode (fresh, with a SHA-256, for
//              this SKU), as for a user who never accepted a version before;
//   range      the installer's permalink answers a byte range with 206;
//   size       the host's size of the installer is the answer's;
//   sha256     (full checks only) the downloaded installer's SHA-256 and
//              size are the answer's.
class ReleaseCheck
{
  public:
    ReleaseCheck(UpdateManager::NetworkSettings network, const Trust::MinisignPublicKey& key,
                 std::function<std::time_t()> clock);

    // `sku`: the product the answer must describe; empty: the SKU in the
    // answer URL's path (.../api/resources/soft/<sku>/<platform>/latest),
    // else the answer's own.
    std::vector<CheckLine> Run(const std::string& answerUrl, const std::string& sku, bool full);

    static bool AllPassed(const std::vector<CheckLine>& lines);

  private:
    // What the answer says about its installer.
    struct Installer
    {
        std::string mPermalink;
        int64_t mSize = -1;
        std::string mSha256;
    };

    // Answer and signature come over one client, as in the updater.
    static CheckLine FetchAnswer(UpdateManager::HttpResourceClient& client, const std::string& url,
                                 std::optional<std::string>& answer);
    static CheckLine FetchSignature(UpdateManager::HttpResourceClient& client,
                                    const std::string& url, std::optional<std::string>& signature);
    CheckLine CheckSigned(const std::string& sku, const std::optional<std::string>& answer,
                          const std::optional<std::string>& signature) const;
    // The range and size lines.
    std::vector<CheckLine> ProbeRange(const std::optional<Installer>& installer) const;
    CheckLine Download(const std::optional<Installer>& installer) const;

    static std::optional<Installer> InstallerOf(const std::optional<std::string>& answer);
    static std::string SkuOf(const std::string& answerUrl, const std::string& given,
                             const std::optional<std::string>& answer);
    // Why a request through `client` failed, in a maker's words;
    // `clientFailure`: what the client itself said, if anything.
    static std::string FailureOf(const UpdateManager::HttpClient& client,
                                 const std::string& clientFailure = std::string());

    UpdateManager::NetworkSettings mNetwork;
    Trust::MinisignPublicKey mKey;
    Trust::TrustedKeyStore mKeys;
    std::function<std::time_t()> mClock;
};

} // namespace ReleaseCheck
} // namespace Korvane
