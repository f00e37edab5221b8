#include "gfx/ThreadPool.h"

#include "foundation/Log.h"

#include <exception>

namespace mwGfx {

namespace {

void reportTaskFailure(std::uint64_t taskId, char const* what) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "ThreadPool: task %llu failed: %s",
                                        static_cast<unsigned long long>(taskId), what);
}

} // namespace

ThreadPool::ThreadPool(std::uint64_t workerCount) {
    threads.reserve(workerCount);
    try {
        for (std::uint64_t w = 0; w < workerCount; ++w) {
            threads.emplace_back(&ThreadPool::workerLoop, this, w);
        }
    } catch (...) {
        // Stop the workers already started so that the error can leave the constructor.
        interruptAll();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    interruptAll();
    threads.clear();
}

void ThreadPool::reserve(std::uint64_t n) {
    tasks.reserve(n);
    completed.reserve(n);
}

void ThreadPool::interruptAll() {
    tasks.interrupt();
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}

std::uint64_t ThreadPool::workerCountFor(std::uint64_t hardwareThreads) {
    return hardwareThreads > 2 ? hardwareThreads - 1 : 1;
}

std::uint64_t ThreadPool::defaultWorkerCount() {
    return workerCountFor(std::thread::hardware_concurrency());
}

void ThreadPool::workerLoop(std::uint64_t workerIndex) {
    Task task;
    while (tasks.pop(task)) {
        // A failing task still counts as done: the producer waits for one id per task pushed.
        try {
            task.function(workerIndex, task.id);
        } catch (std::exception const& e) {
            reportTaskFailure(task.id, e.what());
        } catch (...) {
            reportTaskFailure(task.id, "unknown exception");
        }
        completed.push(task.id);
        task.function = nullptr;
    }
}

} // namespace mwGfx
