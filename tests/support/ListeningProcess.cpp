/*
 * Spawns a test server with posix_spawnp, its standard output joined to a pipe, and blocks reading
 * the pipe's first line to learn the HOST:PORT the server announces. The destructor sends SIGTERM
 * and waits for the child, unless no child was started.
 */
#include "support/ListeningProcess.h"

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
namespace
{
// The HOST:PORT of "listening on HOST:PORT[ ...]"; reading it waits for the
// server to be ready.
std::string ReadAnnouncement(int readEnd)
{
    FILE* stream = fdopen(readEnd, "r");
    if (stream == nullptr)
    {
        close(readEnd);
        return std::string();
    }
    // A line longer than 255 characters is read only in part; the prefix check needs just its
    // start.
    char line[256] = {};
    const std::string prefix = "listening on ";
    std::string hostAndPort;
    if (std::fgets(line, sizeof(line), stream) != nullptr &&
        std::string(line).rfind(prefix, 0) == 0)
    {
        const std::string rest = std::string(line).substr(prefix.size());
        hostAndPort = rest.substr(0, rest.find_first_of(" \r\n"));
    }
    std::fclose(stream);
    return hostAndPort;
}
} // namespace

ListeningProcess::ListeningProcess(const std::vector<std::string>& arguments,
                                   const boost::filesystem::path& errorLog)
{
    int output[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on standard output
    // survives the spawn.
    if (arguments.empty() || pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start a test server");
    // argv needs non-const char pointers, so they point into a local copy that lives until the
    // spawn has run.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (!errorLog.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed so that a child exiting without an announcement ends the
    // read with end of file instead of blocking it forever.
    close(output[1]);
    if (spawned != 0)
    {
        close(output[0]);
        // -1 makes the destructor skip kill and waitpid.
        mPid = -1;
        throw std::runtime_error("cannot start " + arguments.front());
    }
    // Blocks until the first line arrives or the child's output ends; an empty result means no
    // announcement.
    mHostAndPort = ReadAnnouncement(output[0]);
}

ListeningProcess::~ListeningProcess()
{
    if (mPid <= 0)
        return;
    kill(mPid, SIGTERM);
    int status = 0;
    waitpid(mPid, &status, 0);
}

} // namespace Testing
} // namespace Korvane
