/*
 * Connects over TLS and then checks that the server certificate names the host the session was set
 * to, as an IP address entry for an address literal and as a DNS name otherwise, with partial
 * wildcards refused. On a mismatch the new connection is aborted and the exception is passed on.
 */
#include "resources/HttpBodySession.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/X509Certificate.h>

#include <openssl/x509v3.h>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
bool IsAddressLiteral(const std::string& host)
{
    Poco::Net::IPAddress ignored;
    return Poco::Net::IPAddress::tryParse(host, ignored);
}
} // namespace

TlsBodySession::TlsBodySession(Poco::Net::Context::Ptr context)
    : Poco::Net::HTTPSClientSession(context)
{
}

void TlsBodySession::connect(const Poco::Net::SocketAddress& address)
{
    Poco::Net::HTTPSClientSession::connect(address);
    try
    {
        CheckCertificateNamesHost();
    }
    catch (...)
    {
        // Drops the connection that was just made, so a session whose certificate failed is not
        // used for a request.
        abort();
        throw;
    }
}

void TlsBodySession::CheckCertificateNamesHost()
{
    const Poco::Net::X509Certificate certificate = serverCertificate();
    X509* peer = const_cast<X509*>(certificate.certificate());
    std::string host = getHost();
    // A bracketed IPv6 host such as "[::1]" becomes "::1" before parsing and matching.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const int matches = IsAddressLiteral(host)
                            ? X509_check_ip_asc(peer, host.c_str(), 0)
                            : X509_check_host(peer, host.data(), host.size(),
                                              X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    // Both checks return 1 only on a match, so a 0 (no match) or a negative error is refused
    // alike.
    if (matches != 1)
        throw Poco::Net::CertificateValidationException("certificate does not name " + host,
                                                        certificate.subjectName());
}

} // namespace UpdateManager
} // namespace Korvane
