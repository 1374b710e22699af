#pragma once

#include "UpdateManagerContext.h"

namespace Korvane
{
namespace UpdateManager
{

// The real collaborators: an HTTP(S) resource client, the system clock, the
// platform's privilege broker, the system's own version and the installed
// products' sources under the platform root, with `directories`.
UpdateManagerContext DefaultUpdateManagerContext(const Platform::UserDirectories& directories);
// The same with the folders this process's environment names
// (Platform::UserDirectories::FromEnvironment).
UpdateManagerContext DefaultUpdateManagerContext();

} // namespace UpdateManager
} // namespace Korvane
