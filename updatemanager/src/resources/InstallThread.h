#pragma once

#include "basictools/CSingleton.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Korvane
{
namespace UpdateManager
{

class Installer;

// The process-wide install worker: runs installers one at a time and hands
// each back when done. ScheduleInstall and PopOutputCommand are called from
// one thread (the GUI thread), the worker is the other end of both queues.
// Installers are held by address: each must stay alive until popped.
class InstallThread : public CSingleton<InstallThread>
{
  public:
    static constexpr size_t kQueueCapacity = 32;

    InstallThread();
    // Ends the worker after every installer already waiting has run.
    ~InstallThread() override;

    // Null is ignored; dropped without a message when 32 are waiting.
    void ScheduleInstall(Installer* installer);
    bool HasOutputCommand();
    // The oldest finished installer, or null.
    Installer* PopOutputCommand();
    void ExitAndJoin();

  private:
    void Run();
    void RequestExit();
    // Sleeps for the idle period, or less when an exit is requested.
    void WaitIdle();

    std::thread mInstallThread;
    std::atomic<bool> mExit{false};
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> mPending;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> mFinished;
    // Only cuts the idle sleep short on an exit request, so that the program
    // can relaunch the product without waiting out the sleep; new
    // installers are still picked up by polling.
    std::mutex mIdleMutex;
    std::condition_variable mIdleWake;
};

} // namespace UpdateManager
} // namespace Korvane
