#pragma once

namespace Korvane
{
namespace Platform
{

// An open file descriptor owned by whoever holds it (or the last reference to
// it): closed when that goes.
class OwnedDescriptor
{
  public:
    explicit OwnedDescriptor(int fd) : mFd(fd) {}
    ~OwnedDescriptor();
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    int Get() const { return mFd; }

  private:
    int mFd;
};

} // namespace Platform
} // namespace Korvane
