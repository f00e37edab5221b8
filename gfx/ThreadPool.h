#pragma once

#include "gfx/BlockingQueue.h"

#include <cstdint>
#include <functional>
#include <thread>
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
    };

    explicit ThreadPool(std::uint64_t workerCount);
    ~ThreadPool();
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    void reserve(std::uint64_t n);
    BlockingQueue<Task>& getTasksQueue() { return tasks; }
    BlockingQueue<std::uint64_t>& getCompletedTasks() { return completed; }
    std::uint64_t size() const { return threads.size(); }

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

    BlockingQueue<Task> tasks;
    BlockingQueue<std::uint64_t> completed;
    std::vector<std::thread> threads;
};

} // namespace mwGfx
