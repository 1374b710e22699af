#pragma once

#include "support/ListeningProcess.h"
#include "support/LoopbackHttpServer.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Korvane
{
namespace Testing
{

// tests/support/forward_proxy.py run by python3: a forward proxy on
// 127.0.0.1 at a free port that passes absolute-URI requests on to loopback
// origins and opens CONNECT tunnels to them, recording every request head
// it receives. With `requiredCredentials` ("user:password") a request
// without them as Basic Proxy-Authorization gets 407. The destructor stops
// and reaps it; its record file lives in `directory`.
class ForwardProxy
{
  public:
    ForwardProxy(const boost::filesystem::path& directory,
                 const std::string& requiredCredentials = "");

    // "127.0.0.1:PORT"; empty when the proxy did not start.
    const std::string& HostAndPort() const { return mProcess->HostAndPort(); }
    // Every request head received so far (method, target as sent, headers).
    std::vector<RecordedRequest> Requests() const;

  private:
    boost::filesystem::path mRecord;
    std::unique_ptr<ListeningProcess> mProcess;
};

} // namespace Testing
} // namespace Korvane
