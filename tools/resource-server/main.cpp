// resource-server: answers the updater's resource queries and serves
// installer files from a directory, for the demo and end-to-end tests.

#include "ResourceRequestHandler.h"
#include "ResourceServerOptions.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <boost/filesystem/operations.hpp>

#include <csignal>
#include <iostream>
#include <memory>

using Korvane::ResourceServer::ResourceRequestHandlerFactory;
using Korvane::ResourceServer::ResourceServerOptions;

namespace
{
// A listening socket, speaking TLS when the options name a certificate.
Poco::Net::ServerSocket Listen(const ResourceServerOptions& options)
{
    // The host is resolved here; a host or address that Poco cannot use throws, and main reports
    // it.
    const Poco::Net::SocketAddress address(options.mHost, options.mPort);
    if (!options.Tls())
        return Poco::Net::ServerSocket(address);
    Poco::Net::initializeSSL();
    Poco::Net::Context::Params params;
    params.certificateFile = options.mTlsCertificate;
    params.privateKeyFile = options.mTlsKey;
    // VERIFY_NONE means clients are not asked for certificates; TLS here only authenticates the
    // server.
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // 64 is the listen backlog.
    return Poco::Net::SecureServerSocket(address, 64, context);
}
} // namespace

int main(int argc, char* argv[])
{
    std::string error;
    const auto options = ResourceServerOptions::Parse(argc, argv, error);
    if (!options)
    {
        std::cerr << "resource-server: " << error << "\n" << ResourceServerOptions::Usage();
        return 2;
    }
    boost::system::error_code rootError;
    const boost::filesystem::path root = boost::filesystem::canonical(options->mRoot, rootError);
    if (rootError || !boost::filesystem::is_directory(root))
    {
        std::cerr << "resource-server: not a directory: " << options->mRoot << "\n";
        return 2;
    }

    // Blocked before any thread starts, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads created later inherit this mask, so SIGINT and SIGTERM stay pending until sigwait
    // takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that closes early then makes a write fail with an error, caught per request,
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    try
    {
        Poco::Net::ServerSocket socket = Listen(*options);
        // Allocated on the heap because the server takes ownership of both the params and the
        // factory.
        auto* params = new Poco::Net::HTTPServerParams;
        params->setKeepAlive(true);
        Poco::Net::HTTPServer server(new ResourceRequestHandlerFactory(root), socket, params);
        server.start();
        std::cout << "listening on " << socket.address().toString()
                  << (options->Tls() ? " (https)" : "") << std::endl;

        int received = 0;
        // The main thread does nothing but wait here until a stop signal arrives.
        sigwait(&stopSignals, &received);
        // true also aborts connections still open instead of waiting for them.
        server.stopAll(true);
    }
    catch (const Poco::Exception& failure)
    {
        std::cerr << "resource-server: " << failure.displayText() << "\n";
        return 1;
    }
    return 0;
}
