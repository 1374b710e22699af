#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <functional>
#include <ios>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// A client session, plain or over TLS, that can also hand over the body of
// the current response straight from its socket. The library's body stream
// reads the socket 4 KiB at a time; a download reads it in pieces as large
// as its receive buffer, which saves most of the system calls.
class HttpBodySession
{
  public:
    // Called with the socket's descriptor as soon as a connection stands
    // (before the TLS handshake where the library allows), so that another
    // thread can shut it down.
    using ConnectedHook = std::function<void(int socket)>;

    virtual ~HttpBodySession() = default;

    void OnConnected(ConnectedHook hook) { mConnected = std::move(hook); }

    virtual Poco::Net::HTTPClientSession& Session() = 0;

    // Up to `length` bytes of the body: first those that arrived together
    // with the response head, then what one receive from the socket gives.
    // 0 when the server closed the connection. Throws the library's network
    // exceptions when the connection breaks or times out. The caller bounds
    // `length` by what is left of the body, so that the next response on a
    // kept-alive connection is never taken.
    virtual int ReadBody(char* into, std::streamsize length) = 0;

  protected:
    void Connected(int socket) const
    {
        if (mConnected)
            mConnected(socket);
    }

  private:
    ConnectedHook mConnected;
};

class PlainBodySession final : public Poco::Net::HTTPClientSession, public HttpBodySession
{
  public:
    Poco::Net::HTTPClientSession& Session() override { return *this; }
    int ReadBody(char* into, std::streamsize length) override { return read(into, length); }

  protected:
    void connect(const Poco::Net::SocketAddress& address) override;
};

// TLS with the given context. Once the handshake has verified the chain, the
// certificate must also name the host asked for (a DNS name, or an IP
// address for an address literal); a connection to any other is closed and
// refused with Poco::Net::CertificateValidationException.
class TlsBodySession final : public Poco::Net::HTTPSClientSession, public HttpBodySession
{
  public:
    explicit TlsBodySession(Poco::Net::Context::Ptr context);

    Poco::Net::HTTPClientSession& Session() override { return *this; }
    int ReadBody(char* into, std::streamsize length) override { return read(into, length); }

  protected:
    void connect(const Poco::Net::SocketAddress& address) override;

  private:
    void CheckCertificateNamesHost();
};

} // namespace UpdateManager
} // namespace Korvane
