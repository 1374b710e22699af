#include "platform/ProcessRunner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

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

std::vector<char*> PointerArray(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup
{
  public:
    SpawnSetup()
    {
        mValid = posix_spawnattr_init(&mAttributes) == 0;
        mValid = posix_spawn_file_actions_init(&mActions) == 0 && mValid;
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&mAttributes);
        posix_spawn_file_actions_destroy(&mActions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool Apply(const ProcessOptions& options)
    {
        if (!mValid)
            return false;
        if (options.newSession && posix_spawnattr_setflags(&mAttributes, POSIX_SPAWN_SETSID) != 0)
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
    std::vector<char*> argv = PointerArray(arguments);
    std::vector<char*> environment = PointerArray(options.environment);
    if (options.endWithCaller)
        return ForkAndExec(argv.data(), options.replaceEnvironment ? environment.data() : environ,
                           options);
    SpawnSetup setup;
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

} // namespace Platform
} // namespace Korvane
