#pragma once

// The graphics layer's log lines. Printf-style, so the compiler checks every caller's format.

namespace mwGfx {

void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace mwGfx
