/*
 * Turns argument lists into one text line and back. QuoteArgument leaves an all-plain argument
 * bare and single-quotes any other, JoinArguments joins the quoted forms with spaces, and
 * SplitArguments undoes both by walking the line with two flags: whether it is inside quotes and
 * whether it is inside an argument.
 */
#include "interprocess/CommandLineText.h"

namespace Korvane
{
namespace IPC
{
namespace
{
bool IsPlainCharacter(char character)
{
    if ((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
        (character >= '0' && character <= '9'))
        return true;
    const std::string plain = "_@%+=:,./-";
    return plain.find(character) != std::string::npos;
}
} // namespace

std::string QuoteArgument(const std::string& argument)
{
    // Starting from non-empty makes the empty argument fail the check, so it is written as ''
    // instead of vanishing from the joined line.
    bool plain = !argument.empty();
    for (char character : argument)
        plain = plain && IsPlainCharacter(character);
    if (plain)
        return argument;
    std::string quoted = "'";
    for (char character : argument)
    {
        // A quote cannot appear inside single quotes, so it closes them, adds an escaped quote and
        // reopens them: it's becomes 'it'\''s'.
        if (character == '\'')
            quoted += "'\\''";
        else
            quoted += character;
    }
    quoted += "'";
    return quoted;
}

std::string JoinArguments(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& argument : arguments)
    {
        if (!line.empty())
            line += ' ';
        line += QuoteArgument(argument);
    }
    return line;
}

bool SplitArguments(const std::string& commandLine, std::vector<std::string>& arguments)
{
    arguments.clear();
    // A NUL anywhere rejects the whole line before any parsing.
    if (commandLine.find('\0') != std::string::npos)
        return false;
    std::string current;
    bool inArgument = false;
    bool inQuotes = false;
    for (size_t index = 0; index < commandLine.size(); ++index)
    {
        const char character = commandLine[index];
        if (inQuotes)
        {
            if (character == '\'')
                inQuotes = false;
            else
                current += character;
            continue;
        }
        if (character == ' ' || character == '\t')
        {
            if (inArgument)
                arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
            continue;
        }
        // A backslash at the last index is refused here because the escape step below would
        // otherwise read one past the end.
        if (character == '\n' || character == '\r' ||
            (character == '\\' && index + 1 == commandLine.size()))
        {
            arguments.clear();
            return false;
        }
        // This is also set for an opening quote, so a bare '' still yields one empty argument.
        inArgument = true;
        if (character == '\'')
            inQuotes = true;
        else if (character == '\\')
            current += commandLine[++index];
        else
            current += character;
    }
    if (inQuotes)
    {
        arguments.clear();
        return false;
    }
    if (inArgument)
        arguments.push_back(std::move(current));
    // A line holding only blanks parses cleanly but yields nothing, and this counts as a failure.
    return !arguments.empty();
}

} // namespace IPC
} // namespace Korvane
