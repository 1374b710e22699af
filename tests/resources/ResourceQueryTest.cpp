/*
 * Tests the layers that turn a product-resources answer into a ProductDescription.
 * ProductResources checks the JSON envelope, whose "total" must agree with the number of entries
 * under "resources", and exposes the properties expected to come from the first entry.
 * ProductDescriptionFactory copies fields from those properties into a ProductDescription for a
 * given SKU and local version. HttpResourceClient fetches the answer over HTTP and parses it as
 * JSON. The tests feed each layer JSON text, corpus files or answers scripted on a loopback
 * server, then check the results along with captured log or standard output.
 */
#include "resources/HttpResourceClient.h"
#include "resources/ProductDescriptionFactory.h"
#include "resources/ProductResources.h"

#include "basictools/logger/CLog.h"
#include "support/CapturedLog.h"
#include "support/CapturedStdout.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include <optional>
#include <sstream>

using boost::property_tree::ptree;
using Korvane::Testing::CapturedLog;
using Korvane::Testing::CapturedStdout;
using Korvane::Testing::LoopbackHttpServer;
using Korvane::Testing::RecordedRequest;
using Korvane::Testing::ScriptedResponse;
using Korvane::UpdateManager::HttpResourceClient;
using Korvane::UpdateManager::HttpResultComplete;
using Korvane::UpdateManager::HttpResultConnectionError;
using Korvane::UpdateManager::HttpResultFailed;
using Korvane::UpdateManager::HttpResultInterrupted;
using Korvane::UpdateManager::HttpResultNone;
using Korvane::UpdateManager::ProductDescription;
using Korvane::UpdateManager::ProductDescriptionFactory;
using Korvane::UpdateManager::ProductResources;

namespace
{
// UPDATER_SOURCE_DIR must expand to a string literal, since it is joined to the path by literal
// concatenation.
const std::string kCorpus = UPDATER_SOURCE_DIR "/tests/resources/corpus/";

// read_json throws on malformed text, so every text passed here must be well-formed JSON. Boost's
// JSON reader stores every value as a string, which is why 1 and "1" behave alike in the cases
// below.
ptree Json(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}
} // namespace

TEST(ProductResources, CreatePath)
{
    EXPECT_EQ(ProductResources::CreatePath("myproduct", "mac", "latest"),
              "/api/resources/soft/myproduct/mac/latest");
}

// One envelope to check: the JSON answer, whether ProductResources should accept it, and the log
// text expected when it refuses.
struct EnvelopeCase
{
    const char* name;
    std::string json;
    bool valid;
    std::string logged; // expected log text, empty for none
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const EnvelopeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProductResourcesEnvelope : public ::testing::TestWithParam<EnvelopeCase>
{
};

TEST_P(ProductResourcesEnvelope, Checks)
{
    const EnvelopeCase& c = GetParam();
    const ptree answer = Json(c.json);
    // Captures the update_manager channel at eLogDebug, and only while the constructor runs.
    CapturedLog output({{"update_manager", eLogDebug}});
    const ProductResources resources(answer);
    const std::string text = output.Release();

    EXPECT_EQ(resources.IsValidResources(), c.valid);
    if (c.valid)
    {
        EXPECT_EQ(resources.GetProductProperties().get<std::string>("name"), "first");
        // An accepted envelope must not mention the update_manager channel anywhere in the
        // captured text.
        EXPECT_EQ(text.find("update_manager"), std::string::npos) << text;
    }
    else
    {
        // A refused envelope exposes an empty properties tree, not a partial one.
        EXPECT_TRUE(resources.GetProductProperties().empty());
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

// Only "total" and the count of entries decide the result. An object counts its members as an
// array counts its elements, a string total reads like a number, and zero entries give a warning.
// A fractional total fails to convert, and a missing node is reported by name. Some expected
// messages include the level column, so their spacing must match the log layout exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductResourcesEnvelope,
    ::testing::Values(
        EnvelopeCase{.name = "OneOfOne",
                     .json = R"({"total": 1, "resources": [{"name": "first"}]})",
                     .valid = true,
                     .logged = ""},
        EnvelopeCase{.name = "TotalAsString",
                     .json = R"({"total": "1", "resources": [{"name": "first"}]})",
                     .valid = true,
                     .logged = ""},
        EnvelopeCase{.name = "ObjectMembersCount",
                     .json = R"({"total": 2, "resources": {"a": {"name": "first"}, "b": {}}})",
                     .valid = true,
                     .logged = ""},
        EnvelopeCase{.name = "MoreThanTotal",
                     .json = R"({"total": 2, "resources": [{"name": "first"}, {}, {}]})",
                     .valid = false,
                     .logged = "| error  | Invalid resources: got 3 while total indicates 2"},
        EnvelopeCase{.name = "Empty",
                     .json = R"({"total": 0, "resources": []})",
                     .valid = false,
                     .logged = "| warning | Resource is empty"},
        EnvelopeCase{.name = "FractionalTotal",
                     .json = R"({"total": 1.5, "resources": [{}]})",
                     .valid = false,
                     .logged = "| error  | Error in resource parsing: conversion of data to type"},
        EnvelopeCase{.name = "NoResources",
                     .json = R"({"total": 1})",
                     .valid = false,
                     .logged = "| error  | Error in resource parsing: No such node (resources)"},
        EnvelopeCase{.name = "NoTotal",
                     .json = R"({"resources": [{}]})",
                     .valid = false,
                     .logged = "Error in resource parsing: No such node (total)"},
        EnvelopeCase{.name = "NegativeTotal",
                     .json = R"({"total": -1, "resources": [{}]})",
                     .valid = false,
                     .logged = "Invalid resources: got 1 while total indicates -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Show prints the first resource's tree to standard output. Each node appears as "+key : value {"
// with a closing "}", indented one space per level, and the root has an empty key and value.
TEST(ProductResources, ShowDumpsTheProperties)
{
    const ProductResources resources(
        Json(R"({"total": 1, "resources": [{"name": "n", "links": {"href": "h"}}]})"));
    CapturedStdout capture;
    resources.Show();
    EXPECT_EQ(capture.Release(),
              "+ :  {\n +name : n {\n }\n +links :  {\n  +href : h {\n  }\n }\n}\n");
}

// One resource entry for the factory and the fields it should yield; the SKU and local version
// passed are always "myproduct" and "1.0".
struct FactoryCase
{
    const char* name;
    std::string json;
    bool created;
    std::string printed; // expected on standard output
    std::string productPage;
    uint64_t size;
    // Only NameIsAnObject overrides this default.
    std::string productName = "My Product";
};

void PrintTo(const FactoryCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProductDescriptionFactoryCreate : public ::testing::TestWithParam<FactoryCase>
{
};

// The members every created case shares, written without braces so that cases can add more members
// before closing the object.
const std::string kBase = R"("product_sku": "myproduct", "name": "My Product", "version": "2.1",
                             "permalink": "http://h/files/p.dmg")";

TEST_P(ProductDescriptionFactoryCreate, Fills)
{
    const FactoryCase& c = GetParam();
    const ptree resource = Json(c.json);
    ProductDescription product;
    ProductDescriptionFactory factory;
    CapturedStdout capture;
    // Create reports missing nodes on standard output, not in the log, so standard output is what
    // gets captured.
    const bool created = factory.Create("myproduct", "1.0", resource, product);
    const std::string printed = capture.Release();

    EXPECT_EQ(created, c.created);
    EXPECT_EQ(printed, c.printed);
    if (created)
    {
        EXPECT_EQ(product.mSku, "myproduct");
        EXPECT_EQ(product.mLocalVersion, "1.0");
        EXPECT_EQ(product.mName, c.productName);
        EXPECT_EQ(product.mVersion, "2.1");
        EXPECT_EQ(product.mPermalink, "http://h/files/p.dmg");
        EXPECT_EQ(product.mProductPage, c.productPage);
        EXPECT_EQ(product.mSize, c.size);
    }
}

// A different SKU is refused silently, while a missing required node is printed by name. A
// non-empty links.product_page.href wins over resources_site_link, an empty href falls back to it,
// and having neither refuses the product. A size that is not a non-negative integer, such as "12k"
// or "-5", leaves 0 without refusing. A name given as an object has no value of its own, so it
// yields the empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductDescriptionFactoryCreate,
    ::testing::Values(
        FactoryCase{
            .name = "OtherSku",
            .json = R"({"product_sku": "other", "name": "n", "version": "1.0", "permalink": "p",
                        "resources_site_link": "s"})",
            .created = false,
            .printed = "",
            .productPage = "",
            .size = 0},
        FactoryCase{.name = "NoSku",
                    .json = R"({"name": "n"})",
                    .created = false,
                    .printed = "No such node (product_sku)\n",
                    .productPage = "",
                    .size = 0},
        FactoryCase{.name = "NoName",
                    .json = R"({"product_sku": "myproduct", "version": "1", "permalink": "p",
                        "resources_site_link": "s"})",
                    .created = false,
                    .printed = "No such node (name)\n",
                    .productPage = "",
                    .size = 0},
        FactoryCase{.name = "SiteLinkWhenHrefEmpty",
                    .json = "{" + kBase + R"(, "links": {"product_page": {"href": ""}},
                                      "resources_site_link": "http://site"})",
                    .created = true,
                    .printed = "",
                    .productPage = "http://site",
                    .size = 0},
        FactoryCase{.name = "HrefFirst",
                    .json = "{" + kBase + R"(, "links": {"product_page": {"href": "http://page"}},
                                      "resources_site_link": "http://site"})",
                    .created = true,
                    .printed = "",
                    .productPage = "http://page",
                    .size = 0},
        FactoryCase{.name = "NoProductPage",
                    .json = "{" + kBase + "}",
                    .created = false,
                    .printed = "No such node (resources_site_link)\n",
                    .productPage = "",
                    .size = 0},
        FactoryCase{.name = "SizeNotANumber",
                    .json = "{" + kBase + R"(, "resources_site_link": "s", "size": "12k"})",
                    .created = true,
                    .printed = "",
                    .productPage = "s",
                    .size = 0},
        FactoryCase{.name = "SizeNumber",
                    .json = "{" + kBase + R"(, "resources_site_link": "s", "size": 1048576})",
                    .created = true,
                    .printed = "",
                    .productPage = "s",
                    .size = 1048576},
        FactoryCase{.name = "SizeString",
                    .json = "{" + kBase + R"(, "resources_site_link": "s", "size": "1048576"})",
                    .created = true,
                    .printed = "",
                    .productPage = "s",
                    .size = 1048576},
        FactoryCase{.name = "SizeNegative",
                    .json = "{" + kBase + R"(, "resources_site_link": "s", "size": "-5"})",
                    .created = true,
                    .printed = "",
                    .productPage = "s",
                    .size = 0},
        FactoryCase{.name = "NameIsAnObject",
                    .json = R"({"product_sku": "myproduct", "name": {"x": "y"}, "version": "2.1",
                        "permalink": "http://h/files/p.dmg", "resources_site_link": "s"})",
                    .created = true,
                    .printed = "",
                    .productPage = "s",
                    .size = 0,
                    .productName = ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs both layers in order on the corpus file: first the envelope check, then the factory on the
// properties it exposes, with "not_installed" as the local version.
TEST(ProductDescriptionFactory, FillsEveryFieldFromTheCorpusAnswer)
{
    ptree answer;
    boost::property_tree::read_json(kCorpus + "valid.json", answer);
    const ProductResources resources(answer);
    ASSERT_TRUE(resources.IsValidResources());
    ProductDescription product;
    ASSERT_TRUE(ProductDescriptionFactory().Create("myproduct", "not_installed",
                                                   resources.GetProductProperties(), product));
    EXPECT_EQ(product.mName, "My Product");
    EXPECT_EQ(product.mVersion, "2.1.0");
    EXPECT_EQ(product.mProductPage, "http://example.invalid/myproduct");
    EXPECT_EQ(product.mPlatformMinVersion, "10.9");
    EXPECT_EQ(product.mPlatformMaxVersion, "10.15");
    EXPECT_EQ(product.mPlatformDisplayVersion, "macOS 10.9 to 10.15");
    EXPECT_EQ(product.mSize, 1048576u);
    EXPECT_EQ(product.mChecksum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(product.mLocalVersion, "not_installed");
}

// One scripted HTTP answer for Get: its status and body, and whether a tree, which result and
// which log text are expected.
struct GetCase
{
    const char* name;
    int status;
    std::string corpusFile; // body from the corpus; empty for a short text
    bool got;
    int result;
    std::string logged;
};

void PrintTo(const GetCase& c, std::ostream* out)
{
    *out << c.name;
}

class HttpResourceClientGet : public ::testing::TestWithParam<GetCase>
{
};

TEST_P(HttpResourceClientGet, Answers)
{
    const GetCase& c = GetParam();
    // Cases without a corpus file send "Not Found" as the body.
    const std::string body = c.corpusFile.empty()
                                 ? std::string("Not Found")
                                 : Korvane::Testing::ReadFile(kCorpus + c.corpusFile);
    LoopbackHttpServer server([&](const RecordedRequest&)
                              { return ScriptedResponse::Status(c.status, body); });
    // Captures the web channel from info level while Get runs.
    CapturedLog output({{"web", eLogInfo}});
    HttpResourceClient client;
    ptree answer;
    bool progressCalled = false;
    // The address has no scheme, only host, port and path, and Get is expected to accept it. The
    // progress callback must not be called in any of these cases.
    const bool got = client.Get(server.HostAndPort() +
                                    ProductResources::CreatePath("myproduct", "mac", "latest"),
                                answer, [&](double) { progressCalled = true; });
    const std::string text = output.Release();

    EXPECT_EQ(got, c.got);
    EXPECT_EQ(client.GetResult(), c.result);
    EXPECT_FALSE(progressCalled);
    if (c.logged.empty())
    {
        // With no expected text, no line tagged "| web" may appear at all.
        EXPECT_EQ(text.find("| web"), std::string::npos) << text;
    }
    else
    {
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].mTarget, "/api/resources/soft/myproduct/mac/latest");
    // A resource query is never sent as a ranged request.
    EXPECT_EQ(server.Requests()[0].Header("Range"), std::nullopt);
    if (got)
    {
        // The total is read back as a string, since the property tree stores every value that way.
        EXPECT_EQ(answer.get<std::string>("total"), "1");
    }
}

// A 200 answer that is not JSON completes the transfer but yields no tree. A 404 yields neither a
// result nor a web log line. A 206 without Content-Range fails at the header.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpResourceClientGet,
    ::testing::Values(GetCase{.name = "Valid",
                              .status = 200,
                              .corpusFile = "valid.json",
                              .got = true,
                              .result = HttpResultComplete,
                              .logged = ""},
                      GetCase{.name = "HtmlPage",
                              .status = 200,
                              .corpusFile = "html.json",
                              .got = false,
                              .result = HttpResultComplete,
                              .logged = "| error  | Invalid json format Response: "},
                      GetCase{.name = "NotFound",
                              .status = 404,
                              .corpusFile = "",
                              .got = false,
                              .result = HttpResultNone,
                              .logged = ""},
                      // A 206 must say which range it carries.
                      GetCase{.name = "PartialContentWithoutRangeIsRefused",
                              .status = 206,
                              .corpusFile = "valid.json",
                              .got = false,
                              .result = HttpResultFailed,
                              .logged = "| error  | Bad response header: bad Content-Range: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpResourceClient, IncompleteBodyIsNoAnswer)
{
    const std::string body = Korvane::Testing::ReadFile(kCorpus + "valid.json");
    LoopbackHttpServer server(
        [&](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(200, body);
            response.mCut = ScriptedResponse::Cut::Close;
            // Closes the connection halfway through the body; the transfer then counts as
            // interrupted and Get returns no answer.
            response.mCutAfter = body.size() / 2;
            return response;
        });
    HttpResourceClient client;
    ptree answer;
    // A null progress callback is accepted.
    EXPECT_FALSE(client.Get(server.Url("/api"), answer, nullptr));
    EXPECT_EQ(client.GetResult(), HttpResultInterrupted);
}

TEST(HttpResourceClient, EmptyBodyWithoutLengthIsNotJson)
{
    LoopbackHttpServer server(
        [](const RecordedRequest&)
        {
            ScriptedResponse response = ScriptedResponse::Status(200, "{}");
            // No length is announced: the transfer is expected to end as complete, yet Get returns
            // no answer, even though "{}" by itself would parse.
            response.mAnnounceLength = false;
            return response;
        });
    HttpResourceClient client;
    ptree answer;
    EXPECT_FALSE(client.Get(server.Url("/api"), answer, nullptr));
    EXPECT_EQ(client.GetResult(), HttpResultComplete);
}

TEST(HttpResourceClient, TotalMismatchFromTheCorpusIsInvalid)
{
    const std::string body = Korvane::Testing::ReadFile(kCorpus + "total-mismatch.json");
    LoopbackHttpServer server([&](const RecordedRequest&)
                              { return ScriptedResponse::Status(200, body); });
    HttpResourceClient client;
    ptree answer;
    // Get only checks that the body is JSON; the total mismatch is caught later, by
    // ProductResources.
    ASSERT_TRUE(client.Get(server.Url("/api"), answer, nullptr));
    EXPECT_FALSE(ProductResources(answer).IsValidResources());
}

// A recursive JSON reader would run out of stack on these; they are refused.
TEST(HttpResourceClientParse, DeeplyNestedAnswerIsNotJson)
{
    CapturedLog capture({{"web", eLogInfo}});
    ptree answer;
    // ParseAnswer is static and works without a transfer; the same tree is passed to every call.
    EXPECT_FALSE(HttpResourceClient::ParseAnswer(std::string(300000, '['), answer));
    EXPECT_FALSE(HttpResourceClient::ParseAnswer(
        "{\"total\": 1, \"resources\": [" + std::string(300000, '{') + "]}", answer));
    // Moderate nesting still parses, so the refusal depends on depth, not on nesting as such.
    EXPECT_TRUE(HttpResourceClient::ParseAnswer("{\"a\": [[[[{\"b\": [1]}]]]]}", answer));
    // The refusals must appear on the web channel.
    EXPECT_NE(capture.Release().find("Invalid json format Response: "), std::string::npos);
}
