#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace Korvane
{
namespace Platform
{
namespace
{
int DecodeWaitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// How often a capturing run looks at the child while no output comes.
constexpr int kCapturePollMilliseconds = 50;

std::vector<char*> ArgumentVector(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Both ends of a pipe, closed when it goes.
class OutputPipe
{
  public:
    OutputPipe()
    {
        if (::pipe2(mEnds, O_CLOEXEC) != 0)
            mEnds[0] = mEnds[1] = -1;
    }
    ~OutputPipe()
    {
        CloseWriteEnd();
        if (mEnds[0] >= 0)
            ::close(mEnds[0]);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    bool IsOpen() const { return mEnds[0] >= 0; }
    int ReadEnd() const { return mEnds[0]; }
    int WriteEnd() const { return mEnds[1]; }
    void CloseWriteEnd()
    {
        if (mEnds[1] >= 0)
            ::close(mEnds[1]);
        mEnds[1] = -1;
    }

  private:
    int mEnds[2] = {-1, -1};
};

// Standard input from /dev/null, output and errors into the pipe; its own
// process group; default signal handling even where the caller ignores
// SIGPIPE, so the program behaves as it would from a terminal.
class SpawnSetup
{
  public:
    explicit SpawnSetup(int outputEnd)
    {
        posix_spawn_file_actions_init(&mActions);
        posix_spawn_file_actions_addopen(&mActions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&mActions, outputEnd, 1);
        posix_spawn_file_actions_adddup2(&mActions, outputEnd, 2);
        posix_spawnattr_init(&mAttributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signalNumber : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
            sigaddset(&defaults, signalNumber);
        posix_spawnattr_setsigmask(&mAttributes, &none);
        posix_spawnattr_setsigdefault(&mAttributes, &defaults);
        posix_spawnattr_setpgroup(&mAttributes, 0);
        posix_spawnattr_setflags(&mAttributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&mActions);
        posix_spawnattr_destroy(&mAttributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* Actions() const { return &mActions; }
    const posix_spawnattr_t* Attributes() const { return &mAttributes; }

  private:
    posix_spawn_file_actions_t mActions;
    posix_spawnattr_t mAttributes;
};

// Keeps the beginning and the end of the output: what a program says first
// and, when it fails, its last words are what the log needs.
class OutputKeeper
{
  public:
    explicit OutputKeeper(size_t limit) : mHeadLimit(limit - limit / 2), mTailLimit(limit / 2) {}

    void Append(const char* bytes, size_t count)
    {
        const size_t toHead = std::min(count, mHeadLimit - mHead.size());
        mHead.append(bytes, toHead);
        mTail.append(bytes + toHead, count - toHead);
        // Trimmed in batches, so that each byte moves a bounded number of times.
        if (mTail.size() > 2 * mTailLimit + kTrimBatch)
            TrimTail();
    }

    void Finish(CapturedRun& run)
    {
        TrimTail();
        run.mOutputTruncated = mCut > 0;
        run.mOutput = mHead;
        if (mCut > 0)
            run.mOutput += "\n[" + std::to_string(mCut) + " bytes cut]\n";
        run.mOutput += mTail;
    }

  private:
    static constexpr size_t kTrimBatch = 64 * 1024;

    void TrimTail()
    {
        if (mTail.size() <= mTailLimit)
            return;
        mCut += mTail.size() - mTailLimit;
        mTail.erase(0, mTail.size() - mTailLimit);
    }

    size_t mHeadLimit;
    size_t mTailLimit;
    std::string mHead;
    std::string mTail;
    size_t mCut = 0;
};

// Reads what the pipe holds now (its read end does not block). False once
// every writer has closed it.
bool ReadAvailable(int readEnd, OutputKeeper& output)
{
    char buffer[16384];
    for (;;)
    {
        const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
        if (count > 0)
        {
            output.Append(buffer, static_cast<size_t>(count));
            continue;
        }
        if (count == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void WaitForOutput(int readEnd, bool outputOpen)
{
    if (!outputOpen)
    {
        ::poll(nullptr, 0, kCapturePollMilliseconds);
        return;
    }
    pollfd watched{readEnd, POLLIN, 0};
    ::poll(&watched, 1, kCapturePollMilliseconds);
}
// posix_spawn's attribute and file-action objects, released on every path.
class OptionsSpawnSetup
{
  public:
    OptionsSpawnSetup()
    {
        mValid = posix_spawnattr_init(&mAttributes) == 0;
        mValid = posix_spawn_file_actions_init(&mActions) == 0 && mValid;
    }
    ~OptionsSpawnSetup()
    {
        posix_spawnattr_destroy(&mAttributes);
        posix_spawn_file_actions_destroy(&mActions);
    }
    OptionsSpawnSetup(const OptionsSpawnSetup&) = delete;
    OptionsSpawnSetup& operator=(const OptionsSpawnSetup&) = delete;

    bool Apply(const ProcessOptions& options)
    {
        if (!mValid)
            return false;
        // A program starts with no signal blocked, whatever the caller's
        // thread blocks (the helper takes SIGTERM on a thread of its own).
        sigset_t none;
        sigemptyset(&none);
        const short flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                               (options.newSession ? POSIX_SPAWN_SETSID : 0));
        if (posix_spawnattr_setsigmask(&mAttributes, &none) != 0 ||
            posix_spawnattr_setflags(&mAttributes, flags) != 0)
            return false;
        // Duplicating a descriptor onto itself clears its close-on-exec flag.
        return options.keepDescriptor < 0 ||
               posix_spawn_file_actions_adddup2(&mActions, options.keepDescriptor,
                                                options.keepDescriptor) == 0;
    }
    const posix_spawnattr_t* Attributes() const { return &mAttributes; }
    const posix_spawn_file_actions_t* Actions() const { return &mActions; }

  private:
    bool mValid = false;
    posix_spawnattr_t mAttributes;
    posix_spawn_file_actions_t mActions;
};

// fork and exec, for what posix_spawn cannot ask for. Between the two only
// async-signal-safe calls: the caller may have other threads.
pid_t ForkAndExec(char* const* argv, char* const* environment, const ProcessOptions& options)
{
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child != 0)
        return child;
    if (options.endWithCaller && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent))
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.newSession)
        setsid();
    if (options.keepDescriptor >= 0)
    {
        const int flags = fcntl(options.keepDescriptor, F_GETFD);
        if (flags < 0 || fcntl(options.keepDescriptor, F_SETFD, flags & ~FD_CLOEXEC) != 0)
            _exit(127);
    }
    execve(argv[0], argv, environment);
    _exit(127);
}
} // namespace

pid_t StartProcess(const std::vector<std::string>& arguments, const ProcessOptions& options)
{
    if (arguments.empty() || arguments.front().empty())
        return -1;
    std::vector<char*> argv = ArgumentVector(arguments);
    std::vector<char*> environment = ArgumentVector(options.environment);
    if (options.endWithCaller)
        return ForkAndExec(argv.data(), options.replaceEnvironment ? environment.data() : environ,
                           options);
    OptionsSpawnSetup setup;
    if (!setup.Apply(options))
        return -1;
    pid_t process = -1;
    if (posix_spawn(&process, argv[0], setup.Actions(), setup.Attributes(), argv.data(),
                    options.replaceEnvironment ? environment.data() : environ) != 0)
        return -1;
    return process;
}

pid_t StartProcess(const std::vector<std::string>& arguments)
{
    return StartProcess(arguments, ProcessOptions{});
}

int RunProcess(const std::vector<std::string>& arguments, const ProcessOptions& options)
{
    const pid_t process = StartProcess(arguments, options);
    if (process < 0)
        return -1;
    return WaitProcess(process, true);
}

std::vector<std::string> CleanToolEnvironment()
{
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
}

int WaitProcess(pid_t process, bool block)
{
    if (process <= 0)
        return -1;
    int status = 0;
    for (;;)
    {
        const pid_t result = waitpid(process, &status, block ? 0 : WNOHANG);
        if (result == process)
            return DecodeWaitStatus(status);
        if (result == 0)
            return -2;
        if (errno != EINTR)
            return -1;
    }
}

int RunProcess(const std::vector<std::string>& arguments)
{
    const pid_t process = StartProcess(arguments);
    if (process < 0)
        return -1;
    const int status = WaitProcess(process, true);
    // glibc's posix_spawn reports an exec failure as exit status 127.
    return status;
}

CapturedRun RunProcessCapturingOutput(const std::vector<std::string>& arguments,
                                      const CaptureOptions& options)
{
    CapturedRun run;
    if (arguments.empty() || arguments.front().empty())
    {
        run.mOutput = "no program to run";
        return run;
    }
    OutputPipe output;
    if (!output.IsOpen() || ::fcntl(output.ReadEnd(), F_SETFL, O_NONBLOCK) != 0)
    {
        run.mOutput = std::string("cannot make a pipe: ") + std::strerror(errno);
        return run;
    }
    static const char* const kCleanEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                    "LANG=C.UTF-8", nullptr};
    char* const* environment =
        options.mCleanEnvironment ? const_cast<char* const*>(kCleanEnvironment) : environ;
    std::vector<char*> argv = ArgumentVector(arguments);
    pid_t child = -1;
    {
        const SpawnSetup setup(output.WriteEnd());
        const int spawned = posix_spawn(&child, argv[0], setup.Actions(), setup.Attributes(),
                                        argv.data(), environment);
        if (spawned != 0)
        {
            run.mOutput = "cannot start " + arguments.front() + ": " + std::strerror(spawned);
            return run;
        }
    }
    // Only the child may hold the writing end, or the end of its output
    // would never be seen.
    output.CloseWriteEnd();

    OutputKeeper kept(options.mMaxOutputBytes);
    const auto deadline = std::chrono::steady_clock::now() + options.mTimeLimit;
    bool outputOpen = true;
    for (;;)
    {
        int status = 0;
        const pid_t waited = ::waitpid(child, &status, WNOHANG);
        if (waited == child)
        {
            // What it wrote before it ended is in the pipe; a process it
            // left behind is not waited for.
            if (outputOpen)
                ReadAvailable(output.ReadEnd(), kept);
            run.mExitStatus = DecodeWaitStatus(status);
            break;
        }
        if (waited < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill(-child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
            {
            }
            run.mTimedOut = true;
            break;
        }
        WaitForOutput(output.ReadEnd(), outputOpen);
        if (outputOpen)
            outputOpen = ReadAvailable(output.ReadEnd(), kept);
    }
    kept.Finish(run);
    return run;
}

} // namespace Platform
} // namespace Korvane
