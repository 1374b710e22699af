#pragma once

#include <cstddef>
#include <string>

namespace Korvane
{
namespace Trust
{

// Index just past the closing quote of the JSON string opening at `quote`,
// or the text's end when it is not closed.
size_t JsonStringEnd(const std::string& text, size_t quote);

// The 1-based line of the first '[' or '{' (outside strings) that opens a
// level deeper than `maxDepth`, or 0 when the text stays within it. Lets the
// caller refuse documents that would exhaust the stack of a recursive reader.
size_t FindExcessiveNesting(const std::string& text, size_t maxDepth);

} // namespace Trust
} // namespace Korvane
