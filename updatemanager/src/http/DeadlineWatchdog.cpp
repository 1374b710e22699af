#include "http/DeadlineWatchdog.h"

#include <utility>

namespace Korvane
{
namespace UpdateManager
{

DeadlineWatchdog::DeadlineWatchdog(std::function<void()> onExpiry) : mOnExpiry(std::move(onExpiry))
{
}

DeadlineWatchdog::~DeadlineWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    if (mThread.joinable())
        mThread.join();
}

void DeadlineWatchdog::Arm(Clock::time_point deadline)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDeadline = deadline;
        mFired = false;
        if (!mThread.joinable())
            mThread = std::thread([this] { Watch(); });
    }
    mChanged.notify_all();
}

bool DeadlineWatchdog::Disarm()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDeadline.reset();
    return std::exchange(mFired, false);
}

bool DeadlineWatchdog::HasFired() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFired;
}

void DeadlineWatchdog::Watch()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping)
    {
        if (!mDeadline)
        {
            mChanged.wait(lock);
            continue;
        }
        const Clock::time_point deadline = *mDeadline;
        mChanged.wait_until(lock, deadline);
        // Disarmed, armed again or stopped while waiting: look again.
        if (mStopping || mDeadline != deadline || Clock::now() < deadline)
            continue;
        mDeadline.reset();
        mFired = true;
        // Unlocked: the action may take locks of its own, and whoever they
        // guard may call in here meanwhile.
        lock.unlock();
        mOnExpiry();
        lock.lock();
    }
}

} // namespace UpdateManager
} // namespace Korvane
