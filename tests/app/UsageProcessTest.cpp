/*
 * Runs the built updater executable as a child process through the shell and compares its exit
 * status and standard output with the text that the CommandLine helpers produce in-process.
 * RunUpdater collects everything the child writes to stdout, so each check compares the whole
 * output. Bad command lines must print the usage text and exit with 1, while --version and --help
 * must answer and exit with 0.
 */
#include "updater/CommandLine.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace
{
struct ProcessResult
{
    int status = -1;
    std::string output;
};

// Runs the built updater with `arguments` (already shell-quoted) and returns
// its exit status and standard output.
ProcessResult RunUpdater(const std::string& arguments)
{
    // Quoting the executable path keeps a build directory with spaces as one word. Sending stderr
    // to /dev/null means only stdout reaches the pipe.
    const std::string command =
        std::string("'") + UPDATER_EXECUTABLE + "' " + arguments + " 2>/dev/null";
    ProcessResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer{};
    size_t count = 0;
    while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), count);
    const int raw = pclose(pipe);
    // A child that did not exit normally leaves status -1, which none of the expectations accept.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}
} // namespace

TEST(UsageProcessTest, BadCommandLinesPrintUsageAndExitWithOne)
{
    for (const char* arguments : {"", "--product-sku", "-- /p/app --product-sku X"})
    {
        const ProcessResult result = RunUpdater(arguments);
        EXPECT_EQ(result.status, 1) << arguments;
        EXPECT_EQ(result.output, Korvane::Updater::UsageText()) << arguments << "\n"
                                                                << result.output;
    }
}

TEST(UsageProcessTest, VersionAndHelpAnswerAndExitWithZero)
{
    struct Case
    {
        const char* arguments;
        std::string output;
    };
    const Case cases[] = {
        {.arguments = "--version",
         .output = std::string("updater ") + UPDATER_PROJECT_VERSION + "\n"},
        {.arguments = "--product-sku demo --version", .output = Korvane::Updater::VersionText()},
        {.arguments = "--help", .output = Korvane::Updater::HelpText()},
    };
    for (const Case& c : cases)
    {
        const ProcessResult result = RunUpdater(c.arguments);
        EXPECT_EQ(result.status, 0) << c.arguments;
        EXPECT_EQ(result.output, c.output) << c.arguments;
    }
}
