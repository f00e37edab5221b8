// Populating fresh memory ahead of its use, on plain anonymous mappings (no device).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/metal/MemoryPrefault.h"

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// A fresh private anonymous mapping: none of its pages is resident until touched.
struct Mapping {
    explicit Mapping(size_t bytes) : size(bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Mapping() {
        if (base)
            munmap(base, size);
    }
    // Pages of [first, first + count) that are resident.
    size_t resident(size_t first, size_t count) const {
        std::vector<unsigned char> v(count);
        if (mincore(base + first * kPage, count * kPage, v.data()) != 0)
            return SIZE_MAX;
        size_t n = 0;
        for (unsigned char c : v)
            n += c & 1;
        return n;
    }
    size_t pages() const { return size / kPage; }
    uint8_t* base = nullptr;
    size_t size = 0;
};

uint8_t patternAt(size_t page) {
    return uint8_t(0x5A ^ page * 13);
}

} // namespace

// The pages are populated without touching their bytes: what was written before, and what another
// thread writes while they are being populated, stays; the rest reads zero. Only the whole pages of
// an unaligned range are taken.
TEST(MemoryPrefault, PopulatesTheWholePagesAndKeepsEveryByte) {
    Mapping m(24 << 20);
    ASSERT_NE(m.base, nullptr);
    const size_t pages = m.pages();
    ASSERT_EQ(m.resident(0, pages), 0u);
    for (size_t p = 0; p < pages; p += 97)
        m.base[p * kPage] = patternAt(p);
    const size_t writtenBefore = m.resident(0, pages);

    mtl::MemoryPrefault prefault(3);
    // From the middle of page 0 to the middle of the last page: pages 1 .. pages-2 are whole.
    prefault.add(&m, m.base + kPage / 2, m.size - kPage);
    std::thread writer([&] {
        for (size_t p = 40; p < pages; p += 97)
            m.base[p * kPage + 1] = patternAt(p);
    });
    writer.join();
    prefault.waitIdle();

    EXPECT_EQ(m.resident(1, pages - 2), pages - 2);
    // The last page was touched by neither the prefault nor the writers.
    EXPECT_EQ(m.resident(pages - 1, 1), 0u);
    EXPECT_GT(writtenBefore, 0u);
    for (size_t p = 0; p < pages; ++p) {
        for (size_t i = 0; i < kPage; ++i) {
            uint8_t want = 0;
            if (p % 97 == 0 && i == 0)
                want = patternAt(p);
            if (p >= 40 && (p - 40) % 97 == 0 && i == 1)
                want = patternAt(p);
            ASSERT_EQ(m.base[p * kPage + i], want) << "page " << p << " byte " << i;
        }
    }
}

// One populating thread with 96 MiB queued: what the next call does is seen against that queue. The
// prefault goes before the mappings.
struct QueuedAhead {
    Mapping queued{96 << 20}, other{8 << 20};
    mtl::MemoryPrefault prefault{1};
    QueuedAhead() {
        if (queued.base != nullptr)
            prefault.add(&queued, queued.base, queued.size);
    }
    bool mapped() const { return queued.base != nullptr && other.base != nullptr; }
    static bool whole(const Mapping& m) { return m.resident(0, m.pages()) == m.pages(); }
};

// Once forget returns, nothing more of the owner's memory is populated; another owner's queue stays.
TEST(MemoryPrefault, ForgetStopsTheOwnersPagesAndKeepsTheOthers) {
    QueuedAhead f;
    ASSERT_TRUE(f.mapped());
    f.prefault.add(&f.other, f.other.base, f.other.size);
    f.prefault.forget(&f.queued);
    const size_t atForget = f.queued.resident(0, f.queued.pages());
    f.prefault.waitIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.queued.resident(0, f.queued.pages()), atForget);
    // At most the chunks taken before forget: one thread, and it had little time.
    EXPECT_LT(atForget, f.queued.pages() / 2);
    EXPECT_TRUE(QueuedAhead::whole(f.other));
}

// populate returns with its pages resident, ahead of the range queued before it.
TEST(MemoryPrefault, PopulateReturnsWithItsPagesResidentAheadOfTheQueue) {
    QueuedAhead f;
    ASSERT_TRUE(f.mapped());
    f.prefault.populate(f.other.base, f.other.size);
    EXPECT_TRUE(QueuedAhead::whole(f.other));
    EXPECT_FALSE(QueuedAhead::whole(f.queued));
    f.prefault.waitIdle();
    EXPECT_TRUE(QueuedAhead::whole(f.queued));
}

// Ranges without a whole page, and the destructor with work still queued.
TEST(MemoryPrefault, NothingToPopulateAndDestroyingWithWorkQueued) {
    Mapping m(64 << 20);
    ASSERT_NE(m.base, nullptr);
    {
        mtl::MemoryPrefault prefault(2);
        prefault.add(&m, nullptr, 1 << 20);
        prefault.add(&m, m.base + 1, kPage);
        prefault.populate(m.base + 1, kPage - 1);
        prefault.waitIdle();
        EXPECT_EQ(m.resident(0, 2), 0u);
        prefault.add(&m, m.base, m.size);
    }
    // The destructor waited for the chunks in progress and dropped the rest.
    const size_t after = m.resident(0, m.pages());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m.resident(0, m.pages()), after);
}
