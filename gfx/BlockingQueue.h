#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace mwGfx {

// Bounded multi-producer, multi-consumer queue over a fixed ring buffer. The ring is allocated by
// reserve(); pushing into a queue that was never reserved blocks for ever, so reserve before use.
template <typename T> class BlockingQueue {
public:
    BlockingQueue() = default;
    BlockingQueue(BlockingQueue const&) = delete;
    BlockingQueue& operator=(BlockingQueue const&) = delete;

    ~BlockingQueue() {
        interrupt();
        std::lock_guard<std::mutex> lock(mutex);
        resetStorage(0);
    }

    // Drops every pending entry and replaces the ring with one of n slots.
    void reserve(std::uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        resetStorage(n);
    }

    void push(T value) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            notFull.wait(lock, [this] { return count != capacity; });
            std::construct_at(tail, std::move(value));
            tail = advance(tail);
            ++count;
        }
        // One entry needs one consumer: waking every idle consumer for it costs the producer a wake-up
        // per waiter and sends all but one back to sleep.
        notEmpty.notify_one();
        counted.notify_all();
    }

    // Blocks until an entry is available or the queue is interrupted. Once interrupted, returns false
    // at once and leaves any pending entries in place.
    bool pop(T& out) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                if (interrupted) {
                    return false;
                }
                if (count > 0) {
                    break;
                }
                notEmpty.wait(lock);
            }
            out = std::move(*head);
            std::destroy_at(head);
            head = advance(head);
            --count;
        }
        notFull.notify_all();
        return true;
    }

    // Waits until exactly n entries are present, then discards them all.
    void waitAndDrain(std::uint64_t n) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            counted.wait(lock, [this, n] { return count == n; });
            destroyPending();
        }
        // A producer blocked on a full queue must see the room the drain made.
        notFull.notify_all();
    }

    // Consumers stop taking entries from now on; every waiting consumer wakes up.
    void interrupt() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            interrupted = true;
        }
        notEmpty.notify_all();
    }

    std::uint64_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

    std::uint64_t getCapacity() const {
        std::lock_guard<std::mutex> lock(mutex);
        return capacity;
    }

    bool isInterrupted() const {
        std::lock_guard<std::mutex> lock(mutex);
        return interrupted;
    }

private:
    T* advance(T* slot) const { return slot + 1 == buffer + capacity ? buffer : slot + 1; }

    void destroyPending() {
        for (; count > 0; --count) {
            std::destroy_at(head);
            head = advance(head);
        }
    }

    void resetStorage(std::uint64_t n) {
        destroyPending();
        if (buffer) {
            std::allocator<T>().deallocate(buffer, capacity);
        }
        buffer = n > 0 ? std::allocator<T>().allocate(n) : nullptr;
        capacity = n;
        head = buffer;
        tail = buffer;
    }

    mutable std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty; // consumers in pop
    std::condition_variable counted;  // waitAndDrain
    bool interrupted = false;
    std::uint64_t capacity = 0;
    std::uint64_t count = 0;
    T* buffer = nullptr;
    T* head = nullptr;
    T* tail = nullptr;
};

} // namespace mwGfx
