// The resource loader's thread and request queue: queued loads and releases from several threads at
// once (together with blocking loads of the same ids) all complete with exact reference counts, a
// queued request can be withdrawn, and deleting a loader with requests still queued stops its thread,
// carries out no more of them and leaves nothing made unreleased.

#include "support/PackageTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace pkgtest;

// Scenes 100 + k (stream road), each on texture 1 and on its own texture 10 + k.
std::string scenesPackage(int count) {
    std::vector<mw::PackageResource> resources{resource(1, 4, "shared", pattern(8, 1))};
    for (int k = 0; k < count; ++k) {
        resources.push_back(resource(10 + k, 4, "own" + std::to_string(k), pattern(5000, uint8_t(k))));
        resources.push_back(resource(100 + k, 25, "scene" + std::to_string(k), pattern(64, uint8_t(k)),
                                     {{0, 1}, {8, 10 + k}}));
    }
    return writePackageFile("scenes.pkg", resources);
}

TEST(LoaderThread, RequestsFromSeveralThreadsAllComplete) {
    constexpr int kScenes = 8, kThreads = 8, kRounds = 5;
    LoaderRig rig;
    ASSERT_TRUE(rig.loader->mount(scenesPackage(kScenes)));
    rig.stream->delay = std::chrono::milliseconds(1);

    // Every thread loads every scene kRounds times: queued, except one blocking load per scene and round
    // on odd threads.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int32_t> tickets;
            for (int round = 0; round < kRounds; ++round) {
                for (int k = 0; k < kScenes; ++k) {
                    const int32_t id = 100 + (k + t) % kScenes;
                    if (t % 2 == 1 && round == 0) {
                        rig.loader->blockingLoad(id);
                    } else {
                        tickets.push_back(rig.loader->load(id));
                    }
                }
            }
            for (int32_t ticket : tickets) {
                rig.loader->wait(ticket);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int k = 0; k < kScenes; ++k) {
        EXPECT_EQ(rig.loader->referenceCount(100 + k), uint32_t(kThreads * kRounds)) << k;
        EXPECT_EQ(rig.loader->referenceCount(10 + k), 1u) << k;
    }
    EXPECT_EQ(rig.loader->referenceCount(1), uint32_t(kScenes));
    EXPECT_EQ(rig.stream->madeCount.load(), kScenes);    // each scene made once
    EXPECT_EQ(rig.block->madeCount.load(), kScenes + 1); // and each texture

    // Every reference released again, queued, from several threads.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int k = 0; k < kScenes; ++k) {
                    rig.loader->wait(rig.loader->release(100 + (k + t) % kScenes));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int32_t id : {1, 10, 17, 100, 107}) {
        EXPECT_FALSE(rig.loader->isLoaded(id)) << id;
    }
    EXPECT_EQ(rig.stream->releasedCount.load(), kScenes);
    EXPECT_EQ(rig.block->releasedCount.load(), kScenes + 1);
}

TEST(LoaderThread, LoadAndReleaseOfLoadedIdsOnlyCount) {
    LoaderRig rig;
    ASSERT_TRUE(rig.loader->mount(scenesPackage(1)));
    rig.loader->wait(-1);
    const int32_t ticket = rig.loader->load(100);
    ASSERT_GE(ticket, 0);
    rig.loader->wait(ticket);
    EXPECT_TRUE(rig.loader->isLoaded(100));
    EXPECT_EQ(rig.loader->load(100), -1);
    EXPECT_EQ(rig.loader->load(100), -1);
    EXPECT_EQ(rig.loader->referenceCount(100), 3u);
    EXPECT_EQ(rig.loader->release(100), -1);
    EXPECT_EQ(rig.loader->referenceCount(100), 2u);
    EXPECT_EQ(rig.loader->release(100), -1);
    const int32_t last = rig.loader->release(100);
    ASSERT_GE(last, 0);
    // Whether the thread has carried the release out yet is a matter of timing; after the wait it has.
    rig.loader->wait(last);
    EXPECT_FALSE(rig.loader->isLoaded(100));
    EXPECT_EQ(rig.stream->releaseTickets, std::vector<int32_t>{last});
    EXPECT_EQ(rig.loader->release(100), -1); // not loaded: nothing
}

TEST(LoaderThread, AQueuedRequestCanBeWithdrawnButNotOneInProgress) {
    LoaderRig rig;
    ASSERT_TRUE(rig.loader->mount(scenesPackage(2)));
    rig.stream->delay = std::chrono::milliseconds(200);
    const int32_t first = rig.loader->load(100);
    while (rig.stream->receiving.load() == 0) {
        std::this_thread::yield();
    }
    const int32_t second = rig.loader->load(101);
    EXPECT_FALSE(rig.loader->withdraw(first));
    EXPECT_TRUE(rig.loader->withdraw(second));
    EXPECT_FALSE(rig.loader->withdraw(second));
    rig.loader->wait(first);
    rig.loader->wait(second);
    EXPECT_TRUE(rig.loader->isLoaded(100));
    EXPECT_FALSE(rig.loader->isLoaded(101));
    EXPECT_EQ(rig.stream->madeCount.load(), 1);
}

TEST(LoaderThread, DeletingALoaderWithRequestsPendingEndsCleanly) {
    constexpr int kScenes = 40;
    LoaderRig rig;
    ASSERT_TRUE(rig.loader->mount(scenesPackage(kScenes)));
    rig.stream->delay = std::chrono::milliseconds(20);
    for (int k = 0; k < kScenes; ++k) {
        ASSERT_GE(rig.loader->load(100 + k), 0);
    }
    while (rig.stream->receiving.load() == 0) {
        std::this_thread::yield();
    }
    // A blocking load on this thread while the queue is busy.
    rig.loader->blockingLoad(100 + kScenes - 1);

    rig.loader.reset();
    // The thread's start hook runs on the thread itself, so it is counted for sure only once it stopped.
    EXPECT_EQ(rig.starts.load(), 1);
    EXPECT_EQ(rig.stops.load(), 1);
    // The queue was not worked off: the thread stopped after the request it was carrying out.
    EXPECT_LT(rig.streamCounts.made.load(), kScenes);
    EXPECT_GE(rig.streamCounts.made.load(), 1);
    // What was made was released before the streamers went.
    EXPECT_EQ(rig.streamCounts.released.load(), rig.streamCounts.made.load());
    EXPECT_EQ(rig.blockCounts.released.load(), rig.blockCounts.made.load());
}

TEST(LoaderThread, TheNullHooksPrintTheStartAndStopLines) {
    testing::internal::CaptureStdout();
    {
        StreamerContext context;
        Loader::Streamers none;
        Loader loader(0x312, &context, none,
                      std::make_unique<NorvaneEngine::Loader::NullResourceLoaderThread>());
        loader.wait(-1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "start resource loading thread\r\nstop resource loading thread\r\n");
}

} // namespace
