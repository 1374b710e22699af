/*
 * Routes system helper requests by the Data entry under kPropertyMessage. "hello" gets a fixed
 * reply. "install" is parsed, and SystemInstaller::Install runs through RequestJournal::Once under
 * a key made of the caller's uid and the request id. Anything else goes to HelperService::Handle,
 * which applies its own caller check.
 */
#include "SystemHelperService.h"

#include "interprocess/IPCCommon.h"

namespace Korvane
{
namespace Helper
{
namespace
{
using Platform::MessageValue;

// Returns null for a missing key, a wrong type, or bytes longer than maxSize. The descriptor entry
// is given maxSize 0, so it must carry no bytes.
const MessageValue* Entry(const Platform::MessageDictionary& request, const char* key,
                          MessageValue::Type type, size_t maxSize)
{
    const auto found = request.find(key);
    if (found == request.end() || found->second.type != type ||
        found->second.bytes.size() > maxSize)
        return nullptr;
    return &found->second;
}
} // namespace

bool ParseInstallRequest(const Platform::MessageDictionary& request, InstallRequest& parsed)
{
    const MessageValue* id = Entry(request, IPC::kPropertyRequestId, MessageValue::Type::String,
                                   IPC::kMaxRequestIdLength);
    const MessageValue* sku =
        Entry(request, IPC::kPropertySku, MessageValue::Type::String, IPC::kMaxSkuLength);
    const MessageValue* answer =
        Entry(request, IPC::kPropertyAnswer, MessageValue::Type::Data, IPC::kMaxSignedAnswerSize);
    const MessageValue* signature =
        Entry(request, IPC::kPropertySignature, MessageValue::Type::Data, IPC::kMaxSignatureSize);
    const MessageValue* installer =
        Entry(request, IPC::kPropertyInstaller, MessageValue::Type::Descriptor, 0);
    // Besides being present, the id must pass IsValidId, the SKU must not be empty, and the
    // descriptor entry must hold a descriptor.
    if (id == nullptr || sku == nullptr || answer == nullptr || signature == nullptr ||
        installer == nullptr || !installer->descriptor || !RequestJournal::IsValidId(id->bytes) ||
        sku->bytes.empty())
        return false;
    parsed.mId = id->bytes;
    parsed.mSku = sku->bytes;
    parsed.mAnswer = answer->bytes;
    parsed.mSignature = signature->bytes;
    // Only the descriptor's number is copied; the install below runs while request is still in
    // scope.
    parsed.mInstaller = installer->descriptor->Get();
    return true;
}

SystemHelperService::SystemHelperService(SystemInstaller& installer, RequestJournal& journal,
                                         HelperService& runService)
    : mInstaller(installer), mJournal(journal), mRunService(runService)
{
}

std::string SystemHelperService::AnswerInstall(const Platform::PeerCredentials& peer,
                                               const Platform::MessageDictionary& request)
{
    InstallRequest parsed;
    if (!ParseInstallRequest(request, parsed))
        return kReplyMalformedInstall;
    // The caller's uid comes from the peer credentials, never from the request's own entries.
    parsed.mCaller = peer.uid;
    // Ids are the caller's: one user cannot take over (or learn the outcome
    // of) another user's request by sending its id first.
    const std::string key = std::to_string(peer.uid) + "-" + parsed.mId;
    // The lambda captures parsed by reference and runs inside Once, only when no outcome is
    // recorded for the key.
    return mJournal.Once(key, [&] { return mInstaller.Install(parsed); });
}

Platform::MessageServer::Response
SystemHelperService::Handle(const Platform::PeerCredentials& peer,
                            const Platform::MessageDictionary* request, bool wantsReply)
{
    using Response = Platform::MessageServer::Response;
    Response response;
    if (request == nullptr)
    {
        response.action = Response::Action::Close;
        return response;
    }
    // Work nobody hears the outcome of is not done.
    if (!wantsReply)
        return response;

    const auto message = request->find(IPC::kPropertyMessage);
    const bool hasVerb =
        message != request->end() && message->second.type == Platform::MessageValue::Type::Data;
    std::string text;
    // Testing hasVerb first keeps message from being dereferenced when the entry is missing or not
    // Data.
    if (hasVerb && message->second.bytes == IPC::kRequestHello)
        text = IPC::kReplySystemHelper;
    else if (hasVerb && message->second.bytes == IPC::kRequestInstall)
        text = AnswerInstall(peer, *request);
    else
        return mRunService.Handle(peer, request, wantsReply);

    response.action = Response::Action::Reply;
    response.reply.emplace(IPC::kPropertyMessage, Platform::MessageValue::Data(text));
    return response;
}

} // namespace Helper
} // namespace Korvane
