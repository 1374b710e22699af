/*
 * Splits text at "\n" into lines, trimming one "\r" before each break.
 */
#include "trust/TextLines.h"

namespace Korvane
{
namespace Trust
{

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        // `end < text.size()` only holds when a "\n" was found, so a "\r" ending the text is kept:
        // "a\r" gives the line "a\r".
        if (end > start && text[end - 1] == '\r' && end < text.size())
            --end;
        lines.push_back(text.substr(start, end - start));
        start = next;
    }
    return lines;
}

} // namespace Trust
} // namespace Korvane
