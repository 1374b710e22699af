#include "DefaultReleaseTrust.h"

#include "platform/PlatformRoot.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
constexpr const char* kTrustedKeyDirectory = "/etc/updater/trusted-keys";

boost::filesystem::path HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return home;
    std::vector<char> buffer(16384);
    struct passwd entry
    {
    };
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return boost::filesystem::path();
}

// Only an absolute XDG_STATE_HOME counts, as the base directory rules say.
boost::filesystem::path StateDirectory()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state == '/')
        return boost::filesystem::path(state) / "updater";
    return HomeDirectory() / ".local" / "state" / "updater";
}
} // namespace

std::shared_ptr<const ReleaseTrust> DefaultReleaseTrust()
{
    return std::make_shared<const ReleaseTrust>(ReleaseTrust::Load(
        Platform::PlatformPath(kTrustedKeyDirectory), UPDATER_TRUSTED_KEY, StateDirectory()));
}

} // namespace UpdateManager
} // namespace Korvane
