/*
 * Tests the single-worker job queue made by ActiveDownloader::createActive. Jobs sent from any
 * thread run one at a time on a thread other than the caller's, in the order the sends reached the
 * queue. Destroying the object runs every job still queued before the worker exits and logs its
 * exit. The jobs are plain callables, and the tests watch them through shared vectors, atomics and
 * promises. They also search the captured "download" log to put the start, job and exit lines in
 * order.
 */
#include "resources/Active.h"

#include "basictools/logger/CLog.h"
#include "support/CapturedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using Korvane::Testing::CapturedLog;
using Korvane::UpdateManager::ActiveDownloader;

TEST(ActiveDownloaderTest, JobsFromSeveralThreadsRunOneAtATimeInSendOrder)
{
    // 4 producers of 250 jobs each make 1000 jobs, so executed must end up holding exactly 0 to
    // 999 in that order.
    constexpr int kProducers = 4;
    constexpr int kJobsEach = 250;

    std::vector<int> executed; // touched only by the worker until it is joined
    // running counts the jobs currently inside their body, and overlaps counts every job that
    // started while another was still running.
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    {
        // Leaving this scope destroys active. The test relies on that running every queued job and
        // ending the worker first, so executed is complete and no longer shared when it is read
        // below.
        auto active = ActiveDownloader::createActive("order");
        // Numbers are handed out under the same lock as Send, so number order
        // is the order in which the sends reached the queue.
        std::mutex sendMutex;
        int next = 0;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back(
                [&]
                {
                    for (int i = 0; i < kJobsEach; ++i)
                    {
                        std::lock_guard<std::mutex> lock(sendMutex);
                        const int number = next++;
                        active->Send(
                            [&, number]
                            {
                                // fetch_add returns the count before the increment, so any
                                // non-zero value means another job had not yet left its body.
                                if (running.fetch_add(1) != 0)
                                    ++overlaps;
                                executed.push_back(number);
                                // Yielding widens the window in which a second job running at the
                                // same time would be caught.
                                std::this_thread::yield();
                                running.fetch_sub(1);
                            });
                    }
                });
        for (auto& producer : producers)
            producer.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    // The size is asserted before indexing, so the loop below cannot read past the end.
    ASSERT_EQ(executed.size(), static_cast<size_t>(kProducers * kJobsEach));
    for (size_t i = 0; i < executed.size(); ++i)
        ASSERT_EQ(executed[i], static_cast<int>(i));
}

TEST(ActiveDownloaderTest, DestructionRunsQueuedJobsBeforeExiting)
{
    // Captures the "download" channel, so the worker's start and exit lines and the jobs' own
    // lines can be ordered by their position in one string.
    CapturedLog capture("download");

    std::vector<int> executed;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto active = ActiveDownloader::createActive("drain");
    // The first job blocks the worker until gate is set, which keeps the twenty jobs after it
    // queued.
    active->Send([opened] { opened.wait(); });
    for (int i = 0; i < 20; ++i)
        active->Send(
            [&executed, i]
            {
                executed.push_back(i);
                CSingleton<CLog>::getInstance()->buildLog("download", eLogDebug, "job ", i);
            });

    // The jobs are still queued behind the gate when destruction begins.
    std::thread opener([&gate] { gate.set_value(); });
    // reset may begin while the first job is still waiting. The gate is opened from another thread
    // because this thread is blocked inside the destructor, which must wait for the gate and then
    // run the other twenty jobs.
    active.reset();
    opener.join();

    ASSERT_EQ(executed.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(executed[i], i);

    const std::string log = capture.Release();
    // The find offsets give the order of the lines: start must come before "job 19", and "job 19"
    // before exit.
    const auto start = log.find("ActiveDownloader Start Threaddrain");
    const auto lastJob = log.find("job 19");
    const auto exit = log.find("ActiveDownloader Exit Threaddrain");
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(lastJob, std::string::npos) << log;
    ASSERT_NE(exit, std::string::npos) << log;
    EXPECT_LT(start, lastJob);
    EXPECT_LT(lastJob, exit);
}

TEST(ActiveDownloaderTest, IdleObjectIsDestroyedAndLogsItsExit)
{
    CapturedLog capture("download");
    // No job is ever sent: the object is destroyed straight after creation, and its exit line must
    // still be logged.
    ActiveDownloader::createActive("idle").reset();
    const std::string log = capture.Release();
    EXPECT_NE(log.find("ActiveDownloader Exit Threadidle"), std::string::npos) << log;
}

TEST(ActiveDownloaderTest, EmptyJobIsSkipped)
{
    std::promise<int> done;
    auto result = done.get_future();
    auto active = ActiveDownloader::createActive("empty");
    // A default-constructed Job is empty. The following job still having to run shows the empty
    // one is passed over and does not end the worker.
    active->Send(ActiveDownloader::Job());
    active->Send([&done] { done.set_value(1); });
    // The 30 s bound turns a hung worker into a failure instead of a test that never ends.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
}

TEST(ActiveDownloaderTest, JobsRunOnTheWorkerThreadNotTheCaller)
{
    std::promise<std::thread::id> ranOn;
    auto id = ranOn.get_future();
    auto active = ActiveDownloader::createActive("thread");
    active->Send([&ranOn] { ranOn.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(id.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The id recorded inside the job must differ from the test thread's id.
    EXPECT_NE(id.get(), std::this_thread::get_id());
}
