#pragma once

#include "support/ListeningProcess.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Korvane
{
namespace Testing
{

// tools/resource-server started on 127.0.0.1 at a free port over `root`,
// with its standard error in `errorLog`; stopped with SIGTERM and reaped by
// the destructor. The constructor returns once the server listens.
//
//   ResourceServerProcess server(RESOURCE_SERVER_PATH, root, log,
//                                {"--tls-cert", cert, "--tls-key", key});
//   client.Setup(server.Url("https", "/files/Setup.dmg"));
class ResourceServerProcess
{
  public:
    ResourceServerProcess(const std::string& executable, const boost::filesystem::path& root,
                          const boost::filesystem::path& errorLog,
                          const std::vector<std::string>& extraArguments = {});

    // "127.0.0.1:PORT"; empty when the server did not start.
    const std::string& HostAndPort() const { return mProcess.HostAndPort(); }
    // scheme + "://127.0.0.1:PORT" + path
    std::string Url(const std::string& scheme, const std::string& path) const;

  private:
    ListeningProcess mProcess;
};

} // namespace Testing
} // namespace Korvane
