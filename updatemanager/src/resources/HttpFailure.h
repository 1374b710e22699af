#pragma once

#include <string>

namespace Korvane
{
namespace UpdateManager
{

// Why an HTTP transfer failed, with what a user needs to act on it: the
// address that failed and what the system, the proxy or the server said.
// Credentials never appear in it.
struct HttpFailure
{
    enum class Kind
    {
        None,
        HostNotFound,     // mWhere (a host name) did not resolve: mDetail
        Unreachable,      // no connection to mWhere (host:port): mDetail, the system's error
        ProxyUnreachable, // no connection to the proxy mWhere (host:port): mDetail
        ProxyRefused,     // the proxy mWhere refused the tunnel to mTarget: mStatus, mDetail
        Tls,              // TLS refused the connection to mWhere: mDetail
        Status,           // mWhere (a URL) answered mStatus mDetail (through mProxy)
        Refused,          // what mWhere sent was refused: mDetail (a redirect, a head, a size)
        Broken,           // the connection to mWhere (a URL) broke during the body: mDetail
    };

    Kind mKind = Kind::None;
    std::string mWhere;
    std::string mDetail;
    // HTTP status of a Status or ProxyRefused failure; 0 when not known.
    int mStatus = 0;
    // The host:port a refused tunnel was for.
    std::string mTarget;
    // The proxy (host:port) a Status answer came through; empty: none.
    std::string mProxy;

    bool IsNone() const { return mKind == Kind::None; }
    // One clause for a user, e.g. "cannot connect to 127.0.0.1:8723
    // (Connection refused)" or "http://h/x answered 404 Not Found"; empty
    // for None.
    std::string Text() const;
};

} // namespace UpdateManager
} // namespace Korvane
