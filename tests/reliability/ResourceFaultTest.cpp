// Faults of the resource server, through the query the update manager makes:
// the answer is fetched, parsed and its envelope checked. Each case ends with
// no product description to act on, within the client's bounds, and without
// a crash.
#include "basictools/logger/CLog.h"
#include "resources/HttpResourceClient.h"
#include "resources/ProductDescriptionFactory.h"
#include "resources/ProductResources.h"
#include "support/CapturedLog.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using namespace Korvane::Testing;
using namespace Korvane::UpdateManager;
using Cut = ScriptedResponse::Cut;

namespace
{
const char kPath[] = "/api/resources/soft/myproduct/mac/latest";

// `extra` is pasted just before the closing brace, so it must begin with a comma.
std::string Resource(const std::string& extra = "")
{
    return R"({"product_sku": "myproduct", "name": "My Product", "version": "2.0.0",)"
           R"( "permalink": "http://127.0.0.1/files/Setup.dmg",)"
           R"( "resources_site_link": "http://127.0.0.1/myproduct")" +
           extra + "}";
}

// `total` is raw JSON text, which lets a case pass a string where a number belongs.
std::string Answer(const std::string& total, const std::string& resources)
{
    return R"({"total": )" + total + R"(, "resources": [)" + resources + "]}";
}

// What the update manager gets out of one query: whether the answer was
// fetched and parsed, and whether a product description came out of it.
struct Outcome
{
    bool fetched = false;
    // -1 tells apart a query whose result was never read.
    int result = -1;
    bool described = false;
};

Outcome Query(const std::string& url)
{
    HttpResourceClient client;
    boost::property_tree::ptree answer;
    Outcome outcome;
    outcome.fetched = client.Get(url, answer, [](double) {});
    // Read even when Get failed, since the failure kind is what the cases check.
    outcome.result = client.GetResult();
    if (!outcome.fetched)
        return outcome;
    const ProductResources resources(answer);
    ProductDescription product;
    // Both the envelope check and the factory must pass; the factory is told the SKU is myproduct
    // at installed version 1.0.0.
    outcome.described = resources.IsValidResources() &&
                        ProductDescriptionFactory().Create(
                            "myproduct", "1.0.0", resources.GetProductProperties(), product);
    return outcome;
}

struct ResourceCase
{
    const char* name;
    std::function<ScriptedResponse()> answer;
    bool fetched;
    int result;
    // An empty string always matches, since find("") returns 0 on any log.
    const char* logged; // a line the case must log ("" for none)
};

class ResourceFault : public ::testing::TestWithParam<ResourceCase>
{
};

TEST_P(ResourceFault, GivesNoProductDescription)
{
    const ResourceCase& resourceCase = GetParam();
    // Captures the web and update_manager channels at info level, so the expected lines from the
    // client and the parser land in `log`.
    CapturedLog capture({{"web", eLogInfo}, {"update_manager", eLogInfo}});
    // Made once before the server starts, so that making a large answer does
    // not count against the client's time-out.
    resourceCase.answer();
    LoopbackHttpServer server([&resourceCase](const RecordedRequest&)
                              { return resourceCase.answer(); });

    const Outcome outcome = Query(server.Url(kPath));
    EXPECT_EQ(outcome.fetched, resourceCase.fetched);
    EXPECT_EQ(outcome.result, resourceCase.result);
    EXPECT_FALSE(outcome.described);

    const std::string log = capture.Release();
    // Only the first 2000 characters are printed on failure, since some answers log large bodies.
    EXPECT_NE(log.find(resourceCase.logged), std::string::npos) << log.substr(0, 2000);
}

ScriptedResponse Json(const std::string& body)
{
    auto response = ScriptedResponse::Status(200, body);
    // Added for the JSON cases only; the HTML case sends its body without it.
    response.mHeaders.emplace_back("Content-Type", "application/json");
    return response;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ResourceFault,
    ::testing::Values(
        ResourceCase{
            .name = "HtmlPageInsteadOfJson",
            .answer = []
            { return ScriptedResponse::Status(200, "<html><body>Maintenance</body></html>"); },
            .fetched = false,
            .result = HttpResultComplete,
            .logged = "Invalid json format Response: "},
        ResourceCase{.name = "TotalNotMatchingResources",
                     .answer = [] { return Json(Answer("2", Resource())); },
                     .fetched = true,
                     .result = HttpResultComplete,
                     .logged = "Invalid resources: got 1 while total indicates 2"},
        ResourceCase{.name = "TotalThatIsNoNumber",
                     .answer = [] { return Json(Answer("\"one\"", Resource())); },
                     .fetched = true,
                     .result = HttpResultComplete,
                     .logged = "Error in resource parsing: "},
        ResourceCase{.name = "ServerError",
                     .answer = [] { return ScriptedResponse::Status(500, "{}"); },
                     .fetched = false,
                     .result = HttpResultNone,
                     .logged = ""},
        // Every address redirects again: refused after the last hop allowed.
        ResourceCase{.name = "EndlessRedirectsAreRefused",
                     .answer =
                         []
                     {
                         // A relative Location sends each hop back to the same server, which
                         // answers 301 again.
                         auto response = ScriptedResponse::Status(301);
                         response.mHeaders.emplace_back("Location", "/elsewhere");
                         return response;
                     },
                     .fetched = false,
                     .result = HttpResultFailed,
                     .logged = "Too many redirects: more than 5"},
        ResourceCase{.name = "AnswerCutInTheMiddle",
                     .answer =
                         []
                     {
                         auto response = Json(Answer("1", Resource()));
                         response.mCut = Cut::Reset;
                         // Integer halving: the connection is reset after the first half of the
                         // body's bytes, so the JSON is never whole.
                         response.mCutAfter = response.mBody.size() / 2;
                         return response;
                     },
                     .fetched = false,
                     .result = HttpResultInterrupted,
                     .logged = ""},
        ResourceCase{.name = "NoResponseAtAll",
                     .answer =
                         []
                     {
                         auto response = ScriptedResponse::Status(200);
                         // The server accepts the connection but never answers, which the client
                         // reports as a connection error.
                         response.mNoResponse = true;
                         return response;
                     },
                     .fetched = false,
                     .result = HttpResultConnectionError,
                     .logged = "Error connecting to "},
        // A recursive reader would run out of stack long before the end.
        ResourceCase{.name = "DeeplyNestedJson",
                     .answer = []
                     { return Json(std::string(1000000, '[') + std::string(1000000, ']')); },
                     .fetched = false,
                     .result = HttpResultComplete,
                     .logged = "Invalid json format Response: "},
        ResourceCase{.name = "FiftyMegabyteAnswer",
                     .answer =
                         []
                     {
                         // Built once: copying it is quick, building it is not.
                         static const ScriptedResponse answer =
                             Json(Answer("1", Resource(R"(, "padding": ")" +
                                                       std::string(50 << 20, 'x') + "\"")));
                         return answer;
                     },
                     .fetched = false,
                     .result = HttpResultNone,
                     .logged = "Resource answer too large"},
        ResourceCase{.name = "ProductOfAnotherSku",
                     .answer =
                         []
                     {
                         std::string resource = Resource();
                         // find returns the first "myproduct", the value of product_sku, and 9 is
                         // its length; site link and name keep the old text.
                         resource.replace(resource.find("myproduct"), 9, "otherproduct");
                         return Json(Answer("1", resource));
                     },
                     .fetched = true,
                     .result = HttpResultComplete,
                     .logged = ""}),
    [](const ::testing::TestParamInfo<ResourceCase>& info)
    { return std::string(info.param.name); });

TEST(ResourceAnswer, HealthyAnswerGivesTheProduct)
{
    // Control case: the same helpers with a sound answer must yield a description, so the faults
    // above fail for their own reason.
    LoopbackHttpServer server([](const RecordedRequest&) { return Json(Answer("1", Resource())); });
    const Outcome outcome = Query(server.Url(kPath));
    EXPECT_TRUE(outcome.fetched);
    EXPECT_TRUE(outcome.described);
}

// An answer that never ends is not held in memory without bound either.
TEST(ResourceAnswer, AnnouncedHugeAnswerIsRefusedUnread)
{
    LoopbackHttpServer server(
        [](const RecordedRequest&)
        {
            auto response = Json(Answer("1", Resource()));
            // The header announces 1 << 40 bytes, yet only the short body is sent before the
            // connection closes.
            response.mAnnouncedLength = int64_t{1} << 40;
            response.mCut = Cut::Close;
            response.mCutAfter = response.mBody.size();
            return response;
        });
    const Outcome outcome = Query(server.Url(kPath));
    // The client must refuse on the announced length alone rather than read until the close.
    EXPECT_FALSE(outcome.fetched);
    EXPECT_FALSE(outcome.described);
}

} // namespace
