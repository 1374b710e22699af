#pragma once

#include <chrono>
#include <thread>

namespace Korvane
{
namespace Testing
{

// Polls `condition` until it holds or `bound` has passed; whether it held.
// Tests wait for events with a generous bound, never for a time.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(60),
               std::chrono::milliseconds poll = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace Testing
} // namespace Korvane
