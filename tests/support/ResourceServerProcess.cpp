#include "support/ResourceServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace Korvane
{
namespace Testing
{

ResourceServerProcess::ResourceServerProcess(const std::string& executable,
                                             const boost::filesystem::path& root,
                                             const boost::filesystem::path& errorLog,
                                             const std::vector<std::string>& extraArguments)
{
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> arguments = {executable, "--root", root.string(), "--port", "0"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned =
        posix_spawn(&mPid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (spawned != 0)
    {
        close(output[0]);
        mPid = -1;
        throw std::runtime_error("cannot start " + executable);
    }
    // "listening on 127.0.0.1:PORT[ (https)]"; reading it waits for the server.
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

ResourceServerProcess::~ResourceServerProcess()
{
    if (mPid <= 0)
        return;
    kill(mPid, SIGTERM);
    int status = 0;
    waitpid(mPid, &status, 0);
}

std::string ResourceServerProcess::Url(const std::string& scheme, const std::string& path) const
{
    return scheme + "://" + mHostAndPort + path;
}

} // namespace Testing
} // namespace Korvane
