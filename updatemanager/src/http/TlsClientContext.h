#pragma once

#include <Poco/Net/Context.h>

#include <string>

namespace Korvane
{
namespace UpdateManager
{

// The TLS settings of every https connection: TLS 1.2 or later, the peer's
// chain verified against the system CA store (plus an optional PEM bundle),
// and a chain that does not verify refused. The library's global SSLManager
// and its certificate handlers take no part: the verification's outcome is
// OpenSSL's own, and no handler can accept what it rejected.
class TlsClientContext
{
  public:
    // Throws Poco::Net::SSLContextException (or a file exception) when
    // `caFile` cannot be loaded.
    static Poco::Net::Context::Ptr Create(const std::string& caFile);

    // Why the last chain verification on this thread failed ("certificate
    // has expired", ...); empty when none failed since the last call.
    static std::string TakeVerificationFailure();
};

} // namespace UpdateManager
} // namespace Korvane
