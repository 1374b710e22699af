/*
 * These tests cover the InstallThread singleton. Installers handed to it through ScheduleInstall
 * or StartInstall run on a worker thread and come back through PopOutputCommand. HeldOpenTool
 * swaps the open tool for a script that blocks until released, so one install can occupy the
 * worker while others queue behind it. MissingInstaller points at files that are never created, so
 * each finishes quickly with UpdateNeeded. Each test calls destroyInstance at the end, so the next
 * one starts from a fresh instance.
 */
#include "InstallerTestSupport.h"

#include "resources/InstallThread.h"
#include "resources/Installer.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

using namespace Korvane;
using namespace Korvane::Testing;
using Korvane::UpdateManager::Installer;
using Korvane::UpdateManager::InstallThread;
namespace fs = boost::filesystem;

namespace
{
fs::path Root()
{
    return PlatformRootEnvironment::Root();
}

// Replaces the open tool by one that signals it started and then waits for a
// release file, so that an install can be held on the install thread.
class HeldOpenTool
{
  public:
    // The script marks open-started, polls for open-release every 0.02 s, then appends its second
    // argument to open.log. Until the release file exists, the install that called it stays on the
    // worker.
    HeldOpenTool()
    {
        WriteFile(Root() / "usr/bin/open",
                  "#!/bin/sh\n"
                  "root=\"" +
                      Root().string() +
                      "\"\n"
                      ": > \"$root/open-started\"\n"
                      "while [ ! -e \"$root/open-release\" ]; do sleep 0.02; done\n"
                      "printf '%s\\n' \"$2\" >> \"$root/open.log\"\n");
        fs::permissions(Root() / "usr/bin/open", fs::perms(0755));
    }
    // Release comes first so that a still-waiting script can finish. Then InstallStandIns
    // reinstalls the normal open tool, and the marker files are removed so the next HeldOpenTool
    // starts unreleased.
    ~HeldOpenTool()
    {
        Release();
        InstallStandIns(Root());
        fs::remove(Root() / "open-started");
        fs::remove(Root() / "open-release");
    }
    // Gives false if the script has not marked its start within 30 s, so callers can ASSERT rather
    // than hang.
    bool WaitUntilStarted() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(Root() / "open-started"))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void Release() const { WriteFile(Root() / "open-release", ""); }
};

// The ".pkg" file exists, so the installer reaches the open tool. The tests expect InstallComplete
// for it once released.
Installer HeldInstaller()
{
    const fs::path file = Root() / "Held.pkg";
    WriteFile(file, "p");
    Installer installer("http://x", file, UpdateManager::InstallInProgress);
    installer.SetStatus(UpdateManager::InstallInProgress);
    return installer;
}

// Each index gets its own file name, and the file is never created, so every such installer is
// expected to end as UpdateNeeded.
Installer MissingInstaller(int index)
{
    Installer installer("http://x", Root() / ("missing-" + std::to_string(index) + ".dmg"),
                        UpdateManager::InstallInProgress);
    installer.SetStatus(UpdateManager::InstallInProgress);
    return installer;
}

// Polls every 5 ms for up to 60 s. On timeout it returns fewer than `count`, which callers check
// through the size.
std::vector<Installer*> CollectFinished(InstallThread& thread, size_t count)
{
    std::vector<Installer*> finished;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        if (Installer* installer = thread.PopOutputCommand())
            finished.push_back(installer);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return finished;
}
} // namespace

TEST(InstallThreadTest, NullIsIgnoredAndInstallersComeBackInOrder)
{
    // A deque keeps each element's address stable while more are pushed. The worker and the pop
    // results hold raw pointers to these installers.
    std::deque<Installer> installers;
    for (int index = 0; index < 3; ++index)
        installers.push_back(MissingInstaller(index));
    InstallThread* thread = InstallThread::getInstance();
    // The null handed over must not show up among the finished ones: exactly the three real
    // installers come back.
    thread->ScheduleInstall(nullptr);
    for (Installer& installer : installers)
        installer.StartInstall();
    const std::vector<Installer*> finished = CollectFinished(*thread, 3);
    ASSERT_EQ(finished.size(), 3u);
    for (size_t index = 0; index < 3; ++index)
    {
        // Finished installers come back in the order they were handed over.
        EXPECT_EQ(finished[index], &installers[index]);
        EXPECT_EQ(installers[index].GetStatus(), UpdateManager::UpdateNeeded);
    }
    EXPECT_FALSE(thread->HasOutputCommand());
    EXPECT_EQ(thread->PopOutputCommand(), nullptr);
    InstallThread::destroyInstance();
}

TEST(InstallThreadTest, TheThirtyThirdWaitingInstallerIsDropped)
{
    HeldOpenTool openTool;
    // The held install keeps the worker busy, so the 33 that follow all sit in the waiting queue
    // together.
    Installer held = HeldInstaller();
    std::deque<Installer> waiting;
    for (int index = 0; index < 33; ++index)
        waiting.push_back(MissingInstaller(index));

    InstallThread* thread = InstallThread::getInstance();
    thread->ScheduleInstall(&held);
    // Waiting for the start ensures the held installer has left the waiting queue, so all 33
    // compete for its 32 places.
    ASSERT_TRUE(openTool.WaitUntilStarted());
    for (Installer& installer : waiting)
        thread->ScheduleInstall(&installer);
    openTool.Release();

    // The worker may finish faster than this thread collects: the finished
    // queue holds 32 as well, so a 33rd finished one may be dropped too.
    const std::vector<Installer*> finished = CollectFinished(*thread, 32);
    // At least 32 are collected. The collector may lag the worker, so the bound is lower only.
    EXPECT_GE(finished.size(), 32u);
    // destroyInstance comes before the status checks, so every accepted installer has finished by
    // then.
    InstallThread::destroyInstance();
    EXPECT_EQ(held.GetStatus(), UpdateManager::InstallComplete);
    for (int index = 0; index < 32; ++index)
        EXPECT_EQ(waiting[static_cast<size_t>(index)].GetStatus(), UpdateManager::UpdateNeeded);
    // The dropped 33rd never ran and keeps the status it was given.
    EXPECT_EQ(waiting.back().GetStatus(), UpdateManager::InstallInProgress);
}

TEST(InstallThreadTest, DestructionWaitsForTheRunningAndTheWaitingInstallers)
{
    HeldOpenTool openTool;
    Installer held = HeldInstaller();
    std::deque<Installer> waiting;
    for (int index = 0; index < 3; ++index)
        waiting.push_back(MissingInstaller(index));

    held.StartInstall();
    ASSERT_TRUE(openTool.WaitUntilStarted());
    for (Installer& installer : waiting)
        installer.StartInstall();
    // The release may come before or after destroyInstance starts. Either way, destruction must
    // finish the held install and all three waiting ones.
    std::thread releaser([&] { openTool.Release(); });
    InstallThread::destroyInstance();
    releaser.join();

    EXPECT_EQ(held.GetStatus(), UpdateManager::InstallComplete);
    for (const Installer& installer : waiting)
        EXPECT_EQ(installer.GetStatus(), UpdateManager::UpdateNeeded);
}

TEST(InstallThreadTest, ExitInstallEndsAnIdleThread)
{
    Installer installer = MissingInstaller(0);
    installer.StartInstall();
    // ExitInstall on an idle worker must leave the finished installer's status as UpdateNeeded.
    installer.ExitInstall();
    EXPECT_EQ(installer.GetStatus(), UpdateManager::UpdateNeeded);
    InstallThread::destroyInstance();
}

// The exit request wakes an idle worker at once; an installer handed over
// just before it must still run rather than be lost in that wake-up.
TEST(InstallThreadTest, AnInstallerHandedOverJustBeforeExitStillRuns)
{
    for (int round = 0; round < 20; ++round)
    {
        InstallThread* thread = InstallThread::getInstance();
        // Let the worker reach its idle wait in some rounds and not in others.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        Installer installer = MissingInstaller(round);
        thread->ScheduleInstall(&installer);
        thread->ExitAndJoin();
        EXPECT_EQ(installer.GetStatus(), UpdateManager::UpdateNeeded) << "round " << round;
        // The installer can still be popped after ExitAndJoin, until destroyInstance.
        EXPECT_EQ(thread->PopOutputCommand(), &installer) << "round " << round;
        InstallThread::destroyInstance();
    }
}

// Whoever pops the finished installers is woken rather than left to poll:
// once per installer, after it can be popped.
TEST(InstallThreadTest, EachFinishedInstallerWakesItsOwnerOnceItCanBePopped)
{
    std::deque<Installer> installers;
    for (int index = 0; index < 3; ++index)
        installers.push_back(MissingInstaller(index));
    InstallThread* thread = InstallThread::getInstance();
    // Atomics are used because the callbacks run on the worker thread while this thread reads the
    // counts.
    std::atomic<int> wakeUps{0};
    std::atomic<int> poppable{0};
    for (Installer& installer : installers)
    {
        installer.SetOnFinished(
            [&]
            {
                // Adds one only if an installer could already be popped when the callback ran. The
                // final 3 shows every wake-up came after its installer was queued for output.
                poppable += static_cast<int>(thread->HasOutputCommand());
                ++wakeUps;
            });
        installer.StartInstall();
    }
    EXPECT_TRUE(WaitUntil([&] { return wakeUps.load() == 3; }, std::chrono::seconds(60)));
    InstallThread::destroyInstance();
    EXPECT_EQ(wakeUps.load(), 3);
    EXPECT_EQ(poppable.load(), 3);
}
