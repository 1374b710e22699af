// Hostile text where outside input meets the engine: a SKU from the command
// line becomes part of the resource query. Whatever it holds, the query goes
// to the resource server and nowhere else, as one well-formed request (or is
// refused before anything is sent), and nothing crashes.
#include "basictools/logger/CLog.h"
#include "resources/HttpResourceClient.h"
#include "resources/ProductResources.h"
#include "support/LoopbackHttpServer.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace Korvane::Testing;
using namespace Korvane::UpdateManager;

namespace
{
// `name` becomes the gtest case name, so it must be a valid identifier.
struct HostileSku
{
    const char* name;
    const char* sku;
};

class HostileSkuQuery : public ::testing::TestWithParam<HostileSku>
{
};

// Taking bytes as unsigned char keeps bytes at or above 0x80 from counting as controls; this
// catches space, CR, LF, NUL and DEL.
bool HasRawControlOrSpace(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

TEST_P(HostileSkuQuery, ReachesOnlyTheResourceServerOnceWellFormed)
{
    // Every request gets a 404, so a query that reaches the server still yields no answer, and Get
    // must return false.
    LoopbackHttpServer server([](const RecordedRequest&)
                              { return ScriptedResponse::Status(404, "not found"); });
    const std::string url =
        server.HostAndPort() + ProductResources::CreatePath(GetParam().sku, "mac", "latest");

    HttpResourceClient client;
    boost::property_tree::ptree answer;
    bool refused = false;
    try
    {
        EXPECT_FALSE(client.Get(url, answer, [](double) {}));
    }
    catch (const Poco::Exception&)
    {
        // Only a Poco exception counts as refusal; any other exception fails the test.
        refused = true; // the URL parser refused it: nothing was sent
    }
    // The logger singleton is torn down before the recorded requests are checked.
    CSingleton<CLog>::destroyInstance();

    const auto requests = server.Requests();
    if (refused)
    {
        EXPECT_TRUE(requests.empty());
        return;
    }
    // Exactly one request: the SKU must not have split the query into two.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].mMethod, "GET");
    // rfind with position 0 tests that the target starts with the resource prefix, so traversal
    // did not climb out of it.
    EXPECT_EQ(requests[0].mTarget.rfind("/api/resources/soft/", 0), 0u) << requests[0].mTarget;
    EXPECT_FALSE(HasRawControlOrSpace(requests[0].mTarget)) << requests[0].mTarget;
    // The Host header still naming the loopback server shows the at-sign case did not move the
    // request to another host.
    EXPECT_EQ(requests[0].Header("Host"), server.HostAndPort());
    // A header with this name only exists if the CR LF in the SKU split the request.
    EXPECT_EQ(requests[0].Header("X-Injected"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileSkuQuery,
    ::testing::Values(HostileSku{.name = "Slash", .sku = "my/product"},
                      HostileSku{.name = "Traversal", .sku = "../../../../etc/passwd"},
                      HostileSku{.name = "QueryMark", .sku = "product?debug=1&x=../y"},
                      HostileSku{.name = "Fragment", .sku = "product#top"},
                      HostileSku{.name = "Spaces", .sku = "my product  2"},
                      HostileSku{.name = "NonAscii",
                                 .sku = "prod\xc3\xbc"
                                        "ct-\xe2\x82\xac"},
                      HostileSku{.name = "InvalidUtf8", .sku = "prod\xff\xfe"},
                      HostileSku{.name = "AtSign", .sku = "user@evil.example:80"},
                      HostileSku{.name = "HeaderInjection",
                                 .sku = "x HTTP/1.1\r\nX-Injected: 1\r\n\r\n"},
                      HostileSku{.name = "PercentEscapes", .sku = "%2e%2e%2f%00"},
                      HostileSku{.name = "Empty", .sku = ""}),
    [](const ::testing::TestParamInfo<HostileSku>& info) { return std::string(info.param.name); });

} // namespace
