/*
 * Drives the minisign program through RunProgram to make key pairs, sign messages and check
 * signatures, passing data to it only through files in the tool's temporary directory. Each Sign
 * and VerifiesWithMinisign call writes its message and signature under a new name built from a
 * shared counter, so one call's files never overwrite another's. Key generation and signing report
 * a nonzero exit status as a non-fatal gtest failure that shows the program's output. Verification
 * instead returns whether the exit status was zero.
 */
#include "support/MinisignTool.h"

#include "support/ProgramRun.h"

#include <gtest/gtest.h>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Testing
{

MinisignTool::MinisignTool() : mProgram(FindProgram("minisign")) {}

MinisignTool::KeyPair MinisignTool::GenerateKey(const std::string& name, const fs::path& directory)
{
    const fs::path where = directory.empty() ? mDirectory.Path() : directory;
    KeyPair key{where / (name + ".pub"), where / (name + ".key"), ""};
    const ProgramResult result =
        RunProgram({mProgram.string(), "-G", "-W", "-p", key.mPublicKeyFile.string(), "-s",
                    key.mSecretKeyFile.string()},
                   mDirectory.Path());
    // EXPECT rather than ASSERT, so the key's paths are returned even when generation failed and
    // the test decides how to go on.
    EXPECT_EQ(result.mExitStatus, 0) << result.mOutput;
    key.mGeneratorOutput = result.mOutput;
    return key;
}

std::string MinisignTool::Sign(const KeyPair& key, const std::string& message,
                               const SignOptions& options)
{
    // Pre-increment: the first call writes "message-1". The counter is shared with
    // VerifiesWithMinisign, whose files use the "checked-" stem.
    const std::string stem = "message-" + std::to_string(++mFileCounter);
    const fs::path messageFile = mDirectory / stem;
    const fs::path signatureFile = mDirectory / (stem + ".minisig");
    WriteFile(messageFile, message);
    std::vector<std::string> arguments{mProgram.string(),
                                       "-S",
                                       "-s",
                                       key.mSecretKeyFile.string(),
                                       "-m",
                                       messageFile.string(),
                                       "-x",
                                       signatureFile.string()};
    // Options only add arguments; with defaults the command is the plain -S call above.
    if (options.mLegacy)
        arguments.push_back("-l");
    if (!options.mTrustedComment.empty())
    {
        arguments.push_back("-t");
        arguments.push_back(options.mTrustedComment);
    }
    const ProgramResult result = RunProgram(arguments, mDirectory.Path());
    EXPECT_EQ(result.mExitStatus, 0) << result.mOutput;
    return ReadFile(signatureFile);
}

bool MinisignTool::VerifiesWithMinisign(const KeyPair& key, const std::string& message,
                                        const std::string& signatureText)
{
    const std::string stem = "checked-" + std::to_string(++mFileCounter);
    const fs::path messageFile = mDirectory / stem;
    const fs::path signatureFile = mDirectory / (stem + ".minisig");
    WriteFile(messageFile, message);
    WriteFile(signatureFile, signatureText);
    const ProgramResult result =
        RunProgram({mProgram.string(), "-V", "-q", "-p", key.mPublicKeyFile.string(), "-m",
                    messageFile.string(), "-x", signatureFile.string()},
                   mDirectory.Path());
    // Any nonzero status counts as rejection, whatever the cause.
    return result.mExitStatus == 0;
}

} // namespace Testing
} // namespace Korvane
