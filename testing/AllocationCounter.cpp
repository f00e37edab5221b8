/*
 * Replaces the global operator new and delete so that each request is counted and then served by
 * the C heap. The operator new forms funnel into two helpers, one for default and one for explicit
 * alignment, and both bump the counters before they allocate. The throwing forms turn a null
 * result into std::bad_alloc, while the nothrow forms hand it back. Both helpers return memory
 * that free accepts, so the delete forms can ignore the size and alignment they are given.
 */
#include "testing/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace mwtest {

// Each thread starts with its own null pointer, so setting it on one thread leaves the others
// uncounted.
thread_local AllocationCount* threadAllocationCounter = nullptr;
std::atomic<AllocationCount*> allThreadsAllocationCounter{nullptr};

} // namespace mwtest

namespace {

// Runs inside operator new, so it must not allocate with new itself or it would recurse without
// end. With both counters set, one allocation adds one to each.
void countAllocation() {
    if (mwtest::AllocationCount* c = mwtest::threadAllocationCounter) {
        c->fetch_add(1, std::memory_order_relaxed);
    }
    // Relaxed order keeps the tally exact but orders nothing else, so a total over several threads
    // needs a join or similar before it is read.
    if (mwtest::AllocationCount* c = mwtest::allThreadsAllocationCounter.load(std::memory_order_relaxed)) {
        c->fetch_add(1, std::memory_order_relaxed);
    }
}

void* allocate(std::size_t size) noexcept {
    countAllocation();
    // malloc may answer a size of zero with null, which the throwing forms would take for
    // exhausted memory, so one byte is requested instead.
    return std::malloc(size != 0 ? size : 1);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
    countAllocation();
    std::size_t const a = static_cast<std::size_t>(alignment);
    // Rounds up by integer division: size 20 with alignment 16 gives 35 / 16 * 16 = 32. Size 0
    // stays 0, and the next line then asks for one whole alignment unit.
    std::size_t const rounded = (size + a - 1) / a * a; // aligned_alloc wants a multiple of the alignment
    return std::aligned_alloc(a, rounded != 0 ? rounded : a);
}

} // namespace

// Replacement allocation functions over malloc and free, every form (plain, array, nothrow, aligned), so
// that no allocation escapes the count and every block is freed by the family that made it (a sanitizer's
// own forms would otherwise pair with the free below). GCC pairs an inlined new-expression with the free
// and would warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (void* p = allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept {
    return allocateAligned(size, alignment);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::nothrow_t const&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::nothrow_t const&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
