/*
 * Scans JSON text without parsing it, to measure how deeply brackets nest. String contents are
 * stepped over with JsonStringEnd, so brackets inside strings do not change the depth, while line
 * breaks inside strings still count toward the line number.
 */
#include "trust/JsonNesting.h"

namespace Korvane
{
namespace Trust
{

size_t JsonStringEnd(const std::string& text, size_t quote)
{
    size_t i = quote + 1;
    while (i < text.size())
    {
        // A backslash skips the escaped character too, so \" does not close the string. If a
        // backslash ends the text, i steps past the end and the loop stops.
        if (text[i] == '\\')
            i += 2;
        else if (text[i] == '"')
            return i + 1;
        else
            ++i;
    }
    return text.size();
}

size_t FindExcessiveNesting(const std::string& text, size_t maxDepth)
{
    size_t depth = 0;
    size_t line = 1;
    size_t i = 0;
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '"')
        {
            const size_t end = JsonStringEnd(text, i);
            for (size_t j = i; j < end; ++j)
                line += text[j] == '\n' ? 1 : 0;
            i = end;
            continue;
        }
        if (c == '\n')
            ++line;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return line;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
        ++i;
    }
    return 0;
}

} // namespace Trust
} // namespace Korvane
