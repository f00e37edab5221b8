#pragma once

// Opening outside files for reading. A path may name a FIFO, a device or a folder: opening a FIFO
// blocks until a writer appears, so only regular files are opened.

#include <cstdio>

namespace mwCommon {

// Opens the regular file at `path` for reading (fopen mode "r" or "rb"). Null, with errno set, when it
// cannot be opened or is not a regular file (EINVAL for a FIFO, device or socket, EISDIR for a folder).
std::FILE* openRegularFileForReading(const char* path, const char* mode);

} // namespace mwCommon
