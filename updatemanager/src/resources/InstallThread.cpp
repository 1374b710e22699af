#include "resources/InstallThread.h"

#include "basictools/logger/CLog.h"
#include "resources/Installer.h"

#include <functional>

namespace Korvane
{
namespace UpdateManager
{

InstallThread::InstallThread()
{
    mInstallThread = std::thread([this] { Run(); });
}

InstallThread::~InstallThread()
{
    ExitAndJoin();
}

void InstallThread::ScheduleInstall(Installer* installer)
{
    if (installer == nullptr)
        return;
    {
        // Under the mutex, so that the worker cannot miss the wake-up
        // between finding the queue empty and starting to wait.
        std::lock_guard<std::mutex> lock(mIdleMutex);
        (void)mPending.push(installer);
    }
    mIdleWake.notify_all();
}

bool InstallThread::HasOutputCommand()
{
    return mFinished.read_available() > 0;
}

Installer* InstallThread::PopOutputCommand()
{
    Installer* installer = nullptr;
    if (!mFinished.pop(installer))
        return nullptr;
    return installer;
}

void InstallThread::ExitAndJoin()
{
    RequestExit();
    if (mInstallThread.joinable())
        mInstallThread.join();
}

void InstallThread::RequestExit()
{
    {
        // Under the mutex, so that the worker cannot miss the wake-up
        // between testing the flag and starting to wait.
        std::lock_guard<std::mutex> lock(mIdleMutex);
        mExit = true;
    }
    mIdleWake.notify_all();
}

void InstallThread::WaitIdle()
{
    std::unique_lock<std::mutex> lock(mIdleMutex);
    mIdleWake.wait(lock, [this] { return mExit.load() || mPending.read_available() > 0; });
}

void InstallThread::Run()
{
    CSingleton<CLog>::getInstance()->buildLog("install", eLogInfo, "Start install thread");
    // An exit request ends the thread only once nothing is waiting, so that
    // an installer handed over just before the request still runs.
    if (mExit && mPending.read_available() == 0)
        return;
    for (;;)
    {
        Installer* installer = nullptr;
        if (!mPending.pop(installer))
        {
            WaitIdle();
            if (mExit && mPending.read_available() == 0)
                return;
            continue;
        }
        if (installer == nullptr)
            continue;
        // Taken before the installer is handed back: from then on it is the
        // other thread's.
        const std::function<void()> onFinished = installer->GetOnFinished();
        installer->Run();
        (void)mFinished.push(installer);
        if (onFinished)
            onFinished();
    }
}

} // namespace UpdateManager
} // namespace Korvane
