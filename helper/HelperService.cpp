/*
 * Serves "run" requests. Handle takes a message dictionary, refuses callers other than root or the
 * served user, and passes the Data text to Answer. Answer strips the "run " prefix and splits the
 * rest into arguments. It accepts only one exact installer invocation, runs it through the Runner
 * under mRunMutex, and turns the exit status into a reply string.
 */
#include "HelperService.h"

#include "interprocess/CommandLineText.h"
#include "interprocess/IPCCommon.h"

namespace Korvane
{
namespace Helper
{
namespace
{
constexpr char kRunPrefix[] = "run ";
} // namespace

bool IsCallerAllowed(uid_t caller, uid_t servedUser)
{
    // Root may always ask. When the served user is 0, only root is allowed.
    return caller == 0 || caller == servedUser;
}

bool ParseInstallCommand(const std::string& commandLine, const std::string& installerTool,
                         std::vector<std::string>& arguments)
{
    if (!IPC::SplitArguments(commandLine, arguments))
        return false;
    // Exactly six words are accepted: tool -verboseR -target / -pkg /absolute/path. A bare "/" as
    // the package fails the size > 1 test.
    const bool valid = arguments.size() == 6 && !installerTool.empty() &&
                       arguments[0] == installerTool && arguments[1] == "-verboseR" &&
                       arguments[2] == "-target" && arguments[3] == "/" && arguments[4] == "-pkg" &&
                       arguments[5].size() > 1 && arguments[5][0] == '/';
    if (!valid)
        arguments.clear();
    return valid;
}

HelperService::HelperService(uid_t servedUser, std::string installerTool, Runner runner)
    : mServedUser(servedUser), mInstallerTool(std::move(installerTool)), mRunner(std::move(runner))
{
}

std::string HelperService::Answer(uid_t caller, const std::string& requestText)
{
    if (!IsCallerAllowed(caller, mServedUser))
        return kReplyCallerRefused;
    const std::string prefix = kRunPrefix;
    // A text shorter than the prefix compares unequal and is refused here.
    if (requestText.compare(0, prefix.size(), prefix) != 0)
        return kReplyNotRunRequest;
    const std::string commandLine = requestText.substr(prefix.size());
    std::vector<std::string> arguments;
    if (!IPC::SplitArguments(commandLine, arguments))
        return kReplyBadCommandLine;
    if (!ParseInstallCommand(commandLine, mInstallerTool, arguments))
        return kReplyCommandRefused;

    // Runs are serialised, so at most one installer started by this service runs at a time.
    std::lock_guard<std::mutex> lock(mRunMutex);
    const int status = mRunner(arguments);
    if (status == 0)
        return kReplyOk;
    // A negative status means the runner could not start the tool. A positive one, such as 3,
    // becomes kReplyFailedPrefix followed by "3".
    if (status < 0)
        return kReplyStartFailed;
    return kReplyFailedPrefix + std::to_string(status);
}

Platform::MessageServer::Response HelperService::Handle(const Platform::PeerCredentials& peer,
                                                        const Platform::MessageDictionary* request,
                                                        bool wantsReply)
{
    using Response = Platform::MessageServer::Response;
    Response response;
    if (request == nullptr)
    {
        // A null request gets the Close action and no reply.
        response.action = Response::Action::Close;
        return response;
    }
    // A request without reply would run a command nobody hears about: the
    // helper ignores it.
    if (!wantsReply)
        return response;

    // This is the reply when the message entry is missing or is not of the Data type.
    std::string text = kReplyNotRunRequest;
    const auto message = request->find(IPC::kPropertyMessage);
    if (!IsCallerAllowed(peer.uid, mServedUser))
        text = kReplyCallerRefused;
    else if (message != request->end() &&
             message->second.type == Platform::MessageValue::Type::Data)
        text = Answer(peer.uid, message->second.bytes);

    response.action = Response::Action::Reply;
    response.reply.emplace(IPC::kPropertyMessage, Platform::MessageValue::Data(text));
    return response;
}

} // namespace Helper
} // namespace Korvane
