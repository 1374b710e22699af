#include "support/ForwardProxy.h"

#include <boost/algorithm/string/trim.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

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
    requestLine >> request.mMethod >> request.mTarget;
    while (std::getline(lines, line))
    {
        boost::algorithm::trim_right(line);
        const size_t colon = line.find(':');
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
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> arguments = {"python3", kScript, "--record", mRecord.string()};
    if (!requiredCredentials.empty())
    {
        arguments.push_back("--require-auth");
        arguments.push_back(requiredCredentials);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const int spawned = posix_spawnp(&mPid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (spawned != 0)
    {
        close(output[0]);
        mPid = -1;
        throw std::runtime_error("cannot start python3 " + std::string(kScript));
    }
    FILE* stream = fdopen(output[0], "r");
    char line[256] = {};
    const std::string prefix = "listening on ";
    if (std::fgets(line, sizeof(line), stream) != nullptr &&
        std::string(line).rfind(prefix, 0) == 0)
    {
        std::string rest = std::string(line).substr(prefix.size());
        mHostAndPort = rest.substr(0, rest.find_first_of(" \r\n"));
    }
    std::fclose(stream);
}

ForwardProxy::~ForwardProxy()
{
    if (mPid <= 0)
        return;
    kill(mPid, SIGTERM);
    int status = 0;
    waitpid(mPid, &status, 0);
}

std::vector<RecordedRequest> ForwardProxy::Requests() const
{
    std::vector<RecordedRequest> requests;
    std::ifstream in(mRecord.string(), std::ios::binary);
    std::string line;
    std::string head;
    while (std::getline(in, line))
    {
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
