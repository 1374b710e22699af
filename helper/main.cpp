// UpdaterHelper: serves "com.Korvane.UpdaterHelper". See HelperOptions.h for
// its two modes. SIGTERM or SIGINT end it.
#include "HelperOptions.h"
#include "HelperService.h"
#include "RequestJournal.h"
#include "SystemHelperService.h"
#include "SystemInstaller.h"
#include "SystemKeys.h"
#include "SystemLayout.h"
#include "interprocess/IPCCommon.h"

#include "platform/FileLock.h"
#include "platform/MessageChannel.h"
#include "platform/PlatformRoot.h"
#include "platform/ProcessRunner.h"
#include "platform/SocketActivation.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

namespace
{
using namespace Korvane;

constexpr char kUsage[] = "usage: UpdaterHelper [--user UID] [--idle-exit SECONDS] [--detach]\n"
                          "       UpdaterHelper --system [--platform-root DIR] [--dpkg-root DIR]\n";
constexpr auto kKeepAliveInterval = std::chrono::seconds(3);
constexpr auto kOtherHelperWait = std::chrono::seconds(10);

int Fail(const std::string& message)
{
    std::cerr << "UpdaterHelper: " << message << "\n";
    return 1;
}

sigset_t StopSignals()
{
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    return stopping;
}

// SIGTERM and SIGINT end Serve. They are blocked from the start, in every
// thread, and taken by one thread that waits for them: a handler runs on
// whichever thread a signal lands on, and one landing on a connection thread
// as it ends could be lost; and one that came between the socket's creation
// and Serve would have killed the helper and left its socket behind, where
// now it waits for Serve and ends it at once. Programs the helper starts
// begin with no signal blocked.
void BlockStopSignals()
{
    const sigset_t stopping = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
}

void Serve(Platform::MessageServer& server, const Platform::MessageServer::Handler& handler)
{
    const sigset_t stopping = StopSignals();
    signal(SIGPIPE, SIG_IGN);
    std::thread waiter(
        [&server, stopping]
        {
            int received = 0;
            sigwait(&stopping, &received);
            server.Stop();
        });
    server.Serve(handler);
    // Serve may end by itself (idle): the waiter's wait ends too.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
}

Platform::MessageDictionary TextMessage(const std::string& text)
{
    return {{IPC::kPropertyMessage, Platform::MessageValue::Data(text)}};
}

// --- System mode ---------------------------------------------------------------

int RunTool(const std::vector<std::string>& arguments, int keepDescriptor)
{
    Platform::ProcessOptions options;
    options.replaceEnvironment = true;
    options.environment = Platform::CleanToolEnvironment();
    options.keepDescriptor = keepDescriptor;
    options.endWithCaller = true;
    return Platform::RunProcess(arguments, options);
}

// The system's mount, umount and dpkg by their fixed paths; only dpkg's
// database may move (for tests and demonstrations).
Platform::InstallerTools SquashfsTools(const Helper::HelperOptions& options)
{
    Platform::InstallerTools tools;
    tools.mDpkgLocation.mRootDirectory = options.mDpkgRoot;
    return tools;
}

void LogLine(const std::string& line)
{
    std::cerr << "UpdaterHelper: " << line << std::endl;
}

int RunSystemHelper(const Helper::HelperOptions& options, int activatedSocket)
{
    // Nothing a caller put in the environment reaches the code below, nor
    // the tools it starts.
    clearenv();
    if (geteuid() != 0)
        return Fail("--system needs root");
    // Directories on the way to the socket must let every user through;
    // what the helper writes afterwards is root's alone.
    umask(022);

    const Helper::SystemLayout layout{options.mPlatformRoot};
    // Whoever can change the keys can make themselves a maker: keys that
    // are not root's alone stop the helper before it serves anyone.
    const Helper::SystemKeys keys = Helper::SystemKeys::Load(layout, UPDATER_TRUSTED_KEY);
    if (!keys.mRefusal.empty())
        return Fail("refusing to start: " + keys.mRefusal);
    if (!keys.mKeys.LoadFailure().empty())
        LogLine("every install is refused: " + keys.mKeys.LoadFailure());
    std::string error;
    if (!Helper::PrepareStateDirectories(layout, error))
        return Fail(error);

    Platform::MessageServer server;
    if (activatedSocket >= 0 ? !server.Adopt(activatedSocket, error)
                             : !server.Listen(layout.SocketPath(), 0666, error))
        return Fail("cannot serve " + layout.SocketPath() + ": " + error);
    umask(077);
    server.SetKeepAlive(kKeepAliveInterval, TextMessage(IPC::kKeepAliveText));
    server.SetBusyReply(TextMessage(Helper::kReplyTooManyConnections));

    Helper::SystemInstaller installer(
        layout, UPDATER_TRUSTED_KEY, RunTool, [] { return std::time(nullptr); },
        SquashfsTools(options), LogLine);
    // Copies left by a helper that was killed go before anyone is served:
    // copies are made outside the install lock, so later there is no moment
    // when nobody could be using them.
    installer.RemoveAbandoned();
    Helper::RequestJournal journal(layout.RequestDirectory());
    // "run" stays for root alone: it runs whatever package it is given.
    Helper::HelperService runService(0, layout.Path("/usr/sbin/installer"),
                                     [](const std::vector<std::string>& arguments)
                                     { return RunTool(arguments, -1); });
    Helper::SystemHelperService service(installer, journal, runService);
    Serve(server, [&service](const Platform::PeerCredentials& peer,
                             const Platform::MessageDictionary* request, bool wantsReply)
          { return service.Handle(peer, request, wantsReply); });
    return 0;
}

// --- Per-user mode -------------------------------------------------------------

int WaitForOtherHelper(const std::string& socketPath)
{
    const auto deadline = std::chrono::steady_clock::now() + kOtherHelperWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (Platform::IsServiceListening(socketPath))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail("another helper holds " + socketPath + ".lock but does not serve");
}

// Forks: the parent returns the exit status for the launcher (0 once the
// child serves); the child returns -1 and goes on, in a session of its own.
int DetachOnceListening(Platform::MessageServer& server, const std::string& socketPath)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return Fail("cannot detach");
    const pid_t child = fork();
    if (child < 0)
        return Fail("cannot detach");
    if (child > 0)
    {
        close(ready[1]);
        char status = 1;
        const bool told = read(ready[0], &status, 1) == 1;
        close(ready[0]);
        return told && status == 0 ? 0 : 1;
    }
    close(ready[0]);
    setsid();
    std::string error;
    const char status = server.Listen(socketPath, 0666, error) ? 0 : 1;
    if (status != 0)
        std::cerr << "UpdaterHelper: cannot serve " << socketPath << ": " << error << "\n";
    (void)!write(ready[1], &status, 1);
    close(ready[1]);
    if (status != 0)
        _exit(1);
    // Nothing of the starter's terminal, pipes or working directory is
    // held: a starter reading this process's output through a pipe sees its
    // end when its own work ends, not when this helper does.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
    {
        for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(null, standard);
        if (null > STDERR_FILENO)
            close(null);
    }
    (void)!chdir("/");
    return -1;
}

int RunUserHelper(const Helper::HelperOptions& options)
{
    // A helper that outlives its starter holds none of the starter's
    // descriptors (pipes someone waits to see closed, files, sockets).
    if (options.mDetach)
        close_range(3, ~0U, 0);
    const uid_t servedUser = options.mUserGiven ? options.mUser : getuid();
    const std::string service = std::string(IPC::kMacDomainName) + "UpdaterHelper";
    // The user's own socket: the system path is the system helper's alone,
    // and a user may not be able to write there anyway.
    const std::string socketPath = Platform::ServiceSocketPath(service, false);
    Platform::MessageServer server;
    std::string error;
    // Two updaters may start a helper at once: the one that holds this lock
    // serves, the other waits for it.
    Platform::FileLock startLock;
    if (options.mDetach)
    {
        // The lock lies beside the socket: its folder (under a platform
        // root, the root's own runtime folder) may not be there yet.
        boost::system::error_code ignored;
        boost::filesystem::create_directories(boost::filesystem::path(socketPath).parent_path(),
                                              ignored);
        startLock = Platform::FileLock(socketPath + ".lock", std::chrono::milliseconds(0));
        if (!startLock.IsHeld())
            return WaitForOtherHelper(socketPath);
        const int launcherStatus = DetachOnceListening(server, socketPath);
        if (launcherStatus >= 0)
            return launcherStatus;
    }
    // Any local user may connect; each caller is checked by its credentials.
    else if (!server.Listen(socketPath, 0666, error))
        return Fail("cannot serve " + socketPath + ": " + error);

    if (options.mIdleExitSeconds > 0)
        server.SetIdleExit(std::chrono::seconds(options.mIdleExitSeconds));
    server.SetBusyReply(TextMessage(Helper::kReplyTooManyConnections));
    Helper::HelperService service_(servedUser, Platform::PlatformPath("/usr/sbin/installer"),
                                   [](const std::vector<std::string>& arguments)
                                   { return Platform::RunProcess(arguments); });
    Serve(server, [&service_](const Platform::PeerCredentials& peer,
                              const Platform::MessageDictionary* request, bool wantsReply)
          { return service_.Handle(peer, request, wantsReply); });
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    BlockStopSignals();
    const int activatedSocket = Platform::TakeActivatedSocket();
    const std::optional<Helper::HelperOptions> options = Helper::ParseHelperOptions(argc, argv);
    if (!options)
    {
        std::cerr << kUsage;
        return 2;
    }
    if (options->mSystem)
        return RunSystemHelper(*options, activatedSocket);
    return RunUserHelper(*options);
}
