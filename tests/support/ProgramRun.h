#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Korvane
{
namespace Testing
{

// The full path of `name` found on PATH, empty when it is not installed.
boost::filesystem::path FindProgram(const std::string& name);

struct ProgramResult
{
    int mExitStatus = -1; // -1: could not start or did not exit normally
    std::string mOutput;  // stdout and stderr together
};

// Runs arguments[0] (a full path) with the arguments, no shell, stdin from
// /dev/null, and waits for it; its output is collected through a file in
// `scratchDirectory`.
ProgramResult RunProgram(const std::vector<std::string>& arguments,
                         const boost::filesystem::path& scratchDirectory);

} // namespace Testing
} // namespace Korvane
