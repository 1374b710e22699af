#pragma once

#include <string>

namespace Korvane
{
namespace UpdateManager
{

// How the HTTP client reaches servers: extra trusted CAs and proxies. A
// value handed from the program's edge to every client; the default (all
// empty) means no proxy and the system's CA store only.
struct NetworkSettings
{
    // PEM bundle of CAs trusted on top of the system store (UPDATER_CA_FILE).
    std::string caFile;
    // Proxy URLs ("[http://][user:password@]host[:port]") for http and for
    // https addresses; empty: connect directly.
    std::string httpProxy;
    std::string httpsProxy;
    // Comma-separated host names or domain suffixes reached directly
    // ("example.com" also covers "a.example.com"; a leading dot is allowed);
    // "*" covers every host.
    std::string noProxy;

    // Reads UPDATER_CA_FILE and the proxy variables the way curl does:
    // http_proxy (lower case only: a CGI environment can set HTTP_PROXY from
    // a request header), https_proxy before HTTPS_PROXY, no_proxy before
    // NO_PROXY. The only place these variables are read.
    static NetworkSettings FromEnvironment();

    // The proxy URL for a request with `scheme` ("http" or "https", any case)
    // to `host`; empty when the request goes directly.
    std::string ProxyFor(const std::string& scheme, const std::string& host) const;
    // Whether `host` is listed in noProxy.
    bool BypassesProxy(const std::string& host) const;

    bool operator==(const NetworkSettings& other) const;
    bool operator!=(const NetworkSettings& other) const { return !(*this == other); }
};

} // namespace UpdateManager
} // namespace Korvane
