#include "http/TlsClientContext.h"

#include <Poco/Net/NetSSL.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
thread_local std::string tVerificationFailure;

// Keeps OpenSSL's verdict; records the first reason for the log.
int RecordVerification(int preverified, X509_STORE_CTX* store)
{
    if (preverified != 1 && tVerificationFailure.empty())
    {
        const int error = X509_STORE_CTX_get_error(store);
        tVerificationFailure = X509_verify_cert_error_string(error);
    }
    return preverified;
}
} // namespace

Poco::Net::Context::Ptr TlsClientContext::Create(const std::string& caFile)
{
    static std::once_flag initialized;
    std::call_once(initialized, [] { Poco::Net::initializeSSL(); });

    Poco::Net::Context::Params params;
    params.caLocation = caFile;
    params.loadDefaultCAs = true;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    params.cipherList = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES";
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // The host name is checked by the session against the certificate, with
    // no name lookup (the library's check resolves names and skips loopback).
    context->enableExtendedCertificateVerification(false);
    SSL_CTX_set_verify(context->sslContext(), SSL_VERIFY_PEER, &RecordVerification);
    return context;
}

std::string TlsClientContext::TakeVerificationFailure()
{
    std::string failure;
    failure.swap(tVerificationFailure);
    return failure;
}

} // namespace UpdateManager
} // namespace Korvane
