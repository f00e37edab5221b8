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
            insert(std::move(value));
        }
        counted.notify_all();
    }

    // Adds value unless the queue is full; false (and value dropped) when it is.
    bool tryPush(T value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (count == capacity) {
                return false;
            }
            insert(std::move(value));
        }
        counted.notify_all();
        return true;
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
                // Another consumer may take the entry this one is woken for; then it sleeps again, on
                // top of the idle stack.
                Waiter self;
                self.below = idle;
                idle = &self;
                self.woken.wait(lock, [&self] { return self.signalled; });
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
        std::lock_guard<std::mutex> lock(mutex);
        interrupted = true;
        for (Waiter* waiter = idle; waiter != nullptr;) {
            Waiter* const below = waiter->below;
            wake(*waiter);
            waiter = below;
        }
        idle = nullptr;
    }

    std::uint64_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

    std::uint64_t getCapacity() const {
        std::lock_guard<std::mutex> lock(mutex);
        return capacity;
    }

    // Consumers asleep in pop, waiting for an entry.
    std::uint64_t idleConsumers() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::uint64_t n = 0;
        for (Waiter const* waiter = idle; waiter != nullptr; waiter = waiter->below) {
            ++n;
        }
        return n;
    }

    bool isInterrupted() const {
        std::lock_guard<std::mutex> lock(mutex);
        return interrupted;
    }

private:
    // A consumer asleep in pop. It lives on that consumer's stack and is taken off the idle stack by
    // whoever wakes it, always under the mutex: the consumer cannot return, and destroy it, before
    // the waker has let go of the mutex.
    struct Waiter {
        std::condition_variable woken;
        bool signalled = false;
        Waiter* below = nullptr;
    };

    static void wake(Waiter& waiter) {
        waiter.signalled = true;
        waiter.woken.notify_one();
    }

    // Under the mutex, with room for one more.
    void insert(T&& value) {
        std::construct_at(tail, std::move(value));
        tail = advance(tail);
        ++count;
        // One entry needs one consumer: waking every idle consumer for it costs the producer a wake-up
        // per waiter and sends all but one back to sleep. The one woken is the consumer that went to
        // sleep last: its core and caches are the warmest, and the same few consumers keep taking the
        // work when there is little of it.
        if (Waiter* waiter = idle) {
            idle = waiter->below;
            wake(*waiter);
        }
    }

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
    Waiter* idle = nullptr;          // consumers asleep in pop, the latest on top
    std::condition_variable counted; // waitAndDrain
    bool interrupted = false;
    std::uint64_t capacity = 0;
    std::uint64_t count = 0;
    T* buffer = nullptr;
    T* head = nullptr;
    T* tail = nullptr;
};

} // namespace mwGfx
