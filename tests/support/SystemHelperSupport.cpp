#include "support/SystemHelperSupport.h"

#include "interprocess/IPCCommon.h"
#include "platform/MessageChannel.h"
#include "platform/ProcessRunner.h"
#include "support/PlatformStandIns.h"
#include "trust/Sha256Digest.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Testing
{
namespace
{
constexpr auto kStartBound = std::chrono::seconds(30);

// Formats as UTC seconds, e.g. 0 becomes 1970-01-01T00:00:00Z; the 20-character result fits in 32
// bytes.
std::string Rfc3339(std::time_t moment)
{
    char text[32];
    std::tm parts{};
    gmtime_r(&moment, &parts);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// -W creates the secret key without a password, so Sign runs unattended; returns the secret key's
// path, or empty when minisign fails.
std::string MakeKeyPair(const fs::path& directory, const std::string& name)
{
    const std::string secret = (directory / (name + ".key")).string();
    const int status = Platform::RunProcess({"/usr/bin/minisign", "-G", "-W", "-p",
                                             (directory / (name + ".pub")).string(), "-s", secret});
    return status == 0 ? secret : std::string();
}

// minisign writes the signature beside the file with a .minisig suffix, and that file is read
// back; the result is empty on failure.
std::string Sign(const std::string& secret, const fs::path& file)
{
    if (Platform::RunProcess({"/usr/bin/minisign", "-S", "-s", secret, "-m", file.string()}) != 0)
        return std::string();
    return ReadFile(file.string() + ".minisig");
}
} // namespace

UserChild::UserChild(uid_t user, const std::function<std::string()>& work)
{
    int output[2];
    // The pipe is close-on-exec. If pipe2 fails, mPid stays -1 and Finish reports "<child
    // failed>".
    if (pipe2(output, O_CLOEXEC) != 0)
        return;
    mPid = fork();
    if (mPid == 0)
    {
        close(output[0]);
        // Supplementary groups and the gid are changed before setuid, because once root is given
        // up they can no longer be changed. Exit status 3 marks a failed switch, which Finish
        // turns into "<child failed>".
        if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(user) != 0)
            _exit(3);
        const std::string result = work();
        (void)!write(output[1], result.data(), result.size());
        // _exit skips the exit handlers and stdio flushing copied from the parent.
        _exit(0);
    }
    // The parent closes its write end so read in Finish sees end-of-file once the child exits.
    close(output[1]);
    mOutput = output[0];
}

UserChild::~UserChild()
{
    (void)Finish();
}

std::string UserChild::Finish()
{
    if (mPid <= 0)
        return "<child failed>";
    std::string result;
    char buffer[512];
    ssize_t count = 0;
    // Reads to end-of-file before waiting, so a child that writes more than the pipe holds is not
    // blocked while the parent waits for it.
    while ((count = read(mOutput, buffer, sizeof(buffer))) > 0)
        result.append(buffer, static_cast<size_t>(count));
    close(mOutput);
    const int status = Platform::WaitProcess(mPid, true);
    // Clearing the pid makes the destructor's later Finish return at once.
    mPid = -1;
    // Output is discarded unless WaitProcess reports status 0.
    return status == 0 ? result : "<child failed>";
}

std::string RunAsUser(uid_t user, const std::function<std::string()>& work)
{
    UserChild child(user, work);
    return child.Finish();
}

// Runs a socket-activation loop on its own thread; mMutex guards mHelper and mStarts, which both
// that thread and the test thread use.
struct SystemHelperWorld::Activator
{
    int mListen = -1;
    // Pipe used only to wake the loop: writing one byte makes it return.
    int mWake[2] = {-1, -1};
    std::vector<std::string> mCommand;
    std::thread mThread;
    mutable std::mutex mMutex;
    pid_t mHelper = -1;
    int mStarts = 0;

    ~Activator()
    {
        // The thread is woken and joined before the helper is killed, so Spawn cannot start a new
        // helper after this one is reaped.
        if (mWake[1] >= 0)
            (void)!write(mWake[1], "x", 1);
        if (mThread.joinable())
            mThread.join();
        KillHelper(SIGTERM);
        ReapHelper(true);
        for (int fd : {mListen, mWake[0], mWake[1]})
            if (fd >= 0)
                close(fd);
    }

    void KillHelper(int signal)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Signals under the lock so the loop thread cannot reap the pid in between.
        if (mHelper > 0)
            kill(mHelper, signal);
    }

    bool ReapHelper(bool block)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Non-blocking mode returns -2 while the helper runs; any other result clears mHelper.
        // Returns whether a helper is still running.
        if (mHelper > 0 && Platform::WaitProcess(mHelper, block) != -2)
            mHelper = -1;
        return mHelper > 0;
    }

    // fork and exec with the socket as descriptor 3 and LISTEN_PID naming the
    // child, which only the child knows: its environment is built in place.
    void Spawn()
    {
        // Everything the child needs is prepared before fork, so after fork the child only writes
        // into memory it already has.
        std::vector<char*> argv;
        for (std::string& part : mCommand)
            argv.push_back(part.data());
        argv.push_back(nullptr);
        char listenFds[] = "LISTEN_FDS=1";
        char listenPid[32] = "LISTEN_PID=";
        char* environment[] = {listenFds, listenPid, nullptr};
        const pid_t child = fork();
        if (child == 0)
        {
            char digits[16];
            int length = 0;
            // Collects the pid's decimal digits in reverse, then copies them forward after the
            // 11-character prefix; e.g. pid 4021 gives digits 1204 and "LISTEN_PID=4021".
            for (pid_t pid = getpid(); pid > 0; pid /= 10)
                digits[length++] = static_cast<char>('0' + pid % 10);
            for (int at = 0; at < length; ++at)
                listenPid[11 + at] = digits[length - 1 - at];
            listenPid[11 + length] = '\0';
            // When the socket already is descriptor 3, dup2 would leave its close-on-exec flag
            // set, so the flag is cleared directly; otherwise dup2 makes a copy without the flag.
            if (mListen == 3)
                fcntl(3, F_SETFD, 0);
            else if (dup2(mListen, 3) != 3)
                _exit(127);
            // A failed exec exits with 127, and the loop reaps that like any other helper exit.
            execve(argv[0], argv.data(), environment);
            _exit(127);
        }
        // Counted in the parent after the fork, so even a start whose exec failed raises mStarts.
        std::lock_guard<std::mutex> lock(mMutex);
        mHelper = child;
        ++mStarts;
    }

    void Loop()
    {
        for (;;)
        {
            // An exited helper is reaped first, so the next waiting connection starts a new one.
            const bool running = ReapHelper(false);
            pollfd fds[2] = {{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}};
            // While a helper runs it accepts; this only watches for the end.
            if (poll(fds, running ? 1 : 2, 50) < 0 && errno != EINTR)
                return;
            // Any event on the wake pipe, including a hang-up, ends the loop.
            if (fds[0].revents != 0)
                return;
            // A helper is started only when none runs and a client waits; the 50 ms poll timeout
            // bounds how long a helper's exit goes unnoticed.
            if (!running && fds[1].revents != 0)
                Spawn();
        }
    }
};

bool SystemHelperWorld::StartActivator()
{
    // Binds the socket at SocketPath, opens it to every user with mode 0666 and a backlog of 64,
    // then starts the loop thread. On failure the partly built Activator is destroyed, which
    // closes whatever was opened.
    auto activator = std::make_unique<Activator>();
    activator->mCommand = HelperCommand();
    sockaddr_un address{};
    const std::string path = SocketPath();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    activator->mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (activator->mListen < 0 || pipe2(activator->mWake, O_CLOEXEC) != 0 ||
        bind(activator->mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(activator->mListen, 64) != 0)
        return false;
    // The raw pointer stays valid because moving the unique_ptr does not move the object, and the
    // Activator's destructor joins the thread before it is freed.
    Activator* raw = activator.get();
    activator->mThread = std::thread([raw] { raw->Loop(); });
    mActivator = std::move(activator);
    return true;
}

void SystemHelperWorld::KillActivatedHelper()
{
    if (mActivator)
        mActivator->KillHelper(SIGKILL);
}

int SystemHelperWorld::ActivatedHelperStarts() const
{
    if (!mActivator)
        return 0;
    // Locked because the loop thread increments mStarts.
    std::lock_guard<std::mutex> lock(mActivator->mMutex);
    return mActivator->mStarts;
}

SystemHelperWorld::SystemHelperWorld(const fs::path& root)
{
    // With an empty root the world owns a temp directory; otherwise the given root is used.
    if (root.empty())
    {
        mOwnedRoot = std::make_unique<TempDirectory>();
        mRootPath = mOwnedRoot->Path();
    }
    else
        mRootPath = root;
    InstallStandIns(Root());
    fs::create_directories(Root() / "keys");
    // Both key pairs are made, but only maker.pub is copied into trusted-keys, so only the maker's
    // key is trusted.
    mMakerSecret = MakeKeyPair(Root() / "keys", "maker");
    mStrangerSecret = MakeKeyPair(Root() / "keys", "stranger");
    fs::create_directories(Root() / "etc/updater/trusted-keys");
    fs::copy_file(Root() / "keys/maker.pub", Root() / "etc/updater/trusted-keys/maker.pub");
    fs::create_directories(ClientDirectory());
    // Every user may reach the socket and read the client's files.
    for (const fs::path& directory :
         {Root(), Root() / "var", Root() / "var/run", ClientDirectory()})
        chmod(directory.c_str(), 0755);
}

SystemHelperWorld::~SystemHelperWorld()
{
    // The directly started helper is stopped first; resetting the activator then stops its own
    // helper and closes the socket.
    StopHelper(SIGTERM);
    mActivator.reset();
}

std::string SystemHelperWorld::SocketPath() const
{
    return (Root() / "var/run/com.Korvane.UpdaterHelper").string();
}

void SystemHelperWorld::RemoveTrustedKeys()
{
    fs::remove_all(Root() / "etc/updater/trusted-keys");
}

std::vector<std::string> SystemHelperWorld::HelperCommand() const
{
    std::vector<std::string> command = {std::string(UPDATER_BINARY_DIR) + "/bin/UpdaterHelper",
                                        "--system", "--platform-root", Root().string()};
    // --dpkg-root is added only after UseDpkgRoot. It therefore affects helpers started after that
    // call and, for the activator, only a command taken after it, since StartActivator takes the
    // command once.
    if (!mDpkgRoot.empty())
        command.insert(command.end(), {"--dpkg-root", mDpkgRoot.string()});
    return command;
}

bool SystemHelperWorld::StartHelper(const std::vector<std::string>& launcher)
{
    // The launcher's words come first: launcher {A, B} runs A B .../UpdaterHelper --system
    // --platform-root ROOT. Polls every 20 ms up to kStartBound; a timeout returns false with
    // mHelper still set.
    std::vector<std::string> command = launcher;
    for (const std::string& part : HelperCommand())
        command.push_back(part);
    mHelper = Platform::StartProcess(command);
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (mHelper > 0 && std::chrono::steady_clock::now() < deadline)
    {
        if (Platform::IsServiceListening(SocketPath()))
            return true;
        if (Platform::WaitProcess(mHelper, false) != -2)
        {
            mHelper = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void SystemHelperWorld::StopHelper(int signal)
{
    // Does nothing when no helper was started or it was already stopped.
    if (mHelper <= 0)
        return;
    kill(mHelper, signal);
    Platform::WaitProcess(mHelper, true);
    mHelper = -1;
}

SignedReleaseFiles SystemHelperWorld::MakeRelease(const std::string& sku,
                                                  const std::string& version,
                                                  const std::string& secret, long expiresIn) const
{
    // The package is built under Root()/build/<version>, outside the client directory, and packed
    // whole into the image as Demo.pkg. Version 2.0 yields client/Demo-2.0.dmg, yet it is
    // published as Demo.dmg.
    const fs::path package = Root() / "build" / version / "Demo.pkg";
    MakeArchive(package, {{"Product.app/version", version}});
    const fs::path image = ClientDirectory() / ("Demo-" + version + ".dmg");
    MakeArchive(image, {{"Demo.pkg", ReadFile(package)}});
    return SignRelease(image, "Demo.dmg", sku, version, secret, expiresIn);
}

SignedReleaseFiles SystemHelperWorld::SignImage(const fs::path& image, const std::string& sku,
                                                const std::string& version,
                                                const std::string& secret, long expiresIn,
                                                const std::string& extraMembers) const
{
    const fs::path copy = ClientDirectory() / image.filename();
    // Copying is skipped when the image already is in the client directory, since source and
    // target would be the same file.
    if (copy != image)
        fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    return SignRelease(copy, image.filename().string(), sku, version, secret, expiresIn,
                       extraMembers);
}

SignedReleaseFiles SystemHelperWorld::SignRelease(const fs::path& image,
                                                  const std::string& publishedName,
                                                  const std::string& sku,
                                                  const std::string& version,
                                                  const std::string& secret, long expiresIn,
                                                  const std::string& extraMembers) const
{
    SignedReleaseFiles release;
    release.mImage = image;
    // Made readable by every user so a child running as another user can open it.
    chmod(release.mImage.c_str(), 0644);

    const std::string bytes = ReadFile(release.mImage);
    // sku, version and publishedName are inserted as given, and extraMembers lands right after the
    // sha256 member. expires is the current time plus expiresIn seconds, so -60 gives a time one
    // minute ago.
    release.mAnswer = "{\"total\": 1, \"expires\": \"" + Rfc3339(std::time(nullptr) + expiresIn) +
                      "\", \"resources\": [{\"product_sku\": \"" + sku + "\", \"name\": \"" + sku +
                      "\", \"version\": \"" + version +
                      "\", \"permalink\": \"http://127.0.0.1/files/" + publishedName +
                      "\", \"size\": " + std::to_string(bytes.size()) + ", \"sha256\": \"" +
                      Trust::Sha256Digest::OfBytes(bytes) + "\"" + extraMembers + "}]}";
    // Written to a file because minisign signs files; another release of the same version
    // overwrites it.
    const fs::path answerFile = Root() / "build" / version / "latest.json";
    WriteFile(answerFile, release.mAnswer);
    release.mSignature = Sign(secret, answerFile);
    return release;
}

std::string SystemHelperWorld::InstalledVersion() const
{
    const fs::path file = Root() / "Applications/Product.app/version";
    // Empty when nothing has been installed.
    return fs::exists(file) ? ReadFile(file) : std::string();
}

bool SystemHelperWorld::StagingAndMountsEmpty() const
{
    // boost's is_empty throws when either directory is missing.
    return fs::is_empty(StateRoot() / "staging") && fs::is_empty(StateRoot() / "mounts");
}

Platform::MessageDictionary InstallRequestFor(const std::string& id, const std::string& sku,
                                              const std::string& answer,
                                              const std::string& signature, int installerFd)
{
    using Platform::MessageValue;
    Platform::MessageDictionary request;
    request.emplace(IPC::kPropertySource, MessageValue::String("updater"));
    request.emplace(IPC::kPropertyMessage, MessageValue::Data(IPC::kRequestInstall));
    request.emplace(IPC::kPropertyRequestId, MessageValue::String(id));
    request.emplace(IPC::kPropertySku, MessageValue::String(sku));
    request.emplace(IPC::kPropertyAnswer, MessageValue::Data(answer));
    request.emplace(IPC::kPropertySignature, MessageValue::Data(signature));
    request.emplace(IPC::kPropertyInstaller, MessageValue::Descriptor(installerFd));
    return request;
}

std::string Exchange(const std::string& socketPath, const Platform::MessageDictionary& request)
{
    Platform::MessageDictionary reply;
    const Platform::ExchangeStatus status =
        Platform::ExchangeRequest(socketPath, request, std::chrono::seconds(30), reply);
    // Any status but Replied becomes text with its numeric value, e.g. "<status 2>", so tests
    // compare strings only.
    if (status != Platform::ExchangeStatus::Replied)
        return "<status " + std::to_string(static_cast<int>(status)) + ">";
    return reply[IPC::kPropertyMessage].bytes;
}

std::string InstallAsUserHere(const SystemHelperWorld& world, const std::string& id,
                              const std::string& sku, const SignedReleaseFiles& release,
                              const fs::path& installer)
{
    // Opened in the calling process, so the file must be readable by whatever user this runs as;
    // the descriptor is handed to the request.
    const int fd = open(installer.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<cannot open the installer>";
    return Exchange(world.SocketPath(),
                    InstallRequestFor(id, sku, release.mAnswer, release.mSignature, fd));
}

std::string InstallAsUser(uid_t user, const SystemHelperWorld& world, const std::string& id,
                          const std::string& sku, const SignedReleaseFiles& release,
                          const fs::path& installer)
{
    // Capturing by reference works because the forked child has its own copy of this memory, and
    // RunAsUser waits for it before returning.
    return RunAsUser(user, [&] { return InstallAsUserHere(world, id, sku, release, installer); });
}

} // namespace Testing
} // namespace Korvane
