#include "gfx/BlockingQueue.h"
#include "gfx/ThreadPool.h"

#include "foundation/Log.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using mwGfx::BlockingQueue;
using mwGfx::ThreadPool;

namespace {

using namespace std::chrono_literals;

// Counts live instances so that tests can see entries being destroyed.
struct Tracked {
    static inline std::atomic<int> alive{0};
    int value = 0;
    Tracked() { ++alive; }
    explicit Tracked(int v) : value(v) { ++alive; }
    Tracked(Tracked const& o) : value(o.value) { ++alive; }
    Tracked(Tracked&& o) noexcept : value(o.value) { ++alive; }
    Tracked& operator=(Tracked const&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --alive; }
};

// Pushes one batch of n tasks and waits for all of them, as the pool's users do.
void runBatch(ThreadPool& pool, std::uint64_t n, std::function<void(std::uint64_t, std::uint64_t)> fn) {
    for (std::uint64_t id = 0; id < n; ++id) {
        pool.getTasksQueue().push({id, fn});
    }
    pool.getCompletedTasks().waitAndDrain(n);
}

TEST(BlockingQueue, RingWrapsAndKeepsPushOrder) {
    BlockingQueue<std::string> q;
    q.reserve(3);
    q.push("a");
    q.push("b");
    q.push("c"); // tail wraps to the first slot
    std::string out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out, "a");
    q.push("d"); // stored in the first slot again
    EXPECT_EQ(q.size(), 3u);
    for (char const* expected : {"b", "c", "d"}) {
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out, expected);
    }
    // Several laps around the ring.
    for (int lap = 0; lap < 10; ++lap) {
        q.push(std::to_string(lap));
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out, std::to_string(lap));
    }
}

TEST(BlockingQueue, ReserveDrainAndDestructionReleaseEntries) {
    Tracked::alive = 0;
    {
        BlockingQueue<Tracked> q;
        q.reserve(4);
        q.push(Tracked(1));
        EXPECT_EQ(Tracked::alive, 1);
        q.reserve(2); // pending entry discarded
        EXPECT_EQ(q.size(), 0u);
        EXPECT_EQ(q.getCapacity(), 2u);
        EXPECT_EQ(Tracked::alive, 0);

        q.push(Tracked(2));
        q.push(Tracked(3));
        q.waitAndDrain(2);
        EXPECT_EQ(q.size(), 0u);
        EXPECT_EQ(Tracked::alive, 0);

        q.push(Tracked(4));
        q.push(Tracked(5));
        Tracked out;
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out.value, 4);
        q.push(Tracked(6)); // wrapped entry pending at destruction
    }
    EXPECT_EQ(Tracked::alive, 0);
}

// Interrupts q when it goes out of scope: declared after the consumers' futures, it lets a test that
// stops early end instead of waiting for ever on consumers asleep in pop.
template <typename T> struct InterruptOnExit {
    BlockingQueue<T>& q;
    ~InterruptOnExit() { q.interrupt(); }
};

// Waits (up to 5 s) until n consumers are asleep in q's pop.
template <typename T> bool waitForIdleConsumers(BlockingQueue<T>& q, std::uint64_t n) {
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (q.idleConsumers() != n) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BlockingQueue, InterruptedPopLeavesEntriesAndWakesWaiters) {
    BlockingQueue<int> q;
    q.reserve(2);

    std::vector<std::future<bool>> waiters;
    InterruptOnExit<int> stop{q};
    for (int w = 0; w < 3; ++w) {
        waiters.push_back(std::async(std::launch::async, [&] {
            int v = 0;
            return q.pop(v);
        }));
        ASSERT_TRUE(waitForIdleConsumers(q, std::uint64_t(w) + 1));
    }
    EXPECT_EQ(waiters[0].wait_for(50ms), std::future_status::timeout);
    q.interrupt();
    for (std::future<bool>& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiter.get());
    }
    EXPECT_EQ(q.idleConsumers(), 0u);

    q.push(7); // push ignores the interruption
    int v = 0;
    EXPECT_FALSE(q.pop(v));
    EXPECT_EQ(q.size(), 1u);
}

// An entry wakes the consumer that went to sleep last; the others sleep on in their order.
TEST(BlockingQueue, EntryWakesTheLatestSleepingConsumer) {
    BlockingQueue<int> q;
    q.reserve(4);
    std::vector<std::future<int>> consumers;
    InterruptOnExit<int> stop{q};
    for (int c = 0; c < 3; ++c) {
        consumers.push_back(std::async(std::launch::async, [&] {
            int v = -1;
            return q.pop(v) ? v : -2;
        }));
        ASSERT_TRUE(waitForIdleConsumers(q, std::uint64_t(c) + 1)) << "consumer " << c << " never slept";
    }
    // Consumer 2 slept last, consumer 0 first.
    for (int entry = 0; entry < 3; ++entry) {
        int const expected = 2 - entry;
        q.push(100 + entry);
        ASSERT_EQ(consumers[expected].wait_for(5s), std::future_status::ready) << "entry " << entry;
        EXPECT_EQ(consumers[expected].get(), 100 + entry);
        for (int other = 0; other < expected; ++other) {
            EXPECT_EQ(consumers[other].wait_for(0ms), std::future_status::timeout) << "entry " << entry;
        }
    }
}

// tryPush never blocks: it adds while there is room and reports a full queue, leaving it as it was.
TEST(BlockingQueue, TryPushAddsUntilFullAndWakesAConsumer) {
    BlockingQueue<int> q;
    q.reserve(2);
    auto consumer = std::async(std::launch::async, [&] {
        int v = 0;
        return q.pop(v) ? v : -1;
    });
    InterruptOnExit<int> stop{q};
    ASSERT_TRUE(waitForIdleConsumers(q, 1));
    EXPECT_TRUE(q.tryPush(1));
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(consumer.get(), 1);

    EXPECT_TRUE(q.tryPush(2));
    EXPECT_TRUE(q.tryPush(3));
    EXPECT_FALSE(q.tryPush(4));
    EXPECT_EQ(q.size(), 2u);
    int v = 0;
    for (int expected : {2, 3}) {
        ASSERT_TRUE(q.pop(v));
        EXPECT_EQ(v, expected);
    }
    EXPECT_TRUE(q.tryPush(5)); // room again
    EXPECT_EQ(q.size(), 1u);
}

TEST(BlockingQueue, PushIntoFullQueueBlocksUntilPop) {
    BlockingQueue<int> q;
    q.reserve(1);
    q.push(1);
    auto producer = std::async(std::launch::async, [&] { q.push(2); });
    EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
    int v = 0;
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 1);
    producer.get();
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 2);
}

TEST(BlockingQueue, DrainMakesRoomForBlockedProducer) {
    BlockingQueue<int> q;
    q.reserve(2);
    q.push(1);
    q.push(2);
    auto producer = std::async(std::launch::async, [&] { q.push(3); });
    EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
    q.waitAndDrain(2);
    EXPECT_EQ(producer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(q.size(), 1u);
}

TEST(BlockingQueue, ManyProducersAndConsumers) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    BlockingQueue<int> q;
    q.reserve(8);
    std::atomic<long long> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                q.push(t * kPerThread + i);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                int v = 0;
                ASSERT_TRUE(q.pop(v));
                sum += v;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    long long n = kThreads * kPerThread;
    EXPECT_EQ(sum, n * (n - 1) / 2);
    EXPECT_EQ(q.size(), 0u);
}

TEST(ThreadPool, BatchRunsEveryTaskOnceAndLeavesQueuesEmpty) {
    ThreadPool pool(3);
    ASSERT_EQ(pool.size(), 3u);
    pool.reserve(4);
    std::vector<std::atomic<int>> runs(4);
    std::atomic<bool> badWorker{false};
    runBatch(pool, 4, [&](std::uint64_t worker, std::uint64_t id) {
        if (worker >= 3) {
            badWorker = true;
        }
        ++runs[id];
    });
    for (auto& r : runs) {
        EXPECT_EQ(r, 1);
    }
    EXPECT_FALSE(badWorker);
    EXPECT_EQ(pool.getTasksQueue().size(), 0u);
    EXPECT_EQ(pool.getCompletedTasks().size(), 0u);
}

TEST(ThreadPool, ManyBatchesOfConcurrentTasks) {
    constexpr std::uint64_t kTasks = 16;
    ThreadPool pool(4);
    pool.reserve(kTasks);
    std::atomic<std::uint64_t> total{0};
    for (int batch = 0; batch < 300; ++batch) {
        std::vector<int> perTask(kTasks, 0); // each task writes only its own entry
        runBatch(pool, kTasks, [&](std::uint64_t, std::uint64_t id) {
            ++perTask[id];
            ++total;
        });
        // waitAndDrain returning means every task's effects are visible.
        ASSERT_EQ(perTask, std::vector<int>(kTasks, 1)) << "batch " << batch;
    }
    EXPECT_EQ(total, 300 * kTasks);
}

TEST(ThreadPool, CompletedQueueReceivesTaskIds) {
    ThreadPool pool(2);
    pool.reserve(5);
    for (std::uint64_t id = 10; id < 15; ++id) {
        pool.getTasksQueue().push({id, [](std::uint64_t, std::uint64_t) {}});
    }
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 5; ++i) {
        std::uint64_t id = 0;
        ASSERT_TRUE(pool.getCompletedTasks().pop(id));
        ids.insert(id);
    }
    EXPECT_EQ(ids, (std::set<std::uint64_t>{10, 11, 12, 13, 14}));
}

TEST(ThreadPool, FailingTasksCountAsDoneAndKeepWorkerAlive) {
    LogCapture log;
    ThreadPool pool(1); // one worker: it must survive every failure below
    pool.reserve(4);
    std::atomic<int> ran{0};
    pool.getTasksQueue().push({0, [](std::uint64_t, std::uint64_t) { throw std::runtime_error("boom"); }});
    pool.getTasksQueue().push({1, [](std::uint64_t, std::uint64_t) { throw 42; }});
    pool.getTasksQueue().push({2, {}}); // empty callable
    pool.getTasksQueue().push({3, [&](std::uint64_t, std::uint64_t) {
                                   ++ran;
                                   return; // early return
                               }});
    pool.getCompletedTasks().waitAndDrain(4);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(log.contains("task 0 failed: boom", "[ERROR] "));
    EXPECT_TRUE(log.contains("task 1 failed: unknown exception", "[ERROR] "));
    EXPECT_TRUE(log.contains("task 2 failed", "[ERROR] "));

    runBatch(pool, 4, [&](std::uint64_t, std::uint64_t) { ++ran; });
    EXPECT_EQ(ran, 5);
}

TEST(ThreadPool, InterruptionSkipsQueuedTasksAndFinishesRunningOne) {
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    std::atomic<int> ran{0};
    {
        ThreadPool pool(1);
        pool.reserve(4);
        pool.getTasksQueue().push({0, [&](std::uint64_t, std::uint64_t) {
                                       started.set_value();
                                       gateOpen.wait();
                                       ++ran;
                                   }});
        for (std::uint64_t id = 1; id < 4; ++id) {
            pool.getTasksQueue().push({id, [&](std::uint64_t, std::uint64_t) { ++ran; }});
        }
        started.get_future().wait();

        auto stopping = std::async(std::launch::async, [&] { pool.interruptAll(); });
        while (!pool.getTasksQueue().isInterrupted()) {
            std::this_thread::yield();
        }
        EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout); // joins the busy worker
        gate.set_value();
        stopping.get();

        EXPECT_EQ(ran, 1);
        EXPECT_EQ(pool.getCompletedTasks().size(), 1u); // the running task still reported
        EXPECT_EQ(pool.getTasksQueue().size(), 3u);     // the queued ones were never taken
    } // destruction after interruptAll: nothing left to join
    EXPECT_EQ(ran, 1);
}

TEST(ThreadPool, DestroyingPoolWithQueuedTasksReturns) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool(0); // no worker: tasks stay queued
        EXPECT_EQ(pool.size(), 0u);
        pool.reserve(3);
        for (std::uint64_t id = 0; id < 3; ++id) {
            pool.getTasksQueue().push({id, [&](std::uint64_t, std::uint64_t) { ++ran; }});
        }
        EXPECT_EQ(pool.getTasksQueue().size(), 3u);
    }
    EXPECT_EQ(ran, 0);
    {
        ThreadPool idle(4); // workers asleep in pop
    }
}

TEST(ThreadPool, WorkerCountNeverDropsToZero) {
    struct Case {
        std::uint64_t hardwareThreads;
        std::uint64_t workers;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{8, 7}, Case{64, 63}}) {
        EXPECT_EQ(ThreadPool::workerCountFor(c.hardwareThreads), c.workers) << c.hardwareThreads;
    }
    EXPECT_GE(ThreadPool::defaultWorkerCount(), 1u);

    // A pool sized for a single-thread (or unknown) machine still completes its batches.
    for (std::uint64_t hc : {0u, 1u}) {
        ThreadPool pool(ThreadPool::workerCountFor(hc));
        pool.reserve(3);
        std::atomic<int> ran{0};
        runBatch(pool, 3, [&](std::uint64_t, std::uint64_t) { ++ran; });
        EXPECT_EQ(ran, 3);
    }
}

} // namespace

// Chunks shared between the caller and the workers: every chunk runs exactly once per call, on the
// caller or a worker, on at most min(chunks, workers + 1) threads; a single chunk never leaves the
// caller. Many calls in a row catch a helper of one call taking chunks of the next one wrongly.
TEST(ThreadPool, RunChunksRunsEveryChunkOnceOnTheCallerAndAtMostEveryWorker) {
    struct Case {
        std::uint64_t workers;
        std::uint64_t chunks;
    };
    for (Case c : {Case{0, 0}, Case{0, 7}, Case{1, 1}, Case{1, 2}, Case{3, 1}, Case{3, 3}, Case{3, 64},
                   Case{6, 5}, Case{4, 1000}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.chunks << " chunks");
        ThreadPool pool(c.workers);
        std::thread::id const caller = std::this_thread::get_id();
        std::set<std::thread::id> everyThread;
        for (int call = 0; call < 200; ++call) {
            std::vector<int> runs(c.chunks, 0); // each chunk writes only its own entries
            std::vector<std::thread::id> threads(c.chunks);
            pool.runChunks(c.chunks, [&](std::uint64_t chunk) {
                std::this_thread::yield(); // long enough for the workers to hold chunks when the caller ends
                ++runs[chunk];
                threads[chunk] = std::this_thread::get_id();
            });
            ASSERT_EQ(runs, std::vector<int>(c.chunks, 1)) << "call " << call;
            std::set<std::thread::id> const used(threads.begin(), threads.end());
            ASSERT_LE(used.size(), std::min(c.chunks, c.workers + 1)) << "call " << call;
            if (c.chunks > 0 && (c.chunks == 1 || c.workers == 0)) {
                ASSERT_EQ(used, std::set<std::thread::id>{caller}) << "call " << call;
            }
            everyThread.insert(used.begin(), used.end());
        }
        EXPECT_LE(everyThread.size(), c.workers + 1);
        // The helpers report through their batch, not through the completed queue.
        EXPECT_EQ(pool.getCompletedTasks().size(), 0u);
    }
}

// The caller wakes one worker and each woken worker the next while chunks are left, up to the thread
// count asked for. Each thread's first chunk holds it until as many threads as expected have arrived, so
// a chain that stops early shows as a missing thread, and one that runs on as an extra one.
TEST(ThreadPool, RunChunksWakesWorkersOneAfterAnotherUpToTheThreadsAsked) {
    struct Case {
        std::uint64_t maxThreads;
        std::size_t threads; // expected to take part
    };
    ThreadPool pool(4);
    for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{5, 5}, Case{9, 5}}) {
        SCOPED_TRACE(testing::Message() << "at most " << c.maxThreads << " threads");
        std::mutex mutex;
        std::condition_variable arrived;
        std::set<std::thread::id> threads;
        bool timedOut = false;
        pool.runChunks(40, c.maxThreads, [&](std::uint64_t) {
            std::unique_lock<std::mutex> lock(mutex);
            if (threads.insert(std::this_thread::get_id()).second) {
                arrived.notify_all();
                if (!arrived.wait_for(lock, 5s, [&] { return threads.size() >= c.threads; })) {
                    timedOut = true;
                }
            }
        });
        EXPECT_FALSE(timedOut) << threads.size() << " threads took part";
        EXPECT_EQ(threads.size(), c.threads);
        // Let the last helpers leave the finished call, so that none joins the next case's call.
        for (int spin = 0; spin < 500 && pool.getTasksQueue().idleConsumers() != 4; ++spin) {
            std::this_thread::sleep_for(1ms);
        }
    }
}

// The caller never waits for a worker that has not started: with the only worker busy elsewhere, the
// caller runs every chunk itself and returns.
TEST(ThreadPool, RunChunksFinishesOnTheCallerWhileTheWorkerIsBusy) {
    ThreadPool pool(1);
    pool.reserve(2);
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    pool.getTasksQueue().push({7, [&](std::uint64_t, std::uint64_t) {
                                   started.set_value();
                                   gateOpen.wait();
                               }});
    started.get_future().wait();

    std::vector<std::thread::id> threads(5);
    auto running = std::async(std::launch::async, [&] {
        pool.runChunks(5, [&](std::uint64_t chunk) { threads[chunk] = std::this_thread::get_id(); });
        return std::this_thread::get_id();
    });
    bool const finished = running.wait_for(5s) == std::future_status::ready;
    gate.set_value();
    ASSERT_TRUE(finished) << "runChunks waited for the busy worker";
    std::thread::id const caller = running.get();
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()), std::set<std::thread::id>{caller});
    pool.getCompletedTasks().waitAndDrain(1); // the hand-pushed task still reports

    // The helper that woke late takes part in the next call rather than in the finished one.
    std::vector<int> runs(40, 0);
    pool.runChunks(40, [&](std::uint64_t chunk) { ++runs[chunk]; });
    EXPECT_EQ(runs, std::vector<int>(40, 1));
}

// A throwing chunk is logged and counts as run, on the caller as on a worker; the other chunks still
// run. A stopped pool leaves every chunk to the caller instead of waiting for ever.
TEST(ThreadPool, RunChunksSurvivesThrowingChunksAndStoppedWorkers) {
    LogCapture log;
    ThreadPool pool(2);
    std::vector<int> runs(30, 0);
    pool.runChunks(30, [&](std::uint64_t chunk) {
        ++runs[chunk];
        if (chunk % 10 == 3) {
            throw std::runtime_error("chunk " + std::to_string(chunk));
        }
        if (chunk == 29) {
            throw 5;
        }
    });
    EXPECT_EQ(runs, std::vector<int>(30, 1));
    EXPECT_TRUE(log.contains("task 3 failed: chunk 3", "[ERROR] "));
    EXPECT_TRUE(log.contains("task 23 failed: chunk 23", "[ERROR] "));
    EXPECT_TRUE(log.contains("task 29 failed: unknown exception", "[ERROR] "));

    pool.interruptAll();
    std::vector<std::thread::id> threads(8);
    auto running = std::async(std::launch::async, [&] {
        pool.runChunks(8, [&](std::uint64_t chunk) { threads[chunk] = std::this_thread::get_id(); });
        return std::this_thread::get_id();
    });
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "runChunks waited for stopped workers";
    std::thread::id const caller = running.get();
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()), std::set<std::thread::id>{caller});
}
