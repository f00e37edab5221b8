/*
 * Indexes resource packages and splits manifest texts into paths. readPackageIndex works from the
 * back of the file: it finds the end record, follows it to the directory, and goes from each
 * wanted entry to its local header and data position. Its reads go through one PackageFile, which
 * rejects ranges outside the measured size. Results gather in a local list that reaches the
 * caller's index after the last entry has passed, so a failure leaves the index empty. The two
 * manifest functions share no state with this.
 */
#include "src/loader/package/PackageFormat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace NorvaneEngine::Loader {

namespace {

using ull = unsigned long long;

class PackageFile {
public:
    // The size is measured once, by seeking to the end, and the later range checks rest on it.
    // When the seek fails, tellg gives -1 and the object stays unusable with size 0.
    explicit PackageFile(std::istream& stream) : stream_(stream) {
        if (!stream_.good()) {
            return;
        }
        stream_.seekg(0, std::ios_base::end);
        const std::streamoff end = stream_.tellg();
        stream_.clear();
        if (end >= 0) {
            size_ = static_cast<uint64_t>(end);
            usable_ = true;
        }
    }

    bool usable() const { return usable_; }
    uint64_t size() const { return size_; }

    // Exactly `count` bytes at `offset`, which must lie inside the file.
    bool read(uint64_t offset, void* destination, uint64_t count) {
        // Testing the offset first keeps size_ - offset from wrapping, and comparing count with
        // the remainder avoids an overflow in offset + count. In a 100-byte file, offset 90 allows
        // a count of 10 but not 11.
        if (offset > size_ || count > size_ - offset) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        // seekg does not move a stream whose fail bit is set, so the bits of an earlier read are
        // cleared first. They are cleared again below, after ok has taken the result.
        stream_.clear();
        stream_.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
        stream_.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
        const bool ok = stream_ && static_cast<uint64_t>(stream_.gcount()) == count;
        stream_.clear();
        return ok;
    }

private:
    std::istream& stream_;
    uint64_t size_ = 0;
    bool usable_ = false;
};

// Returns false so that a check can set the reason and fail in one statement. Text beyond 511
// characters is cut off.
bool failWith(std::string& error, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool failWith(std::string& error, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    error = text;
    return false;
}

// The end record is the last 26-byte window that starts with its signature; it is searched from the
// end backwards in chunks, so a file without one costs one pass over it.
bool findEndRecord(PackageFile& file, uint64_t& position) {
    const uint64_t size = file.size();
    if (size < kPackageHeaderSize + kPackageEndRecordSize) {
        return false;
    }
    const uint64_t first = kPackageHeaderSize;
    uint64_t last = size - kPackageEndRecordSize; // highest start of a whole record
    std::vector<uint8_t> chunk;
    constexpr uint64_t kChunk = 4096;
    while (true) {
        // A chunk covers the candidate starts from begin to last, plus 3 bytes so that a signature
        // starting at last is whole. In a 10000-byte file last is 9974, so the first chunk begins
        // at 9974 - 4092 = 5882 and holds 4096 bytes. The next one has last = 5881 and shares 3
        // bytes with it, so a signature across the border is still found.
        const uint64_t begin = last - std::min(last - first, kChunk - 4);
        chunk.resize(last - begin + 4);
        if (!file.read(begin, chunk.data(), chunk.size())) {
            return false;
        }
        // The decrement sits in the condition, so p visits last first and begin at the end, and
        // the highest match wins.
        for (uint64_t p = last + 1; p-- > begin;) {
            uint32_t word;
            std::memcpy(&word, chunk.data() + (p - begin), 4);
            if (word == kPackageEndSignature) {
                position = p;
                return true;
            }
        }
        if (begin == first) {
            return false;
        }
        last = begin - 1;
    }
}

bool readPairs(PackageFile& file, uint64_t offset, uint32_t byteCount, uint32_t resourceSize, int32_t id,
               std::map<int32_t, int32_t>& pairs, const char* where, std::string& error) {
    // A remainder shorter than a pair is ignored: 20 bytes give 2 pairs.
    const uint32_t count = byteCount / kPackageDependencyPairSize;
    std::vector<PackageDependencyPair> list(count);
    if (!file.read(offset, list.data(), uint64_t(count) * kPackageDependencyPairSize)) {
        return failWith(error, "resource %d: its %s dependency pairs lie outside the file", id, where);
    }
    for (const PackageDependencyPair& pair : list) {
        // The 8 bytes at the offset must fit in the data: with 100 bytes, offset 92 passes and 93
        // fails. The first test keeps the subtraction from wrapping.
        if (pair.offset > resourceSize || resourceSize - pair.offset < kPackageDependencyPairSize) {
            return failWith(
                error, "resource %d: dependency %d at offset %u does not lie inside its %u bytes of data", id,
                pair.id, pair.offset, resourceSize);
        }
        if (pair.id == id) {
            return failWith(error, "resource %d depends on itself", id);
        }
        // When two pairs name the same offset, the later one replaces the earlier.
        pairs[static_cast<int32_t>(pair.offset)] = pair.id;
    }
    return true;
}

} // namespace

bool readPackageIndex(std::istream& stream, uint32_t requiredFlags, PackageIndex& index, std::string& error) {
    index.resources.clear();
    PackageFile file(stream);
    if (!file.usable()) {
        return failWith(error, "the file cannot be read");
    }
    uint32_t magic = 0;
    if (!file.read(0, &magic, sizeof(magic))) {
        return failWith(error, "the file has %llu bytes, too few for a package", ull(file.size()));
    }
    if (magic != kPackageMagic) {
        return failWith(error, "the file starts with 0x%08x, not the package magic 0x%08x", magic,
                        kPackageMagic);
    }
    uint64_t endPosition = 0;
    if (!findEndRecord(file, endPosition)) {
        return failWith(error, "no end record (0x%08x) in its %llu bytes", kPackageEndSignature,
                        ull(file.size()));
    }
    PackageEndRecord end;
    if (!file.read(endPosition, &end, sizeof(end))) {
        return failWith(error, "the end record cannot be read");
    }
    const uint64_t directory = end.directoryOffset;
    if (directory < kPackageHeaderSize || directory > endPosition) {
        return failWith(error, "the directory offset %llu lies outside [%llu, %llu] (the end record)",
                        ull(directory), ull(kPackageHeaderSize), ull(endPosition));
    }

    std::vector<PackageResourceInfo> resources;
    // position starts no higher than endPosition and moves only after a check of the space left,
    // which keeps endPosition - position from wrapping.
    uint64_t position = directory;
    for (uint32_t e = 0; e < end.entryCount; ++e) {
        PackageResourceInfo info;
        PackageDirectoryEntry& d = info.entry.header;
        if (endPosition - position < sizeof(d) || !file.read(position, &d, sizeof(d))) {
            return failWith(error, "directory entry %u of %u runs into the end record", e,
                            unsigned(end.entryCount));
        }
        if (d.signature != kPackageEntrySignature) {
            return failWith(error, "directory entry %u has the signature 0x%08x, not 0x%08x", e, d.signature,
                            kPackageEntrySignature);
        }
        position += sizeof(d);
        const uint64_t tail = uint64_t(d.nameLength) + d.dependencyByteCount;
        if (endPosition - position < tail) {
            return failWith(error,
                            "the name and dependencies of directory entry %u (resource %d) run into the "
                            "end record",
                            e, d.id);
        }
        const uint64_t namePosition = position;
        position += tail;
        // All bits of the mask must be set: with 0x312, an entry with flags 0x302 is skipped.
        // position is already past the name and dependencies, so the loop goes on at the next
        // entry.
        if ((d.flags & requiredFlags) != requiredFlags) {
            continue; // not indexed: nothing of it is used
        }
        if (d.storedSize != d.size) {
            return failWith(error,
                            "resource %d stores %u bytes but has the size %u; packages are not "
                            "compressed",
                            d.id, d.storedSize, d.size);
        }
        info.name.resize(d.nameLength);
        if (!file.read(namePosition, info.name.data(), d.nameLength)) {
            return failWith(error, "the name of resource %d cannot be read", d.id);
        }
        // Pairs in the directory take precedence; the local ones are read only when the directory
        // holds less than one whole pair.
        const bool centralPairs = d.dependencyByteCount >= kPackageDependencyPairSize;
        if (centralPairs && !readPairs(file, namePosition + d.nameLength, d.dependencyByteCount, d.size, d.id,
                                       info.dependencies, "directory", error)) {
            return false;
        }

        // The record: local header, name, local pairs and data, all before the directory.
        const uint64_t local = d.localHeaderOffset;
        PackageLocalHeader lh;
        if (local < kPackageHeaderSize || local > directory || directory - local < sizeof(lh) ||
            !file.read(local, &lh, sizeof(lh))) {
            return failWith(error, "the local header of resource %d at %llu lies outside [%llu, %llu)", d.id,
                            ull(local), ull(kPackageHeaderSize), ull(directory));
        }
        if (lh.nameLength != d.nameLength) {
            return failWith(error, "resource %d: the local name length %u differs from the directory's %u",
                            d.id, unsigned(lh.nameLength), unsigned(d.nameLength));
        }
        // With a local header at 8, a 10-byte name and 16 bytes of pairs, the data starts at 8 +
        // 26 + 10 + 16 = 60. The check below must stay ahead of the local readPairs call, because
        // it also proves that those pairs end before the directory.
        const uint64_t dataOffset = local + sizeof(lh) + lh.nameLength + lh.dependencyByteCount;
        if (dataOffset > directory || directory - dataOffset < d.storedSize) {
            return failWith(error, "the %u bytes of resource %d at %llu run into the directory at %llu",
                            d.storedSize, d.id, ull(dataOffset), ull(directory));
        }
        if (!centralPairs && !readPairs(file, local + sizeof(lh) + lh.nameLength, lh.dependencyByteCount,
                                        d.size, d.id, info.dependencies, "local", error)) {
            return false;
        }
        info.entry.dataOffset = dataOffset;
        resources.push_back(std::move(info));
    }
    index.resources = std::move(resources);
    return true;
}

bool manifestTokenPath(const std::string& token, std::string& relative, std::string& why) {
    relative = token;
    // "/a/b" becomes "a/b", while "//a" keeps one slash and is refused below as absolute.
    if (!relative.empty() && relative.front() == '/') {
        relative.erase(0, 1);
    }
    if (relative.empty()) {
        why = "it names no file";
        return false;
    }
    if (relative.front() == '/') {
        why = "it is an absolute path";
        return false;
    }
    // Looks at each segment between slashes, so "a/../b" is refused but "a/..b" passes. For "a/"
    // the last segment is empty and begins at size(), a position compare still accepts.
    size_t begin = 0;
    while (begin <= relative.size()) {
        size_t slash = relative.find('/', begin);
        if (slash == std::string::npos) {
            slash = relative.size();
        }
        if (relative.compare(begin, slash - begin, "..") == 0 && slash - begin == 2) {
            why = "it steps out of the asset folder (\"..\")";
            return false;
        }
        begin = slash + 1;
    }
    return true;
}

std::vector<std::string> manifestTokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!current.empty()) {
                tokens.push_back(std::move(current));
                // A moved-from string has unspecified content, so it is cleared before the next
                // token is collected.
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    // Text that does not end in whitespace still has its last token in current.
    if (!current.empty()) {
        tokens.push_back(std::move(current));
    }
    return tokens;
}

} // namespace NorvaneEngine::Loader
