// The host memory behind a command pool, without a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/metal/CommandMemory.h"
#include "testing/LogCapture.h"

namespace {

// Byte i becomes seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. Two blocks with different
// seeds differ at every offset.
void fill(void* p, size_t n, uint8_t seed) {
    auto* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
}

// Recomputes the pattern of fill. A byte depends on the seed and its own index alone, so any
// prefix of a filled block still matches, which the reallocation test relies on.
bool holds(const void* p, size_t n, uint8_t seed) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != uint8_t(seed + i * 7))
            return false;
    return true;
}

} // namespace

TEST(CommandMemory, BlocksAreAlignedDisjointAndKeepTheirBytes) {
    mtl::CommandMemory mem;
    const VkAllocationCallbacks* cb = mem.callbacks();
    struct Case {
        size_t size, alignment;
    };
    // Several alignments exceed the size they come with, as in {8, 4096}, so a block cannot get
    // its alignment from its size alone.
    const Case cases[] = {{1, 1},      {16, 8},  {17, 16},   {100, 4},     {4096, 16}, {16384, 16},
                          {16385, 16}, {40, 64}, {300, 256}, {70000, 128}, {8, 4096}};
    struct Live {
        void* p;
        size_t size;
        uint8_t seed;
    };
    // Blocks of all three rounds, 33 in total, stay allocated until the contents are checked.
    // Freeing inside the loop would let addresses be reused and hide an overlap.
    std::vector<Live> live;
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            void* p =
                cb->pfnAllocation(cb->pUserData, c.size, c.alignment, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
            ASSERT_NE(p, nullptr) << c.size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.size << " / " << c.alignment;
            // The index times 31 modulo 256 differs for all 33 blocks: index 9 gives 279 - 256 =
            // 23.
            uint8_t seed = uint8_t(live.size() * 31);
            fill(p, c.size, seed);
            live.push_back({p, c.size, seed});
        }
    }
    for (const Live& l : live)
        EXPECT_TRUE(holds(l.p, l.size, l.seed)) << l.size; // an overlap would have overwritten one
    for (const Live& l : live)
        cb->pfnFree(cb->pUserData, l.p);
    // Vulkan lets an implementation pass null to the free callback, so this has to do nothing.
    cb->pfnFree(cb->pUserData, nullptr);

    // Zero bytes, as malloc does it: a block of its own, not a failure.
    void* empty = cb->pfnAllocation(cb->pUserData, 0, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // Taken while the first empty block is still live; equal addresses would mean one block handed
    // out twice.
    void* empty2 = cb->pfnAllocation(cb->pUserData, 0, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    EXPECT_NE(empty, nullptr);
    EXPECT_NE(empty, empty2);
    cb->pfnFree(cb->pUserData, empty);
    cb->pfnFree(cb->pUserData, empty2);
}

TEST(CommandMemory, ReallocationKeepsTheContents) {
    mtl::CommandMemory mem;
    const VkAllocationCallbacks* cb = mem.callbacks();
    // Grow through small classes into a large block and shrink back, checking the prefix each time.
    const size_t sizes[] = {24, 24, 200, 3000, 20000, 100000, 500, 8};
    // With a null original the callback acts as a plain allocation.
    void* p = cb->pfnReallocation(cb->pUserData, nullptr, 10, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(p, nullptr);
    fill(p, 10, 3);
    size_t kept = 10;
    for (size_t s : sizes) {
        void* q = cb->pfnReallocation(cb->pUserData, p, s, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        ASSERT_NE(q, nullptr) << s;
        // Only the smaller of the two sizes survives: 10 to 24 checks 10 bytes, 100000 to 500
        // checks 500.
        size_t const common = std::min(kept, s);
        EXPECT_TRUE(holds(q, common, 3)) << "after growing or shrinking to " << s;
        // The grown tail has no defined contents, so the whole block is filled again for the next
        // step to check.
        fill(q, s, 3);
        kept = s;
        p = q;
    }
    // A reallocation to a larger alignment moves the block.
    void* aligned = cb->pfnReallocation(cb->pUserData, p, 8, 512, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 512, 0u);
    EXPECT_TRUE(holds(aligned, 8, 3));
    // Size zero frees the block and returns null, so no pfnFree follows.
    EXPECT_EQ(cb->pfnReallocation(cb->pUserData, aligned, 0, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT), nullptr);
}

TEST(CommandMemory, FreedBlocksServeTheNextRecording) {
    mtl::CommandMemory mem;
    // One "recording": many small commands of a few sizes, all freed by a reset.
    auto record = [&](std::vector<void*>& out) {
        out.clear();
        // The sizes cycle through 24, 64, 104, 144 and 184 bytes, 1000 blocks of each.
        for (int i = 0; i < 5000; ++i)
            out.push_back(mem.allocate(size_t(24 + (i % 5) * 40), 8));
    };
    std::vector<void*> first, again;
    record(first);
    size_t const held = mem.slabBytes();
    EXPECT_GT(held, 0u);
    for (int frame = 0; frame < 20; ++frame) {
        // Frame 0 frees the first recording, later frames the one before them. The stale addresses
        // in first are kept for the comparison below.
        std::vector<void*>& blocks = frame == 0 ? first : again;
        for (void* p : blocks)
            mem.free(p);
        record(again);
    }
    // Steady state: the same memory again, nothing new taken.
    EXPECT_EQ(mem.slabBytes(), held);
    // Order of reuse is left open, so the addresses are sorted before they are compared; none of
    // first is dereferenced.
    std::vector<void*> a = first, b = again;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

TEST(CommandMemory, CallsFromAThreadThatDoesNotOwnItAreCountedAndReportedOnce) {
    // The memory is made on this thread; each case hands it to the thread that adopts it (none: it
    // stays here) and then allocates, reallocates and frees one block on the thread that calls.
    enum class Where { Here, Other };
    struct Case {
        const char* what;
        Where adopter;
        Where caller;
        // Expected foreign calls: use makes three (allocate, reallocate, free), so 3 or 0.
        uint64_t foreign;
    };
    const Case cases[] = {
        {"made and used here", Where::Here, Where::Here, 0},
        {"used by a thread that never took it over", Where::Here, Where::Other, 3},
        {"taken over by the thread that uses it", Where::Other, Where::Other, 0},
        {"used here after another thread took it over", Where::Other, Where::Here, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // The process-wide total carries over from earlier cases, so only its growth is checked.
        uint64_t const before = mtl::CommandMemory::foreignCallsInProcess();
        mtl::CommandMemory mem;
        // Joining at once keeps the calls from overlapping: what is tested is which thread calls,
        // not a race.
        auto onThread = [](Where where, auto body) {
            if (where == Where::Here)
                body();
            else
                std::thread(body).join();
        };
        auto adopt = [&] { mem.adopt(); };
        auto use = [&] {
            const VkAllocationCallbacks* cb = mem.callbacks();
            void* p = cb->pfnAllocation(cb->pUserData, 64, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
            p = cb->pfnReallocation(cb->pUserData, p, 20000, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
            cb->pfnFree(cb->pUserData, p);
        };
        // Adopting and using must share one body here. Two calls with Where::Other would start two
        // different threads, and the second would count as foreign.
        if (c.adopter == c.caller) {
            onThread(c.caller, [&] {
                adopt();
                use();
            });
        } else {
            onThread(c.adopter, adopt);
            onThread(c.caller, use);
        }
        EXPECT_EQ(mem.foreignCalls(), c.foreign);
        EXPECT_EQ(mtl::CommandMemory::foreignCallsInProcess() - before, c.foreign);
        // Three foreign calls give one message. The memory is new in each case, so the last case
        // reports again.
        EXPECT_EQ(log.count("owns the command pool"), c.foreign > 0 ? 1u : 0u) << log.text();
        if (c.foreign > 0) {
            EXPECT_TRUE(log.contains("an allocation from thread", "[ERROR] ")) << log.text();
        }
    }
}
