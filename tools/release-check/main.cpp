// updater-release-check: checks a published release the way the updater
// sees it, and prints one PASS or FAIL line per check.

#include "ReleaseCheck.h"
#include "ReleaseCheckOptions.h"
#include "basictools/logger/CLog.h"
#include "http/NetworkSettings.h"
#include "trust/MinisignPublicKey.h"

#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>

using Korvane::ReleaseCheck::CheckLine;
using Korvane::ReleaseCheck::ReleaseCheck;
using Korvane::ReleaseCheck::ReleaseCheckOptions;

namespace
{
constexpr std::streamsize kMaxKeyFile = 4096;

std::optional<Korvane::Trust::MinisignPublicKey> ReadKey(const std::string& path,
                                                         std::string& error)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
    {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(kMaxKeyFile) + 1, '\0');
    stream.read(&text[0], kMaxKeyFile + 1);
    text.resize(static_cast<size_t>(stream.gcount()));
    auto key = Korvane::Trust::MinisignPublicKey::FromFileText(text, error);
    if (!key)
        error = path + ": " + error;
    return key;
}
} // namespace

int main(int argc, char* argv[])
{
    // The engine's log writes on std::cout: standard output carries the
    // report alone, and the log goes to standard error with --log, else nowhere.
    std::ostream report(std::cout.rdbuf());
    std::cout.rdbuf(nullptr);

    std::string error;
    const auto options = ReleaseCheckOptions::Parse(argc, argv, error);
    if (!options)
    {
        std::cerr << "updater-release-check: " << error << "\n" << ReleaseCheckOptions::Usage();
        return 2;
    }
    if (options->mLog)
    {
        std::cout.rdbuf(std::cerr.rdbuf());
        CSingleton<CLog>::getInstance()->SetChannelLevels({{"web", eLogDebug}});
    }
    const auto key = ReadKey(options->mKeyFile, error);
    if (!key)
    {
        std::cerr << "updater-release-check: " << error << "\n";
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    ReleaseCheck check(Korvane::UpdateManager::NetworkSettings::FromEnvironment(), *key,
                       [] { return std::time(nullptr); });
    const std::vector<CheckLine> lines =
        check.Run(options->mAnswerUrl, options->mSku, options->mFull);
    for (const CheckLine& line : lines)
        report << line.Text() << "\n";
    report.flush();
    return ReleaseCheck::AllPassed(lines) ? 0 : 1;
}
