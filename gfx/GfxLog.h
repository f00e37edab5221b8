#pragma once

// The graphics layer's log lines. Printf-style, so the compiler checks every caller's format.

#include <cstdint>

namespace mwGfx {

void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Draws, batches, dispatches and recorders refused in this process so far, each one counted (the log
// names only the first of a recorder). A frame recorded without some of its work is no result.
void countRefusedWork();
std::uint64_t refusedWorkCount();

} // namespace mwGfx
