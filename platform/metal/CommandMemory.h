#pragma once
// Host memory for one command pool: the driver's per-command allocations come from here.
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mtl {

// Blocks are kept on per-size free lists and reused by the next recording instead of going back to
// the C allocator: handing them to the C allocator on reset makes every allocation of the next recording
// take the allocator's shared path (and the pages come back trimmed). Not thread-safe: like the pool
// itself, one thread at a time uses it.
//
// The pool passes from thread to thread (made on one, recorded on another, reset on a third), never
// used by two at once: each thread that takes it over says so with adopt(), and every allocation or free
// from another thread is counted and reported (once per memory), since it would race with the owner's.
class CommandMemory {
public:
    CommandMemory();
    ~CommandMemory();
    CommandMemory(const CommandMemory&) = delete;
    CommandMemory& operator=(const CommandMemory&) = delete;

    const VkAllocationCallbacks* callbacks() const { return &callbacks_; }

    void* allocate(size_t size, size_t alignment);
    void* reallocate(void* original, size_t size, size_t alignment);
    void free(void* memory);

    // Bytes held in slabs (reused, never returned until destruction).
    size_t slabBytes() const { return slabBytes_; }

    // The calling thread owns the memory from now on (the thread that made it, until then).
    void adopt() { owner_.store(currentThread(), std::memory_order_relaxed); }
    // Allocations and frees made by other threads than the owner: by this memory, and by all in the
    // process.
    uint64_t foreignCalls() const { return foreignCalls_.load(std::memory_order_relaxed); }
    static uint64_t foreignCallsInProcess();

    static constexpr size_t kLargest = 16384; // larger requests go to the C allocator

private:
    struct Block {
        Block* next;
    };
    static constexpr uint32_t kClasses = 11; // 16 .. 16384 bytes of payload

    void* allocateSmall(uint32_t cls);
    void* allocateBlock(size_t size, size_t alignment);
    void freeBlock(void* memory);
    void checkOwner(const char* what);
    // The kernel's number of the calling thread (as a debugger shows it).
    static int32_t currentThread();

    VkAllocationCallbacks callbacks_{};
    Block* free_[kClasses] = {};
    std::vector<void*> slabs_;
    char* slabCursor_ = nullptr;
    size_t slabLeft_ = 0;
    size_t slabBytes_ = 0;
    std::atomic<int32_t> owner_{currentThread()};
    std::atomic<uint64_t> foreignCalls_{0};
};

} // namespace mtl
