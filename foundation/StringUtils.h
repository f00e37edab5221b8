#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mwCommon {

// Text to number. Leading white space is skipped and the longest prefix that forms a
// number is read; what follows it is ignored ("1080x5" gives 1080). The result is empty
// when the text does not begin with a number or the value does not fit the type. When
// `used` is given it receives the number of characters read (white space included).
std::optional<int> stringToInt(const std::string& text, size_t* used = nullptr);
// Read as an unsigned 64-bit value, keeping the low 32 bits ("-1" gives 4294967295).
std::optional<uint32_t> stringToUInt(const std::string& text, size_t* used = nullptr);
std::optional<float> stringToFloat(const std::string& text, size_t* used = nullptr);
std::optional<double> stringToDouble(const std::string& text, size_t* used = nullptr);

std::string assetFilesPath(const std::string& name);      // "assets/" + name
std::string externalStoragePath(const std::string& name); // name unchanged
std::string internalStoragePath(const std::string& name); // "output/" + name

// Clears `length` bytes of `buffer` and formats into it, writing at most `length` bytes
// including the terminating NUL.
void stringPrint(char* buffer, size_t length, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The part after the last '/' (a backslash is no separator here); the whole path without '/'.
std::string getFileName(const std::string& path);
// getFileName(path) cut before its first '.'.
std::string getStem(const std::string& path);
// The path up to and including its last '/' or '\\'; the whole path when it has neither.
std::string getFolder(const std::string& path);
// True when stat() succeeds for the path.
bool fileExists(const std::string& path);

} // namespace mwCommon

namespace NorvaneEngine {

using mwCommon::assetFilesPath;
using mwCommon::externalStoragePath;
using mwCommon::internalStoragePath;
using mwCommon::stringPrint;
using mwCommon::stringToDouble;
using mwCommon::stringToFloat;
using mwCommon::stringToInt;
using mwCommon::stringToUInt;

} // namespace NorvaneEngine
