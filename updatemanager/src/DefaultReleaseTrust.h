#pragma once

#include "resources/ReleaseTrust.h"

#include <memory>

namespace Korvane
{
namespace UpdateManager
{

// What the application verifies releases by: the keys in
// "<platform root>/etc/updater/trusted-keys/*.pub" plus the key built in at
// configure time (UPDATER_TRUSTED_KEY), with the accepted versions recorded in
// "$XDG_STATE_HOME/updater" (by default "~/.local/state/updater"). The only
// place that reads XDG_STATE_HOME.
std::shared_ptr<const ReleaseTrust> DefaultReleaseTrust();

} // namespace UpdateManager
} // namespace Korvane
