#include "testing/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace mwtest {

thread_local AllocationCount* threadAllocationCounter = nullptr;
std::atomic<AllocationCount*> allThreadsAllocationCounter{nullptr};

} // namespace mwtest

// Replacement allocation functions over malloc and free; GCC pairs an inlined new-expression with the
// free below and would warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (mwtest::AllocationCount* c = mwtest::threadAllocationCounter) {
        c->fetch_add(1, std::memory_order_relaxed);
    }
    if (mwtest::AllocationCount* c = mwtest::allThreadsAllocationCounter.load(std::memory_order_relaxed)) {
        c->fetch_add(1, std::memory_order_relaxed);
    }
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
