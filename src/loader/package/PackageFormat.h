#pragma once

// Resource packages: a header, the resource records (local header, name, dependency pairs, data), a
// central directory and an end record, all little-endian. A package is outside input: it is indexed
// as a whole when it is mounted, and every offset, size and count it holds is checked against the file
// first; a package that fails a check adds nothing to the index.

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace NorvaneEngine::Loader {

constexpr uint32_t kPackageMagic = 0x07014B50;
constexpr uint32_t kPackageEntrySignature = 0x02014B50;
constexpr uint32_t kPackageEndSignature = 0x06054B50;
constexpr uint64_t kPackageHeaderSize = 8;
constexpr uint64_t kPackageEndRecordSize = 26;
constexpr uint64_t kPackageLocalHeaderSize = 26;
constexpr uint64_t kPackageDependencyPairSize = 8;
// The flags every entry needs to be indexed by the scene source.
constexpr uint16_t kPackageSceneFlags = 0x312;

#pragma pack(push, 1)
// Central directory entry, followed by the name and the dependency pairs.
struct PackageDirectoryEntry {
    uint32_t signature = kPackageEntrySignature;
    int32_t id = 0;
    uint16_t type = 0;
    uint16_t flags = 0;
    uint16_t unused0 = 0;
    uint32_t storedSize = 0;
    uint32_t size = 0;
    uint16_t nameLength = 0;
    uint16_t dependencyByteCount = 0;
    uint16_t unused1 = 0;
    uint64_t localHeaderOffset = 0;
};
struct PackageEndRecord {
    uint32_t signature = kPackageEndSignature;
    uint8_t unused0[4] = {};
    uint16_t entryCount = 0;
    uint8_t unused1[6] = {};
    uint64_t directoryOffset = 0;
    uint8_t unused2[2] = {};
};
struct PackageLocalHeader {
    uint8_t unused[22] = {};
    uint16_t nameLength = 0;
    uint16_t dependencyByteCount = 0;
};
struct PackageDependencyPair {
    uint32_t offset = 0; // into the resource's data
    int32_t id = 0;
};
#pragma pack(pop)
static_assert(sizeof(PackageDirectoryEntry) == 36);
static_assert(sizeof(PackageEndRecord) == kPackageEndRecordSize);
static_assert(sizeof(PackageLocalHeader) == kPackageLocalHeaderSize);
static_assert(sizeof(PackageDependencyPair) == kPackageDependencyPairSize);

// An indexed resource: its directory entry as read, the package it came from and where its data starts.
struct PackagedEntry {
    PackageDirectoryEntry header;
    int32_t mountIndex = 0;
    uint64_t dataOffset = 0;
};

struct PackageResourceInfo {
    PackagedEntry entry;
    std::string name;
    // Offset in the data → dependency id; from the directory entry, else from the local header.
    std::map<int32_t, int32_t> dependencies;
};

// The resources of one package whose flags hold every bit of the mask, in directory order.
struct PackageIndex {
    std::vector<PackageResourceInfo> resources;
};

// Indexes the package on `file` (seekable). False, with the reason in `error`, when any check fails;
// `index` is then empty.
bool readPackageIndex(std::istream& file, uint32_t requiredFlags, PackageIndex& index, std::string& error);

// A manifest token as a path below the asset folder: one leading '/' is dropped; what is left must be
// relative and must not step out of the folder. False with the reason otherwise.
bool manifestTokenPath(const std::string& token, std::string& relative, std::string& why);

// The whitespace-separated tokens of a manifest's text, in order.
std::vector<std::string> manifestTokens(const std::string& text);

} // namespace NorvaneEngine::Loader
