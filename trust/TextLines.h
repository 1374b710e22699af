#pragma once

#include <string>
#include <vector>

namespace Korvane
{
namespace Trust
{

// The lines of a small text file as tools write them: split at "\n", one
// "\r" before it dropped (files edited on Windows), and a final line break
// not starting another line. Any other empty line stays, so that a caller
// counting lines sees it. "" has no lines.
std::vector<std::string> SplitLines(const std::string& text);

} // namespace Trust
} // namespace Korvane
