/*
 * Turns the helper's argv into HelperOptions, or nullopt when anything is off. Options are matched
 * one at a time. One that takes a value uses up the next argument only when that value is valid;
 * otherwise the whole command line is refused. After the loop, the mode rules refuse per-user
 * options given with --system, and root directories given without it. Last, both roots lose their
 * trailing slashes.
 */
#include "HelperOptions.h"

#include <cerrno>
#include <cstdlib>

namespace Korvane
{
namespace Helper
{
namespace
{
// Without trailing slashes; "/" (the machine itself) becomes empty.
std::string WithoutTrailingSlashes(std::string path)
{
    // At least one character stays, so "///" shrinks to "/" and is then turned into the empty
    // string; "/opt/x/" becomes "/opt/x".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path == "/" ? std::string() : path;
}

bool ParseNumber(const char* text, unsigned long maximum, unsigned long& value)
{
    // A leading digit is required because strtoul would also take leading spaces and a sign, and
    // "-1" would wrap to a huge value.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // errno is cleared first because strtoul reports overflow only by setting ERANGE.
    errno = 0;
    value = std::strtoul(text, &end, 10);
    // The whole text must be digits: "12x" stops at 'x', so *end is not '\0' and the parse fails.
    return errno == 0 && end != text && *end == '\0' && value <= maximum;
}
} // namespace

std::optional<HelperOptions> ParseHelperOptions(int argc, const char* const* argv)
{
    HelperOptions options;
    bool perUserOption = false;
    bool rootGiven = false;
    for (int index = 1; index < argc; ++index)
    {
        const std::string option = argv[index];
        // This is null for the last argument, so a value-taking option at the end of argv falls to
        // the final else.
        const char* value = index + 1 < argc ? argv[index + 1] : nullptr;
        unsigned long number = 0;
        if (option == "--system")
            options.mSystem = true;
        else if (option == "--detach")
            options.mDetach = perUserOption = true;
        else if (option == "--platform-root" && value != nullptr && value[0] == '/')
        {
            // Only an absolute path is taken; a relative or missing value makes the whole parse
            // return nullopt.
            options.mPlatformRoot = value;
            rootGiven = true;
            // This skips the value just used, so it is not read as an option.
            ++index;
        }
        else if (option == "--dpkg-root" && value != nullptr && value[0] == '/')
        {
            options.mDpkgRoot = value;
            rootGiven = true;
            ++index;
        }
        else if (option == "--user" && ParseNumber(value, 0xfffffffeUL, number))
        {
            // The bound 0xfffffffe keeps the number within 32 bits and excludes 0xffffffff.
            options.mUser = static_cast<uid_t>(number);
            options.mUserGiven = perUserOption = true;
            ++index;
        }
        else if (option == "--idle-exit" && ParseNumber(value, 86400, number))
        {
            options.mIdleExitSeconds = static_cast<unsigned>(number);
            perUserOption = true;
            ++index;
        }
        else
            return std::nullopt;
    }
    // For example, "--system --idle-exit 5" fails here, and so does "--dpkg-root /x" without
    // --system. A repeated option just overwrites the earlier value.
    if ((options.mSystem && perUserOption) || (!options.mSystem && rootGiven))
        return std::nullopt;
    options.mPlatformRoot = WithoutTrailingSlashes(options.mPlatformRoot);
    options.mDpkgRoot = WithoutTrailingSlashes(options.mDpkgRoot);
    return options;
}

} // namespace Helper
} // namespace Korvane
