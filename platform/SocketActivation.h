#pragma once

namespace Korvane
{
namespace Platform
{

// The listening socket a service manager handed this process (systemd's
// LISTEN_FDS protocol: descriptors from 3 on, LISTEN_PID naming this
// process), or -1 when there is none. Takes exactly one socket. Unsets both
// variables whatever they say, so that no child sees them. Call once, at the
// start of main.
int TakeActivatedSocket();

} // namespace Platform
} // namespace Korvane
