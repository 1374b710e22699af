#pragma once

#include "SystemLayout.h"

#include "trust/TrustedKeyStore.h"

#include <string>

namespace Korvane
{
namespace Helper
{

// The makers' keys the system helper trusts, and the trust anchors they
// stand on: whoever can change a key, its directory, the platform root or a
// directory above them could make themselves a maker.
struct SystemKeys
{
    Trust::TrustedKeyStore mKeys;
    // Why the anchors must not be trusted (the helper refuses to start, or
    // refuses the install); empty when they may.
    std::string mRefusal;

    // The platform root and every directory above the key directory must be
    // root's and not writable by others (sticky ones excepted); the key
    // directory (opened without following a link) and each "*.pub" in it
    // root's and writable by nobody else, as their open descriptors show.
    // Keys that cannot be read or parsed set the store's load failure. A
    // missing key directory holds no key.
    static SystemKeys Load(const SystemLayout& layout, const std::string& compiledInKey);
};

} // namespace Helper
} // namespace Korvane
