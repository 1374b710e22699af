#pragma once

#include "trust/JsonNesting.h"

#include <string>

namespace Korvane
{
namespace UpdateManager
{

// `text` with its "//" and "/* */" comments outside string literals turned
// into spaces, newlines kept, so the JSON reader sees the same line numbers.
// Strings (with their escaped quotes) are left alone, and so is an
// unterminated "/*" comment, which the reader then rejects. Pure; any input.
std::string StripJsonComments(const std::string& text);

// The nesting bound every JSON reader of the engine applies (see trust/).
using Trust::FindExcessiveNesting;

} // namespace UpdateManager
} // namespace Korvane
