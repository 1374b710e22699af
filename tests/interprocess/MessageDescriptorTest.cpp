// Descriptors that travel with frames, and the keep-alives that keep a long
// answer from looking like a dead service.
#include "platform/MessageChannel.h"
#include "platform/MessageFrame.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Korvane;
using namespace Korvane::Platform;
using namespace Korvane::Testing;

namespace
{
// A MessageServer on a temp socket, serving `handler` on its own thread.
class ServerOnThread
{
  public:
    // Listen runs on the caller's thread before Serve starts, so the socket exists once the
    // constructor returns. A keep-alive period of zero leaves keep-alives off.
    explicit ServerOnThread(MessageServer::Handler handler,
                            std::chrono::milliseconds keepAlive = std::chrono::milliseconds(0))
    {
        std::string error;
        EXPECT_TRUE(mServer.Listen(SocketPath(), 0600, error)) << error;
        if (keepAlive.count() > 0)
            mServer.SetKeepAlive(keepAlive, {{"message", MessageValue::Data("working")}});
        mThread = std::thread([this, handler] { mServer.Serve(handler); });
    }
    ~ServerOnThread()
    {
        // Stop must come before join, because Serve only returns after Stop.
        mServer.Stop();
        mThread.join();
    }
    std::string SocketPath() const { return (mDirectory / "socket").string(); }

  private:
    TempDirectory mDirectory;
    MessageServer mServer;
    std::thread mThread;
};

MessageServer::Response ReplyWith(const std::string& text)
{
    MessageServer::Response response;
    response.action = MessageServer::Response::Action::Reply;
    response.reply.emplace("message", MessageValue::Data(text));
    return response;
}

bool IsOpen(int fd)
{
    // F_GETFD fails with -1 on a descriptor that is not open, so this tells whether a number is
    // still open.
    return fcntl(fd, F_GETFD) != -1;
}

// A frame of `dictionary` split in two appends, with `descriptors` on the
// first part.
FrameAssembler::Result Assemble(const MessageDictionary& dictionary, std::vector<int> descriptors,
                                MessageDictionary& decoded)
{
    // The descriptors go with the first byte only, as they would with the first read from a
    // socket. Next must still tie them to the whole frame.
    const std::string frame = EncodeFrame(dictionary, FrameKind::Request);
    FrameAssembler assembler;
    assembler.Append(frame.data(), 1, descriptors);
    assembler.Append(frame.data() + 1, frame.size() - 1);
    // Next needs a kind to write to; this helper does not check it.
    FrameKind kind = FrameKind::Message;
    return assembler.Next(decoded, kind);
}
} // namespace

TEST(MessageDescriptorTest, AFileDescriptorReachesTheHandlerWithItsFrame)
{
    TempDirectory directory;
    // The contents can only reach the reply if the server reads them through the passed
    // descriptor.
    WriteFile(directory / "installer.bin", "bytes only the descriptor shows");
    ServerOnThread server(
        [](const PeerCredentials&, const MessageDictionary* request, bool)
        {
            if (request == nullptr)
                return MessageServer::Response{};
            const MessageValue& file = request->at("file");
            char buffer[128] = {};
            // pread at offset 0 reads through the received descriptor without moving its file
            // offset. A failed read gives an empty reply.
            const ssize_t count = pread(file.descriptor->Get(), buffer, sizeof(buffer), 0);
            return ReplyWith(std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0));
        });
    MessageDictionary request;
    const int fd = open((directory / "installer.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    request.emplace("file", MessageValue::Descriptor(fd));
    MessageDictionary reply;
    ASSERT_EQ(ExchangeRequest(server.SocketPath(), request, std::chrono::seconds(30), reply),
              ExchangeStatus::Replied);
    EXPECT_EQ(reply["message"].bytes, "bytes only the descriptor shows");
}

TEST(MessageDescriptorTest, DescriptorsMustMatchTheFramesDescriptorEntries)
{
    struct Case
    {
        const char* mName;
        bool mDeclaresDescriptor;
        int mDescriptorsSent;
        FrameAssembler::Result mExpected;
    };
    // A frame is accepted only when the descriptors received match the descriptor entries it
    // declares. Missing, unexpected or extra descriptors all make it Malformed.
    const Case cases[] = {
        {"declared and sent", true, 1, FrameAssembler::Result::Frame},
        {"declared, none sent", true, 0, FrameAssembler::Result::Malformed},
        {"sent, none declared", false, 1, FrameAssembler::Result::Malformed},
        {"one declared, two sent", true, 2, FrameAssembler::Result::Malformed},
    };
    for (const Case& each : cases)
    {
        SCOPED_TRACE(each.mName);
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        // Takes the first mDescriptorsSent pipe ends: none, one or both.
        std::vector<int> sent(pipeEnds, pipeEnds + each.mDescriptorsSent);
        MessageDictionary dictionary{{"text", MessageValue::String("x")}};
        // The descriptor entry's own descriptor is not sent by Assemble: it
        // stands for what the peer declares.
        if (each.mDeclaresDescriptor)
            dictionary.emplace("file", MessageValue::Descriptor(dup(pipeEnds[0])));
        MessageDictionary decoded;
        EXPECT_EQ(Assemble(dictionary, sent, decoded), each.mExpected);
        if (each.mExpected == FrameAssembler::Result::Frame)
        {
            // On success the decoded entry holds the received descriptor, pipeEnds[0], not the
            // duplicate in the source dictionary.
            EXPECT_EQ(decoded.at("file").descriptor->Get(), pipeEnds[0]);
        }
        // Clearing decoded releases the descriptor it held, so the check below sees every sent end
        // closed.
        decoded.clear();
        // Whatever the assembler was handed, it has closed by now.
        for (int fd : sent)
            EXPECT_FALSE(IsOpen(fd));
        // Ends not handed to the assembler remain the test's to close. For example, with one sent,
        // only pipeEnds[1] is closed here.
        for (int index = each.mDescriptorsSent; index < 2; ++index)
            close(pipeEnds[index]);
    }
}

TEST(MessageDescriptorTest, KeepAlivesKeepALongAnswerFromLookingDead)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    // Answers after up to three seconds unless released earlier. The second server below relies on
    // the release to stop quickly.
    const auto slowHandler = [&](const PeerCredentials&, const MessageDictionary* request, bool)
    {
        if (request == nullptr)
            return MessageServer::Response{};
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(3), [&] { return released; });
        return ReplyWith("done");
    };
    const MessageDictionary request{{"message", MessageValue::Data("slow")}};
    MessageDictionary reply;
    {
        // Three seconds of work, a beat every 50 ms, a client that gives up
        // after one second of silence.
        ServerOnThread server(slowHandler, std::chrono::milliseconds(50));
        // Beats every 50 ms keep each silence far under the one-second limit, so the three-second
        // answer still counts as Replied.
        EXPECT_EQ(ExchangeRequest(server.SocketPath(), request, std::chrono::seconds(1), reply),
                  ExchangeStatus::Replied);
        EXPECT_EQ(reply["message"].bytes, "done");
    }
    {
        // Without keep-alives, the same handler stays silent past 200 ms, and the wait ends as
        // Silent.
        ServerOnThread server(slowHandler);
        EXPECT_EQ(
            ExchangeRequest(server.SocketPath(), request, std::chrono::milliseconds(200), reply),
            ExchangeStatus::Silent);
        {
            // Releasing the handler lets its thread finish, so the server's destructor does not
            // wait out the full three seconds.
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
}

TEST(MessageDescriptorTest, KeepAlivesDoNotExtendTheWaitBeyondItsTotalLimit)
{
    // A service that sends keep-alives for ever never looks dead; the
    // total limit still ends the wait.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    ServerOnThread server(
        [&](const PeerCredentials&, const MessageDictionary* request, bool)
        {
            if (request == nullptr)
                return MessageServer::Response{};
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
            return ReplyWith("too late");
        },
        std::chrono::milliseconds(20));
    MessageDictionary request{{"message", MessageValue::Data("install")}};
    MessageDictionary reply;
    // Keep-alives every 20 ms keep each silence short, yet the 300 ms limit still ends the wait
    // long before the handler answers. The result is TooLong, not Replied or Silent.
    EXPECT_EQ(ExchangeRequest(server.SocketPath(), request, std::chrono::seconds(30),
                              std::chrono::milliseconds(300), reply),
              ExchangeStatus::TooLong);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Releasing ends the 60-second wait, so the server's destructor can stop and join
        // promptly.
        released = true;
    }
    changed.notify_all();
}
