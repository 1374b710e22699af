#pragma once

#include <string>

namespace Korvane
{
namespace Platform
{

// The user's home folder: `homeVariable` (what HOME holds) when it is an
// absolute path, else the password database's entry for the real user id.
// Empty when neither gives an absolute path: a relative "home" would put the
// user's files under whatever the working directory happens to be.
std::string HomeDirectory(const char* homeVariable);

// The home folder the password database records for the real user id
// (getpwuid_r); empty when there is no entry or it is not an absolute path.
std::string PasswordDatabaseHome();

} // namespace Platform
} // namespace Korvane
