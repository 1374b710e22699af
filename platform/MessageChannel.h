#pragma once

#include "platform/MessageFrame.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Korvane
{
namespace Platform
{

// Where the service `serviceName` (the full name, e.g. "com.Korvane.X")
// listens: "<platform root>/var/run/<name>" for a privileged service, else a
// per-user path: $XDG_RUNTIME_DIR/<name>, or <temp dir>/<name>-<uid>; under
// a platform root "<platform root>/run/user/<uid>/<name>".
std::string ServiceSocketPath(const std::string& serviceName, bool privileged);

// Client end of a message channel to a service. Connects on the first send
// (and again after the service dropped an established connection). Replies
// and events are delivered on a thread of the connection's own, never on the
// caller's, and never after the connection object has been destroyed.
class MessageConnection
{
  public:
    enum class Event
    {
        // The service closed an established connection (or failed to read
        // or write it). The connection stays usable: the next send reconnects.
        Interrupted,
        // The service could not be reached, or the connection was cancelled.
        // The connection is dead: later sends fail the same way.
        Invalid,
    };
    using EventHandler = std::function<void(Event)>;
    // Called once per request: with the reply, or with null and the event
    // that prevented it.
    using ReplyHandler = std::function<void(const MessageDictionary* reply, Event error)>;

    MessageConnection(std::string socketPath, EventHandler handler);
    // Cancels (outstanding replies get Invalid) and waits for the
    // connection's thread.
    ~MessageConnection();
    MessageConnection(const MessageConnection&) = delete;
    MessageConnection& operator=(const MessageConnection&) = delete;

    void Send(MessageDictionary message);
    void SendWithReply(MessageDictionary message, ReplyHandler handler);
    // Closes the connection: the event handler gets Invalid, then every
    // outstanding reply handler. Returns at once.
    void Cancel();

    struct State;

  private:
    std::shared_ptr<State> mState;
    std::thread mThread;
};

// The identity of a connected peer, taken from the socket itself when the
// connection is accepted (SO_PEERCRED).
struct PeerCredentials
{
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = -1;
};

// The credentials of the process at the other end of a connected socket
// (for a client: the server's, as they were when it listened).
PeerCredentials ReadPeerCredentials(int fd);

// Connects to `socketPath`, sends `request` (its descriptors travel with it)
// and waits for the reply. Every frame the service sends meanwhile (a
// keep-alive) restarts the wait; `silenceLimit` without any ends it, and so
// does `totalLimit` after the request was sent, keep-alives or not.
enum class ExchangeStatus
{
    Replied,
    Unreachable, // nothing accepts connections there
    Broken,      // the service closed the connection or sent garbage
    Silent,      // no frame within the silence limit
    Unsendable,  // the request breaks a frame bound
    TooLong,     // no reply within the total limit
};
ExchangeStatus ExchangeRequest(const std::string& socketPath, const MessageDictionary& request,
                               std::chrono::milliseconds silenceLimit, MessageDictionary& reply);
ExchangeStatus ExchangeRequest(const std::string& socketPath, const MessageDictionary& request,
                               std::chrono::milliseconds silenceLimit,
                               std::chrono::milliseconds totalLimit, MessageDictionary& reply);

// Server end: listens on a socket path and hands each message to a handler.
// Each connection is served on its own thread; messages of one connection
// are handled in order. Connections are bounded: at most kMaxConnections in
// all and kMaxConnectionsPerUser per user id, so that one user's idle
// connections never keep another user out; a connection that has not
// completed a frame within kFrameTimeout of the last one (or of its accept)
// is closed.
class MessageServer
{
  public:
    struct Response
    {
        enum class Action
        {
            Reply, // answer with `reply` (only for a request that wants one)
            None,  // send nothing
            Close, // drop the connection without answering
        };
        Action action = Action::None;
        MessageDictionary reply;
    };
    // `request` is null for a malformed frame; the connection is closed
    // after the handler returns, since the stream can no longer be trusted.
    using Handler = std::function<Response(const PeerCredentials& peer,
                                           const MessageDictionary* request, bool wantsReply)>;

    static constexpr size_t kMaxConnections = 64;
    static constexpr size_t kMaxConnectionsPerUser = 4;
    static constexpr std::chrono::seconds kFrameTimeout{10};

    MessageServer();
    ~MessageServer();
    MessageServer(const MessageServer&) = delete;
    MessageServer& operator=(const MessageServer&) = delete;

    // Creates the socket's directory, replaces a stale socket file nobody
    // answers on, and listens with the given permission bits. False (with a
    // reason in `error`) when the path is taken by a live service or the
    // socket cannot be made.
    bool Listen(const std::string& socketPath, mode_t mode, std::string& error);

    // Serves a listening socket made by someone else (socket activation):
    // takes ownership of `fd`, never unlinks its path. False when `fd` is not
    // a listening Unix stream socket.
    bool Adopt(int fd, std::string& error);

    // While a handler is answering a request, sends `message` (a Message
    // frame) on that connection every `interval`, so that the client can tell
    // a long answer from a dead service. Call before Serve.
    void SetKeepAlive(std::chrono::milliseconds interval, MessageDictionary message);
    // Sent as a reply to a connection refused for the connection bounds
    // before it is closed (empty: closed silently). Call before Serve.
    void SetBusyReply(MessageDictionary reply);
    // Ends Serve once no connection has been open for `idle` (0: never).
    // Call before Serve.
    void SetIdleExit(std::chrono::milliseconds idle);

    // Serves until Stop(); returns after every connection thread has ended
    // and the socket file has been removed.
    void Serve(Handler handler);

    // Ends Serve. Async-signal-safe.
    void Stop();

  private:
    struct State;
    std::unique_ptr<State> mState;
};

// True when something accepts connections at `socketPath`.
bool IsServiceListening(const std::string& socketPath);

} // namespace Platform
} // namespace Korvane
