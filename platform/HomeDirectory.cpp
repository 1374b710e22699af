/*
 * Prefers HOME when it is absolute and falls back to the password database otherwise, including
 * when it is null.
 */
#include "platform/HomeDirectory.h"

namespace Korvane
{
namespace Platform
{

std::string HomeDirectory(const char* homeVariable)
{
    if (homeVariable != nullptr && homeVariable[0] == '/')
        return homeVariable;
    return PasswordDatabaseHome();
}

} // namespace Platform
} // namespace Korvane
