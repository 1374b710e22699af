#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Korvane
{
namespace Platform
{

// Runs a program with an argument vector, never through a command
// interpreter: every element reaches the program as one unchanged argument.
// arguments[0] is the program's path (no PATH search).

// Runs the program and blocks until it ends. Returns its exit status, 128 plus
// the signal number when a signal ended it, or -1 when it could not be started
// (empty vector, missing or non-executable program).
int RunProcess(const std::vector<std::string>& arguments);

// Starts the program and returns at once with its process id, or -1 when it
// could not be started. The caller reaps it with WaitProcess.
pid_t StartProcess(const std::vector<std::string>& arguments);

// What a started program gets besides its arguments.
struct ProcessOptions
{
    // The whole environment ("NAME=value" each); the caller's own when unset.
    bool replaceEnvironment = false;
    std::vector<std::string> environment;
    // A descriptor the program keeps open under the same number (the rest of
    // this process's descriptors are close-on-exec); -1 for none.
    int keepDescriptor = -1;
    // Starts the program in a session of its own (setsid): no terminal, no
    // process group or job-control signal of the caller's reaches it.
    bool newSession = false;
    // The program is killed (SIGKILL) when the thread that started it ends,
    // with its process: a tool must not go on alone after the one who waits
    // for its outcome was killed (a retried request would start it again).
    bool endWithCaller = false;
};

pid_t StartProcess(const std::vector<std::string>& arguments, const ProcessOptions& options);
int RunProcess(const std::vector<std::string>& arguments, const ProcessOptions& options);

// The environment a privileged program starts its tools with: a fixed search
// path and locale, nothing of its caller's.
std::vector<std::string> CleanToolEnvironment();

// Waits for a child started by StartProcess; result as for RunProcess. With
// `block` false returns -2 at once when the child is still running.
int WaitProcess(pid_t process, bool block = true);

// How RunProcessCapturingOutput runs a program.
struct CaptureOptions
{
    // Output kept for the log: its first and its last half. The middle is
    // read and dropped, so that the program never blocks on a full pipe.
    size_t mMaxOutputBytes = 64 * 1024;
    // After this the program and every process of its group are killed.
    std::chrono::seconds mTimeLimit{600};
    // True: the program gets only PATH=/usr/sbin:/usr/bin:/sbin:/bin and
    // LANG=C.UTF-8, nothing from the caller's environment (for code that
    // runs as root). False: it inherits the caller's environment.
    bool mCleanEnvironment = true;
};

struct CapturedRun
{
    // As for RunProcess; -1 also when the time limit ended it.
    int mExitStatus = -1;
    // Standard output and standard error together, in the order written:
    // at most CaptureOptions::mMaxOutputBytes, and where the middle was cut
    // a line "[N bytes cut]" in its place.
    std::string mOutput;
    bool mOutputTruncated = false;
    bool mTimedOut = false;
};

// Runs the program with standard input from /dev/null, collects its output
// and waits for it, never longer than the time limit. The program leads a
// process group of its own, so the time limit also stops what it started.
CapturedRun RunProcessCapturingOutput(const std::vector<std::string>& arguments,
                                      const CaptureOptions& options = CaptureOptions());

} // namespace Platform
} // namespace Korvane
