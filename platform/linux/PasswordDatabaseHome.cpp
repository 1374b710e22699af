#include "platform/HomeDirectory.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Korvane
{
namespace Platform
{
namespace
{
// getpwuid_r asks for more room with ERANGE; an entry larger than this is
// not a home folder worth trusting.
constexpr size_t kFirstBufferSize = 4096;
constexpr size_t kMaxBufferSize = 1 << 20;
} // namespace

std::string PasswordDatabaseHome()
{
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : kFirstBufferSize;
    while (size <= kMaxBufferSize)
    {
        std::vector<char> buffer(size);
        struct passwd entry
        {
        };
        struct passwd* found = nullptr;
        const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE)
        {
            size *= 2;
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
            return std::string();
        return found->pw_dir;
    }
    return std::string();
}

} // namespace Platform
} // namespace Korvane
