/*
 * Runs a private nginx on a loopback port for the life of the object. The constructor picks a port
 * and writes a config that points the pid file, logs and temp paths into a fresh temp directory.
 * It then spawns nginx with that directory as prefix and polls the port until it connects, nginx
 * exits or kStartBound passes. When nginx is missing, no port was found, the spawn fails or nginx
 * exits early, mPid ends at -1, and Running() and Stop() then see nothing to do. The destructor
 * stops the process, then deletes the directory.
 */
#include "support/NginxServer.h"

#include <boost/filesystem/operations.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

// Passed to posix_spawn so nginx inherits the test's environment.
extern char** environ;

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Testing
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kStartBound{20};
constexpr std::chrono::seconds kStopBound{10};

sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that was free a moment ago. nginx binds it itself, so another
// process could take it in between; the start then fails visibly.
uint16_t FreeLoopbackPort()
{
    // Binding port 0 lets the kernel pick a free port, and getsockname reads it back. Any failure
    // returns 0, which the constructor takes as "do not start".
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A completed connect is the readiness probe. The connection is closed at once.
bool Accepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = LoopbackAddress(port);
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Polls every 10 ms. A waitpid error also counts as reaped, so Stop sends no SIGKILL to a pid it
// can no longer wait on.
bool Reaped(pid_t pid, Clock::time_point deadline)
{
    while (Clock::now() < deadline)
    {
        const pid_t result = waitpid(pid, nullptr, WNOHANG);
        if (result == pid || result < 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
} // namespace

NginxServer::NginxServer() : NginxServer(Options()) {}

NginxServer::NginxServer(Options options)
    : mOptions(std::move(options)),
      mDirectory(fs::temp_directory_path() / fs::unique_path("updater-nginx-%%%%-%%%%-%%%%")),
      mRoot(mDirectory / "www"), mPort(FreeLoopbackPort())
{
    // Created even when nginx cannot start, so tests can still write into Root().
    fs::create_directories(mRoot);
    if (!Available() || mPort == 0)
        return;
    WriteConfig();

    const std::string config = (mDirectory / "nginx.conf").string();
    const std::string prefix = mDirectory.string() + "/";
    std::vector<std::string> arguments = {kExecutable, "-p", prefix, "-c", config};
    // argv points into the strings in `arguments`, which must outlive the spawn call.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&mPid, kExecutable, nullptr, nullptr, argv.data(), environ) != 0)
    {
        mPid = -1;
        return;
    }

    const auto deadline = Clock::now() + kStartBound;
    // If the bound passes with nginx still alive, mPid stays set; Running() then reports false
    // because the port does not accept.
    while (!Accepts(mPort) && Clock::now() < deadline)
    {
        // This waitpid already reaped the child, so clearing mPid keeps Stop from signalling it.
        if (waitpid(mPid, nullptr, WNOHANG) == mPid)
        {
            mPid = -1; // exited: the error log tells why
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

NginxServer::~NginxServer()
{
    Stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ignored;
    fs::remove_all(mDirectory, ignored);
}

bool NginxServer::Available()
{
    return access(kExecutable, X_OK) == 0;
}

void NginxServer::WriteConfig() const
{
    const std::string d = mDirectory.string();
    std::ofstream out((mDirectory / "nginx.conf").string());
    // "daemon off" and "master_process off" keep the spawned process itself serving, so mPid is
    // the one to signal and reap.
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  access_log " << d << "/access.log;\n"
        << "  client_body_temp_path " << d << "/client;\n"
        << "  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  types { application/json json; application/octet-stream dmg; }\n"
        << "  default_type application/octet-stream;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << mPort << (Tls() ? " ssl" : "") << ";\n"
        << "    root " << mRoot.string()
        << ";\n"
        // The resource query path has no extension: serve its JSON as JSON.
        << "    location /api/ { default_type application/json; }\n";
    if (Tls())
        out << "    ssl_certificate " << mOptions.mTlsCertificate.string() << ";\n"
            << "    ssl_certificate_key " << mOptions.mTlsKey.string() << ";\n"
            << "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    // Appended verbatim as the last lines of the server block; when empty, only a blank line is
    // written.
    out << "    " << mOptions.mServerDirectives << "\n"
        << "  }\n}\n";
}

void NginxServer::Stop()
{
    if (mPid <= 0)
        return;
    // SIGQUIT asks nginx to shut down gracefully; SIGKILL follows only if it is not reaped within
    // kStopBound.
    kill(mPid, SIGQUIT);
    if (!Reaped(mPid, Clock::now() + kStopBound))
    {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    // Makes any later call a no-op.
    mPid = -1;
}

bool NginxServer::Running() const
{
    // mPid > 0 does not prove the process is alive, so the connect probe catches an nginx that
    // exited after starting.
    return mPid > 0 && Accepts(mPort);
}

std::string NginxServer::HostAndPort() const
{
    return "127.0.0.1:" + std::to_string(mPort);
}

std::string NginxServer::Url(const std::string& path) const
{
    return (Tls() ? "https://" : "http://") + HostAndPort() + path;
}

std::string NginxServer::ErrorLog() const
{
    std::ifstream in((mDirectory / "error.log").string());
    // A missing log opens a failed stream, which yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace Testing
} // namespace Korvane
