/*
 * Converts text to numbers with the C library, formats into caller buffers, and builds or splits
 * paths as plain text; fileExists alone asks the file system. The four conversions share one
 * pattern: clear errno, parse, reject, then report the length through storeUsed. A rejected text
 * returns before that last step, so the caller's count keeps its old value.
 */
#include "foundation/StringUtils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace mwCommon {

namespace {

void storeUsed(size_t* used, const char* begin, const char* end) {
    if (used != nullptr) {
        *used = static_cast<size_t>(end - begin);
    }
}

} // namespace

std::optional<int> stringToInt(const std::string& text, size_t* used) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // A successful strtoll leaves errno as it was, so a stale ERANGE from an earlier call would
    // reject a good number.
    errno = 0;
    const long long value = strtoll(begin, &end, 10);
    // Parsing in 64 bits lets the range check catch 3000000000, which fits long long but not int.
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    storeUsed(used, begin, end);
    return static_cast<int>(value);
}

std::optional<uint32_t> stringToUInt(const std::string& text, size_t* used) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return std::nullopt;
    }
    storeUsed(used, begin, end);
    // 4294967301 is 2^32 + 5 and gives 5; a number is out of range here just when it exceeds 64
    // bits.
    return static_cast<uint32_t>(value & 0xFFFFFFFFull);
}

std::optional<float> stringToFloat(const std::string& text, size_t* used) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float value = strtof(begin, &end);
    // Underflow still gives a usable (tiny or zero) value; overflow does not fit.
    if (end == begin || (errno == ERANGE && std::isinf(value))) {
        return std::nullopt;
    }
    storeUsed(used, begin, end);
    return value;
}

std::optional<double> stringToDouble(const std::string& text, size_t* used) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = strtod(begin, &end);
    // "1e400" overflows to infinity and is rejected, while the text "inf" is accepted because it
    // sets no ERANGE.
    if (end == begin || (errno == ERANGE && std::isinf(value))) {
        return std::nullopt;
    }
    storeUsed(used, begin, end);
    return value;
}

std::string assetFilesPath(const std::string& name) {
    return "assets/" + name;
}

std::string externalStoragePath(const std::string& name) {
    return name;
}

std::string internalStoragePath(const std::string& name) {
    return "output/" + name;
}

void stringPrint(char* buffer, size_t length, const char* format, ...) {
    if (buffer == nullptr || length == 0) {
        return;
    }
    // The buffer is cleared before the arguments are read, so none of them may point into it.
    memset(buffer, 0, length);
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, length, format, args);
    va_end(args);
}

std::string getFileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string getStem(const std::string& path) {
    const std::string name = getFileName(path);
    // "out/run.tar.gz" gives "run", and ".profile" gives an empty stem because its first dot is at
    // position 0.
    const size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string getFolder(const std::string& path) {
    // A backslash counts here but not in getFileName, so the two results need not add up to the
    // path when it contains one.
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(0, separator + 1);
}

bool fileExists(const std::string& path) {
    struct stat info;
    // stat follows symbolic links: a folder counts as existing, a link to a missing target does
    // not.
    return stat(path.c_str(), &info) == 0;
}

} // namespace mwCommon
