/*
 * Finds executables on PATH and runs one without a shell. Its combined stdout and stderr are
 * collected through a temporary file rather than a pipe, so the parent only waits and then reads.
 * RunProgram needs arguments[0] to be a full path because posix_spawn does not search PATH.
 */
#include "support/ProgramRun.h"

#include "support/TempDirectory.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Testing
{

fs::path FindProgram(const std::string& name)
{
    const char* searchPath = std::getenv("PATH");
    // Without PATH, /usr/bin then /bin are searched; empty entries, such as the middle one in
    // "/bin::/usr/bin", are skipped.
    std::istringstream directories(searchPath != nullptr ? searchPath : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':'))
    {
        const fs::path candidate = fs::path(directory) / name;
        if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

ProgramResult RunProgram(const std::vector<std::string>& arguments,
                         const fs::path& scratchDirectory)
{
    ProgramResult result;
    // unique_path replaces each % with a random hex digit, so concurrent runs in one scratch
    // directory use different files.
    const fs::path outputFile = scratchDirectory / fs::unique_path("output-%%%%%%%%");
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Descriptor 2 is duplicated from 1 after 1 is opened, so both streams share one open file and
    // interleave in the order they are written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A child ended by a signal leaves mExitStatus at -1, but its output is still read.
    if (WIFEXITED(status))
        result.mExitStatus = WEXITSTATUS(status);
    result.mOutput = ReadFile(outputFile);
    boost::system::error_code ignored;
    fs::remove(outputFile, ignored);
    return result;
}

} // namespace Testing
} // namespace Korvane
