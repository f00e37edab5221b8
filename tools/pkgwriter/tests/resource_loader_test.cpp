// The resource loader over recording streamers: the block road (4096-byte blocks, dependency
// placeholders written across block boundaries), the stream road with its dependency map, reference
// counts through shared dependencies and releases, the index rules (required flags, later mounts win,
// directory and local dependency pairs), failed loads, and the window stream of the stream road.

#include "support/PackageTestSupport.h"

#include "src/loader/package/SubStreamBuf.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

using namespace pkgtest;
using NorvaneEngine::Loader::substreambuf;

// The cast from void* checks nothing, so this holds only for resources made by a
// RecordingStreamer, whose data is a Made. An id that is not loaded must be ruled out first, since
// the tests use the result without a null check.
Made* made(Loader& loader, int32_t id) {
    return static_cast<Made*>(loader.getResource(id));
}

// Returns a copy taken under the streamer's lock, so the comparison can run after the lock is gone
// and is not disturbed by a block arriving meanwhile.
std::vector<Block> blocksOf(RecordingStreamer& streamer) {
    std::lock_guard<std::mutex> lock(streamer.mutex);
    return streamer.blocks;
}

// The 10000 bytes split into 4096 + 4096 + 1808. The placeholder at 4092 takes 8 bytes and so ends
// 4 bytes into the second block, which a patch confined to one block would get wrong.
TEST(ResourceLoader, BlocksOf4096BytesWithPlaceholdersAcrossTheirBoundary) {
    LoaderRig rig;
    const std::vector<uint8_t> data = pattern(10000, 3);
    rig.loader->mount(
        writePackageFile("blocks.pkg", {resource(11, 4, "dep", pattern(8, 9)), resource(99, 4, "unused", {}),
                                        resource(10, 4, "big", data, {{4092, 11}, {16, 12345}})}));
    // Loading 10 must load 11 first, because the address of 11 has to be known before it can be
    // written into the bytes of 10.
    rig.loader->blockingLoad(10);
    ASSERT_TRUE(rig.loader->isLoaded(10));
    EXPECT_EQ(rig.loader->getResourceType(10), 4);
    // The dependency (one block of 8), then the resource in three blocks.
    EXPECT_EQ(blocksOf(*rig.block), (std::vector<Block>{{0, 8}, {0, 4096}, {4096, 4096}, {8192, 1808}}));

    // The bytes as gathered: the dependency's address at 4092..4099 (4 bytes in each of the first two
    // blocks), zeros for the dependency that is not in the index, the rest as in the package.
    std::vector<uint8_t> expected = data;
    const uint64_t address = reinterpret_cast<uintptr_t>(rig.loader->getResource(11));
    // With a null address the expected bytes would be zeros, the same as for the absent
    // dependency, and the comparison could not tell the two cases apart.
    ASSERT_NE(address, 0u);
    for (int k = 0; k < 8; ++k) {
        // The low byte comes first: k = 0 puts bits 0 to 7 at 4092, and k = 4 puts bits 32 to 39
        // at 4096, the first byte of the second block.
        expected[4092 + k] = static_cast<uint8_t>(address >> (8 * k));
        expected[16 + k] = 0;
    }
    ASSERT_EQ(made(*rig.loader, 10)->bytes.size(), 10000u);
    EXPECT_EQ(made(*rig.loader, 10)->bytes, expected);
    EXPECT_EQ(made(*rig.loader, 10)->name, "big");
    EXPECT_EQ(rig.loader->referenceCount(11), 1u);
    // A dependency on an id that no package holds does not fail the load; its placeholder is
    // zeroed and nothing is loaded for it.
    EXPECT_FALSE(rig.loader->isLoaded(12345));
    // The lookup also works backwards: given an address instead of an id, getResource returns the
    // id.
    EXPECT_EQ(rig.loader->getResource(rig.loader->getResource(11)), 11);
    // No buffer may stay open after a load, so each one begun for a ticket has been ended.
    EXPECT_EQ(rig.block->openBuffers(), 0u);
}

TEST(ResourceLoader, TheStreamRoadGetsTheDataAsStoredAndTheDependencyMap) {
    LoaderRig rig;
    const std::vector<uint8_t> scene = pattern(300, 5);
    rig.loader->mount(writePackageFile(
        "stream.pkg", {resource(1, 4, "t1", pattern(8, 1)), resource(2, 4, "t2", pattern(8, 2)),
                       resource(3, 4, "t3", pattern(8, 3)),
                       resource(20, 25, "scene", scene, {{0, 1}, {100, 2}, {200, 3}})}));
    EXPECT_EQ(rig.loader->blockingLoad(20), -1);
    ASSERT_TRUE(rig.loader->isLoaded(20));
    const Made* m = made(*rig.loader, 20);
    EXPECT_EQ(m->bytes, scene); // placeholders stay as stored
    // The map goes from dependency id to the address of the loaded resource. On this road the
    // streamer gets the addresses here instead of finding them in the data.
    const std::map<int32_t, void*> dependencies{
        {1, rig.loader->getResource(1)}, {2, rig.loader->getResource(2)}, {3, rig.loader->getResource(3)}};
    EXPECT_EQ(m->dependencies, dependencies);
    // The scene's one reference comes from the load call, and each texture's from the scene that
    // depends on it.
    for (int32_t id : {1, 2, 3, 20}) {
        EXPECT_EQ(rig.loader->referenceCount(id), 1u) << id;
        EXPECT_NE(rig.loader->getResource(id), nullptr) << id;
    }
    // The stream road takes no blocks for the scene: only the three textures' blocks.
    EXPECT_EQ(blocksOf(*rig.block).size(), 3u);

    // Releasing the scene releases the textures first, then the scene.
    rig.loader->blockingRelease(20);
    for (int32_t id : {1, 2, 3, 20}) {
        EXPECT_FALSE(rig.loader->isLoaded(id)) << id;
    }
    // Within the block streamer the releases follow the order of the scene's pairs.
    EXPECT_EQ(rig.block->releasedIds, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(rig.stream->releasedIds, std::vector<int32_t>{20});
}

TEST(ResourceLoader, ReferencesCountLoadsAndDependants) {
    LoaderRig rig;
    rig.loader->mount(writePackageFile("refs.pkg", {resource(1, 4, "shared", pattern(8, 1)),
                                                    resource(30, 25, "a", pattern(16, 2), {{0, 1}}),
                                                    resource(31, 25, "b", pattern(16, 3), {{8, 1}})}));
    // Both scenes depend on texture 1. The second load finds it present and only adds a reference,
    // which gives a count of 2 with one resource made.
    rig.loader->blockingLoad(30);
    rig.loader->blockingLoad(31);
    EXPECT_EQ(rig.loader->referenceCount(1), 2u);
    EXPECT_EQ(rig.block->madeCount.load(), 1); // loaded once
    // Releasing the first scene takes the texture from 2 to 1 and keeps it; releasing the second
    // takes it to 0, and only then does the streamer release it.
    rig.loader->blockingRelease(30);
    EXPECT_TRUE(rig.loader->isLoaded(1));
    EXPECT_EQ(rig.loader->referenceCount(1), 1u);
    rig.loader->blockingRelease(31);
    EXPECT_FALSE(rig.loader->isLoaded(1));
    EXPECT_EQ(rig.block->releasedCount.load(), 1);

    // The same id twice: two references, one release keeps it.
    rig.loader->blockingLoad(1);
    rig.loader->blockingLoad(1);
    EXPECT_EQ(rig.loader->referenceCount(1), 2u);
    rig.loader->blockingRelease(1);
    EXPECT_TRUE(rig.loader->isLoaded(1));
    // One reference is left at this point. The ticket returned is that of the last release carried
    // out, and the resource is already gone when the call returns, without a wait.
    const int32_t ticket = rig.loader->release_all();
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // released.
    ASSERT_FALSE(rig.block->releaseTickets.empty());
    EXPECT_EQ(ticket, rig.block->releaseTickets.back());
    EXPECT_FALSE(rig.loader->isLoaded(1));

    // An id the index does not hold.
    rig.loader->blockingLoad(-1);
    // Unknown ids are answered rather than treated as errors: a null address, type 0, and -1 for
    // an address the loader did not hand out.
    EXPECT_FALSE(rig.loader->isLoaded(-1));
    EXPECT_EQ(rig.loader->getResource(-1), nullptr);
    EXPECT_EQ(rig.loader->getResourceType(-1), 0);
    EXPECT_EQ(rig.loader->getResource(static_cast<void*>(&rig)), -1);
}

TEST(ResourceLoader, ReleaseAllOnAnEmptyIndexDoesNothing) {
    LoaderRig rig;
    // With nothing to release there is no ticket, which is reported as -1.
    EXPECT_EQ(rig.loader->release_all(), -1);
    EXPECT_EQ(rig.block->releasedCount.load() + rig.stream->releasedCount.load(), 0);
}

TEST(ResourceLoader, TheIndexTakesFlaggedEntriesLaterMountsAndBothKindsOfPairs) {
    LoaderRig rig;
    // 0x3FF holds every bit of 0x312 and others besides, and is taken, so extra flags do no harm.
    // 0x012 lacks the bits 0x300, and its entry is left out of the index.
    auto flagged = [](int32_t id, uint16_t flags) {
        mw::PackageResource r = resource(id, 4, "f" + std::to_string(id), pattern(8, 0));
        r.flags = flags;
        return r;
    };
    rig.loader->mount(
        writePackageFile("flags.pkg", {flagged(1, 0x312), flagged(2, 0x3FF), flagged(3, 0x012)}));
    EXPECT_EQ(rig.loader->getResourcesWithType(4), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(rig.loader->getResourceName("f3"), -1);

    // Id 7 in two packages: the later one's type, name and data.
    rig.loader->mount(writePackageFile("first7.pkg", {resource(7, 4, "old", pattern(20, 1))}));
    rig.loader->mount(writePackageFile("second7.pkg", {resource(7, 25, "new", pattern(30, 2))}));
    // Replacing an id must also drop its old name, or a lookup by that name would still lead to
    // the newer resource.
    EXPECT_EQ(rig.loader->getResourceName("old"), -1);
    EXPECT_EQ(rig.loader->getResourceName("new"), 7);
    // The type changed from 4 to 25 along with the data, so the load has to go to the other
    // streamer and read the 30 bytes of the second file.
    rig.loader->blockingLoad(7);
    EXPECT_EQ(rig.loader->getResourceType(7), 25);
    EXPECT_EQ(made(*rig.loader, 7)->bytes, pattern(30, 2));

    // Two pairs from the directory, two from a local header.
    rig.loader->mount(writePackageFile(
        "pairs.pkg", {resource(40, 4, "d1", pattern(8, 4)), resource(41, 4, "d2", pattern(8, 5)),
                      resource(42, 25, "central", pattern(32, 6), {{0, 40}, {8, 41}}),
                      resource(43, 25, "local", pattern(32, 7), {{16, 40}, {24, 41}}, false)}));
    for (int32_t id : {42, 43}) {
        rig.loader->blockingLoad(id);
        EXPECT_EQ(made(*rig.loader, id)->dependencies.size(), 2u) << id;
    }
    // Scenes 42 and 43 both name 40 and 41, one in the directory and one in its local header. A
    // count of 2 each needs both kinds of pairs to be followed.
    EXPECT_EQ(rig.loader->referenceCount(40), 2u);
    EXPECT_EQ(rig.loader->referenceCount(41), 2u);
    rig.loader->release_all();
}

TEST(ResourceLoader, AFailedLoadKeepsNothingAndReleasesItsDependencies) {
    Loader::Streamers types;
    auto blockStreamer = std::make_unique<RecordingStreamer>(false);
    auto failing = std::make_unique<RecordingStreamer>(false, true);
    // The plain pointer is taken before the move, because blockStreamer is null afterwards and the
    // counters are still needed.
    RecordingStreamer* block = blockStreamer.get();
    types[4] = std::move(blockStreamer);
    types[5] = std::move(failing);
    StreamerContext context;
    // The loader's thread reports its start and stop through the hooks, and it stops when the
    // loader goes. These counters and the context therefore have to be declared before the loader,
    // so that they are destroyed after it.
    std::atomic<int> starts{0}, stops{0};
    Loader loader(NorvaneEngine::Loader::kPackageSceneFlags, &context, types,
                  std::make_unique<CountingHooks>(starts, stops));
    loader.mount(writePackageFile("failing.pkg", {resource(1, 4, "dep", pattern(8, 1)),
                                                  resource(2, 5, "broken", pattern(16, 2), {{0, 1}})}));
    LogCapture log;
    loader.blockingLoad(2);
    EXPECT_FALSE(loader.isLoaded(2));
    EXPECT_FALSE(loader.isLoaded(1));
    // The dependency was loaded before the failure showed, and the failed load gave its reference
    // back: one made, one released, none left.
    EXPECT_EQ(block->madeCount.load(), 1);
    EXPECT_EQ(block->releasedCount.load(), 1);
    EXPECT_TRUE(log.contains("resource 2 (\"broken\") of ")) << log.text();
}

// The index is read at the mount and the data only at the load, so the file can change in between.
// The old entry places the data at 8 + 26 + 3 = 37 up to 137, but the new file has only 8 + 26 + 7
// + 10 + 36 + 7 + 26 = 120 bytes.
TEST(ResourceLoader, APackageChangedAfterItsMountLoadsNothing) {
    LoaderRig rig;
    const std::string path = writePackageFile("changed.pkg", {resource(1, 4, "tex", pattern(100, 1))});
    ASSERT_TRUE(rig.loader->mount(path));
    writePackageFile("changed.pkg", {resource(1, 4, "texture", pattern(10, 1))});
    LogCapture log;
    rig.loader->blockingLoad(1);
    EXPECT_FALSE(rig.loader->isLoaded(1));
    EXPECT_EQ(rig.block->madeCount.load(), 0);
    EXPECT_EQ(rig.block->openBuffers(), 0u);
    EXPECT_TRUE(log.contains("could not be loaded")) << log.text();
}

TEST(ResourceLoader, ResourcesFromMemoryArriveInBlocks) {
    LoaderRig rig;
    const std::vector<uint8_t> data = pattern(10000, 8);
    // No package or queue is involved: the resource is complete when the call returns, cut into
    // the same blocks as one from a file, with one reference.
    rig.loader->setResourceFromMemory(4, 50, "memory", reinterpret_cast<const char*>(data.data()), 10000);
    EXPECT_EQ(blocksOf(*rig.block), (std::vector<Block>{{0, 4096}, {4096, 4096}, {8192, 1808}}));
    EXPECT_EQ(made(*rig.loader, 50)->bytes, data);
    EXPECT_EQ(rig.loader->referenceCount(50), 1u);
    // A null pointer is accepted with size 0, and the result is a loaded resource without bytes,
    // not a failed load.
    rig.loader->setResourceFromMemory(4, 51, "empty", nullptr, 0);
    ASSERT_TRUE(rig.loader->isLoaded(51));
    EXPECT_TRUE(made(*rig.loader, 51)->bytes.empty());
    EXPECT_EQ(blocksOf(*rig.block).size(), 3u); // no block for an empty resource
}

// Drives the streamer directly, without a loader. Two requests are open at once and their blocks
// arrive in the opposite order to their Begin calls, so the bytes land correctly only if the
// buffers are kept apart by ticket.
TEST(ResourceLoader, OpenTicketsOfOneStreamerKeepTheirOwnBuffers) {
    RecordingStreamer streamer;
    Request a, b;
    a.ticket = 1;
    a.size = 3;
    b.ticket = 2;
    b.size = 2;
    streamer.Begin(a);
    streamer.Begin(b);
    a.offset = 0;
    a.length = 3;
    a.block = "abc";
    b.offset = 0;
    b.length = 2;
    b.block = "xy";
    streamer.ReceiveBlock(b);
    streamer.ReceiveBlock(a);
    EXPECT_EQ(streamer.openBuffers(), 2u);
    a.offset = 3;
    b.offset = 2;
    streamer.End(a);
    streamer.End(b);
    // End stores the finished resource in the request's data and closes that ticket's buffer. With
    // no loader here to do it, the test itself has to pass both back to ReleaseData.
    EXPECT_EQ(static_cast<Made*>(a.data)->bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(static_cast<Made*>(b.data)->bytes, (std::vector<uint8_t>{'x', 'y'}));
    EXPECT_EQ(streamer.openBuffers(), 0u);
    streamer.ReleaseData(a);
    streamer.ReleaseData(b);
}

TEST(SubStreamBuf, AWindowReadsSeeksAndEndsAtItsBounds) {
    std::istringstream file("0123456789ABCDEFGHIJ");
    // Window position 0 is file position 5, and the last readable byte is 'E' at 5 + 9 = 14. The
    // file goes on to 'J', so an end seen at 10 comes from the window and not from the file.
    substreambuf window(file.rdbuf(), 5, 10);
    std::istream stream(&window);
    std::string all(10, '\0');
    stream.read(all.data(), 10);
    EXPECT_EQ(all, "56789ABCDE");
    // Reading exactly 10 bytes does not yet set the end-of-file state, so the position can still
    // be asked for. The get after it fails and sets failbit, which has to be cleared before
    // seeking again.
    EXPECT_EQ(stream.tellg(), 10); // at the end
    EXPECT_EQ(stream.get(), EOF);
    stream.clear();
    EXPECT_EQ(stream.seekg(0, std::ios_base::end).tellg(), 10);
    EXPECT_TRUE(stream.seekg(-1, std::ios_base::end));
    EXPECT_EQ(stream.tellg(), 9);
    EXPECT_EQ(stream.peek(), 'E');
    EXPECT_EQ(stream.get(), 'E');
    EXPECT_EQ(stream.get(), EOF);
    stream.clear();
    // Position 10, the end, is allowed but 11 is not, although the file has a byte there, at 16.
    // In the same way -1 would be file position 4, outside the window.
    EXPECT_FALSE(stream.seekg(11, std::ios_base::beg));
    stream.clear();
    EXPECT_FALSE(stream.seekg(-1, std::ios_base::beg));
    stream.clear();
    // Position 3 is file position 8, hence '8'. The refused seeks before it must not have left the
    // window in a state that shifts this.
    EXPECT_TRUE(stream.seekg(3, std::ios_base::beg));
    EXPECT_EQ(stream.get(), '8');
    char two[2];
    stream.read(two, 2);
    // The array has no terminating zero, so the length is given.
    EXPECT_EQ(std::string(two, 2), "9A");

    // An empty window can be positioned at 0 and reads nothing.
    std::istringstream other("xyz");
    substreambuf empty(other.rdbuf(), 1, 0);
    std::istream none(&empty);
    EXPECT_TRUE(none.seekg(0));
    // The file still has 'y' at the window's start, so the end reported here comes from the length
    // of 0.
    EXPECT_EQ(none.get(), EOF);
}

} // namespace
