/*
 * Builds the resource server's command line and hands it to a ListeningProcess, which starts and
 * stops the server. Url only formats addresses from the host and port that process reports.
 */
#include "support/ResourceServerProcess.h"

namespace Korvane
{
namespace Testing
{

namespace
{
std::vector<std::string> ServerArguments(const std::string& executable,
                                         const boost::filesystem::path& root,
                                         const std::vector<std::string>& extraArguments)
{
    // Port 0 lets the server take a free port; extra arguments, such as TLS options, follow these.
    std::vector<std::string> arguments = {executable, "--root", root.string(), "--port", "0"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    return arguments;
}
} // namespace

ResourceServerProcess::ResourceServerProcess(const std::string& executable,
                                             const boost::filesystem::path& root,
                                             const boost::filesystem::path& errorLog,
                                             const std::vector<std::string>& extraArguments)
    : mProcess(ServerArguments(executable, root, extraArguments), errorLog)
{
}

std::string ResourceServerProcess::Url(const std::string& scheme, const std::string& path) const
{
    return scheme + "://" + HostAndPort() + path;
}

} // namespace Testing
} // namespace Korvane
