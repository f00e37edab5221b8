#pragma once

#include "gfx/BlockingQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace mwGfx {

// A fixed set of worker threads fed by a bounded task queue. Each finished task reports its id through
// the completed-id queue. The producer pushes one batch of tasks, then calls
// getCompletedTasks().waitAndDrain(number pushed); both queues must be reserved for at least the largest
// batch first.
class ThreadPool {
public:
    struct Task {
        std::uint64_t id = 0;
        // Called with (worker index, task id).
        std::function<void(std::uint64_t, std::uint64_t)> function;
        // False for the pool's own chunk helpers, which report through their batch instead.
        bool reportsCompletion = true;
    };

    explicit ThreadPool(std::uint64_t workerCount);
    ~ThreadPool();
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    void reserve(std::uint64_t n);
    BlockingQueue<Task>& getTasksQueue() { return tasks; }
    BlockingQueue<std::uint64_t>& getCompletedTasks() { return completed; }
    std::uint64_t size() const { return threads.size(); }

    // Runs body(chunk) once for every chunk in [0, chunkCount) and returns when all have run. The calling
    // thread takes chunks itself, and up to min(chunkCount - 1, maxThreads - 1, size()) workers are woken
    // to take the next free chunk until none is left (a worker still busy with an earlier call's chunks
    // may join too): one chunk runs on the caller with no hand-off, and the caller never waits for a
    // worker that has not started, only for chunks being run. Waking a worker costs the waker as much as a
    // small chunk, so the caller wakes one and each woken worker wakes the next while at least two chunks
    // are free; a worker that wakes late finds the work taken and wakes nobody. A chunk that throws is
    // logged and counts as run. One caller at a time, and no task pushed by hand still queued (it would
    // count as a helper); nothing is allocated per call. chunkCount < 2^32. Without maxThreads, every
    // worker may be woken.
    template <typename Body> void runChunks(std::uint64_t chunkCount, Body&& body) {
        runChunks(chunkCount, chunkCount, std::forward<Body>(body));
    }
    template <typename Body> void runChunks(std::uint64_t chunkCount, std::uint64_t maxThreads, Body&& body) {
        using Stored = std::remove_reference_t<Body>;
        runChunks(
            chunkCount, maxThreads,
            [](void* context, std::uint64_t chunk) { (*static_cast<Stored*>(context))(chunk); },
            const_cast<void*>(static_cast<void const*>(&body)));
    }
    void runChunks(std::uint64_t chunkCount, std::uint64_t maxThreads, void (*body)(void*, std::uint64_t),
                   void* context);

    // Stops the workers: tasks still queued are never run, a running task finishes first.
    void interruptAll();

    // Worker count for a machine reporting the given number of hardware threads: one fewer, but never
    // below one (a pool without workers would never finish a batch). A report of 0 (unknown) counts
    // as one hardware thread.
    static std::uint64_t workerCountFor(std::uint64_t hardwareThreads);
    // workerCountFor(std::thread::hardware_concurrency()).
    static std::uint64_t defaultWorkerCount();

private:
    void workerLoop(std::uint64_t workerIndex);
    // A woken helper: wakes the next one while the batch has free chunks and wake-ups to spend, then
    // runs free chunks of the open batch until none is left.
    void helpWithChunks();
    void drainChunks();
    // Hands a helper task to the next idle worker if the open batch has a wake-up left and a free chunk
    // beyond the one the asking thread is about to take.
    void wakeHelper();

    // claim: the batch's generation in the high 32 bits, its next free chunk in the low 32 bits. A chunk
    // is taken by a compare-and-swap on both, so a helper that wakes after its batch has closed takes
    // nothing from it, and may take chunks of a later one instead.
    struct ChunkBatch {
        std::atomic<std::uint64_t> claim{0};
        std::atomic<std::uint64_t> count{0};
        std::atomic<std::uint64_t> done{0};
        // Workers still to be woken for the open batch.
        std::atomic<std::uint64_t> wakeUps{0};
        void (*body)(void*, std::uint64_t) = nullptr;
        void* context = nullptr;
    };

    BlockingQueue<Task> tasks;
    BlockingQueue<std::uint64_t> completed;
    std::vector<std::thread> threads;
    ChunkBatch batch;
    // Stored once: a helper's task holds only this pointer, so handing it over allocates nothing.
    std::function<void(std::uint64_t, std::uint64_t)> helper;
};

} // namespace mwGfx
