#pragma once

#include <cstddef>

namespace Korvane
{
namespace IPC
{

// Prefix of every service name of this maker: "com.Korvane." + service.
constexpr char kMacDomainName[] = "com.Korvane.";
// Request key of the sender's name (a string).
constexpr char kPropertySource[] = "source";
// Key of the message body (data) in requests and replies.
constexpr char kPropertyMessage[] = "message";

// The system helper's requests. The message body names the request:
//   "hello": answered "system" by the system helper (anything else answers
//            otherwise), so that a caller can tell which helper listens;
//   "install": installs a signed release, with these entries:
//     "id"        (string) the caller's id of this install: a retry with the
//                 same id gets the first outcome, never a second install;
//     "sku"       (string) the product;
//     "answer"    (data) the exact bytes of the resource server's answer;
//     "signature" (data) the text of its minisign signature;
//     "installer" (descriptor) the installer file, open for reading.
// While it works the helper sends "working" messages (keep-alives).
constexpr char kRequestHello[] = "hello";
constexpr char kReplySystemHelper[] = "system";
constexpr char kRequestInstall[] = "install";
constexpr char kPropertyRequestId[] = "id";
constexpr char kPropertySku[] = "sku";
constexpr char kPropertyAnswer[] = "answer";
constexpr char kPropertySignature[] = "signature";
constexpr char kPropertyInstaller[] = "installer";
constexpr char kKeepAliveText[] = "working";
// Bounds of an install request's entries.
constexpr size_t kMaxRequestIdLength = 64;
constexpr size_t kMaxSkuLength = 128;
constexpr size_t kMaxSignedAnswerSize = 512 * 1024;
constexpr size_t kMaxSignatureSize = 2048;

} // namespace IPC
} // namespace Korvane
