#pragma once
// Foundation equivalents: the system log and the autorelease pool.
#include <cstdint>

#include "foundation/Log.h"

namespace mtl {

// One line through the engine's logger (printf format) at the given severity, like NSLog; errors are
// what failed or dropped work, so that a run's log shows them as the rest of the engine's.
void nsLog(mwCommon::Logger::Severity severity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Objects are reference counted, so a pool has nothing to drain; it only marks the scope.
class AutoreleasePool {
public:
    AutoreleasePool() = default;
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

// Number of messages reported by the graphics API's validation layer (MW_VULKAN_VALIDATION=1) in
// this process so far. Every message is also logged as an error.
uint64_t validationMessageCount();

// Draws and dispatches the layer skipped in this process so far, rather than run them over a missing or
// invalid resource; each is logged (once per pipeline). Any skip means a frame was not drawn in full.
uint64_t skippedWorkCount();

// Allocations and frees that reached a command pool's host memory from another thread than the one
// recording with (or resetting) that pool, in this process so far; each is also logged as an error.
uint64_t commandMemoryForeignCallCount();

// Query pools of the layer alive now (one per counter sample buffer).
uint64_t liveQueryPoolCount();

} // namespace mtl
