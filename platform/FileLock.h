#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>

namespace Korvane
{
namespace Platform
{

// An exclusive lock on a lock file, held for the object's life, so that
// processes of the same user take turns at a read-modify-write of a shared
// file. The lock file is created (mode 0600) when missing, never through a
// link, and is left in place. Advisory: only those who take it are kept out.
//
//   FileLock lock(folder / "record.lock", std::chrono::seconds(5));
//   if (!lock.IsHeld()) ...   // someone kept it longer, or no lock file
class FileLock
{
  public:
    // Not holding anything.
    FileLock() = default;
    // Waits at most `wait` while another holder has it.
    FileLock(const boost::filesystem::path& path, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool IsHeld() const { return mFd >= 0; }
    // The lock file's descriptor while held (-1 otherwise): a child process
    // that inherits it holds the lock too, until it ends.
    int Descriptor() const { return mFd; }

  private:
    void Release();

    int mFd = -1;
};

} // namespace Platform
} // namespace Korvane
