/*
 * Connects client sessions, plain or TLS, and reports the new socket's descriptor through the
 * Connected hook. For TLS, connect takes this order: defer the handshake when there is no proxy,
 * connect, report the descriptor, complete the handshake, then check that the server certificate
 * names the requested host.
 */
#include "http/HttpBodySession.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/X509Certificate.h>

#include <openssl/x509v3.h>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Accepts IPv4 or IPv6 text without brackets; the parsed address itself is discarded.
bool IsAddressLiteral(const std::string& host)
{
    Poco::Net::IPAddress ignored;
    return Poco::Net::IPAddress::tryParse(host, ignored);
}
} // namespace

void PlainBodySession::connect(const Poco::Net::SocketAddress& address)
{
    Poco::Net::HTTPClientSession::connect(address);
    // Runs after the library's connect, so the descriptor belongs to the socket that is now open.
    Connected(socket().impl()->sockfd());
}

TlsBodySession::TlsBodySession(Poco::Net::Context::Ptr context)
    : Poco::Net::HTTPSClientSession(context)
{
}

void TlsBodySession::connect(const Poco::Net::SocketAddress& address)
{
    // A direct connection hands its socket over before the handshake, so
    // that a server that never answers it can be cut off; through a proxy
    // the library tunnels and shakes hands in one step.
    if (getProxyHost().empty())
        Poco::Net::SecureStreamSocket(socket()).setLazyHandshake(true);
    Poco::Net::HTTPSClientSession::connect(address);
    // With the handshake deferred, this runs before any TLS bytes are exchanged, so a stalled
    // handshake can be ended by shutting this descriptor down.
    Connected(socket().impl()->sockfd());
    try
    {
        Poco::Net::SecureStreamSocket(socket()).completeHandshake();
        CheckCertificateNamesHost();
    }
    catch (...)
    {
        // Closes the connection so that a failed handshake or a wrong name leaves no open socket;
        // the original exception is then rethrown.
        abort();
        throw;
    }
}

void TlsBodySession::CheckCertificateNamesHost()
{
    const Poco::Net::X509Certificate certificate = serverCertificate();
    // OpenSSL's check functions take a non-const X509 pointer.
    X509* peer = const_cast<X509*>(certificate.certificate());
    std::string host = getHost();
    // An IPv6 host can arrive as "[::1]", but X509_check_ip_asc needs the bare address text.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const int matches = IsAddressLiteral(host)
                            ? X509_check_ip_asc(peer, host.c_str(), 0)
                            : X509_check_host(peer, host.data(), host.size(),
                                              X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    // Both checks return 1 only on a match, so a mismatch (0) and an error (negative) are both
    // refused.
    if (matches != 1)
        throw Poco::Net::CertificateValidationException("certificate does not name " + host,
                                                        certificate.subjectName());
}

} // namespace UpdateManager
} // namespace Korvane
