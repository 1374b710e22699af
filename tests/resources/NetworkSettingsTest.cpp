/*
 * Checks two parts of NetworkSettings: FromEnvironment, which reads the CA file and proxy
 * variables from the process environment, and ProxyFor, which picks a proxy for a scheme and host.
 * Each environment case sets exactly the variables it lists and unsets the rest of kVariables
 * before calling FromEnvironment, so the host's own environment cannot change the outcome. The
 * tables spell out the rules: lower-case names win over upper-case ones, an upper-case HTTP_PROXY
 * is ignored, an empty https_proxy falls through to HTTPS_PROXY, and no_proxy entries match whole
 * domain labels regardless of case.
 */
#include "http/NetworkSettings.h"

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using Korvane::Testing::ScopedEnvironment;
using Korvane::UpdateManager::NetworkSettings;

namespace
{
// Every variable FromEnvironment is expected to read; each case controls all of them, including
// the ones it leaves unset.
const char* const kVariables[] = {"UPDATER_CA_FILE", "http_proxy", "HTTP_PROXY", "https_proxy",
                                  "HTTPS_PROXY",     "no_proxy",   "NO_PROXY"};

// One environment row: the variables set and the full settings expected from them.
struct EnvironmentCase
{
    const char* name;
    std::vector<std::pair<const char*, const char*>> set; // every other variable unset
    // Checked field by field in the test body.
    NetworkSettings expected;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out)
{
    *out << c.name;
}

// Builds expected settings from four strings in the order caFile, http proxy, https proxy,
// no-proxy list, with "" meaning not set.
NetworkSettings Settings(const char* caFile, const char* http, const char* https,
                         const char* noProxy)
{
    NetworkSettings settings;
    settings.caFile = caFile;
    settings.httpProxy = http;
    settings.httpsProxy = https;
    settings.noProxy = noProxy;
    return settings;
}

class FromEnvironment : public ::testing::TestWithParam<EnvironmentCase>
{
};

TEST_P(FromEnvironment, ReadsTheVariablesAsCurlDoes)
{
    const EnvironmentCase& c = GetParam();
    // The guards are held in the vector so each one lives until the test body returns, keeping the
    // environment in place while FromEnvironment runs.
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    for (const char* variable : kVariables)
    {
        // Left as std::nullopt the variable is unset for the case; a name listed twice in set
        // takes its last value.
        std::optional<std::string> value;
        for (const auto& [name, given] : c.set)
            if (std::string(name) == variable)
                value = given;
        environment.push_back(std::make_unique<ScopedEnvironment>(variable, value));
    }
    // Called only after all seven guards exist, so it sees exactly the case's variables.
    const NetworkSettings settings = NetworkSettings::FromEnvironment();
    EXPECT_EQ(settings.caFile, c.expected.caFile);
    EXPECT_EQ(settings.httpProxy, c.expected.httpProxy);
    EXPECT_EQ(settings.httpsProxy, c.expected.httpsProxy);
    EXPECT_EQ(settings.noProxy, c.expected.noProxy);
}

// The rows cover each variable alone, both spellings together, and an empty lower-case value; in
// the Everything row the upper-case names stay unset, so it checks that all four fields are filled
// at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromEnvironment,
    ::testing::Values(
        EnvironmentCase{.name = "NothingSet", .set = {}, .expected = Settings("", "", "", "")},
        EnvironmentCase{.name = "CaFile",
                        .set = {{"UPDATER_CA_FILE", "/etc/ca.pem"}},
                        .expected = Settings("/etc/ca.pem", "", "", "")},
        EnvironmentCase{.name = "LowerCaseHttpProxy",
                        .set = {{"http_proxy", "http://p:3128"}},
                        .expected = Settings("", "http://p:3128", "", "")},
        EnvironmentCase{.name = "UpperCaseHttpProxyIgnored",
                        .set = {{"HTTP_PROXY", "http://p:3128"}},
                        .expected = Settings("", "", "", "")},
        EnvironmentCase{.name = "BothHttpProxiesLowerWins",
                        .set = {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
                        .expected = Settings("", "http://lower:1", "", "")},
        EnvironmentCase{.name = "LowerCaseHttpsProxy",
                        .set = {{"https_proxy", "http://s:3128"}},
                        .expected = Settings("", "", "http://s:3128", "")},
        EnvironmentCase{.name = "UpperCaseHttpsProxyHonoured",
                        .set = {{"HTTPS_PROXY", "http://S:3128"}},
                        .expected = Settings("", "", "http://S:3128", "")},
        EnvironmentCase{
            .name = "BothHttpsProxiesLowerFirst",
            .set = {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
            .expected = Settings("", "", "http://lower:1", "")},
        EnvironmentCase{.name = "EmptyLowerFallsToUpper",
                        .set = {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}},
                        .expected = Settings("", "", "http://upper:2", "")},
        EnvironmentCase{.name = "LowerCaseNoProxy",
                        .set = {{"no_proxy", "a.example"}},
                        .expected = Settings("", "", "", "a.example")},
        EnvironmentCase{.name = "UpperCaseNoProxy",
                        .set = {{"NO_PROXY", "b.example"}},
                        .expected = Settings("", "", "", "b.example")},
        EnvironmentCase{.name = "BothNoProxiesLowerFirst",
                        .set = {{"no_proxy", "lower.example"}, {"NO_PROXY", "upper.example"}},
                        .expected = Settings("", "", "", "lower.example")},
        EnvironmentCase{.name = "Everything",
                        .set = {{"UPDATER_CA_FILE", "/c.pem"},
                                {"http_proxy", "h:1"},
                                {"https_proxy", "s:2"},
                                {"no_proxy", "*"}},
                        .expected = Settings("/c.pem", "h:1", "s:2", "*")}),
    [](const auto& info) { return std::string(info.param.name); });

// One proxy choice: the no_proxy list, the request's scheme and host, and the proxy expected.
struct ProxyChoiceCase
{
    const char* name;
    const char* noProxy;
    const char* scheme;
    const char* host;
    const char* expected; // the proxy chosen, "" for direct
};

void PrintTo(const ProxyChoiceCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProxyChoice : public ::testing::TestWithParam<ProxyChoiceCase>
{
};

// Only ProxyFor is exercised here; the settings come from the Settings helper, not from the
// environment.
TEST_P(ProxyChoice, FollowsSchemeAndNoProxy)
{
    const ProxyChoiceCase& c = GetParam();
    // Both proxies are set, to hp:1 and sp:2, so the expected value shows which scheme was matched
    // and "" shows a direct connection.
    const NetworkSettings settings = Settings("", "hp:1", "sp:2", c.noProxy);
    EXPECT_EQ(settings.ProxyFor(c.scheme, c.host), c.expected);
}

// The rows pin down the matching: the scheme is compared without case and only http and https get
// a proxy; an entry matches the host itself or any host ending in a dot plus the entry, so
// example.com covers a.example.com but not badexample.com; a leading dot is dropped, so
// .example.com also covers example.com; entries split on commas, spaces are trimmed and empty
// entries skipped; * matches every host; address literals match only exactly, with IPv6 brackets
// removed, so 0.0.1 does not cover 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyChoice,
    ::testing::Values(ProxyChoiceCase{.name = "HttpTakesHttpProxy",
                                      .noProxy = "",
                                      .scheme = "http",
                                      .host = "a.example",
                                      .expected = "hp:1"},
                      ProxyChoiceCase{.name = "HttpsTakesHttpsProxy",
                                      .noProxy = "",
                                      .scheme = "https",
                                      .host = "a.example",
                                      .expected = "sp:2"},
                      ProxyChoiceCase{.name = "SchemeInAnyCase",
                                      .noProxy = "",
                                      .scheme = "HTTPS",
                                      .host = "a.example",
                                      .expected = "sp:2"},
                      ProxyChoiceCase{.name = "OtherSchemeDirect",
                                      .noProxy = "",
                                      .scheme = "ftp",
                                      .host = "a.example",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "ExactHost",
                                      .noProxy = "example.com",
                                      .scheme = "http",
                                      .host = "example.com",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "Subdomain",
                                      .noProxy = "example.com",
                                      .scheme = "http",
                                      .host = "a.example.com",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "LeadingDot",
                                      .noProxy = ".example.com",
                                      .scheme = "https",
                                      .host = "a.b.example.com",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "LeadingDotCoversTheDomainItself",
                                      .noProxy = ".example.com",
                                      .scheme = "http",
                                      .host = "example.com",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "SuffixIsNotADomain",
                                      .noProxy = "example.com",
                                      .scheme = "http",
                                      .host = "badexample.com",
                                      .expected = "hp:1"},
                      ProxyChoiceCase{.name = "CaseInsensitive",
                                      .noProxy = "Example.COM",
                                      .scheme = "http",
                                      .host = "A.example.com",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "ListWithSpaces",
                                      .noProxy = "a.example, b.example ,c.example",
                                      .scheme = "https",
                                      .host = "b.example",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "NotListed",
                                      .noProxy = "a.example,b.example",
                                      .scheme = "https",
                                      .host = "c.example",
                                      .expected = "sp:2"},
                      ProxyChoiceCase{.name = "Star",
                                      .noProxy = "*",
                                      .scheme = "https",
                                      .host = "anything.example",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "AddressLiteral",
                                      .noProxy = "127.0.0.1",
                                      .scheme = "http",
                                      .host = "127.0.0.1",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "AddressIsNoSuffix",
                                      .noProxy = "0.0.1",
                                      .scheme = "http",
                                      .host = "127.0.0.1",
                                      .expected = "hp:1"},
                      ProxyChoiceCase{.name = "Ipv6Literal",
                                      .noProxy = "::1",
                                      .scheme = "http",
                                      .host = "[::1]",
                                      .expected = ""},
                      ProxyChoiceCase{.name = "EmptyEntriesIgnored",
                                      .noProxy = ",,",
                                      .scheme = "http",
                                      .host = "a.example",
                                      .expected = "hp:1"}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
