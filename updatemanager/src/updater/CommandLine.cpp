/*
 * Turns the updater's arguments into a CommandLine and prepares the relaunch. ParseCommandLine
 * quotes every argument after "--", RelaunchProgramPath strips the quotes from the first one again
 * to name the program, and RelaunchArgumentArray points an execv array at the strings themselves.
 */
#include "updater/CommandLine.h"

namespace Korvane
{
namespace Updater
{

namespace
{
const char kQuote = '"';
const char kSkuOption[] = "--product-sku";
const char kSeparator[] = "--";
const char kVersionOption[] = "--version";
const char kHelpOption[] = "--help";
} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine result;
    bool afterSeparator = false;
    bool expectSku = false;
    // Arguments that match nothing before "--" are ignored; after "--" even an option-like
    // argument goes to the relaunch.
    for (const std::string& argument : arguments)
    {
        if (afterSeparator)
            result.relaunchCommandLine.push_back(QuoteRelaunchArgument(argument));
        else if (expectSku)
        {
            // Whatever follows --product-sku is the SKU, so "--product-sku --help" gives the SKU
            // "--help"; a repeated option overwrites the SKU.
            result.sku = argument;
            expectSku = false;
        }
        else if (argument == kSkuOption)
            expectSku = true;
        else if (argument == kSeparator)
            afterSeparator = true;
        else if (result.request == CommandLineRequest::Update && argument == kVersionOption)
            result.request = CommandLineRequest::Version;
        else if (result.request == CommandLineRequest::Update && argument == kHelpOption)
            result.request = CommandLineRequest::Help;
    }
    // A lone "--product-sku" leaves expectSku set and is invalid; "--version" or "--help" alone is
    // invalid too, but its request is still recorded.
    result.valid = !expectSku && !result.sku.empty();
    return result;
}

std::string QuoteRelaunchArgument(const std::string& argument)
{
    if (argument.empty())
        return std::string(2, kQuote);

    // Only the missing ends are added and inner quotes are not escaped: abc gives "abc", and a"b
    // gives "a"b".
    std::string quoted = argument;
    if (quoted.front() != kQuote)
        quoted.insert(quoted.begin(), kQuote);
    if (quoted.back() != kQuote)
        quoted.push_back(kQuote);
    return quoted;
}

const char* UsageText()
{
    return "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
           "Example: updater --product-sku myproduct -- \"/Application/Korvane/My Product.app\" "
           "myarg1 myarg2\n";
}

std::string VersionText()
{
    return std::string("updater ") + UPDATER_VERSION + "\n";
}

std::string HelpText()
{
    // The std::string on the left turns each + into an append, so the macro can sit between
    // literal pieces that the compiler joins.
    return std::string(UsageText()) +
           "\n"
           "Options:\n"
           "  --product-sku SKU  the product to bring up to date\n"
           "  -- RELAUNCH_ARG    the product's command line, started again after the update\n"
           "  --version          print the version and exit\n"
           "  --help             print this help and exit\n"
           "\n"
           "Environment:\n"
           "  UPDATER_RESOURCE_SERVER   resource server [http://|https://]host[:port] (built in: " +
           UPDATER_DEFAULT_RESOURCE_SERVER +
           ")\n"
           "  UPDATER_CA_FILE           PEM bundle of CAs trusted for HTTPS besides the system's\n"
           "  UPDATER_LOG               log channels to enable, e.g. "
           "update_manager=info,download=debug\n"
           "  UPDATER_PLATFORM_ROOT     prefix for every absolute platform path (tests, demos)\n"
           "  http_proxy                proxy for http:// URLs\n"
           "  https_proxy, HTTPS_PROXY  proxy for https:// URLs (through CONNECT)\n"
           "  no_proxy, NO_PROXY        hosts and domains reached without a proxy\n"
           "  HOME                      the user's folder: the installer goes to its Downloads\n"
           "  XDG_STATE_HOME            where the updater keeps its records (~/.local/state)\n"
           "  XDG_CACHE_HOME            where it keeps the seed of later patches (~/.cache)\n"
           "  XDG_RUNTIME_DIR, TMPDIR   where the per-user helper's socket lies\n"
           "  DISPLAY                   the X display the window opens on\n";
}

std::string RelaunchProgramPath(const std::vector<std::string>& relaunchCommandLine)
{
    if (relaunchCommandLine.empty())
        return std::string();
    std::string path = relaunchCommandLine.front();
    // One quote is removed from each end if present; an empty vector or element gives an empty
    // path.
    if (!path.empty() && path.front() == kQuote)
        path.erase(path.begin());
    if (!path.empty() && path.back() == kQuote)
        path.pop_back();
    return path;
}

std::vector<char*> RelaunchArgumentArray(std::vector<std::string>& relaunchCommandLine)
{
    std::vector<char*> arguments;
    arguments.reserve(relaunchCommandLine.size() + 1);
    for (std::string& element : relaunchCommandLine)
        arguments.push_back(element.data());
    arguments.push_back(nullptr);
    return arguments;
}

} // namespace Updater
} // namespace Korvane
