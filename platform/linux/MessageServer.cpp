/*
 * Runs a request server on a Unix stream socket. Listen creates a listening socket, or Adopt takes
 * one already open. Serve then runs the accept loop on the calling thread, and each accepted
 * client gets its own thread running ServeConnection. Connections live in a list guarded by
 * State::mutex; ReapFinished joins the threads of finished ones. Stop writes to a wake pipe that
 * Serve polls beside the listener. The setters store plain fields that Serve and the connection
 * threads read without locking, so they are set before Serve is called.
 */
#include "platform/MessageChannel.h"
#include "platform/linux/SocketSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>

namespace Korvane
{
namespace Platform
{
namespace
{
using Clock = std::chrono::steady_clock;
// How often Serve looks at the clock when it has to end on its own.
constexpr auto kIdleCheckInterval = std::chrono::milliseconds(250);

// Clamped at zero so poll gets a non-negative timeout; an expired deadline makes poll return at
// once.
int RemainingMilliseconds(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}
} // namespace

// Asks the kernel for the credentials of the process at the other end of a connected Unix socket.
// On failure, or a reply of unexpected length, the fields keep their defaults.
PeerCredentials ReadPeerCredentials(int fd)
{
    PeerCredentials peer;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        length == sizeof(credentials))
    {
        peer.uid = credentials.uid;
        peer.gid = credentials.gid;
        peer.pid = credentials.pid;
    }
    return peer;
}

// Probes by connecting and closing at once, so any connect failure reads as nothing listening.
bool IsServiceListening(const std::string& socketPath)
{
    const int fd = Detail::ConnectUnixSocket(socketPath);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

struct MessageServer::State
{
    // One client. Its own thread closes fd and sets done under State::mutex; ReapFinished joins
    // the thread.
    struct Connection
    {
        int fd = -1;
        PeerCredentials peer;
        std::thread thread;
        bool done = false;
        // Replies and keep-alives are written from two threads.
        std::mutex writeMutex;
    };

    std::string socketPath;
    bool ownsPath = false;
    int listenFd = -1;
    // Stop writes to the second end and Serve polls the first. Both are -1 when the pipe could not
    // be made; poll then ignores the negative descriptor and Stop writes nothing.
    int wake[2] = {-1, -1};

    std::chrono::milliseconds keepAliveInterval{0};
    MessageDictionary keepAlive;
    MessageDictionary busyReply;
    std::chrono::milliseconds idleExit{0};

    std::mutex mutex;
    // A list, so neither emplace_back nor splice moves a Connection while its thread and a
    // keep-alive thread hold references to it.
    std::list<Connection> connections;

    void ServeConnection(Connection& connection, const Handler& handler);
    Response HandleWithKeepAlive(Connection& connection, const Handler& handler,
                                 const MessageDictionary& request, bool wantsReply);
    void ReapFinished(bool all);
    bool MayAccept(uid_t uid) const;
    void Accept(int client, const Handler& handler);
};

// While the handler works on a request that wants a reply, a second thread writes the keep-alive
// frame every keepAliveInterval. A client waiting with a silence limit therefore keeps seeing
// signs of life.
MessageServer::Response MessageServer::State::HandleWithKeepAlive(Connection& connection,
                                                                  const Handler& handler,
                                                                  const MessageDictionary& request,
                                                                  bool wantsReply)
{
    // Messages that need no reply, and a zero or negative interval, call the handler directly with
    // no extra thread.
    if (!wantsReply || keepAliveInterval.count() <= 0)
        return handler(connection.peer, &request, wantsReply);

    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stop = false;
    const std::string frame = EncodeFrame(keepAlive, FrameKind::Message);
    std::thread beat(
        [&]
        {
            std::unique_lock<std::mutex> lock(stopMutex);
            // wait_for with a predicate returns false only on a timeout with stop unset. The loop
            // thus writes one beat per interval and ends as soon as stop is set. Write failures
            // are ignored here.
            while (!stopped.wait_for(lock, keepAliveInterval, [&] { return stop; }))
            {
                // Holding writeMutex keeps a beat from landing inside a reply frame written by
                // ServeConnection.
                std::lock_guard<std::mutex> write(connection.writeMutex);
                (void)Detail::WriteAll(connection.fd, frame);
            }
        });
    Response response = handler(connection.peer, &request, wantsReply);
    {
        // Setting stop under stopMutex before notifying means the beat thread cannot miss the
        // wake-up between checking the predicate and waiting.
        std::lock_guard<std::mutex> lock(stopMutex);
        stop = true;
    }
    stopped.notify_all();
    // Joined before returning, so no beat is written after this point and the locals the lambda
    // refers to outlive it.
    beat.join();
    return response;
}

void MessageServer::State::ServeConnection(Connection& connection, const Handler& handler)
{
    FrameAssembler assembler;
    char buffer[16384];
    bool open = true;
    // The deadline is reset only after a frame is handled, not for each chunk read, so a client
    // sending a frame slowly still runs out of time after kFrameTimeout.
    auto deadline = Clock::now() + kFrameTimeout;
    while (open)
    {
        pollfd readable{connection.fd, POLLIN, 0};
        const int ready = poll(&readable, 1, RemainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break; // no complete frame in time (or poll failed)
        std::vector<int> descriptors;
        const ssize_t count =
            Detail::ReceiveWithDescriptors(connection.fd, buffer, sizeof(buffer), descriptors, 0);
        if (count < 0 && errno == EINTR)
            continue;
        // The handler is called with no request and no reply wanted, the same notice given for a
        // malformed frame, before the connection ends.
        if (count < 0 && errno == EMSGSIZE)
        {
            handler(connection.peer, nullptr, false);
            break;
        }
        if (count <= 0)
            break;
        assembler.Append(buffer, static_cast<size_t>(count), descriptors);
        for (;;)
        {
            MessageDictionary request;
            FrameKind kind = FrameKind::Message;
            const FrameAssembler::Result result = assembler.Next(request, kind);
            if (result == FrameAssembler::Result::Incomplete)
                break;
            // A Reply frame from a client breaks the protocol as much as a malformed one.
            if (result == FrameAssembler::Result::Malformed || kind == FrameKind::Reply)
            {
                handler(connection.peer, nullptr, false);
                open = false;
                break;
            }
            // Frames of kind Message are handled with wantsReply false, and any reply the handler
            // returns for them is not sent.
            const bool wantsReply = kind == FrameKind::Request;
            const Response response = HandleWithKeepAlive(connection, handler, request, wantsReply);
            deadline = Clock::now() + kFrameTimeout;
            if (response.action == Response::Action::Close)
            {
                open = false;
                break;
            }
            if (wantsReply && response.action == Response::Action::Reply)
            {
                std::lock_guard<std::mutex> write(connection.writeMutex);
                if (!Detail::WriteFrame(connection.fd,
                                        EncodeFrame(response.reply, FrameKind::Reply),
                                        FrameDescriptors(response.reply)))
                {
                    open = false;
                    break;
                }
            }
        }
    }
    // Closing and setting done under the lock keeps ReapFinished from calling shutdown on a
    // descriptor number that is already closed and may be reused.
    std::lock_guard<std::mutex> lock(mutex);
    close(connection.fd);
    connection.fd = -1;
    connection.done = true;
}

// Moves connections out of the list under the lock and joins their threads after releasing it,
// because a finishing thread takes the same lock to mark itself done. With all set, every open
// connection is shut down first, so its blocked poll or recv returns and its thread ends.
void MessageServer::State::ReapFinished(bool all)
{
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();)
        {
            auto next = std::next(it);
            if (all && it->fd >= 0)
                shutdown(it->fd, SHUT_RDWR);
            if (it->done || all)
                finished.splice(finished.end(), connections, it);
            it = next;
        }
    }
    for (Connection& connection : finished)
        if (connection.thread.joinable())
            connection.thread.join();
}

bool MessageServer::State::MayAccept(uid_t uid) const
{
    // Called with the mutex held. The total counts finished but unreaped connections, while the
    // per-user count skips them.
    if (connections.size() >= kMaxConnections)
        return false;
    size_t mine = 0;
    for (const Connection& connection : connections)
        if (!connection.done && connection.peer.uid == uid)
            ++mine;
    return mine < kMaxConnectionsPerUser;
}

void MessageServer::State::Accept(int client, const Handler& handler)
{
    // Who is calling is fixed now, whatever the peer does later.
    const PeerCredentials peer = ReadPeerCredentials(client);
    std::lock_guard<std::mutex> lock(mutex);
    // A peer whose pid is not positive is refused just like one over the limits.
    if (peer.pid <= 0 || !MayAccept(peer.uid))
    {
        // The busy reply goes out as a Reply frame, so a client in ExchangeRequest receives it as
        // its reply. The send does not block, and MSG_NOSIGNAL keeps a peer that has closed from
        // raising SIGPIPE.
        if (!busyReply.empty())
        {
            const std::string frame = EncodeFrame(busyReply, FrameKind::Reply);
            (void)!send(client, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        close(client);
        return;
    }
    connections.emplace_back();
    Connection& connection = connections.back();
    connection.fd = client;
    connection.peer = peer;
    // The handler is captured by reference to Serve's parameter; Serve joins every connection
    // thread before it returns.
    connection.thread =
        std::thread([this, &connection, &handler] { ServeConnection(connection, handler); });
}

MessageServer::MessageServer() : mState(std::make_unique<State>())
{
    if (!Detail::MakeWakePipe(mState->wake))
        mState->wake[0] = mState->wake[1] = -1;
}

// Shuts down and joins any connections left, closes the listener, and removes the socket file only
// when Listen created it.
MessageServer::~MessageServer()
{
    mState->ReapFinished(true);
    if (mState->listenFd >= 0)
    {
        close(mState->listenFd);
        if (mState->ownsPath)
            unlink(mState->socketPath.c_str());
    }
    for (int fd : mState->wake)
        if (fd >= 0)
            close(fd);
}

bool MessageServer::Listen(const std::string& socketPath, mode_t mode, std::string& error)
{
    sockaddr_un address{};
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path))
    {
        error = "socket path is empty or too long";
        return false;
    }
    boost::system::error_code ec;
    // Errors are ignored here; a missing directory shows up later as a bind failure.
    boost::filesystem::create_directories(boost::filesystem::path(socketPath).parent_path(), ec);
    // A live server is never replaced and a non-socket file is never removed. A socket file with
    // nothing listening is unlinked so bind can reuse the path.
    if (IsServiceListening(socketPath))
    {
        error = "another server is listening on " + socketPath;
        return false;
    }
    struct stat existing
    {
    };
    if (lstat(socketPath.c_str(), &existing) == 0)
    {
        if (!S_ISSOCK(existing.st_mode))
        {
            error = socketPath + " exists and is not a socket";
            return false;
        }
        unlink(socketPath.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    address.sun_family = AF_UNIX;
    // The size check above leaves room for the terminating null copied here.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // chmod runs after bind, which creates the socket file. A failure in any of the three steps
    // closes fd and reports errno.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(socketPath.c_str(), mode) != 0 || listen(fd, 64) != 0)
    {
        error = std::strerror(errno);
        close(fd);
        return false;
    }
    mState->socketPath = socketPath;
    mState->ownsPath = true;
    mState->listenFd = fd;
    return true;
}

// Accepts only a listening Unix stream socket. ownsPath is false, so neither Serve nor the
// destructor unlinks a path this server did not create.
bool MessageServer::Adopt(int fd, std::string& error)
{
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof(type);
    sockaddr_un address{};
    socklen_t addressLength = sizeof(address);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
        (length = sizeof(listening),
         getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) ||
        listening == 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
        address.sun_family != AF_UNIX)
    {
        error = "descriptor " + std::to_string(fd) + " is not a listening Unix stream socket";
        return false;
    }
    // Close-on-exec keeps programs started later from inheriting the listener.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    mState->listenFd = fd;
    mState->ownsPath = false;
    return true;
}

void MessageServer::SetKeepAlive(std::chrono::milliseconds interval, MessageDictionary message)
{
    mState->keepAliveInterval = interval;
    mState->keepAlive = std::move(message);
}

void MessageServer::SetBusyReply(MessageDictionary reply)
{
    mState->busyReply = std::move(reply);
}

void MessageServer::SetIdleExit(std::chrono::milliseconds idle)
{
    mState->idleExit = idle;
}

void MessageServer::Serve(Handler handler)
{
    State& state = *mState;
    const bool endsWhenIdle = state.idleExit.count() > 0;
    auto idleSince = Clock::now();
    for (;;)
    {
        pollfd fds[2] = {{state.wake[0], POLLIN, 0}, {state.listenFd, POLLIN, 0}};
        // With idle exit set, poll wakes every 250 ms so the idle time is checked even when no
        // client comes.
        const int timeout = endsWhenIdle ? static_cast<int>(kIdleCheckInterval.count()) : -1;
        const int ready = poll(fds, 2, timeout);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        // The wake byte is never read, so it stays in the pipe once written.
        if (fds[0].revents != 0)
            break;
        state.ReapFinished(false);
        if (endsWhenIdle)
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Idle time counts from the last accept or the last pass that saw a connection. With
            // idleExit at 10 s, the loop ends on the first pass at least 10 s after that with no
            // client waiting.
            if (!state.connections.empty())
                idleSince = Clock::now();
            else if (fds[1].revents == 0 && Clock::now() - idleSince >= state.idleExit)
                break;
        }
        if (fds[1].revents == 0)
            continue;
        const int client = accept4(state.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped and the loop polls again.
        if (client < 0)
            continue;
        idleSince = Clock::now();
        state.Accept(client, handler);
    }
    // Ends the same way however the loop stops: every connection is joined before the listener is
    // closed.
    state.ReapFinished(true);
    if (state.listenFd >= 0)
    {
        close(state.listenFd);
        if (state.ownsPath)
            unlink(state.socketPath.c_str());
        state.listenFd = -1;
    }
}

// Only writes one byte to the pipe, so another thread can call it while Serve blocks in poll.
void MessageServer::Stop()
{
    if (mState->wake[1] >= 0)
    {
        const char byte = 1;
        (void)!write(mState->wake[1], &byte, 1);
    }
}

} // namespace Platform
} // namespace Korvane
