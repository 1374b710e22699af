#include "platform/DebianPackages.h"

#include "platform/ProcessRunner.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace Korvane
{
namespace Platform
{
namespace
{
constexpr auto kQueryTimeLimit = std::chrono::seconds(60);
// A name, a version and a status: a few lines at most.
constexpr size_t kMaxQueryOutput = 4096;

CapturedRun RunQuery(const std::vector<std::string>& arguments)
{
    CaptureOptions options;
    options.mTimeLimit = kQueryTimeLimit;
    options.mMaxOutputBytes = kMaxQueryOutput;
    options.mCleanEnvironment = true;
    return RunProcessCapturingOutput(arguments, options);
}

// dpkg's rules for a package name: it starts with a letter or digit and
// holds only lower-case letters, digits and "+-.". Checked before the name
// goes on a command line, so that it can never read as an option.
bool IsPackageName(const std::string& name)
{
    return name.size() >= 2 && name.size() <= 200 &&
           ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')) &&
           std::all_of(name.begin(), name.end(),
                       [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                                  c == '-' || c == '.';
                       });
}

// A version begins with a digit and holds no space or control character.
bool IsVersionText(const std::string& version)
{
    return !version.empty() && version.size() <= 200 && version[0] >= '0' && version[0] <= '9' &&
           std::all_of(version.begin(), version.end(), [](char c) { return c > ' ' && c < 127; });
}

std::vector<std::string> DatabaseOptions(const DpkgLocation& location)
{
    std::vector<std::string> options;
    if (!location.mRootDirectory.empty())
        options.push_back("--root=" + location.mRootDirectory);
    if (!location.mAdminDirectory.empty())
        options.push_back("--admindir=" + location.mAdminDirectory);
    return options;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}
} // namespace

DebianPackageVersion ReadPackageFileVersion(const boost::filesystem::path& deb,
                                            const InstallerTools& tools)
{
    DebianPackageVersion result;
    // "--" ends the options: the file's name is never read as one.
    const CapturedRun run =
        RunQuery({tools.mDpkgDeb, "--field", "--", deb.string(), "Package", "Version"});
    const std::vector<std::string> lines = Lines(run.mOutput);
    const std::string namePrefix = "Package: ";
    const std::string versionPrefix = "Version: ";
    if (run.mExitStatus == 0 && lines.size() == 2 && lines[0].rfind(namePrefix, 0) == 0 &&
        lines[1].rfind(versionPrefix, 0) == 0)
    {
        result.mName = lines[0].substr(namePrefix.size());
        result.mVersion = lines[1].substr(versionPrefix.size());
    }
    if (!IsPackageName(result.mName) || !IsVersionText(result.mVersion))
        result.mError = "dpkg-deb gives no package name and version for " +
                        deb.filename().string() + " (status " + std::to_string(run.mExitStatus) +
                        ")";
    return result;
}

std::optional<std::string> ReadInstalledVersion(const std::string& name,
                                                const InstallerTools& tools, std::string& error)
{
    if (!IsPackageName(name))
    {
        error = "'" + name + "' is not a package name";
        return std::nullopt;
    }
    std::vector<std::string> command = {tools.mDpkgQuery};
    for (const std::string& option : DatabaseOptions(tools.mDpkgLocation))
        command.push_back(option);
    command.insert(command.end(),
                   {"--show", "--showformat=${db:Status-Status}\\n${Version}\\n", "--", name});
    const CapturedRun run = RunQuery(command);
    const std::vector<std::string> lines = Lines(run.mOutput);
    if (run.mExitStatus == 1 && run.mOutput.find("no packages found matching") != std::string::npos)
        return std::string();
    if (run.mExitStatus != 0 || lines.size() != 2)
    {
        error = "dpkg-query cannot tell the installed version of " + name + " (status " +
                std::to_string(run.mExitStatus) + "): " + run.mOutput;
        return std::nullopt;
    }
    if (lines[0] == "not-installed" || lines[0] == "config-files")
        return std::string();
    if (!IsVersionText(lines[1]))
    {
        error = "dpkg-query gives no version of " + name;
        return std::nullopt;
    }
    return lines[1];
}

std::optional<int> CompareDebianVersions(const std::string& left, const std::string& right,
                                         const InstallerTools& tools)
{
    if (!IsVersionText(left) || !IsVersionText(right))
        return std::nullopt;
    if (left == right)
        return 0;
    // dpkg answers with its exit status: 0 when the relation holds, 1 when
    // it does not; anything else is a version it cannot read.
    const auto holds = [&](const char* relation) -> std::optional<bool>
    {
        const int status =
            RunQuery({tools.mDpkg, "--compare-versions", left, relation, right}).mExitStatus;
        if (status != 0 && status != 1)
            return std::nullopt;
        return status == 0;
    };
    const std::optional<bool> less = holds("lt");
    if (!less)
        return std::nullopt;
    if (*less)
        return -1;
    const std::optional<bool> greater = holds("gt");
    if (!greater)
        return std::nullopt;
    return *greater ? 1 : 0;
}

} // namespace Platform
} // namespace Korvane
