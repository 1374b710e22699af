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
// The digests one thread computes over the same bytes.
class DigestPair
{
  public:
    explicit DigestPair(BackgroundDigest::Kinds kinds) : mKinds(kinds) {}

    void Update(const char* data, std::size_t count)
    {
        if (mKinds.mMd5)
            mMd5.Update(data, count);
        if (mKinds.mSha256)
            mSha256.Update(data, count);
    }

    void Finish(BackgroundDigest::Result& result)
    {
        if (mKinds.mMd5)
            result.mHex = mMd5.HexDigest();
        if (mKinds.mSha256)
            result.mSha256Hex = mSha256.FinishHex();
    }

  private:
    BackgroundDigest::Kinds mKinds;
    MD5Digest mMd5;
    Trust::Sha256Digest mSha256;
};

// Hashes the first `bytes` bytes of `file`; false when they cannot all be read
// or the digest was abandoned meanwhile.
template <typename Abandoned>
bool HashFilePrefix(const boost::filesystem::path& file, int64_t bytes, DigestPair& digests,
                    Abandoned abandoned)
{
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
        if (count <= 0)
            break;
        digests.Update(buffer.get(), static_cast<std::size_t>(count));
        left -= count;
    }
    ::close(fd);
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
    mThread = std::thread(&BackgroundDigest::Run, this, file, prefixBytes, kinds);
}

BackgroundDigest::~BackgroundDigest()
{
    Abandon();
    if (mThread.joinable())
        mThread.join();
}

char* BackgroundDigest::AcquireBlock()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return !mFree.empty(); });
    char* block = mFree.back();
    mFree.pop_back();
    return block;
}

void BackgroundDigest::Submit(char* block, std::size_t count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDone)
        mFree.push_back(block);
    else
        mPending.push_back({block, count});
    mChanged.notify_all();
}

void BackgroundDigest::GiveBack(char* block)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFree.push_back(block);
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
    if (mThread.joinable())
        mThread.join();
    return mResult;
}

bool BackgroundDigest::TakeNext(Pending& next)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mAbandoned || mFinishing || !mPending.empty(); });
    if (mAbandoned || mPending.empty())
        return false;
    next = mPending.front();
    mPending.pop_front();
    return true;
}

void BackgroundDigest::Run(boost::filesystem::path file, int64_t prefixBytes, Kinds kinds)
{
    DigestPair digests(kinds);
    const bool usable =
        HashFilePrefix(file, prefixBytes, digests, [this] { return IsAbandoned(); });
    int64_t hashed = prefixBytes;
    Pending next{nullptr, 0};
    while (TakeNext(next))
    {
        if (usable)
        {
            digests.Update(next.mBlock, next.mCount);
            hashed += static_cast<int64_t>(next.mCount);
        }
        GiveBack(next.mBlock);
    }

    std::lock_guard<std::mutex> lock(mMutex);
    // Blocks still queued after an abandon go back to the writer, and so do
    // any submitted from now on, so that AcquireBlock never waits forever.
    mDone = true;
    for (const Pending& pending : mPending)
        mFree.push_back(pending.mBlock);
    mPending.clear();
    mChanged.notify_all();
    if (usable && !mAbandoned)
    {
        digests.Finish(mResult);
        mResult.mBytes = hashed;
    }
}

} // namespace UpdateManager
} // namespace Korvane
