#pragma once

#include <optional>
#include <string>

namespace Korvane
{
namespace ReleaseCheck
{

// updater-release-check --key PUBLIC_KEY_FILE [--sku SKU] [--full] [--log] ANSWER_URL
struct ReleaseCheckOptions
{
    // The URL the updater asks: .../api/resources/soft/<sku>/<platform>/latest.
    std::string mAnswerUrl;
    // A minisign public key file (as `minisign -G` writes it).
    std::string mKeyFile;
    // The product the answer must describe; empty: the SKU in the URL's path.
    std::string mSku;
    // Also download the installer and compare its SHA-256.
    bool mFull = false;
    // Show the requests and responses (the engine's "web" log) on standard error.
    bool mLog = false;

    // nullopt (with `error` set) for a bad command line.
    static std::optional<ReleaseCheckOptions> Parse(int argc, const char* const argv[],
                                                    std::string& error);
    static const char* Usage();
};

} // namespace ReleaseCheck
} // namespace Korvane
