#pragma once

#include <sys/types.h>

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

} // namespace Platform
} // namespace Korvane
