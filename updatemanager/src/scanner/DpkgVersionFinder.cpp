#include "scanner/DpkgVersionFinder.h"

#include "basictools/logger/CLog.h"
#include "platform/SafeFiles.h"

#include <sstream>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
constexpr const char* kInstalled = "install ok installed";

// The fields of one paragraph that decide: a field's value is the text after
// "Name:" with the white space around it removed; continuation lines (which
// start with a space or a tab) belong to multi-line fields none of these is.
struct Paragraph
{
    std::string mPackage;
    std::string mStatus;
    std::string mVersion;

    bool IsInstalled(const std::string& package) const
    {
        return mPackage == package && mStatus == kInstalled && !mVersion.empty();
    }
};

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

void ReadField(const std::string& line, Paragraph& paragraph)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.empty() || line[0] == ' ' || line[0] == '\t')
        return;
    const std::string name = line.substr(0, colon);
    const std::string value = Trimmed(line.substr(colon + 1));
    if (name == "Package")
        paragraph.mPackage = value;
    else if (name == "Status")
        paragraph.mStatus = value;
    else if (name == "Version")
        paragraph.mVersion = value;
}
} // namespace

DpkgVersionFinder::DpkgVersionFinder(std::string package, boost::filesystem::path statusFile)
    : mPackage(std::move(package)), mStatusFile(std::move(statusFile))
{
}

DpkgVersionFinder::~DpkgVersionFinder() = default;

std::optional<std::string> DpkgVersionFinder::InstalledVersion(const std::string& statusText,
                                                               const std::string& package)
{
    std::istringstream in(statusText);
    std::string line;
    Paragraph paragraph;
    while (std::getline(in, line))
    {
        if (Trimmed(line).empty())
        {
            if (paragraph.IsInstalled(package))
                return paragraph.mVersion;
            paragraph = Paragraph();
            continue;
        }
        ReadField(line, paragraph);
    }
    if (paragraph.IsInstalled(package))
        return paragraph.mVersion;
    return std::nullopt;
}

bool DpkgVersionFinder::Get(std::string& version, bool& found) const
{
    found = false;
    if (mPackage.empty())
        return false;
    // The file is root's; a link is refused all the same, so that no one who
    // could plant one makes the updater read another file.
    const std::optional<std::string> status =
        Platform::ReadBoundedFile(mStatusFile, kMaxStatusFileSize);
    if (!status)
    {
        CSingleton<CLog>::getInstance()->buildLog(
            "update_manager", eLogWarning, "DpkgVersion: cannot read ", mStatusFile,
            " (missing, a link, not a regular file or larger than ", kMaxStatusFileSize, " bytes)");
        return false;
    }
    const std::optional<std::string> installed = InstalledVersion(*status, mPackage);
    if (!installed)
        return false;
    found = true;
    version = *installed;
    CSingleton<CLog>::getInstance()->buildLog("update_manager", eLogDebug, "DpkgVersion: found ",
                                              mPackage, " ", version, " in ", mStatusFile);
    return true;
}

} // namespace UpdateManager
} // namespace Korvane
