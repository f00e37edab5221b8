/*
 * Serves Vulkan's host allocation callbacks from free lists of power-of-two blocks cut from slabs,
 * and from malloc when a request is too large or needs more than 16-byte alignment. The callbacks
 * reach the object through pUserData, and a header before each block tells a free where the block
 * belongs. Nothing is locked, so calls belong on the thread in owner_; a call from another thread
 * is counted and still served. Slabs are released only by the destructor, so the object must
 * outlive its small blocks.
 */
#include "platform/metal/CommandMemory.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "foundation/Log.h"
#include "platform/metal/Foundation.h"

namespace mtl {

namespace {

// In front of every block handed out.
struct Header {
    uint32_t tag;    // kSmallTag or kLargeTag
    uint32_t offset; // large: bytes from the C allocator's pointer to the block
    uint64_t size;   // small: the class's capacity; large: the size asked for
};
// Small capacities are multiples of 16 too, so blocks cut one after another from a slab stay
// 16-byte aligned.
static_assert(sizeof(Header) == 16);
constexpr uint32_t kSmallTag = 0x6d776353; // ours, from a size class
constexpr uint32_t kLargeTag = 0x6d77634c; // ours, straight from the C allocator

// The capacity must be a power of two from 16 up: 16 gives class 0, 64 gives 6 - 4 = 2.
uint32_t classOf(uint64_t capacity) {
    return uint32_t(std::countr_zero(capacity)) - 4;
}

constexpr size_t kSlabBytes = 256 * 1024;

std::atomic<uint64_t> gForeignCalls{0};

Header* headerOf(void* p) {
    return reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header));
}

VKAPI_ATTR void* VKAPI_CALL allocateCb(void* user, size_t size, size_t alignment, VkSystemAllocationScope) {
    return static_cast<CommandMemory*>(user)->allocate(size, alignment);
}
VKAPI_ATTR void* VKAPI_CALL reallocateCb(void* user, void* original, size_t size, size_t alignment,
                                         VkSystemAllocationScope) {
    return static_cast<CommandMemory*>(user)->reallocate(original, size, alignment);
}
VKAPI_ATTR void VKAPI_CALL freeCb(void* user, void* memory) {
    static_cast<CommandMemory*>(user)->free(memory);
}

} // namespace

CommandMemory::CommandMemory() {
    // The driver gets this address back on each call, so the object must stay where it is while
    // the callbacks are in use.
    callbacks_.pUserData = this;
    callbacks_.pfnAllocation = allocateCb;
    callbacks_.pfnReallocation = reallocateCb;
    callbacks_.pfnFree = freeCb;
}

uint64_t CommandMemory::foreignCallsInProcess() {
    return gForeignCalls.load(std::memory_order_relaxed);
}

uint64_t commandMemoryForeignCallCount() {
    return CommandMemory::foreignCallsInProcess();
}

int32_t CommandMemory::currentThread() {
    static thread_local const int32_t self = static_cast<int32_t>(syscall(SYS_gettid));
    return self;
}

void CommandMemory::checkOwner(const char* what) {
    const int32_t owner = owner_.load(std::memory_order_relaxed);
    const int32_t self = currentThread();
    if (owner == self)
        return;
    gForeignCalls.fetch_add(1, std::memory_order_relaxed);
    // Only the first foreign call on this object sees 0 here, so it logs once while both counters
    // go on.
    if (foreignCalls_.fetch_add(1, std::memory_order_relaxed) == 0)
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Marrow: command memory %p: %s from thread %d while thread %d owns the command pool",
            static_cast<void*>(this), what, self, owner);
}

CommandMemory::~CommandMemory() {
    for (void* s : slabs_)
        std::free(s);
}

void* CommandMemory::allocateSmall(uint32_t cls) {
    if (Block* b = free_[cls]) {
        free_[cls] = b->next;
        return b;
    }
    size_t const bytes = sizeof(Header) + (size_t(16) << cls);
    // The rest of the old slab is left unused until the destructor frees it.
    if (slabLeft_ < bytes) {
        void* slab = std::malloc(kSlabBytes);
        if (!slab)
            return nullptr;
        slabs_.push_back(slab);
        slabBytes_ += kSlabBytes;
        slabCursor_ = static_cast<char*>(slab);
        slabLeft_ = kSlabBytes;
    }
    auto* h = reinterpret_cast<Header*>(slabCursor_);
    slabCursor_ += bytes;
    slabLeft_ -= bytes;
    h->tag = kSmallTag;
    h->offset = 0;
    h->size = uint64_t(16) << cls;
    // The header is written only here and stays valid through reuse, because the free list's link
    // lies in the block behind it.
    return h + 1;
}

void* CommandMemory::allocate(size_t size, size_t alignment) {
    checkOwner("an allocation");
    return allocateBlock(size, alignment);
}

void* CommandMemory::allocateBlock(size_t size, size_t alignment) {
    // Like malloc, a request of 0 bytes gets a block of its own: the driver takes null for a failure.
    size = std::max<size_t>(size, 1);
    if (alignment <= 16 && size <= kLargest) {
        uint32_t cls = 0;
        while ((size_t(16) << cls) < size)
            ++cls;
        return allocateSmall(cls);
    }
    alignment = std::max<size_t>(alignment, 16);
    char* raw = static_cast<char*>(std::malloc(size + alignment + sizeof(Header)));
    if (!raw)
        return nullptr;
    uintptr_t const start = reinterpret_cast<uintptr_t>(raw) + sizeof(Header);
    // Rounds up past the header: with raw at 4112 and alignment 64, start is 4128, the block 4160
    // and the offset 48.
    char* block = raw + ((start + alignment - 1) / alignment * alignment - reinterpret_cast<uintptr_t>(raw));
    Header* h = headerOf(block);
    h->tag = kLargeTag;
    h->offset = uint32_t(block - raw);
    h->size = size;
    return block;
}

void* CommandMemory::reallocate(void* original, size_t size, size_t alignment) {
    checkOwner("a reallocation");
    if (!original)
        return allocateBlock(size, alignment);
    if (size == 0) {
        freeBlock(original);
        return nullptr;
    }
    Header const old = *headerOf(original);
    bool const aligned = reinterpret_cast<uintptr_t>(original) % std::max<size_t>(alignment, 1) == 0;
    // A small block is kept while the new size fits its capacity; a large one always moves, even
    // to shrink.
    if (old.tag == kSmallTag && size <= old.size && aligned)
        return original;
    void* moved = allocateBlock(size, alignment);
    if (!moved)
        return nullptr; // the original stays valid
    // For a small block old.size is the capacity, so this may copy more than was asked for but
    // never leaves either block.
    std::memcpy(moved, original, std::min<size_t>(size, size_t(old.size)));
    freeBlock(original);
    return moved;
}

void CommandMemory::free(void* memory) {
    if (!memory)
        return;
    checkOwner("a free");
    freeBlock(memory);
}

// Expects a non-null block from this object. The smallest capacity, 16 bytes, has room for the
// link.
void CommandMemory::freeBlock(void* memory) {
    Header* h = headerOf(memory);
    if (h->tag == kLargeTag) {
        std::free(static_cast<char*>(memory) - h->offset);
        return;
    }
    uint32_t const cls = classOf(h->size);
    auto* b = static_cast<Block*>(memory);
    b->next = free_[cls];
    free_[cls] = b;
}

} // namespace mtl
