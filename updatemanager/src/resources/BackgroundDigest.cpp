/*
 * Computes digests alongside a file writer, with one thread per digest. Each thread first hashes
 * the part already on disk with HashFilePrefix, then takes submitted blocks from a shared queue in
 * submission order. Blocks are counted from the start: mFirstPending is the number of the queue's
 * front, and mNextOf holds each thread's next number. A block goes back to the free pool when its
 * mUnread reaches zero, and the last thread to end frees every block still queued. Finish lets the
 * threads drain the queue; Abandon, called directly or by the destructor, stops them at once.
 */
#include "resources/BackgroundDigest.h"

#include "resources/MD5Digest.h"
#include "trust/Sha256Digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Hashes the first `bytes` bytes of `file` with `update`; false when they
// cannot all be read or the digest was abandoned meanwhile.
template <typename Update, typename Abandoned>
bool HashFilePrefix(const boost::filesystem::path& file, int64_t bytes, Update update,
                    Abandoned abandoned)
{
    // A negative length fails; zero succeeds without opening the file, since nothing was written
    // before.
    if (bytes <= 0)
        return bytes == 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::unique_ptr<char[]> buffer(new char[BackgroundDigest::kBlockSize]);
    int64_t left = bytes;
    while (left > 0 && !abandoned())
    {
        const auto wanted =
            static_cast<std::size_t>(std::min<int64_t>(left, BackgroundDigest::kBlockSize));
        const ssize_t count = ::read(fd, buffer.get(), wanted);
        if (count < 0 && errno == EINTR)
            continue;
        // End of file or a read error leaves `left` above zero, so the prefix counts as
        // unreadable.
        if (count <= 0)
            break;
        update(buffer.get(), static_cast<std::size_t>(count));
        left -= count;
    }
    ::close(fd);
    // Also false when an abandon stopped the loop before all bytes were hashed.
    return left == 0;
}

} // namespace

BackgroundDigest::BackgroundDigest(const boost::filesystem::path& file, int64_t prefixBytes,
                                   Kinds kinds)
{
    for (std::size_t i = 0; i < kBlockCount; ++i)
    {
        // Value-initialised, so the pages are resident from the start: the
        // process's peak memory does not depend on how far a transfer gets.
        mBlocks.emplace_back(new char[kBlockSize]());
        mFree.push_back(mBlocks.back().get());
    }
    std::vector<Algorithm> algorithms;
    if (kinds.mMd5)
        algorithms.push_back(Algorithm::Md5);
    if (kinds.mSha256)
        algorithms.push_back(Algorithm::Sha256);
    // With neither kind requested, no thread starts and mReaders is 0. Submit then returns each
    // block straight to the pool, and Finish returns a Result with empty strings and mBytes -1.
    mReaders = algorithms.size();
    mNextOf.assign(algorithms.size(), 0);
    for (std::size_t reader = 0; reader < algorithms.size(); ++reader)
        mThreads.emplace_back(&BackgroundDigest::Run, this, reader, file, prefixBytes,
                              algorithms[reader]);
}

BackgroundDigest::~BackgroundDigest()
{
    Abandon();
    for (std::thread& thread : mThreads)
        if (thread.joinable())
            thread.join();
}

char* BackgroundDigest::AcquireBlock()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Blocks return to mFree only through Hashed or EndReader.
    mChanged.wait(lock, [this] { return !mFree.empty(); });
    char* block = mFree.back();
    mFree.pop_back();
    return block;
}

void BackgroundDigest::Submit(char* block, std::size_t count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mReaders == 0)
        mFree.push_back(block);
    else
        mPending.push_back({block, count, mNextOf.size()});
    mChanged.notify_all();
}

bool BackgroundDigest::IsAbandoned()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAbandoned;
}

void BackgroundDigest::Abandon()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAbandoned = true;
    mChanged.notify_all();
}

BackgroundDigest::Result BackgroundDigest::Finish()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinishing = true;
        mChanged.notify_all();
    }
    for (std::thread& thread : mThreads)
        if (thread.joinable())
            thread.join();
    // The default Result has empty hex strings and mBytes -1.
    if (mUnusable || mAbandoned)
        return {};
    return mResult;
}

bool BackgroundDigest::TakeNext(std::size_t reader, Pending& next)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // mNextOf[reader] is never below mFirstPending, because the front is popped only after every
    // digest has hashed it. The difference is the block's index: with mFirstPending 4 and mNextOf
    // 6, the block is mPending[2].
    const auto available = [this, reader]
    { return mNextOf[reader] - mFirstPending < mPending.size(); };
    mChanged.wait(lock, [&] { return mAbandoned || mFinishing || available(); });
    // Abandoning stops a reader at once, but finishing stops it only when it has caught up, so
    // Finish drains the queue first.
    if (mAbandoned || !available())
        return false;
    // Copies the entry; Hashed later finds it again by the same index, since the front cannot be
    // popped before this reader hashes it.
    next = mPending[mNextOf[reader] - mFirstPending];
    return true;
}

void BackgroundDigest::Hashed(std::size_t reader)
{
    std::lock_guard<std::mutex> lock(mMutex);
    --mPending[mNextOf[reader] - mFirstPending].mUnread;
    ++mNextOf[reader];
    bool freed = false;
    // Example with two digests: MD5 at block 4, SHA-256 at block 6 and mFirstPending 4. When MD5
    // hashes block 4, its mUnread drops to 0, it is freed and mFirstPending becomes 5.
    while (!mPending.empty() && mPending.front().mUnread == 0)
    {
        mFree.push_back(mPending.front().mBlock);
        mPending.pop_front();
        ++mFirstPending;
        freed = true;
    }
    // Notifies only when a block was freed, which is what AcquireBlock waits for.
    if (freed)
        mChanged.notify_all();
}

void BackgroundDigest::EndReader(Algorithm algorithm, bool usable, const std::string& hex,
                                 int64_t bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!usable)
        mUnusable = true;
    (algorithm == Algorithm::Md5 ? mResult.mHex : mResult.mSha256Hex) = hex;
    // Usable digests hash the same bytes, so the count is the same whichever digest ends last.
    mResult.mBytes = bytes;
    // Once no digest reads any more, blocks still queued (after an abandon)
    // go back to the writer, and so do any submitted from now on, so that
    // AcquireBlock never waits forever.
    if (--mReaders == 0)
    {
        for (const Pending& pending : mPending)
            mFree.push_back(pending.mBlock);
        mPending.clear();
    }
    mChanged.notify_all();
}

void BackgroundDigest::Run(std::size_t reader, boost::filesystem::path file, int64_t prefixBytes,
                           Algorithm algorithm)
{
    MD5Digest md5;
    Trust::Sha256Digest sha256;
    const auto update = [&](const char* data, std::size_t count)
    {
        if (algorithm == Algorithm::Md5)
            md5.Update(data, count);
        else
            sha256.Update(data, count);
    };
    const bool usable = HashFilePrefix(file, prefixBytes, update, [this] { return IsAbandoned(); });
    // Counts the prefix as hashed; the count only matters when the prefix was read whole.
    int64_t hashed = prefixBytes;
    Pending next{nullptr, 0, 0};
    while (TakeNext(reader, next))
    {
        // An unusable digest still takes and releases every block, so the writer is not held up,
        // but it adds nothing to its hash.
        if (usable)
        {
            update(next.mBlock, next.mCount);
            hashed += static_cast<int64_t>(next.mCount);
        }
        Hashed(reader);
    }
    std::string hex;
    // An abandoned or unusable digest reports an empty hex string.
    if (usable && !IsAbandoned())
        hex = algorithm == Algorithm::Md5 ? md5.HexDigest() : sha256.FinishHex();
    EndReader(algorithm, usable, hex, hashed);
}

} // namespace UpdateManager
} // namespace Korvane
