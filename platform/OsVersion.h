#pragma once

#include <cstdint>

namespace Korvane
{
namespace Platform
{

// The running operating system's version. A component that cannot be read is
// 0, so an unreadable system reads as 0.0.0.
struct OsVersion
{
    uint32_t mMajor = 0;
    uint32_t mMinor = 0;
    uint32_t mPatch = 0;
};

// Where the running system's version comes from. The engine gets one with its
// context (tests hand it a source of their own); any thread may ask it.
class IOsVersionSource
{
  public:
    virtual ~IOsVersionSource() = default;
    virtual OsVersion GetVersion() const = 0;
};

// The system's own source (on Linux: the leading numbers of the kernel release).
const IOsVersionSource& SystemOsVersionSource();

// The system's own version (SystemOsVersionSource().GetVersion()).
OsVersion CurrentOsVersion();

// Leading numeric components of a release text such as "6.1.0-18-amd64"
// ("6", "1", "0"); missing or non-numeric components are 0.
OsVersion ParseOsVersion(const char* release);

} // namespace Platform
} // namespace Korvane
