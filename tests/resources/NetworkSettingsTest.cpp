#include "resources/NetworkSettings.h"

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using Korvane::Testing::ScopedEnvironment;
using Korvane::UpdateManager::NetworkSettings;

namespace
{
const char* const kVariables[] = {"UPDATER_CA_FILE", "http_proxy", "HTTP_PROXY", "https_proxy",
                                  "HTTPS_PROXY",     "no_proxy",   "NO_PROXY"};

struct EnvironmentCase
{
    const char* name;
    std::vector<std::pair<const char*, const char*>> set; // every other variable unset
    NetworkSettings expected;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out)
{
    *out << c.name;
}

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
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    for (const char* variable : kVariables)
    {
        std::optional<std::string> value;
        for (const auto& [name, given] : c.set)
            if (std::string(name) == variable)
                value = given;
        environment.push_back(std::make_unique<ScopedEnvironment>(variable, value));
    }
    const NetworkSettings settings = NetworkSettings::FromEnvironment();
    EXPECT_EQ(settings.caFile, c.expected.caFile);
    EXPECT_EQ(settings.httpProxy, c.expected.httpProxy);
    EXPECT_EQ(settings.httpsProxy, c.expected.httpsProxy);
    EXPECT_EQ(settings.noProxy, c.expected.noProxy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromEnvironment,
    ::testing::Values(
        EnvironmentCase{"NothingSet", {}, Settings("", "", "", "")},
        EnvironmentCase{
            "CaFile", {{"UPDATER_CA_FILE", "/etc/ca.pem"}}, Settings("/etc/ca.pem", "", "", "")},
        EnvironmentCase{"LowerCaseHttpProxy",
                        {{"http_proxy", "http://p:3128"}},
                        Settings("", "http://p:3128", "", "")},
        EnvironmentCase{"UpperCaseHttpProxyIgnored",
                        {{"HTTP_PROXY", "http://p:3128"}},
                        Settings("", "", "", "")},
        EnvironmentCase{"BothHttpProxiesLowerWins",
                        {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
                        Settings("", "http://lower:1", "", "")},
        EnvironmentCase{"LowerCaseHttpsProxy",
                        {{"https_proxy", "http://s:3128"}},
                        Settings("", "", "http://s:3128", "")},
        EnvironmentCase{"UpperCaseHttpsProxyHonoured",
                        {{"HTTPS_PROXY", "http://S:3128"}},
                        Settings("", "", "http://S:3128", "")},
        EnvironmentCase{"BothHttpsProxiesLowerFirst",
                        {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
                        Settings("", "", "http://lower:1", "")},
        EnvironmentCase{"EmptyLowerFallsToUpper",
                        {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}},
                        Settings("", "", "http://upper:2", "")},
        EnvironmentCase{
            "LowerCaseNoProxy", {{"no_proxy", "a.example"}}, Settings("", "", "", "a.example")},
        EnvironmentCase{
            "UpperCaseNoProxy", {{"NO_PROXY", "b.example"}}, Settings("", "", "", "b.example")},
        EnvironmentCase{"BothNoProxiesLowerFirst",
                        {{"no_proxy", "lower.example"}, {"NO_PROXY", "upper.example"}},
                        Settings("", "", "", "lower.example")},
        EnvironmentCase{"Everything",
                        {{"UPDATER_CA_FILE", "/c.pem"},
                         {"http_proxy", "h:1"},
                         {"https_proxy", "s:2"},
                         {"no_proxy", "*"}},
                        Settings("/c.pem", "h:1", "s:2", "*")}),
    [](const auto& info) { return std::string(info.param.name); });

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

TEST_P(ProxyChoice, FollowsSchemeAndNoProxy)
{
    const ProxyChoiceCase& c = GetParam();
    const NetworkSettings settings = Settings("", "hp:1", "sp:2", c.noProxy);
    EXPECT_EQ(settings.ProxyFor(c.scheme, c.host), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyChoice,
    ::testing::Values(
        ProxyChoiceCase{"HttpTakesHttpProxy", "", "http", "a.example", "hp:1"},
        ProxyChoiceCase{"HttpsTakesHttpsProxy", "", "https", "a.example", "sp:2"},
        ProxyChoiceCase{"SchemeInAnyCase", "", "HTTPS", "a.example", "sp:2"},
        ProxyChoiceCase{"OtherSchemeDirect", "", "ftp", "a.example", ""},
        ProxyChoiceCase{"ExactHost", "example.com", "http", "example.com", ""},
        ProxyChoiceCase{"Subdomain", "example.com", "http", "a.example.com", ""},
        ProxyChoiceCase{"LeadingDot", ".example.com", "https", "a.b.example.com", ""},
        ProxyChoiceCase{"LeadingDotCoversTheDomainItself", ".example.com", "http", "example.com",
                        ""},
        ProxyChoiceCase{"SuffixIsNotADomain", "example.com", "http", "badexample.com", "hp:1"},
        ProxyChoiceCase{"CaseInsensitive", "Example.COM", "http", "A.example.com", ""},
        ProxyChoiceCase{"ListWithSpaces", "a.example, b.example ,c.example", "https", "b.example",
                        ""},
        ProxyChoiceCase{"NotListed", "a.example,b.example", "https", "c.example", "sp:2"},
        ProxyChoiceCase{"Star", "*", "https", "anything.example", ""},
        ProxyChoiceCase{"AddressLiteral", "127.0.0.1", "http", "127.0.0.1", ""},
        ProxyChoiceCase{"AddressIsNoSuffix", "0.0.1", "http", "127.0.0.1", "hp:1"},
        ProxyChoiceCase{"Ipv6Literal", "::1", "http", "[::1]", ""},
        ProxyChoiceCase{"EmptyEntriesIgnored", ",,", "http", "a.example", "hp:1"}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
