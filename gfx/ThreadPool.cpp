#include "gfx/ThreadPool.h"

#include "foundation/Log.h"

#include <algorithm>
#include <exception>

namespace mwGfx {

namespace {

void reportTaskFailure(std::uint64_t taskId, char const* what) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "ThreadPool: task %llu failed: %s",
                                        static_cast<unsigned long long>(taskId), what);
}

} // namespace

ThreadPool::ThreadPool(std::uint64_t workerCount)
    : helper([this](std::uint64_t, std::uint64_t) { helpWithChunks(); }) {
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

void ThreadPool::runChunks(std::uint64_t chunkCount, std::uint64_t maxThreads,
                           void (*body)(void*, std::uint64_t), void* context) {
    if (chunkCount == 0) {
        return;
    }
    std::uint64_t const generation = (batch.claim.load(std::memory_order_relaxed) >> 32) + 1;
    batch.body = body;
    batch.context = context;
    batch.count.store(chunkCount, std::memory_order_relaxed);
    batch.done.store(0, std::memory_order_relaxed);
    // Opens the batch: what was stored above is visible to whoever claims a chunk of it.
    batch.claim.store(generation << 32, std::memory_order_release);

    if (tasks.getCapacity() < size()) {
        reserve(size());
    }
    // Helpers still queued from an earlier batch join this one; stopped workers take no task at all.
    std::uint64_t const wanted =
        tasks.isInterrupted()
            ? 0
            : std::min<std::uint64_t>({chunkCount - 1, size(), maxThreads > 0 ? maxThreads - 1 : 0});
    std::uint64_t const queued = tasks.size();
    batch.wakeUps.store(wanted > queued ? wanted - queued : 0, std::memory_order_relaxed);
    if (queued == 0) {
        wakeHelper();
    }
    drainChunks();
    for (std::uint64_t d = batch.done.load(std::memory_order_acquire); d != chunkCount;
         d = batch.done.load(std::memory_order_acquire)) {
        batch.done.wait(d, std::memory_order_acquire);
    }
}

void ThreadPool::helpWithChunks() {
    wakeHelper();
    drainChunks();
}

void ThreadPool::wakeHelper() {
    for (std::uint64_t left = batch.wakeUps.load(std::memory_order_relaxed); left > 0;) {
        std::uint64_t const claim = batch.claim.load(std::memory_order_acquire);
        if ((claim & 0xffffffffu) + 1 >= batch.count.load(std::memory_order_relaxed)) {
            return; // the chunk left, if any, goes to the thread asking
        }
        if (batch.wakeUps.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            // Never blocks: a full queue already holds a helper for every worker.
            tasks.tryPush(Task{0, helper, false});
            return;
        }
    }
}

void ThreadPool::drainChunks() {
    std::uint64_t claim = batch.claim.load(std::memory_order_acquire);
    for (;;) {
        std::uint64_t const chunk = claim & 0xffffffffu;
        if (chunk >= batch.count.load(std::memory_order_relaxed)) {
            return;
        }
        if (!batch.claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acquire,
                                               std::memory_order_acquire)) {
            continue;
        }
        // The batch stays open until this chunk is counted as done.
        try {
            batch.body(batch.context, chunk);
        } catch (std::exception const& e) {
            reportTaskFailure(chunk, e.what());
        } catch (...) {
            reportTaskFailure(chunk, "unknown exception");
        }
        std::uint64_t const count = batch.count.load(std::memory_order_relaxed);
        if (batch.done.fetch_add(1, std::memory_order_release) + 1 == count) {
            batch.done.notify_one();
        }
        claim = batch.claim.load(std::memory_order_acquire);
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
        if (task.reportsCompletion) {
            completed.push(task.id);
        }
        task.function = nullptr;
    }
}

} // namespace mwGfx
