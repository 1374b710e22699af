/*
 * Fetches a small answer into a string through the inherited HttpClient steps, bounded by size
 * twice, and parses it as JSON after a nesting check. mFailure holds the user-facing reason for
 * the last false.
 */
#include "resources/HttpResourceClient.h"

#include "basictools/logger/CLog.h"
#include "scanner/JsonCommentStripper.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Korvane
{
namespace UpdateManager
{

bool HttpResourceClient::RefuseLargeAnswer(int64_t size, int64_t maxSize)
{
    CSingleton<CLog>::getInstance()->buildLog("web", eLogError, "Resource answer too large: ", size,
                                              " bytes");
    mFailure = "larger than " + std::to_string(maxSize) + " bytes";
    return false;
}

bool HttpResourceClient::FailWithClientsReason()
{
    if (!GetFailure().IsNone())
        mFailure = GetFailure().Text();
    return false;
}

HttpResourceClient::HttpResourceClient(NetworkSettings network) : HttpClient(std::move(network))
{
    // Set once here, so every later Setup of this client is cut after kQueryTimeLimit, redirects
    // included.
    LimitTransferTime(kQueryTimeLimit);
}

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& result,
                             std::function<void(double)> progress)
{
    (void)progress;
    std::string body;
    if (!Fetch(url, body, kMaxAnswerSize))
        return false;
    std::string problem;
    if (ParseAnswer(body, result, &problem))
        return true;
    mFailure = "it is not JSON (" + problem + ")";
    return false;
}

bool HttpResourceClient::Fetch(const std::string& url, std::string& body, int64_t maxSize)
{
    // Default reason, kept when the transfer ends badly without recording a failure of its own,
    // since FailWithClientsReason only overwrites it when GetFailure is not None.
    mFailure = "no complete answer";
    std::stringstream received;
    Setup(url);
    if (!HasSetupSucceeded())
        return FailWithClientsReason();
    // This catches an announced length at once; a chunked body's total is not known yet, so only
    // the per-chunk check below bounds it.
    if (GetTotalLenght() > maxSize)
        return RefuseLargeAnswer(GetTotalLenght(), maxSize);
    while (HasBytesToRead())
    {
        Read(received);
        // Checked after each chunk, so at most one chunk of up to kChunkSize bytes past maxSize is
        // held before the answer is refused.
        if (received.tellp() > maxSize)
            return RefuseLargeAnswer(received.tellp(), maxSize);
    }
    // A body cut short (interrupted, failed or aborted) ends here even though some bytes arrived.
    if (GetResult() != HttpResultComplete)
        return FailWithClientsReason();
    body = received.str();
    mFailure.clear();
    return true;
}

bool HttpResourceClient::ParseAnswer(const std::string& body, boost::property_tree::ptree& result)
{
    return ParseAnswer(body, result, nullptr);
}

bool HttpResourceClient::ParseAnswer(const std::string& body, boost::property_tree::ptree& result,
                                     std::string* problem)
{
    try
    {
        // A nonzero result is the line where nesting passes kMaxAnswerDepth; throwing it as a
        // parser error sends it down the same logging and reporting path as a syntax error.
        if (const size_t line = FindExcessiveNesting(body, kMaxAnswerDepth))
            throw boost::property_tree::json_parser_error("nesting too deep", std::string(), line);
        std::istringstream in(body);
        boost::property_tree::read_json(in, result);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        CSingleton<CLog>::getInstance()->buildLog("web", eLogError,
                                                  "Invalid json format Response: ", error.what());
        if (problem != nullptr)
            *problem = error.what();
        return false;
    }
    return true;
}

} // namespace UpdateManager
} // namespace Korvane
