#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace Korvane
{
namespace UpdateManager
{

// Runs an action once a deadline passes while it is armed. It bounds a wait
// that per-receive time-outs cannot: a peer that sends one byte every few
// seconds never lets a receive time out. The action runs on the watchdog's
// own thread, started on the first Arm, and must be safe to call from there.
//
//   DeadlineWatchdog watchdog([&] { ::shutdown(socket, SHUT_RDWR); });
//   watchdog.Arm(Clock::now() + 30s);
//   ReadHead(socket);                 // ends early once the socket is shut
//   const bool late = watchdog.Disarm();
class DeadlineWatchdog
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineWatchdog(std::function<void()> onExpiry);
    // Stops the thread; an action under way ends first.
    ~DeadlineWatchdog();
    DeadlineWatchdog(const DeadlineWatchdog&) = delete;
    DeadlineWatchdog& operator=(const DeadlineWatchdog&) = delete;

    // Watches `deadline` in place of any earlier one.
    void Arm(Clock::time_point deadline);
    // Stops watching; returns whether the deadline passed (and the action
    // ran or is running) since the last Arm.
    bool Disarm();
    // Whether the deadline of the current arming has passed.
    bool HasFired() const;

  private:
    void Watch();

    const std::function<void()> mOnExpiry;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::optional<Clock::time_point> mDeadline;
    bool mFired = false;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace UpdateManager
} // namespace Korvane
