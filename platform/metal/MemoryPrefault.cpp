/*
 * Splits address ranges into chunks and has worker threads ask the kernel to back them with pages
 * before anyone touches them. Both add and populate go through queue; run on the workers and
 * populate on the calling thread then drain it through take, which drops the lock during the
 * system call. One mutex guards the queue, the active list and both flags. A chunk is in queue_
 * or, by owner, in active_, so forget and waitIdle can tell when work has ended.
 */
#include "platform/metal/MemoryPrefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/metal/Foundation.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14
#endif

namespace mtl {

namespace {

// Falls back to 4096 when sysconf fails; the rounding in queue needs a power of two.
uintptr_t pageSize() {
    static const uintptr_t size = [] {
        const long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? uintptr_t(s) : uintptr_t(4096);
    }();
    return size;
}

} // namespace

MemoryPrefault::MemoryPrefault(unsigned threads) : threadCount_(std::max(1u, threads)) {}

MemoryPrefault::~MemoryPrefault() {
    {
        // Set under the lock so that a worker cannot miss the flag between testing its condition
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    work_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void MemoryPrefault::add(const void* owner, void* base, size_t length) {
    if (queue(owner, base, length, false))
        work_.notify_all();
}

void MemoryPrefault::populate(void* base, size_t length) {
    const void* owner = base; // nothing else owns this memory while the call runs
    if (!queue(owner, base, length, true))
        return;
    work_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The search restarts after each chunk because take releases the lock, and other threads
        // may change the deque meanwhile.
        const auto it =
            std::find_if(queue_.begin(), queue_.end(), [&](const Chunk& c) { return c.owner == owner; });
        if (it == queue_.end())
            break;
        take(lock, it);
    }
    // Workers may still hold chunks of this range after the queue has run out of them.
    done_.wait(lock, [&] { return std::find(active_.begin(), active_.end(), owner) == active_.end(); });
}

bool MemoryPrefault::queue(const void* owner, void* base, size_t length, bool front) {
    const uintptr_t page = pageSize();
    // Begin rounds up and end rounds down, so partial pages are left out. With 4096-byte pages,
    // base 0x1100 and length 0x3000 give 0x2000 to 0x4000, two pages.
    const uintptr_t begin = (uintptr_t(base) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(base) + length) & ~(page - 1);
    if (base == nullptr || end <= begin)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_ || stop_)
        return false;
    std::vector<Chunk> chunks;
    for (uintptr_t c = begin; c < end;) {
        // Cuts at multiples of the chunk size, not at multiples counted from begin: 3 MiB to 7 MiB
        // becomes 3-4, 4-6 and 6-7.
        const uintptr_t next = std::min<uintptr_t>(end, (c / kChunkBytes + 1) * kChunkBytes);
        chunks.push_back({owner, c, next});
        c = next;
    }
    queue_.insert(front ? queue_.begin() : queue_.end(), chunks.begin(), chunks.end());
    if (threads_.empty())
        for (unsigned i = 0; i < threadCount_; ++i)
            threads_.emplace_back([this] { run(); });
    return true;
}

void MemoryPrefault::forget(const void* owner) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.erase(
        std::remove_if(queue_.begin(), queue_.end(), [&](const Chunk& c) { return c.owner == owner; }),
        queue_.end());
    done_.wait(lock, [&] { return std::find(active_.begin(), active_.end(), owner) == active_.end(); });
}

void MemoryPrefault::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return queue_.empty() && active_.empty(); });
}

void MemoryPrefault::take(std::unique_lock<std::mutex>& lock, std::deque<Chunk>::iterator it) {
    const Chunk chunk = *it;
    queue_.erase(it);
    active_.push_back(chunk.owner);
    lock.unlock();
    // Failing here costs nothing but the head start: the pages are then faulted in at first touch.
    const int result =
        madvise(reinterpret_cast<void*>(chunk.begin), chunk.end - chunk.begin, MADV_POPULATE_WRITE);
    const int error = result == 0 ? 0 : errno;
    lock.lock();
    // Removes one entry only, as the same owner may have other chunks in progress.
    active_.erase(std::find(active_.begin(), active_.end(), chunk.owner));
    // EINVAL is taken as the kernel not knowing the advice, which ends all prefaulting; other
    // errors lose just this chunk.
    if (error == EINVAL && !refused_) {
        refused_ = true;
        queue_.clear();
        nsLog(mwCommon::Logger::Warning,
              "Marrow: the kernel does not populate memory ahead of use (MADV_POPULATE_WRITE); fresh "
              "device memory is faulted in as the device first writes it");
    }
    done_.notify_all();
}

void MemoryPrefault::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        take(lock, queue_.begin());
    }
}

} // namespace mtl
