#pragma once

#include <Poco/Net/HTTPClientSession.h>

#include <ios>

namespace Korvane
{
namespace UpdateManager
{

// An HTTP client session that can also hand over the body of the current
// response straight from its socket. The library's body stream reads the
// socket 4 KiB at a time; a download reads it in pieces as large as its
// receive buffer, which saves most of the system calls.
class HttpBodySession : public Poco::Net::HTTPClientSession
{
  public:
    // Up to `length` bytes of the body: first those that arrived together
    // with the response head, then what one receive from the socket gives.
    // 0 when the server closed the connection. Throws the library's network
    // exceptions when the connection breaks or times out. The caller bounds
    // `length` by what is left of the body, so that the next response on a
    // kept-alive connection is never taken.
    int ReadBody(char* into, std::streamsize length) { return read(into, length); }
};

} // namespace UpdateManager
} // namespace Korvane
