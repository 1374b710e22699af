/*
 * Reads the command line for updater-release-check and supplies its usage text. It accepts two
 * flags, --key and --sku with a value each, and exactly one positional answer URL. Parse returns
 * nullopt with `error` set for bad input, and both the URL and --key are required.
 */
#include "ReleaseCheckOptions.h"

namespace Korvane
{
namespace ReleaseCheck
{

std::optional<ReleaseCheckOptions> ReleaseCheckOptions::Parse(int argc, const char* const argv[],
                                                              std::string& error)
{
    ReleaseCheckOptions options;
    for (int index = 1; index < argc; ++index)
    {
        const std::string argument = argv[index];
        // These flags take no value. Repeating one changes nothing.
        if (argument == "--full" || argument == "--log")
        {
            (argument == "--full" ? options.mFull : options.mLog) = true;
            continue;
        }
        if (argument == "--key" || argument == "--sku")
        {
            // A valued option as the last argument has nothing to take. A repeated --key or --sku
            // keeps the last value.
            if (index + 1 >= argc)
            {
                error = argument + " needs a value";
                return std::nullopt;
            }
            (argument == "--key" ? options.mKeyFile : options.mSku) = argv[++index];
            continue;
        }
        // rfind at position 0 tests for a leading '-'. An unknown option, or a second positional
        // URL, is refused.
        if (argument.rfind("-", 0) == 0 || !options.mAnswerUrl.empty())
        {
            error = "unexpected argument: " + argument;
            return std::nullopt;
        }
        options.mAnswerUrl = argument;
    }
    if (options.mAnswerUrl.empty() || options.mKeyFile.empty())
    {
        error = "an answer URL and --key are required";
        return std::nullopt;
    }
    return options;
}

const char* ReleaseCheckOptions::Usage()
{
    return "usage: updater-release-check --key PUBLIC_KEY_FILE [--sku SKU] [--full] [--log] "
           "ANSWER_URL\n"
           "  ANSWER_URL: https://HOST/api/resources/soft/<sku>/<platform>/latest\n"
           "  Prints one PASS or FAIL line per check; status 1 when any failed.\n"
           "  --full: also download the installer; --log: every request on standard error.\n";
}

} // namespace ReleaseCheck
} // namespace Korvane
