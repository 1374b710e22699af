/*
 * Reads proxy and CA settings from the environment and decides, for each request, whether to use a
 * proxy. ProxyFor chooses the proxy by scheme and returns empty when BypassesProxy finds the host
 * in noProxy. BypassesProxy splits noProxy on commas and hands each entry to Covers, along with
 * the host lower-cased and stripped of brackets.
 */
#include "http/NetworkSettings.h"

#include <Poco/Net/IPAddress.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cstdlib>
#include <initializer_list>
#include <tuple>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// The first of `names` that is set and not empty.
std::string FirstSet(std::initializer_list<const char*> names)
{
    // Names are tried in the order given; a variable that is set but empty counts as unset, so the
    // next name is tried.
    for (const char* name : names)
    {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return std::string();
}

// An IPv6 literal comes in brackets in a URL and bare in no_proxy.
std::string WithoutBrackets(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// `host` must already be lower-case and bracket-free, as BypassesProxy passes it.
bool Covers(std::string entry, const std::string& host)
{
    // Each entry is normalised like the host, so " .Example.COM" and "example.com" behave alike.
    boost::algorithm::trim(entry);
    boost::algorithm::to_lower(entry);
    if (!entry.empty() && entry.front() == '.')
        entry.erase(0, 1);
    entry = WithoutBrackets(entry);
    // An entry that is blank after trimming covers nothing; ",," or an empty noProxy produces such
    // entries.
    if (entry.empty())
        return false;
    if (entry == "*" || host == entry)
        return true;
    // An address matches only itself; "0.0.1" is no domain of 127.0.0.1.
    Poco::Net::IPAddress address;
    // The suffix must start at a dot: "example.com" covers "a.example.com" but not
    // "badexample.com".
    return !Poco::Net::IPAddress::tryParse(host, address) &&
           boost::algorithm::ends_with(host, "." + entry);
}
} // namespace

NetworkSettings NetworkSettings::FromEnvironment()
{
    NetworkSettings settings;
    settings.caFile = FirstSet({"UPDATER_CA_FILE"});
    settings.httpProxy = FirstSet({"http_proxy"});
    settings.httpsProxy = FirstSet({"https_proxy", "HTTPS_PROXY"});
    settings.noProxy = FirstSet({"no_proxy", "NO_PROXY"});
    return settings;
}

std::string NetworkSettings::ProxyFor(const std::string& scheme, const std::string& host) const
{
    // Any scheme other than http or https gets no proxy.
    const std::string& proxy = boost::algorithm::iequals(scheme, "https")  ? httpsProxy
                               : boost::algorithm::iequals(scheme, "http") ? httpProxy
                                                                           : std::string();
    if (proxy.empty() || BypassesProxy(host))
        return std::string();
    return proxy;
}

bool NetworkSettings::BypassesProxy(const std::string& host) const
{
    const std::string name = boost::algorithm::to_lower_copy(WithoutBrackets(host));
    std::vector<std::string> entries;
    // Splitting an empty noProxy yields one empty entry, which Covers rejects, so nothing is
    // bypassed.
    boost::algorithm::split(entries, noProxy, [](char c) { return c == ','; });
    for (const std::string& entry : entries)
        if (Covers(entry, name))
            return true;
    return false;
}

bool NetworkSettings::operator==(const NetworkSettings& other) const
{
    // Compares all four fields member by member.
    return std::tie(caFile, httpProxy, httpsProxy, noProxy) ==
           std::tie(other.caFile, other.httpProxy, other.httpsProxy, other.noProxy);
}

} // namespace UpdateManager
} // namespace Korvane
