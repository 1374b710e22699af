#pragma once

#include <boost/filesystem/path.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{

// Which digests of a file to compute.
struct DigestKinds
{
    bool mMd5 = true;
    bool mSha256 = false;
};

// The MD5 and/or SHA-256 of a file computed while the file is being
// written, each on a thread of its own, so that the digests are ready shortly
// after the last byte instead of costing a second pass over the file. Two
// threads rather than one: the MD5 is twice as slow as the SHA-256 with the
// processor's SHA instructions, and one after the other they take longer
// than the transfer itself.
//
// The writer (one thread) takes an empty block with AcquireBlock, fills it,
// writes it to the file and hands it over with Submit, in file order. Blocks
// come from a fixed pool, allocated and touched at construction; a block
// goes back to the pool once every digest has read it. AcquireBlock waits
// while the digests still hold them all, which bounds the memory whatever
// the file's size.
class BackgroundDigest
{
  public:
    static constexpr std::size_t kBlockSize = 256 * 1024;
    static constexpr std::size_t kBlockCount = 4;

    using Kinds = DigestKinds;

    struct Result
    {
        std::string mHex;       // MD5: 32 lower-case hex characters; "" when not available
        std::string mSha256Hex; // 64 lower-case hex characters; "" when not available
        int64_t mBytes = -1;    // bytes the digests cover
    };

    // Starts a thread per digest. Each first hashes the first `prefixBytes`
    // bytes of `file` (the part written before), then the submitted blocks.
    BackgroundDigest(const boost::filesystem::path& file, int64_t prefixBytes,
                     Kinds kinds = DigestKinds());
    // Abandons the digests and ends the threads.
    ~BackgroundDigest();

    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // An empty block of kBlockSize bytes; waits for the digests to hand one
    // back when all are in use.
    char* AcquireBlock();
    // Queues the first `count` bytes of `block` (from AcquireBlock) to be
    // hashed after everything submitted before.
    void Submit(char* block, std::size_t count);
    // The digests will not be asked for: the threads stop hashing.
    void Abandon();
    // Waits until every submitted byte is hashed and ends the threads. The hex
    // strings are empty when the part already on disk could not be read whole or
    // the digest was abandoned. Call once, after the last Submit.
    Result Finish();

  private:
    enum class Algorithm
    {
        Md5,
        Sha256
    };
    struct Pending
    {
        char* mBlock;
        std::size_t mCount;
        std::size_t mUnread; // digests that have not hashed the block yet
    };

    void Run(std::size_t reader, boost::filesystem::path file, int64_t prefixBytes,
             Algorithm algorithm);
    bool IsAbandoned();
    // The next block for `reader`, false when there is none to come.
    bool TakeNext(std::size_t reader, Pending& next);
    // `reader` has hashed the block TakeNext gave it.
    void Hashed(std::size_t reader);
    void EndReader(Algorithm algorithm, bool usable, const std::string& hex, int64_t bytes);

    std::vector<std::unique_ptr<char[]>> mBlocks;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<char*> mFree;
    std::deque<Pending> mPending;  // submitted blocks some digest has still to hash
    uint64_t mFirstPending = 0;    // the number of mPending.front() in submission order
    std::vector<uint64_t> mNextOf; // per digest: the number of the next block it hashes
    std::size_t mReaders = 0;      // digests still taking blocks
    bool mFinishing = false;
    bool mAbandoned = false;
    bool mUnusable = false; // a digest could not read the part on disk
    Result mResult;         // written by the digest threads, read after joining them
    std::vector<std::thread> mThreads;
};

} // namespace UpdateManager
} // namespace Korvane
