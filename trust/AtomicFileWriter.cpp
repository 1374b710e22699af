/*
 * Replaces a file in a directory atomically. The contents go to a new, randomly named temporary
 * file beside the target, which is written, fsynced, closed and renamed over the final name; then
 * the directory itself is fsynced. Every step after creating the directory works relative to one
 * directory descriptor, held in the Descriptor wrapper that closes on scope exit. After a failed
 * write or rename the temporary file is unlinked, and `error` names the failing step along with
 * strerror.
 */
#include "trust/AtomicFileWriter.h"

#include "trust/HexText.h"

#include <boost/filesystem/operations.hpp>

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Trust
{

namespace
{
class Descriptor
{
  public:
    explicit Descriptor(int descriptor = -1) : mDescriptor(descriptor) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return mDescriptor; }
    void Reset(int descriptor)
    {
        Close();
        mDescriptor = descriptor;
    }
    // close() reports late write errors (e.g. on network file systems).
    bool Close()
    {
        // The member is cleared before closing, so the destructor never closes the same number
        // twice, even after a failed close.
        const int descriptor = mDescriptor;
        mDescriptor = -1;
        return descriptor < 0 || ::close(descriptor) == 0;
    }

  private:
    int mDescriptor;
};

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool EnsureDirectory(const fs::path& directory, std::string& error)
{
    // EEXIST is accepted whatever the existing entry is; a non-directory then fails at the
    // O_DIRECTORY open in WriteFileAtomically.
    if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
    {
        error = SystemError("cannot create " + directory.string());
        return false;
    }
    // Parents are missing too: they are ordinary directories, the record
    // directory itself is private.
    boost::system::error_code code;
    fs::create_directories(directory.parent_path(), code);
    // mkdir is retried for the final directory only, so only that directory gets mode 0700.
    if (code || (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST))
    {
        error = "cannot create " + directory.string() + ": " +
                (code ? code.message() : std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

std::string RandomSuffix()
{
    // Six random bytes give twelve hex digits. An empty string signals that OpenSSL supplied no
    // random bytes.
    std::array<uint8_t, 6> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return "";
    return LowerHex(bytes.data(), bytes.size());
}

// Creates a new, empty temporary file beside the final name. O_EXCL fails on
// any existing name, a symlink included, so nobody can point it elsewhere.
bool CreateTemporary(int directory, const std::string& name, Descriptor& file,
                     std::string& temporaryName, std::string& error)
{
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        const std::string suffix = RandomSuffix();
        if (suffix.empty())
        {
            error = "no random bytes for a temporary file name";
            return false;
        }
        // Example: "app.json" gives ".app.json.<12 hex digits>.tmp".
        temporaryName = "." + name + "." + suffix + ".tmp";
        file.Reset(::openat(directory, temporaryName.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.Get() >= 0)
            return true;
        // Only a name clash is worth retrying with a new suffix, up to 16 tries in all; any other
        // error ends the loop.
        if (errno != EEXIST)
            break;
    }
    error = SystemError("cannot create a temporary file for " + name);
    return false;
}

bool WriteAll(int file, const std::string& contents)
{
    std::size_t written = 0;
    while (written < contents.size())
    {
        const ssize_t count = ::write(file, contents.data() + written, contents.size() - written);
        // A write interrupted by a signal is retried. A zero count is treated as failure, so the
        // loop cannot spin.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

bool FillAndReplace(int directory, Descriptor& file, const std::string& temporaryName,
                    const std::string& name, const std::string& contents, std::string& error)
{
    // The data is synced and the descriptor closed before the rename, so the final name never
    // points at contents not yet on disk. close's result is checked because it can report late
    // write errors.
    if (!WriteAll(file.Get(), contents) || ::fsync(file.Get()) != 0 || !file.Close())
    {
        error = SystemError("cannot write " + temporaryName);
        return false;
    }
    // renameat replaces the directory entry itself, so a symlink at the final name is replaced,
    // not followed.
    if (::renameat(directory, temporaryName.c_str(), directory, name.c_str()) != 0)
    {
        error = SystemError("cannot rename " + temporaryName + " to " + name);
        return false;
    }
    return true;
}
} // namespace

bool WriteFileAtomically(const fs::path& directory, const std::string& name,
                         const std::string& contents, std::string& error)
{
    if (!EnsureDirectory(directory, error))
        return false;
    // One directory descriptor serves every later step, so they all act on the same directory even
    // if its path is renamed in the meantime.
    Descriptor directoryHandle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryHandle.Get() < 0)
    {
        error = SystemError("cannot open " + directory.string());
        return false;
    }
    Descriptor file;
    std::string temporaryName;
    if (!CreateTemporary(directoryHandle.Get(), name, file, temporaryName, error))
        return false;
    // On failure the temporary file is removed; if the rename failed, the old file at the final
    // name is left as it was.
    if (!FillAndReplace(directoryHandle.Get(), file, temporaryName, name, contents, error))
    {
        ::unlinkat(directoryHandle.Get(), temporaryName.c_str(), 0);
        return false;
    }
    // The rename is durable only once the directory itself is on disk.
    if (::fsync(directoryHandle.Get()) != 0)
    {
        // The rename has already happened here, so false is returned even though the new contents
        // are in place.
        error = SystemError("cannot sync " + directory.string());
        return false;
    }
    error.clear();
    return true;
}

} // namespace Trust
} // namespace Korvane
