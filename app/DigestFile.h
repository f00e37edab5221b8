#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Scene-file identity: the MD5 digest of a file's first bytes, keyed by the file's base name.
// This file and its source use only MD5.cpp and the standard library, so a build-time tool can
// compile them on their own to produce the digest table of the scene files the build wrote.
namespace sceneDigest {

// Bytes of a scene file that take part in its digest.
constexpr std::size_t kHeaderBytes = 264;

// MD5 hex digest of the first kHeaderBytes bytes of the file, a shorter file padded with zero
// bytes; "" when the file cannot be opened.
std::string headerDigest(const std::string& path);

// The part of path after the last '/' or '\\'; the whole path when it has neither.
std::string baseName(const std::string& path);

// Initialiser lines for the digest table, one per file in the given order:
//   {"<base name>", "<header digest>"},
// Returns false (and leaves entries unspecified) when a file cannot be opened.
bool digestTableEntries(const std::vector<std::string>& paths, std::string& entries);

// Writes digestTableEntries to outPath, leaving an existing file untouched when its content is
// already the same (so its dependants are not rebuilt). False when a file cannot be read or the
// output cannot be written.
bool writeDigestTableEntries(const std::string& outPath, const std::vector<std::string>& paths);

} // namespace sceneDigest
