/*
 * Buffers a stream's output in fixed-size blocks and writes each full block to a file that is
 * opened for appending, optionally passing each written block to a BackgroundDigest for hashing.
 * Open must succeed before any output: it sets the descriptor and the starting size, and picks the
 * buffer. With a digest, the blocks come from the digest and go back to it through Submit; without
 * one, a single owned block is reused. WriteOut is the only path to disk, and overflow, xsputn,
 * sync and Close all go through it. FinishDigest is only valid after Close.
 */
#include "resources/DigestingFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Korvane
{
namespace UpdateManager
{

DigestingFileSink::DigestingFileSink() = default;

DigestingFileSink::~DigestingFileSink()
{
    Close();
}

bool DigestingFileSink::Open(const boost::filesystem::path& file, bool truncate, bool digest)
{
    // The single flag turns on the MD5 only; the SHA-256 stays off.
    return Open(file, truncate, BackgroundDigest::Kinds{digest, false});
}

bool DigestingFileSink::Open(const boost::filesystem::path& file, bool truncate,
                             BackgroundDigest::Kinds digests,
                             const std::optional<Platform::FileIdentity>& expected)
{
    // The previous file's buffered bytes are flushed and its block returned before its state is
    // reset.
    Close();
    mDigest.reset();
    mFailed = false;
    mWritten = 0;

    // The folder is the user's: a link planted at the name is not written
    // through. A file that must be a given one is neither created nor
    // emptied before it has been recognised.
    const int create = expected ? 0 : O_CREAT | (truncate ? O_TRUNC : 0);
    mFd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | create, 0666);
    if (mFd < 0)
        return false;
    struct stat status
    {
    };
    const bool recognised =
        ::fstat(mFd, &status) == 0 &&
        (!expected || (S_ISREG(status.st_mode) &&
                       *expected == Platform::FileIdentity{static_cast<uint64_t>(status.st_dev),
                                                           static_cast<uint64_t>(status.st_ino)}));
    // The identity is checked before ftruncate, so a file that differs from the expected one is
    // closed unemptied and Open returns false with mFd at -1.
    if (!recognised || (expected && truncate && ::ftruncate(mFd, 0) != 0))
    {
        ::close(mFd);
        mFd = -1;
        return false;
    }
    // The fstat ran before truncation, so its size is stale.
    if (expected && truncate)
        status.st_size = 0;
    // Every write goes to the end (O_APPEND), so the position is the size at
    // opening plus what this sink wrote.
    mWritten = static_cast<int64_t>(status.st_size);

    if (digests.mMd5 || digests.mSha256)
    {
        // The digest starts at mWritten, the current size, so the bytes already on disk are hashed
        // before the written blocks.
        mDigest.reset(new BackgroundDigest(file, mWritten, digests));
        UseBlock(mDigest->AcquireBlock());
    }
    else
    {
        // The owned block is kept across reopenings.
        if (!mOwnBlock)
            mOwnBlock.reset(new char[BackgroundDigest::kBlockSize]);
        UseBlock(mOwnBlock.get());
    }
    return true;
}

bool DigestingFileSink::Close()
{
    if (mFd < 0)
        return !mFailed;
    WriteOut();
    if (mDigest)
    {
        // The block in hand goes back unhashed: nothing more will be written.
        mDigest->Submit(mBlock, 0);
    }
    // With no buffer, any later put reaches overflow, which returns eof because mFd is -1.
    UseBlock(nullptr);
    ::close(mFd);
    mFd = -1;
    return !mFailed;
}

BackgroundDigest::Result DigestingFileSink::FinishDigest()
{
    // The result is empty before Close, without a digest, after a failed write, or when the
    // digest's byte count differs from mWritten (for example 1000 hashed against 1300 written).
    if (!mDigest || mFd >= 0)
        return {};
    BackgroundDigest::Result result = mDigest->Finish();
    mDigest.reset();
    if (mFailed || result.mBytes != mWritten)
        return {};
    return result;
}

void DigestingFileSink::UseBlock(char* block)
{
    mBlock = block;
    if (block == nullptr)
        setp(nullptr, nullptr);
    else
        setp(block, block + BackgroundDigest::kBlockSize);
}

bool DigestingFileSink::WriteAll(const char* data, std::size_t count)
{
    while (count > 0)
    {
        const ssize_t written = ::write(mFd, data, count);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin.
        if (written <= 0)
            return false;
        data += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool DigestingFileSink::WriteOut()
{
    const std::size_t count = static_cast<std::size_t>(pptr() - pbase());
    if (count == 0 || mBlock == nullptr)
        return !mFailed;
    // After the first failure, every later WriteOut discards its buffer without writing.
    if (mFailed || !WriteAll(mBlock, count))
    {
        if (!mFailed && mDigest)
            mDigest->Abandon();
        mFailed = true;
        UseBlock(mBlock); // drop the bytes that could not be written
        return false;
    }
    mWritten += static_cast<int64_t>(count);
    if (mDigest)
    {
        mDigest->Submit(mBlock, count);
        // The submitted block now belongs to the digest, so a new one is taken.
        UseBlock(mDigest->AcquireBlock());
    }
    else
    {
        UseBlock(mBlock);
    }
    return true;
}

DigestingFileSink::int_type DigestingFileSink::overflow(int_type c)
{
    if (mFd < 0 || mFailed || !WriteOut())
        return traits_type::eof();
    // WriteOut has just emptied the block, so there is room for c.
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize DigestingFileSink::xsputn(const char* data, std::streamsize count)
{
    if (mFd < 0 || mFailed)
        return 0;
    std::streamsize done = 0;
    while (done < count)
    {
        // On a failed flush the loop stops early, and the short count makes the ostream set
        // badbit.
        if (pptr() == epptr() && !WriteOut())
            break;
        const std::streamsize room = epptr() - pptr();
        const std::streamsize now = std::min(room, count - done);
        std::memcpy(pptr(), data + done, static_cast<std::size_t>(now));
        pbump(static_cast<int>(now));
        done += now;
    }
    return done;
}

int DigestingFileSink::sync()
{
    if (mFd < 0)
        return 0;
    // Returning -1 makes ostream::flush set badbit.
    return WriteOut() ? 0 : -1;
}

DigestingFileSink::pos_type DigestingFileSink::seekoff(off_type offset,
                                                       std::ios_base::seekdir direction,
                                                       std::ios_base::openmode which)
{
    // Only the position query (tellp) is answered; it needs no system call.
    if (mFd < 0 || mFailed || offset != 0 || direction != std::ios_base::cur ||
        !(which & std::ios_base::out))
        return pos_type(off_type(-1));
    // For example, a file of 1000 bytes at opening with 300 bytes buffered reports 1300.
    return pos_type(off_type(mWritten + (pptr() - pbase())));
}

} // namespace UpdateManager
} // namespace Korvane
