/*
 * Builds one shared, read-only release trust from the platform-rooted key directory, the build's
 * UPDATER_TRUSTED_KEY and the given state directory.
 */
#include "DefaultReleaseTrust.h"

#include "platform/PlatformRoot.h"

namespace Korvane
{
namespace UpdateManager
{
namespace
{
constexpr const char* kTrustedKeyDirectory = "/etc/updater/trusted-keys";
} // namespace

std::shared_ptr<const ReleaseTrust>
DefaultReleaseTrust(const boost::filesystem::path& stateDirectory)
{
    return std::make_shared<const ReleaseTrust>(ReleaseTrust::Load(
        Platform::PlatformPath(kTrustedKeyDirectory), UPDATER_TRUSTED_KEY, stateDirectory));
}

} // namespace UpdateManager
} // namespace Korvane
