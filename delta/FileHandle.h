/*
 * Owns one POSIX file descriptor and closes it in the destructor, with -1 meaning none. Moving
 * transfers ownership, and copying is forbidden.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace Korvane
{
namespace Delta
{

// Owns a file descriptor and closes it when it goes.
class FileHandle
{
  public:
    FileHandle() = default;
    explicit FileHandle(int descriptor) : mDescriptor(descriptor) {}
    ~FileHandle()
    {
        if (mDescriptor >= 0)
            ::close(mDescriptor);
    }
    FileHandle(FileHandle&& other) noexcept : mDescriptor(std::exchange(other.mDescriptor, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        // The swap hands the old descriptor to `other`, which closes it when it goes.
        std::swap(mDescriptor, other.mDescriptor);
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int Get() const { return mDescriptor; }
    bool IsOpen() const { return mDescriptor >= 0; }

  private:
    int mDescriptor = -1;
};

} // namespace Delta
} // namespace Korvane
