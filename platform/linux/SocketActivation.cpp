/*
 * Claims a single systemd socket-activation descriptor when LISTEN_PID names this process and
 * LISTEN_FDS is 1.
 */
#include "platform/SocketActivation.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace Korvane
{
namespace Platform
{
namespace
{
constexpr int kFirstActivatedDescriptor = 3;

bool ReadsAs(const char* text, long expected)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole string must be a number: "12x" is rejected.
    return *end == '\0' && value == expected;
}
} // namespace

int TakeActivatedSocket()
{
    const char* count = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    const bool forUs = ReadsAs(pid, static_cast<long>(getpid())) && ReadsAs(count, 1);
    // Cleared in every case so programs started later do not take the handover as theirs.
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDNAMES");
    return forUs ? kFirstActivatedDescriptor : -1;
}

} // namespace Platform
} // namespace Korvane
