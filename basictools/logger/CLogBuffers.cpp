/*
 * Buffers log text in per-thread rings carved from one heap block and copies it to standard output
 * from a background task. WriteDataInBuffer starts that task lazily, finds or claims the caller's
 * slot under a spin flag, and copies bytes into the slot's ring, publishing the new write position
 * with release order. WriterLoop drains every in-use ring each period, or sooner when
 * StopWorkingThread wakes it, through a shared scratch area. The destructor stops and waits for
 * the task.
 */
#include "basictools/logger/CLogBuffers.h"

#include "basictools/sharedobject.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

namespace
{
// Block layout: 20 rings of 10000 bytes, then the scratch area at offset 200000, for 210000 zeroed
// bytes in all.
constexpr int64_t kScratchOffset = CLogBuffers::kSlotCount * CLogBuffers::kRingSize;
constexpr auto kDrainPeriod = std::chrono::milliseconds(200);

void PrintConsoleLine(const std::string& text)
{
    std::cout << text << std::endl;
}
} // namespace

CLogBuffers::CLogBuffers()
    : mModulePath(Korvane::GetDyLibFullPath()), mBufferBlock(new char[kScratchOffset + kRingSize]())
{
}

CLogBuffers::~CLogBuffers()
{
    StopWorkingThread();
}

void CLogBuffers::StartWorkingThread()
{
    // Lock-free fast path; the check under mThreadMutex below keeps two racing callers from both
    // launching a worker.
    if (mWorkerRunning.load(std::memory_order_acquire))
        return;

    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mWorker.valid())
        return;

    PrintConsoleLine("LOG - START THREAD " + mModulePath);
    // Reset before launching, so a worker started again after a stop does not exit after its first
    // pass.
    mStopThread.store(false);
    mWorker = std::async(std::launch::async, [this] { WriterLoop(); });
    mWorkerRunning.store(true, std::memory_order_release);
}

void CLogBuffers::StopWorkingThread()
{
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (!mWorker.valid())
            return;

        PrintConsoleLine("LOG - STOP THREAD asked " + mModulePath);
        {
            // Under the mutex, so that the writer cannot miss the wake-up
            // between testing the flag and starting to wait.
            std::lock_guard<std::mutex> wakeLock(mWakeMutex);
            mStopThread.store(true);
        }
        mWake.notify_all();
        // Waits for the worker's last pass, which always follows its reading of the stop flag.
        mWorker.get();
        mWorkerRunning.store(false, std::memory_order_release);
    }
    PrintConsoleLine("LOG FLUSH DONE " + mModulePath);
}

void CLogBuffers::WriteDataInBuffer(const char* data, int length)
{
    StartWorkingThread();

    LogSlot* slot = FindOrClaimSlot();
    if (slot == nullptr)
    {
        std::cout << "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED."
                  << std::endl;
        std::cout.write(data, length);
        std::cout << std::endl;
        return;
    }

    const int64_t w = slot->mWritePos.load(std::memory_order_relaxed);
    const int64_t r = slot->mReadPos.load(std::memory_order_acquire);
    const int64_t e = w + length;
    // Overrun test: the new end passes the reader. Example: w=9000, r=500, length 2000 gives
    // e=11000 > 10500. This only warns; the bytes are still written.
    if ((w < r && e > r) || (r < w && e > r + kRingSize))
    {
        std::cout << " [WRITE] Writing too fast, no time to read ! Msg: ";
        std::cout.write(data, length);
        std::cout << std::endl;
    }

    char* ring = mBufferBlock.get() + (slot - mSlots) * kRingSize;
    if (e <= kRingSize)
    {
        std::memcpy(ring + w, data, static_cast<size_t>(length));
        slot->mWritePos.store(e, std::memory_order_release);
    }
    else
    {
        // Wrap example: w=9000, length 2000 copies 1000 bytes at the end and 1000 at the start,
        // leaving the write position at 1000.
        const int64_t head = kRingSize - w;
        std::memcpy(ring + w, data, static_cast<size_t>(head));
        std::memcpy(ring, data + head, static_cast<size_t>(length - head));
        slot->mWritePos.store(length - head, std::memory_order_release);
    }
}

CLogBuffers::LogSlot* CLogBuffers::FindOrClaimSlot()
{
    const pthread_t self = pthread_self();
    for (LogSlot& slot : mSlots)
    {
        // Nothing in this class clears mInUse, so a thread keeps its slot once claimed; a 21st
        // thread gets null.
        if (slot.mInUse.load(std::memory_order_acquire) && pthread_equal(slot.mOwner, self))
            return &slot;
    }

    while (mClaimLock.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    LogSlot* claimed = nullptr;
    for (LogSlot& slot : mSlots)
    {
        if (!slot.mInUse.load(std::memory_order_relaxed))
        {
            slot.mOwner = self;
            // Release order here pairs with the acquire load above, so any reader that sees mInUse
            // also sees mOwner.
            slot.mInUse.store(true, std::memory_order_release);
            claimed = &slot;
            break;
        }
    }
    mClaimLock.clear(std::memory_order_release);
    return claimed;
}

void CLogBuffers::WriterLoop()
{
    // The stop flag is read before each drain, so a stop that arrives during a wait still gets a
    // full final pass.
    bool stop = mStopThread.load();
    DrainPass();
    while (!stop)
    {
        {
            std::unique_lock<std::mutex> lock(mWakeMutex);
            // Returns on stop or after 200 ms; the predicate filters spurious wake-ups.
            mWake.wait_for(lock, kDrainPeriod, [this] { return mStopThread.load(); });
        }
        stop = mStopThread.load();
        DrainPass();
    }
}

void CLogBuffers::DrainPass()
{
    char* scratch = mBufferBlock.get() + kScratchOffset;
    for (int index = 0; index < kSlotCount; ++index)
    {
        LogSlot& slot = mSlots[index];
        if (!slot.mInUse.load(std::memory_order_acquire))
            continue;

        const int64_t w = slot.mWritePos.load(std::memory_order_acquire);
        const int64_t r = slot.mReadPos.load(std::memory_order_relaxed);
        if (w == r)
            continue;

        const char* ring = mBufferBlock.get() + index * kRingSize;
        std::memset(scratch, 0, kRingSize);
        int64_t count = 0;
        // w < r means the writer wrapped. Example: r=9500, w=300 copies a 500-byte tail plus 300
        // bytes, for a count of 800.
        if (w > r)
        {
            count = w - r;
            std::memcpy(scratch, ring + r, static_cast<size_t>(count));
        }
        else
        {
            const int64_t tail = kRingSize - r;
            std::memcpy(scratch, ring + r, static_cast<size_t>(tail));
            std::memcpy(scratch + tail, ring, static_cast<size_t>(w));
            count = tail + w;
        }
        // Stored before the cout write, since the bytes are already in scratch; this frees ring
        // space as early as possible.
        slot.mReadPos.store(w, std::memory_order_release);
        std::cout.write(scratch, count);
        std::cout.flush();
    }
}
