#pragma once

// Opening outside files for reading. A path may name a FIFO, a device or a folder: opening a FIFO
// blocks until a writer appears, so only regular files are opened.

#include <cstdio>
#include <string>

namespace mwCommon {

// Opens the regular file at `path` for reading (fopen mode "r" or "rb"). Null, with errno set, when it
// cannot be opened or is not a regular file (EINVAL for a FIFO, device or socket, EISDIR for a folder).
std::FILE* openRegularFileForReading(const char* path, const char* mode);

// Writes `text` to `path` through a new temporary file beside it and a rename, so the file is either the
// old one or the whole new text, also after a crash: the file is synced before the rename and its folder
// after it. False, with errno set and no temporary left behind, when any step fails; *failedStep then
// names the step ("open", "write", "sync" or "rename") for the caller's message.
bool writeFileReplacing(const std::string& path, const std::string& text, const char** failedStep = nullptr);

// Syncs the folder that holds `path`, so that a file just created or renamed there survives a crash.
// False, with errno set, when it cannot be opened or synced.
bool syncFolderOf(const std::string& path);

} // namespace mwCommon
