#pragma once

#include "HelperService.h"
#include "RequestJournal.h"
#include "SystemInstaller.h"

#include "platform/MessageChannel.h"

#include <string>

namespace Korvane
{
namespace Helper
{

constexpr char kReplyMalformedInstall[] = "refused: malformed install request";
constexpr char kReplyTooManyConnections[] = "refused: too many connections";

// Reads an install request's entries; false when one is missing, of the
// wrong type or beyond its bound.
bool ParseInstallRequest(const Platform::MessageDictionary& request, InstallRequest& parsed);

// Answers the system helper's requests: "hello" (any caller), "install"
// (any caller: what is installed is decided by the signature, not by who
// asks) and "run" (root only, through HelperService).
class SystemHelperService
{
  public:
    SystemHelperService(SystemInstaller& installer, RequestJournal& journal,
                        HelperService& runService);

    Platform::MessageServer::Response Handle(const Platform::PeerCredentials& peer,
                                             const Platform::MessageDictionary* request,
                                             bool wantsReply);

  private:
    std::string AnswerInstall(const Platform::PeerCredentials& peer,
                              const Platform::MessageDictionary& request);

    SystemInstaller& mInstaller;
    RequestJournal& mJournal;
    HelperService& mRunService;
};

} // namespace Helper
} // namespace Korvane
