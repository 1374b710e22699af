#include "files/NumberedFileName.h"

#include <boost/algorithm/string/predicate.hpp>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Compressions that usually sit on top of another extension (".tar.gz").
const char* const kDoubleExtensionSuffixes[] = {"gz", "xz", "bz2", "z", "bz"};
// The longest part before such a suffix that still counts as an extension,
// dot included (".tar" has 4).
constexpr size_t kMaxInnerExtension = 5;

size_t ExtensionStart(const std::string& name)
{
    const size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0)
        return std::string::npos;
    const size_t previous = name.rfind('.', last - 1);
    if (previous == std::string::npos || previous == 0)
        return last;
    const std::string suffix = name.substr(last + 1);
    for (const char* known : kDoubleExtensionSuffixes)
    {
        const size_t inner = last - previous;
        if (boost::algorithm::iequals(suffix, known) && inner > 1 && inner <= kMaxInnerExtension)
            return previous;
    }
    return last;
}
} // namespace

std::string NumberedFileName(const std::string& name, unsigned number)
{
    if (number == 0)
        return name;
    const std::string suffix = " (" + std::to_string(number) + ")";
    const size_t extension = ExtensionStart(name);
    if (extension == std::string::npos)
        return name + suffix;
    return name.substr(0, extension) + suffix + name.substr(extension);
}

} // namespace UpdateManager
} // namespace Korvane
