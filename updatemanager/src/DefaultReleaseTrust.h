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
// the user's state directory.
std::shared_ptr<const ReleaseTrust>
DefaultReleaseTrust(const boost::filesystem::path& stateDirectory);

} // namespace UpdateManager
} // namespace Korvane
