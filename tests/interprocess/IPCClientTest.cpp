/*
 * Tests IPCClient against a real MessageServer listening on the per-user socket of a test service,
 * with XDG_RUNTIME_DIR pointed at a temp folder for each test. TestServer runs Serve on its own
 * thread, records every request under a mutex and answers through a behaviour function. Hold lets
 * a behaviour block until the test calls Release, which is how outstanding replies and late
 * answers are staged. The tests cover the request layout, refusal of overlapping requests, error
 * codes for dead or silent servers, reconnecting after failures, and the separate privileged and
 * per-user socket paths.
 */
#include "interprocess/IPCClient.h"
#include "interprocess/IPCCommon.h"

#include "platform/MessageChannel.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Korvane;
using namespace Korvane::IPC;
using Platform::MessageDictionary;
using Platform::MessageServer;
using Platform::MessageValue;
using Platform::PeerCredentials;

namespace
{
constexpr char kService[] = "TestService";

struct ReceivedRequest
{
    MessageDictionary message;
    bool wantsReply = false;
};

// A real server on the per-user socket of the test service, run on a thread
// of its own. Each request is answered by the current behaviour.
class TestServer
{
  public:
    using Behaviour = std::function<MessageServer::Response(const MessageDictionary&)>;

    // The socket path is built from kMacDomainName and kService for the per-user case. It depends
    // on XDG_RUNTIME_DIR, so a TestServer must be built after the fixture has set it.
    explicit TestServer(Behaviour behaviour) : mBehaviour(std::move(behaviour))
    {
        std::string error;
        const std::string path =
            Platform::ServiceSocketPath(std::string(kMacDomainName) + kService, false);
        EXPECT_TRUE(mServer.Listen(path, 0600, error)) << error;
        mThread = std::thread(
            [this]
            {
                mServer.Serve([this](const PeerCredentials&, const MessageDictionary* request,
                                     bool wantsReply) { return Handle(request, wantsReply); });
            });
    }
    // Release comes first so that a handler blocked in Hold returns. Otherwise the join would wait
    // on the server thread for ever.
    ~TestServer()
    {
        Release();
        mServer.Stop();
        mThread.join();
    }

    std::vector<ReceivedRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    // Waits up to 30 seconds for at least count requests. It returns false on timeout, so the test
    // fails instead of hanging.
    bool WaitForRequests(size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return mRequests.size() >= count; });
    }
    // Lets a Hold() behaviour answer.
    void Release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }
    // Runs on the server thread and blocks until Release, then answers. mReleased is never reset,
    // so after one Release every later Hold returns at once.
    MessageServer::Response Hold(MessageServer::Response response)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mReleased; });
        return response;
    }

  private:
    MessageServer::Response Handle(const MessageDictionary* request, bool wantsReply)
    {
        // A null request gets a default Response and is not recorded.
        if (request == nullptr)
            return {};
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The request is recorded before the behaviour runs, so WaitForRequests sees it even
            // while its answer is held.
            mRequests.push_back({*request, wantsReply});
            mChanged.notify_all();
        }
        // The behaviour runs outside the lock, because Hold takes the same mutex itself and would
        // deadlock otherwise.
        return mBehaviour(*request);
    }

    Behaviour mBehaviour;
    MessageServer mServer;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<ReceivedRequest> mRequests;
    bool mReleased = false;
};

MessageServer::Response Reply(const std::string& text)
{
    MessageServer::Response response;
    response.action = MessageServer::Response::Action::Reply;
    response.reply.emplace(kPropertyMessage, MessageValue::Data(text));
    return response;
}

MessageServer::Response CloseConnection()
{
    MessageServer::Response response;
    // Close drops the connection instead of replying, which is how the tests stage a server dying
    // mid-request.
    response.action = MessageServer::Response::Action::Close;
    return response;
}

class IPCClientTest : public ::testing::Test
{
  protected:
    // Member order matters: mRuntime is made before mRuntimeDir points XDG_RUNTIME_DIR at it, and
    // on teardown the environment member is destroyed first.
    Testing::TempDirectory mRuntime;
    Testing::ScopedEnvironment mRuntimeDir{"XDG_RUNTIME_DIR", mRuntime.Path().string()};
};
} // namespace

TEST_F(IPCClientTest, RequestCarriesSourceAndMessageAndReplyOkSucceeds)
{
    TestServer server([](const MessageDictionary&) { return Reply("ok"); });
    IPCClient client("updater", kService, 0, false);
    std::string reply;
    const IPCErrorCode code = client.SyncSendWithReply("run /x 'a b'", reply);
    EXPECT_FALSE(code) << code.GetErrorMessage();
    EXPECT_EQ(reply, "ok");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The dictionaries are compared whole, so the request holds the source as a string and the
    // message as data, and nothing else.
    const MessageDictionary expected = {{kPropertySource, MessageValue::String("updater")},
                                        {kPropertyMessage, MessageValue::Data("run /x 'a b'")}};
    EXPECT_EQ(requests[0].message, expected);
    EXPECT_TRUE(requests[0].wantsReply);
}

TEST_F(IPCClientTest, ReplyWithoutMessageIsSuccessWithEmptyText)
{
    TestServer server(
        [](const MessageDictionary&)
        {
            MessageServer::Response response;
            response.action = MessageServer::Response::Action::Reply;
            response.reply.emplace("other", MessageValue::String("x"));
            return response;
        });
    IPCClient client("updater", kService, 0, false);
    std::string reply = "stale";
    // A reply without a kPropertyMessage entry is still success, and it clears the reply text to
    // empty.
    EXPECT_FALSE(client.SyncSendWithReply("hello", reply));
    EXPECT_EQ(reply, "");
}

TEST_F(IPCClientTest, SecondRequestWhileAReplyIsOutstandingIsRefused)
{
    TestServer* serverPointer = nullptr;
    // The lambda is made before server exists, so it reaches the server through a pointer that is
    // set right after construction.
    TestServer server([&](const MessageDictionary&) { return serverPointer->Hold(Reply("ok")); });
    serverPointer = &server;
    IPCClient client("updater", kService, 0, false);
    ASSERT_FALSE(client.AsyncSendWithReply("first"));
    // Waiting until the server holds the first request makes sure it is truly outstanding before
    // the next calls.
    ASSERT_TRUE(server.WaitForRequests(1));

    std::string reply = "untouched";
    // Each kind of send is refused with eIPCOperationInProgress while a reply is pending, and none
    // of them reaches the server, as the count of one below shows.
    EXPECT_EQ(client.AsyncSendWithReply("second").GetValue(), eIPCOperationInProgress);
    EXPECT_EQ(client.SyncSendWithReply("third", reply).GetValue(), eIPCOperationInProgress);
    EXPECT_EQ(client.Send("fourth").GetValue(), eIPCOperationInProgress);
    EXPECT_EQ(reply, "untouched");

    server.Release();
    // ReceiveReply collects the answer to the async request once Hold lets it go.
    EXPECT_FALSE(client.ReceiveReply(reply));
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(IPCClientTest, ReceiveWithoutRequestReportsNoMessageSent)
{
    IPCClient client("updater", kService, 0, false);
    std::string reply = "untouched";
    const IPCErrorCode code = client.ReceiveReply(reply);
    EXPECT_EQ(code.GetValue(), eIPCNoMessageSent);
    EXPECT_EQ(code.GetErrorMessage(), "Tried to receive a reply but not message was sent.");
    EXPECT_EQ(reply, "untouched");
}

TEST_F(IPCClientTest, ServerDyingMidRequestFailsThatRequestOnlyAndNextOneWorks)
{
    std::atomic<int> calls{0};
    TestServer server([&](const MessageDictionary&)
                      { return calls++ == 0 ? CloseConnection() : Reply("ok"); });
    IPCClient client("updater", kService, 0, false);
    std::string reply;
    const IPCErrorCode first = client.SyncSendWithReply("run", reply);
    EXPECT_EQ(first.GetValue(), eIPCConnectionFailed);
    EXPECT_EQ(first.GetErrorMessage(), "Connection to server process failed. ");
    EXPECT_FALSE(client.SyncSendWithReply("run", reply));
    EXPECT_EQ(reply, "ok");
}

TEST_F(IPCClientTest, UnreachableServerFailsAndTheNextRequestReconnects)
{
    IPCClient client("updater", kService, 0, false);
    std::string reply;
    // No server is listening yet. Both attempts fail, and the second shows that a failure does not
    // leave the client stuck in another state.
    EXPECT_EQ(client.SyncSendWithReply("run", reply).GetValue(), eIPCConnectionFailed);
    EXPECT_EQ(client.SyncSendWithReply("run", reply).GetValue(), eIPCConnectionFailed);

    // The server only starts now, and the same client must connect afresh on its next request.
    TestServer server([](const MessageDictionary&) { return Reply("ok"); });
    EXPECT_FALSE(client.SyncSendWithReply("run", reply));
    EXPECT_EQ(reply, "ok");
}

TEST_F(IPCClientTest, ReplyNotInTimeFailsAndDropsTheConnection)
{
    TestServer* serverPointer = nullptr;
    std::atomic<int> calls{0};
    TestServer server([&](const MessageDictionary&)
                      { return calls++ == 0 ? serverPointer->Hold(Reply("late")) : Reply("ok"); });
    serverPointer = &server;
    IPCClient client("updater", kService, 500, false);
    std::string reply = "untouched";
    // A missed reply reports eIPCConnectionFailed rather than eIPCTimeout, and it leaves the reply
    // text untouched.
    EXPECT_EQ(client.SyncSendWithReply("slow", reply).GetValue(), eIPCConnectionFailed);
    EXPECT_EQ(reply, "untouched");
    server.Release();
    // The late answer to "slow" must not be taken as the reply to "fast". The client dropped that
    // connection, so "fast" gets "ok".
    EXPECT_FALSE(client.SyncSendWithReply("fast", reply));
    EXPECT_EQ(reply, "ok");
}

TEST_F(IPCClientTest, MessageWithoutReplyGetsNoAnswerAndDoesNotConfuseTheNextReply)
{
    TestServer server([](const MessageDictionary& request)
                      { return Reply("re: " + request.at(kPropertyMessage).bytes); });
    IPCClient client("updater", kService, 0, false);
    EXPECT_FALSE(client.Send("note"));
    std::string reply;
    EXPECT_FALSE(client.SyncSendWithReply("question", reply));
    EXPECT_EQ(reply, "re: question");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request went out without asking for a reply, so the answer the client read belongs
    // to "question".
    EXPECT_FALSE(requests[0].wantsReply);
}

TEST_F(IPCClientTest, DestroyingAClientWithAnOutstandingReplyReturns)
{
    TestServer* serverPointer = nullptr;
    TestServer server([&](const MessageDictionary&) { return serverPointer->Hold(Reply("ok")); });
    serverPointer = &server;
    {
        IPCClient client("updater", kService, 0, false);
        ASSERT_FALSE(client.AsyncSendWithReply("pending"));
        ASSERT_TRUE(server.WaitForRequests(1));
    }
    // Releasing after the client is gone lets the held handler finish. The test passes once the
    // client's destruction returned without waiting for the answer.
    server.Release();
}

TEST_F(IPCClientTest, PrivilegedAndPerUserServicesUseDifferentSockets)
{
    // The per-user path lies directly in XDG_RUNTIME_DIR. For the privileged path only its
    // /var/run part is checked.
    const std::string service = std::string(kMacDomainName) + "UpdaterHelper";
    EXPECT_EQ(Platform::ServiceSocketPath(service, false),
              (mRuntime.Path() / "com.Korvane.UpdaterHelper").string());
    EXPECT_NE(Platform::ServiceSocketPath(service, true).find("/var/run/com.Korvane.UpdaterHelper"),
              std::string::npos);
}
