/*
 * Runs the Python forward proxy script as a ListeningProcess, passing it the record file's path
 * and, when given, the credentials it must demand. The script writes each request head it receives
 * to that file as text lines, each head closed by a line "--". Requests() reads the file on
 * demand, splits it at those markers and parses each head into method, target and trimmed header
 * pairs.
 */
#include "support/ForwardProxy.h"

#include <boost/algorithm/string/trim.hpp>

#include <fstream>
#include <sstream>

namespace Korvane
{
namespace Testing
{
namespace
{
const char* const kScript = UPDATER_SOURCE_DIR "/tests/support/forward_proxy.py";

RecordedRequest ParseRecordedHead(const std::string& head)
{
    RecordedRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream requestLine(line);
    // Only the first two words are read, so the HTTP version is dropped; a short or blank first
    // line leaves them empty.
    requestLine >> request.mMethod >> request.mTarget;
    while (std::getline(lines, line))
    {
        boost::algorithm::trim_right(line);
        const size_t colon = line.find(':');
        // Lines without a colon, such as a blank line, are skipped.
        if (colon != std::string::npos)
            request.mHeaders.emplace_back(boost::algorithm::trim_copy(line.substr(0, colon)),
                                          boost::algorithm::trim_copy(line.substr(colon + 1)));
    }
    return request;
}
} // namespace

ForwardProxy::ForwardProxy(const boost::filesystem::path& directory,
                           const std::string& requiredCredentials)
    : mRecord(directory / "proxy-requests.txt")
{
    std::vector<std::string> arguments = {"python3", kScript, "--record", mRecord.string()};
    if (!requiredCredentials.empty())
    {
        arguments.push_back("--require-auth");
        arguments.push_back(requiredCredentials);
    }
    // The constructor returns only after the script has announced its port, or after its output
    // has ended.
    mProcess = std::make_unique<ListeningProcess>(arguments);
}

std::vector<RecordedRequest> ForwardProxy::Requests() const
{
    std::vector<RecordedRequest> requests;
    std::ifstream in(mRecord.string(), std::ios::binary);
    std::string line;
    std::string head;
    while (std::getline(in, line))
    {
        // Lines after the last "--" form no entry until their marker arrives.
        if (line == "--")
        {
            requests.push_back(ParseRecordedHead(head));
            head.clear();
        }
        else
        {
            head += line + "\n";
        }
    }
    return requests;
}

} // namespace Testing
} // namespace Korvane
