#include "scanner/JsonCommentStripper.h"

#include "trust/JsonNesting.h"

namespace Korvane
{
namespace UpdateManager
{

namespace
{

bool IsLineBreak(char c)
{
    return c == '\n' || c == '\r';
}

void Blank(std::string& text, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
    {
        // Line breaks stay, so a parse error in the stripped text reports the line of the
        // original.
        if (!IsLineBreak(text[i]))
            text[i] = ' ';
    }
}

size_t SkipString(const std::string& text, size_t quote)
{
    return Trust::JsonStringEnd(text, quote);
}

} // namespace

std::string StripJsonComments(const std::string& text)
{
    std::string result = text;
    size_t i = 0;
    while (i < result.size())
    {
        const char c = result[i];
        const char next = i + 1 < result.size() ? result[i + 1] : '\0';
        if (c == '"')
        {
            i = SkipString(result, i);
        }
        else if (c == '/' && next == '/')
        {
            size_t end = i;
            // The line break itself is not blanked, and the scan resumes on it.
            while (end < result.size() && !IsLineBreak(result[end]))
                ++end;
            Blank(result, i, end);
            i = end;
        }
        else if (c == '/' && next == '*')
        {
            const size_t close = result.find("*/", i + 2);
            if (close == std::string::npos)
                break;
            Blank(result, i, close + 2);
            i = close + 2;
        }
        else
        {
            ++i;
        }
    }
    return result;
}

} // namespace UpdateManager
} // namespace Korvane
