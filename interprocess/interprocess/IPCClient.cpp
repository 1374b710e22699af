/*
 * Implements the client over a platform message connection. The caller's thread sends, while the
 * connection's own thread delivers events and replies into a shared Implementation. A request that
 * wants a reply pairs a fresh promise, which HandleReply completes, with a future the caller waits
 * on. A valid future means a reply is outstanding and blocks further sends. An Invalid event
 * clears mConnected, so the next send rebuilds the connection through ReconnectIfNeeded.
 */
#include "interprocess/IPCClient.h"

#include "interprocess/IPCCommon.h"

#include "platform/MessageChannel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Korvane
{
namespace IPC
{

using Platform::MessageConnection;
using Platform::MessageDictionary;
using Platform::MessageValue;

struct IPCClient::Implementation
{
    Implementation(uint32_t timeoutMs, bool privileged)
        : mTimeoutMs(timeoutMs), mPrivileged(privileged)
    {
    }

    void HandleEvent(MessageConnection::Event event)
    {
        // An interruption keeps the connection: the next request reconnects.
        if (event == MessageConnection::Event::Invalid)
            mConnected = false;
    }

    void HandleReply(const MessageDictionary* reply, MessageConnection::Event error)
    {
        // This stays unknown error when a null reply comes with an event other than Invalid or
        // Interrupted.
        IPCErrorCode result(eIPCUnknownError, std::string());
        if (reply != nullptr)
        {
            const auto entry = reply->find(kPropertyMessage);
            if (entry != reply->end() && entry->second.type == MessageValue::Type::Data)
                mReply = entry->second.bytes;
            // A reply without a data-typed message entry still counts as success, leaving mReply
            // as it was cleared before the send.
            result = IPCErrorCode::ok;
        }
        else if (error == MessageConnection::Event::Invalid ||
                 error == MessageConnection::Event::Interrupted)
        {
            result = IPCErrorCode(eIPCConnectionFailed, std::string());
        }
        // The caller may replace the member promise as soon as the value is
        // set, so it is taken out before.
        std::promise<IPCErrorCode> promise = std::move(mReplyPromise);
        promise.set_value(result);
    }

    std::unique_ptr<MessageConnection> mConnection;
    std::atomic<bool> mConnected{false};
    // This future is valid from AsyncSendWithReply until it is consumed with get, and that
    // validity is the outstanding-reply flag.
    std::future<IPCErrorCode> mReplyFuture;
    std::promise<IPCErrorCode> mReplyPromise;
    // The connection's thread writes this before setting the promise; the caller reads it only
    // after the future is ready.
    std::string mReply;
    const uint32_t mTimeoutMs;
    const bool mPrivileged;
};

// The body goes in as data so that arbitrary bytes survive; Send and AsyncSendWithReply pass the
// client name as the source.
MessageDictionary CreateMessage(const std::string& source, const std::string& message)
{
    MessageDictionary dictionary;
    dictionary.emplace(kPropertySource, MessageValue::String(source));
    dictionary.emplace(kPropertyMessage, MessageValue::Data(message));
    return dictionary;
}

IPCClient::IPCClient(std::string clientName, std::string serviceName, uint32_t timeoutMs,
                     bool privileged)
    : IMessageClient(std::move(clientName), std::move(serviceName)),
      mImpl(std::make_shared<Implementation>(timeoutMs, privileged))
{
    (void)ReconnectIfNeeded();
}

IPCClient::~IPCClient()
{
    // Cancelling makes the connection call every outstanding reply handler, so the get below
    // returns instead of waiting for the service.
    if (mImpl->mConnected && mImpl->mConnection)
        mImpl->mConnection->Cancel();
    if (IsReplyOutstanding())
        (void)mImpl->mReplyFuture.get();
    // This waits at most ten times 10 ms for the Invalid event to clear mConnected.
    for (int attempt = 0; attempt < 10 && mImpl->mConnected; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Ends the channel's thread: no handler runs after this.
    mImpl->mConnection.reset();
}

bool IPCClient::IsReplyOutstanding() const
{
    return mImpl->mReplyFuture.valid();
}

IPCErrorCode IPCClient::ReconnectIfNeeded()
{
    Implementation& impl = *mImpl;
    if (impl.mConnected)
        return IPCErrorCode::ok;
    // Draining the old future first means the old connection's handler has already set its
    // promise, so replacing the promise below cannot race with it.
    if (IsReplyOutstanding())
        (void)impl.mReplyFuture.get();
    impl.mReplyPromise = std::promise<IPCErrorCode>();
    impl.mReplyFuture = std::future<IPCErrorCode>();

    const std::string service = std::string(kMacDomainName) + mServiceName;
    impl.mConnection.reset();
    // The handler holds its own shared pointer, so the Implementation stays alive while the
    // connection's thread may still call it.
    std::shared_ptr<Implementation> shared = mImpl;
    impl.mConnection = std::make_unique<MessageConnection>(
        Platform::ServiceSocketPath(service, impl.mPrivileged),
        [shared](MessageConnection::Event event) { shared->HandleEvent(event); });
    // The connection is marked as connected before any traffic, because the connection only
    // connects on its first send; a failure arrives later as an Invalid event.
    impl.mConnected = true;
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::Send(const std::string& message)
{
    // A send is refused while a reply is pending, which also keeps ReconnectIfNeeded from blocking
    // on that reply.
    if (IsReplyOutstanding())
        return IPCErrorCode(eIPCOperationInProgress, std::string());
    (void)ReconnectIfNeeded();
    mImpl->mConnection->Send(CreateMessage(mClientName, message));
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message)
{
    if (IsReplyOutstanding())
        return IPCErrorCode(eIPCOperationInProgress, std::string());
    (void)ReconnectIfNeeded();
    Implementation& impl = *mImpl;
    // Both the promise and the future are set up before the send, since the reply handler may run
    // on the connection's thread before SendWithReply returns.
    impl.mReplyPromise = std::promise<IPCErrorCode>();
    impl.mReplyFuture = impl.mReplyPromise.get_future();
    impl.mReply.clear();
    std::shared_ptr<Implementation> shared = mImpl;
    impl.mConnection->SendWithReply(
        CreateMessage(mClientName, message),
        [shared](const MessageDictionary* reply, MessageConnection::Event error)
        { shared->HandleReply(reply, error); });
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    Implementation& impl = *mImpl;
    if (!IsReplyOutstanding())
        return IPCErrorCode(eIPCNoMessageSent, std::string());
    // A time-out of 0 skips the timed wait and blocks below until the handler runs.
    if (impl.mTimeoutMs != 0)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(impl.mTimeoutMs);
        if (impl.mReplyFuture.wait_until(deadline) != std::future_status::ready)
        {
            // Cancelling forces the handler to run, with Invalid if no reply came, so the get
            // cannot hang. The result is then the connection-failed code, not the timeout code,
            // and the Invalid event makes the next request reconnect.
            impl.mConnection->Cancel();
            const IPCErrorCode late = impl.mReplyFuture.get();
            // The reply may have arrived between the time-out and the
            // cancellation: a success then carries its text.
            if (!late)
                reply = impl.mReply;
            return late;
        }
    }
    // The get consumes the future, so no reply is outstanding afterwards; the reply text is copied
    // even when the result is an error.
    const IPCErrorCode result = impl.mReplyFuture.get();
    reply = impl.mReply;
    return result;
}

} // namespace IPC
} // namespace Korvane
