#pragma once

#include "support/TempDirectory.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Korvane
{
namespace Testing
{

// Drives the real minisign in a temporary directory: makes unencrypted key
// pairs and signs files with them, as a maker would.
class MinisignTool
{
  public:
    MinisignTool();

    // Empty when minisign is not installed (tests then skip).
    bool Available() const { return !mProgram.empty(); }
    const TempDirectory& Directory() const { return mDirectory; }

    struct KeyPair
    {
        boost::filesystem::path mPublicKeyFile;
        boost::filesystem::path mSecretKeyFile;
        // What minisign printed when it made the key, for cross-checks.
        std::string mGeneratorOutput;
    };
    // `name`.pub and `name`.key in `directory` (the tool's own by default).
    KeyPair GenerateKey(const std::string& name, const boost::filesystem::path& directory = {});

    struct SignOptions
    {
        bool mLegacy = false;        // -l: sign the raw message ("Ed")
        std::string mTrustedComment; // -t, when not empty
    };
    // Signs `message` (written to a file first) and returns the .minisig text.
    std::string Sign(const KeyPair& key, const std::string& message, const SignOptions& options);
    // minisign's own verdict on the signature, for cross-checks.
    bool VerifiesWithMinisign(const KeyPair& key, const std::string& message,
                              const std::string& signatureText);

  private:
    boost::filesystem::path mProgram;
    TempDirectory mDirectory;
    int mFileCounter = 0;
};

} // namespace Testing
} // namespace Korvane
