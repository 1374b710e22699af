#pragma once

#include "platform/OsVersion.h"
#include "platform/UserDirectories.h"
#include "scanner/InstalledProductSources.h"

#include <ctime>
#include <functional>
#include <memory>

namespace Korvane
{
namespace Platform
{
class IPrivilegeBroker;
} // namespace Platform

namespace UpdateManager
{

class HttpResourceClient;
struct NetworkSettings;

// What the engine gets from the world around it, handed over at construction
// so that nothing in the engine reaches for a global or the environment.
// DefaultUpdateManagerContext (DefaultUpdateManagerContext.h) wires the real
// ones; tests put their own in place of any of them.
struct UpdateManagerContext
{
    // Makes the client of the resource queries, with the network settings
    // in force at the time of the query.
    std::function<std::unique_ptr<HttpResourceClient>(const NetworkSettings&)> mResourceClient;
    // The user's Downloads folder (installers) and the updater's state folder
    // (the record of the files it created there).
    Platform::UserDirectories mDirectories;
    // The current time (seconds since the epoch), for the expiry of signed
    // answers.
    std::function<std::time_t()> mClock;
    // Grants administrator rights and installs the helper tool for silent
    // installs; null: the platform's own, made on the first silent install.
    std::shared_ptr<Platform::IPrivilegeBroker> mPrivilegeBroker;
    // The running system's version, checked against a release's platform range.
    std::shared_ptr<const Platform::IOsVersionSource> mOsVersion;
    // Where the scanner finds the installed products besides the definition
    // file the engine is built with; by default none.
    InstalledProductSources mInstalledProducts;
};

} // namespace UpdateManager
} // namespace Korvane
