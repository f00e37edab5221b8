#pragma once
// Pages of fresh memory, provided by the kernel ahead of their first use.
//
// The memory of a CPU device is the process's own, and the kernel provides each page at its first
// touch: the driver's first copy into a new heap then spends most of its time in page faults, on one
// thread. MemoryPrefault has a few threads of its own ask the kernel for those pages as soon as the
// memory exists, while the loading thread is still reading what goes into it. The pages are populated
// writable (MADV_POPULATE_WRITE), which never changes their contents, so the memory may be written
// meanwhile by anyone.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace mtl {

class MemoryPrefault {
public:
    // The unit a thread populates at a time, aligned to its size: the span of one page table on x86-64,
    // so that no two threads wait for the same page-table lock.
    static constexpr size_t kChunkBytes = size_t(2) << 20;

    // The threads start with the first add.
    explicit MemoryPrefault(unsigned threads);
    // Drops what is still queued; waits for the chunks being populated.
    ~MemoryPrefault();
    MemoryPrefault(const MemoryPrefault&) = delete;
    MemoryPrefault& operator=(const MemoryPrefault&) = delete;

    // Queues the whole pages of [base, base + length), front first; owner names them for forget.
    // Nothing is queued once the kernel has refused to populate (it predates MADV_POPULATE_WRITE).
    void add(const void* owner, void* base, size_t length);
    // Populates [base, base + length) now, with the calling thread's help, ahead of what add queued;
    // returns once it is done (or refused).
    void populate(void* base, size_t length);
    // Drops owner's queued chunks and waits for those being populated: once it returns, no thread of
    // this object touches owner's memory, and it may be freed.
    void forget(const void* owner);
    // Returns once nothing is queued or being populated.
    void waitIdle();

private:
    struct Chunk {
        const void* owner;
        uintptr_t begin, end;
    };

    // Queues the chunks at the back, or at the front; false when nothing was queued.
    bool queue(const void* owner, void* base, size_t length, bool front);
    // Takes the chunk at `it` off the queue and populates it, the lock released meanwhile.
    void take(std::unique_lock<std::mutex>& lock, std::deque<Chunk>::iterator it);
    void run();

    const unsigned threadCount_;
    std::mutex mutex_;
    std::condition_variable work_; // chunks queued, or stop
    std::condition_variable done_; // a chunk finished
    std::deque<Chunk> queue_;
    std::vector<const void*> active_; // owners of the chunks being populated, one entry per chunk
    std::vector<std::thread> threads_;
    bool stop_ = false;
    bool refused_ = false;
};

} // namespace mtl
