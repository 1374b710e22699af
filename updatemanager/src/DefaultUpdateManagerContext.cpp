#include "DefaultUpdateManagerContext.h"

#include "http/NetworkSettings.h"
#include "platform/PlatformRoot.h"
#include "resources/HttpResourceClient.h"

namespace Korvane
{
namespace UpdateManager
{

UpdateManagerContext DefaultUpdateManagerContext(const Platform::UserDirectories& directories)
{
    UpdateManagerContext context;
    context.mResourceClient = [](const NetworkSettings& network)
    { return std::make_unique<HttpResourceClient>(network); };
    context.mDirectories = directories;
    context.mClock = [] { return std::time(nullptr); };
    // The platform's own broker needs the running executable's directory: the
    // installer makes it when a silent install first asks for it.
    context.mPrivilegeBroker = nullptr;
    // The system's source lives as long as the process: nothing to own.
    context.mOsVersion = std::shared_ptr<const Platform::IOsVersionSource>(
        std::shared_ptr<const Platform::IOsVersionSource>(), &Platform::SystemOsVersionSource());
    // What makers dropped into the platform's /etc/updater, and dpkg's database.
    context.mInstalledProducts = InstalledProductSources::UnderRoot(Platform::PlatformRoot());
    return context;
}

UpdateManagerContext DefaultUpdateManagerContext()
{
    return DefaultUpdateManagerContext(Platform::UserDirectories::FromEnvironment());
}

} // namespace UpdateManager
} // namespace Korvane
