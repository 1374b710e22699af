/*
 * Builds one user-facing clause from an HttpFailure, picking the wording by its kind and filling
 * in the address and detail, plus the status, tunnel target and proxy for the kinds that carry
 * them.
 */
#include "resources/HttpFailure.h"

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Joins status and reason with a space and leaves out whichever is missing: (404, "Not Found")
// gives "404 Not Found", (0, "Bad") gives "Bad", and (0, "") falls back to "an error".
std::string StatusText(int status, const std::string& reason)
{
    std::string text = status > 0 ? std::to_string(status) : std::string();
    if (!reason.empty())
        text += (text.empty() ? "" : " ") + reason;
    return text.empty() ? std::string("an error") : text;
}
} // namespace

std::string HttpFailure::Text() const
{
    switch (mKind)
    {
    case Kind::None:
        return std::string();
    case Kind::HostNotFound:
        return "cannot find the host " + mWhere + " (" + mDetail + ")";
    case Kind::Unreachable:
        return "cannot connect to " + mWhere + " (" + mDetail + ")";
    case Kind::ProxyUnreachable:
        return "cannot connect to the proxy " + mWhere + " (" + mDetail + ")";
    case Kind::ProxyRefused:
        return "the proxy " + mWhere + " refused the tunnel to " + mTarget + " with " +
               StatusText(mStatus, mDetail);
    case Kind::Tls:
        return "TLS refused " + mWhere + ": " + mDetail;
    case Kind::Status:
        return mWhere + " answered " + StatusText(mStatus, mDetail) +
               (mProxy.empty() ? std::string() : " through the proxy " + mProxy);
    case Kind::Refused:
        return mDetail;
    case Kind::Broken:
        return "the connection to " + mWhere + " broke (" + mDetail + ")";
    }
    return std::string();
}

} // namespace UpdateManager
} // namespace Korvane
