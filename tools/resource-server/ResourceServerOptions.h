#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Korvane
{
namespace ResourceServer
{

// resource-server --root DIR [--host 127.0.0.1] [--port 8723]
//                 [--tls-cert FILE --tls-key FILE]
// With a certificate (PEM, the chain after the server's own) and its key,
// the server speaks HTTPS only.
struct ResourceServerOptions
{
    std::string mRoot;
    std::string mHost = "127.0.0.1";
    uint16_t mPort = 8723;
    std::string mTlsCertificate;
    std::string mTlsKey;

    bool Tls() const { return !mTlsCertificate.empty(); }

    // nullopt (with `error` set) for a bad command line.
    static std::optional<ResourceServerOptions> Parse(int argc, const char* const argv[],
                                                      std::string& error);
    static const char* Usage();
};

} // namespace ResourceServer
} // namespace Korvane
