// Counting of heap allocations for tests and benchmarks that check a path allocates nothing.
//
// A program that links mw_allocation_counter gets global operator new (every form: plain, array, nothrow,
// aligned) over malloc that adds one to the calling thread's counter while one is set, and to the
// all-threads counter while that one is set.
#pragma once

#include <atomic>
#include <cstdint>

namespace mwtest {

using AllocationCount = std::atomic<std::uint64_t>;

// Allocations made on this thread go here while it is not null.
extern thread_local AllocationCount* threadAllocationCounter;
// Allocations made on any thread go here while it is not null.
extern std::atomic<AllocationCount*> allThreadsAllocationCounter;

} // namespace mwtest
