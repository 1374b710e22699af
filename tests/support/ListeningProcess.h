#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <string>
#include <vector>

namespace Korvane
{
namespace Testing
{

// A test server in a process of its own that announces itself with a first
// line "listening on HOST:PORT[ ...]" on standard output (resource-server,
// the Python test servers). The constructor returns once that line is read;
// the destructor stops the process with SIGTERM and reaps it.
class ListeningProcess
{
  public:
    // `arguments[0]` is found on PATH when it holds no "/". Standard error
    // goes to `errorLog` when one is given.
    explicit ListeningProcess(const std::vector<std::string>& arguments,
                              const boost::filesystem::path& errorLog = {});
    ~ListeningProcess();
    ListeningProcess(const ListeningProcess&) = delete;
    ListeningProcess& operator=(const ListeningProcess&) = delete;

    // "HOST:PORT"; empty when the process did not announce itself.
    const std::string& HostAndPort() const { return mHostAndPort; }

  private:
    pid_t mPid = -1;
    std::string mHostAndPort;
};

} // namespace Testing
} // namespace Korvane
