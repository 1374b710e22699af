/*
 * Exercises RunProcessCapturingOutput, which starts a program from an argument vector and returns
 * its exit status, its merged output and flags for truncation and timeout. One table drives a test
 * through exit codes, signals, argument passing, start failures, output bounding and the clean
 * environment. Further tests check that the caller's environment is passed on only when asked for,
 * and that the time limit stops the program and the background child it started. A last test
 * checks that a background process holding the pipe open does not hold up the result. Whether a
 * child still lives is read from /proc/<pid>/stat.
 */
#include "platform/ProcessRunner.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Korvane::Platform::CapturedRun;
using Korvane::Platform::CaptureOptions;
using Korvane::Platform::RunProcessCapturingOutput;
using Korvane::Testing::ScopedEnvironment;

namespace
{
// One row of the table: the arguments, plus the expected status, output and truncation flag; the
// 64 KiB default bound is far above the few bytes the other rows write, so only the row that sets
// 1000 truncates.
struct CaptureCase
{
    const char* mName;
    std::vector<std::string> mArguments;
    int mExitStatus;
    std::string mOutput;
    size_t mMaxOutputBytes = 64 * 1024;
    bool mTruncated = false;
};

// Expected statuses follow the runner's conventions: 128 plus the signal number when a signal ends
// the program, and -1 with the reason as output when nothing starts. In the bounded row the first
// 500 bytes ("first\n" plus 494 x) and the last 500 (494 x plus "\nlast\n") are kept, and 1000012
// - 1000 = 999012 are reported cut.
const CaptureCase kCaptureCases[] = {
    {"standard output and errors together, in the order written",
     {"/bin/sh", "-c", "echo one; echo two >&2; echo three"},
     0,
     "one\ntwo\nthree\n"},
    {"the exit status", {"/bin/sh", "-c", "echo failing; exit 7"}, 7, "failing\n"},
    {"a signal that ends it", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
    {"every argument unchanged, no shell between",
     {"/usr/bin/printf", "%s|", "a b", "\"c\"", "$HOME", "*"},
     0,
     "a b|\"c\"|$HOME|*|"},
    {"standard input is empty", {"/bin/cat"}, 0, ""},
    {"a program that does not exist",
     {"/nonexistent/program"},
     -1,
     "cannot start /nonexistent/program: No such file or directory"},
    {"no program at all", {}, -1, "no program to run"},
    // 6 + 1000000 + 1 + 5 bytes written, 1000 kept.
    {"beyond the bound, the beginning and the end are kept",
     {"/bin/sh", "-c", "echo first; head -c 1000000 /dev/zero | tr '\\0' x; echo; echo last >&2"},
     0,
     "first\n" + std::string(494, 'x') + "\n[999012 bytes cut]\n" + std::string(494, 'x') +
         "\nlast\n",
     1000,
     true},
    {"the clean environment holds only PATH and LANG",
     {"/usr/bin/env"},
     0,
     "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\n"},
};

// Whether the process is gone or only waits to be reaped.
bool HasEnded(pid_t process)
{
    // The third field of the stat file is the state letter, Z for a zombie and X for dead; a file
    // that cannot be read means the pid is gone.
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string pid, name, state;
    if (!(stat >> pid >> name >> state))
        return true;
    return state == "Z" || state == "X";
}

bool EndsWithin(pid_t process, std::chrono::seconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Polls every 20 ms; the deadline is looked at only while the process still runs, so an end
    // that is seen late still counts.
    while (!HasEnded(process))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
} // namespace

TEST(ProcessCaptureTest, RunsWithoutAShellAndCollectsBoundedOutput)
{
    // Set here so that the clean environment is seen to leave it out.
    const ScopedEnvironment probe("KORVANE_CAPTURE_PROBE", std::string("inherited"));
    for (const CaptureCase& captureCase : kCaptureCases)
    {
        SCOPED_TRACE(captureCase.mName);
        CaptureOptions options;
        options.mMaxOutputBytes = captureCase.mMaxOutputBytes;
        const CapturedRun run = RunProcessCapturingOutput(captureCase.mArguments, options);
        EXPECT_EQ(run.mExitStatus, captureCase.mExitStatus);
        EXPECT_EQ(run.mOutput, captureCase.mOutput);
        EXPECT_EQ(run.mOutputTruncated, captureCase.mTruncated);
        // None of these programs runs long, so none may report a timeout.
        EXPECT_FALSE(run.mTimedOut);
    }
}

TEST(ProcessCaptureTest, TheCallersEnvironmentOnlyWhenAskedFor)
{
    const ScopedEnvironment probe("KORVANE_CAPTURE_PROBE", std::string("inherited"));
    CaptureOptions options;
    options.mCleanEnvironment = false;
    const CapturedRun inherited = RunProcessCapturingOutput({"/usr/bin/env"}, options);
    EXPECT_EQ(inherited.mExitStatus, 0);
    EXPECT_NE(inherited.mOutput.find("KORVANE_CAPTURE_PROBE=inherited\n"), std::string::npos)
        << inherited.mOutput;
    // Default options give the clean environment, so the probe set above must be absent.
    const CapturedRun clean = RunProcessCapturingOutput({"/usr/bin/env"});
    EXPECT_EQ(clean.mOutput.find("KORVANE_CAPTURE_PROBE"), std::string::npos) << clean.mOutput;
}

TEST(ProcessCaptureTest, TheTimeLimitStopsTheProgramAndWhatItStarted)
{
    CaptureOptions options;
    options.mTimeLimit = std::chrono::seconds(1);
    // The shell prints the pid of the background sleep and then waits for it, so only the
    // one-second limit can end the run; the output is that pid.
    const CapturedRun run =
        RunProcessCapturingOutput({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"}, options);
    EXPECT_TRUE(run.mTimedOut);
    EXPECT_EQ(run.mExitStatus, -1);
    // The pid is read back so the test can check that the sleep itself was stopped, not only the
    // shell.
    const pid_t started = static_cast<pid_t>(std::stol(run.mOutput));
    ASSERT_GT(started, 1) << run.mOutput;
    // A zombie counts as ended, since this test never reaps the sleep; 30 seconds leaves room for
    // slow machines.
    EXPECT_TRUE(EndsWithin(started, std::chrono::seconds(30)))
        << "sleep " << started << " lives on";
}

TEST(ProcessCaptureTest, AProcessLeftBehindDoesNotHoldTheRun)
{
    // The background sleep keeps the output pipe open; the run ends with the
    // program it started, not with the pipe.
    const CapturedRun run = RunProcessCapturingOutput(
        {"/bin/sh", "-c", "sleep 1000 & echo $!; echo started >&2"}, CaptureOptions());
    EXPECT_FALSE(run.mTimedOut);
    EXPECT_EQ(run.mExitStatus, 0);
    // The sleep outlives the run here, so the test kills it itself and waits for it to end.
    const pid_t leftBehind = static_cast<pid_t>(std::stol(run.mOutput));
    ASSERT_GT(leftBehind, 1) << run.mOutput;
    // What the shell wrote to standard error after starting the sleep still arrives in the merged
    // output.
    EXPECT_NE(run.mOutput.find("started"), std::string::npos) << run.mOutput;
    ::kill(leftBehind, SIGKILL);
    EXPECT_TRUE(EndsWithin(leftBehind, std::chrono::seconds(30)));
}
