// Packages and manifests that must be refused: one case per check of the package index (offsets and
// sizes against the file, stored size equal to size, unknown types, dependency cycles and depth) and of
// the manifest tokens. A refused package is not mounted, says why in the log and adds nothing.

#include "support/PackageTestSupport.h"

#include "foundation/CVars.h"
#include "src/loader/ResourceScenarioLoader.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using namespace pkgtest;
using NorvaneEngine::Loader::PackageDependencyPair;

// The base package, laid out by hand: header 8 bytes; resource 1 ("tex", type 4, 100 bytes) with its
// local header at 8; resource 2 ("scene", type 25, 64 bytes, one pair {8, 1} in the directory) at
// 8 + 26 + 3 + 100 = 137; the directory at 137 + 26 + 5 + 64 = 232 (entries of 36 + 3 and
// 36 + 5 + 8 bytes), the end record at 232 + 39 + 49 = 320, 346 bytes in all.
constexpr size_t kLocal1 = 8, kLocal2 = 137, kEntry1 = 232, kEntry2 = 271, kEnd = 320, kFileSize = 346;

// Each call builds new bytes, so a test can damage its copy without touching another's. The check
// is an EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one.
std::vector<uint8_t> basePackage() {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(mw::writePackage(
        {resource(1, 4, "tex", pattern(100, 1)), resource(2, 25, "scene", pattern(64, 2), {{8, 1}})}, bytes,
        &error))
        << error;
    return bytes;
}

// The copy goes through memcpy because many fields lie at unaligned offsets, such as kEntry1 + 14
// = 246. T sets how many bytes are overwritten, so callers name it explicitly. Nothing checks the
// range: offset + sizeof(T) must not exceed the size of the bytes.
template <class T> void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The writer is expected to accept these lists even when their dependencies form a cycle or a long
// chain, so the refusal under test comes from the mount.
std::vector<uint8_t> packageOf(const std::vector<mw::PackageResource>& resources) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(mw::writePackage(resources, bytes, &error)) << error;
    return bytes;
}

// Pins the offsets that the corruption table relies on. If the writer's layout changes, this test
// fails first and shows that the constants above need new values.
TEST(PackageRefusal, TheBasePackageHasTheLayoutOfTheFormat) {
    const std::vector<uint8_t> bytes = basePackage();
    ASSERT_EQ(bytes.size(), kFileSize);
    uint32_t word;
    std::memcpy(&word, bytes.data(), 4);
    EXPECT_EQ(word, 0x07014B50u);
    for (size_t at : {kEntry1, kEntry2}) {
        std::memcpy(&word, bytes.data() + at, 4);
        EXPECT_EQ(word, 0x02014B50u) << at;
    }
    std::memcpy(&word, bytes.data() + kEnd, 4);
    EXPECT_EQ(word, 0x06054B50u);
    uint64_t offset;
    // The entry's field at + 28 holds the offset of the resource's local header, here 137 for
    // resource 2. The table below overwrites the same field of resource 1 to move its header out
    // of range.
    std::memcpy(&offset, bytes.data() + kEntry2 + 28, 8);
    EXPECT_EQ(offset, kLocal2);
    EXPECT_EQ(std::memcmp(bytes.data() + kLocal1 + 26, "tex", 3), 0);

    // The undamaged package has to mount, or the refusals in the next test would say nothing about
    // the single field each row changes.
    LoaderRig rig;
    LogCapture log;
    ASSERT_TRUE(rig.loader->mount(writeFile("refusal_base.pkg", bytes))) << log.text();
    EXPECT_EQ(rig.loader->getResourceName("scene"), 2);
    EXPECT_EQ(rig.loader->getResourcesWithType(4), std::vector<int32_t>{1});
}

// Every row damages a new base package in one respect and expects the matching reason. The reason
// is compared as well as the result, so a row fails when a different check happens to refuse the
// package first.
TEST(PackageRefusal, EveryCheckRefusesThePackageWithItsReason) {
    // Offsets used within a directory entry: type + 8, stored size + 14, size + 18, name length +
    // 22, local header offset + 28. The pairs follow the 36 fixed bytes and the name, so those of
    // resource 2 start at 36 + 5 = 41, with the data offset at 41 and the id at 45. In the end
    // record the entry count is at + 8 and the directory offset at + 16. A pair at 57 fails
    // because its 8 bytes would end at 65, past the 64 bytes of data.
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        const char* message;
    } rows[] = {
        {"wrong magic", [](auto& b) { put<uint32_t>(b, 0, 0x04034B50); }, "not the package magic"},
        {"three bytes", [](auto& b) { b.resize(3); }, "too few for a package"},
        {"shorter than header and end record", [](auto& b) { b.resize(33); }, "no end record"},
        {"no end record", [](auto& b) { put<uint32_t>(b, kEnd, 0); }, "no end record"},
        {"end record cut short", [](auto& b) { b.resize(kFileSize - 1); }, "no end record"},
        {"directory past the end record", [](auto& b) { put<uint64_t>(b, kEnd + 16, kEnd + 1); },
         "the directory offset 321 lies outside"},
        {"directory inside the header", [](auto& b) { put<uint64_t>(b, kEnd + 16, 4); },
         "the directory offset 4 lies outside"},
        {"more entries than the directory holds", [](auto& b) { put<uint16_t>(b, kEnd + 8, 3); },
         "directory entry 2 of 3 runs into the end record"},
        {"entry signature", [](auto& b) { put<uint32_t>(b, kEntry2, 0x12345678); },
         "directory entry 1 has the signature 0x12345678"},
        {"name past the directory", [](auto& b) { put<uint16_t>(b, kEntry2 + 22, 300); },
         "the name and dependencies of directory entry 1 (resource 2) run into the end record"},
        {"stored size differs from size", [](auto& b) { put<uint32_t>(b, kEntry1 + 14, 99); },
         "resource 1 stores 99 bytes but has the size 100"},
        {"local header past the directory", [](auto& b) { put<uint64_t>(b, kEntry1 + 28, 220); },
         "the local header of resource 1 at 220 lies outside"},
        {"local header inside the package header", [](auto& b) { put<uint64_t>(b, kEntry1 + 28, 2); },
         "the local header of resource 1 at 2 lies outside"},
        {"local name length", [](auto& b) { put<uint16_t>(b, kLocal1 + 22, 4); },
         "resource 1: the local name length 4 differs from the directory's 3"},
        {"data into the directory",
         [](auto& b) {
             // Both size fields change together; otherwise the check that they are equal would
             // refuse the package first. The data starts at 137 + 26 + 5 = 168, so 200 bytes would
             // end at 368, beyond the directory at 232.
             put<uint32_t>(b, kEntry2 + 14, 200);
             put<uint32_t>(b, kEntry2 + 18, 200);
         },
         "the 200 bytes of resource 2 at 168 run into the directory at 232"},
        {"dependency past the data", [](auto& b) { put<uint32_t>(b, kEntry2 + 41, 57); },
         "resource 2: dependency 1 at offset 57 does not lie inside its 64 bytes of data"},
        {"dependency on itself", [](auto& b) { put<int32_t>(b, kEntry2 + 45, 2); },
         "resource 2 depends on itself"},
        {"unknown type", [](auto& b) { put<uint16_t>(b, kEntry1 + 8, 77); },
         "resource 1 (\"tex\") has type 77, for which no streamer is registered"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> bytes = basePackage();
        row.corrupt(bytes);
        const std::string path = writeFile("refusal.pkg", bytes);
        // A new loader for each row keeps the lookups below free of anything an earlier row could
        // have left. The log capture has to exist before the mount, since the reason is logged
        // there.
        LoaderRig rig;
        LogCapture log;
        EXPECT_FALSE(rig.loader->mount(path));
        EXPECT_TRUE(log.contains("Package " + path + " is not mounted: ")) << log.text();
        EXPECT_TRUE(log.contains(row.message)) << log.text();
        EXPECT_TRUE(rig.loader->getResourcesWithType(4).empty());
        EXPECT_TRUE(rig.loader->getResourcesWithType(25).empty());
        EXPECT_EQ(rig.loader->getResourceName("tex"), -1);
        // Loading an id of the refused package must end without reaching the streamer, which shows
        // that no entry slipped into the index.
        rig.loader->blockingLoad(1);
        EXPECT_FALSE(rig.loader->isLoaded(1));
        EXPECT_EQ(rig.block->madeCount.load(), 0);
    }
}

TEST(PackageRefusal, DependencyCyclesAndTooDeepChainsAreRefused) {
    // Resource 1 depends on 2, 2 on 3 and so on up to 70, which depends on nothing. The chain has
    // no cycle, so only the depth limit of 64 can refuse it.
    std::vector<mw::PackageResource> deep;
    for (int32_t id = 1; id <= 70; ++id) {
        deep.push_back(resource(id, 4, "r" + std::to_string(id), pattern(8, 0),
                                id < 70 ? std::vector<PackageDependencyPair>{{0, id + 1}}
                                        : std::vector<PackageDependencyPair>{}));
    }
    // In the second row the pairs stand in the local headers alone, so the cycle 1 to 2 to 3 and
    // back to 1 is found only if the index reads those pairs too.
    const struct {
        const char* what;
        std::vector<uint8_t> package;
        const char* message;
    } rows[] = {
        {"two resources on each other",
         packageOf(
             {resource(1, 4, "a", pattern(8, 0), {{0, 2}}), resource(2, 4, "b", pattern(8, 0), {{0, 1}})}),
         "form a cycle"},
        {"a cycle through local dependency pairs",
         packageOf({resource(1, 4, "a", pattern(16, 0), {{0, 2}}, false),
                    resource(2, 4, "b", pattern(16, 0), {{8, 3}}, false),
                    resource(3, 4, "c", pattern(16, 0), {{0, 1}}, false)}),
         "form a cycle"},
        {"a chain of 70", packageOf(deep), "are more than 64 levels deep"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LoaderRig rig;
        LogCapture log;
        EXPECT_FALSE(rig.loader->mount(writeFile("cycle.pkg", row.package)));
        EXPECT_TRUE(log.contains(row.message)) << log.text();
        EXPECT_TRUE(rig.loader->getResourcesWithType(4).empty());
    }

    // A later package that would close a cycle with an earlier one is refused; the earlier one stays.
    LoaderRig rig;
    LogCapture log;
    ASSERT_TRUE(rig.loader->mount(writeFile("cycle_first.pkg", basePackage())));
    // Neither package has a cycle of its own. The base has 2 depending on 1, and this one would
    // replace 1 with a resource depending on 2, so the check has to cover the merged index.
    EXPECT_FALSE(rig.loader->mount(
        writeFile("cycle_second.pkg", packageOf({resource(1, 4, "tex2", pattern(16, 0), {{0, 2}})}))));
    EXPECT_TRUE(log.contains("form a cycle")) << log.text();
    // A later mount normally replaces an id, so finding the old name and not the new one shows
    // that the refused package changed nothing. Loading 2 then still brings in the first package's
    // resource 1.
    EXPECT_EQ(rig.loader->getResourceName("tex"), 1);
    EXPECT_EQ(rig.loader->getResourceName("tex2"), -1);
    rig.loader->blockingLoad(2);
    EXPECT_TRUE(rig.loader->isLoaded(2));
    EXPECT_EQ(rig.loader->referenceCount(1), 1u);
    rig.loader->release_all();
}

// A file that cannot be opened gets the same log prefix as a damaged one, with its own reason.
TEST(PackageRefusal, AMissingFileIsNotMounted) {
    LoaderRig rig;
    LogCapture log;
    const std::string path = std::string(MW_TEST_BINARY_DIR) + "/no_such.pkg";
    EXPECT_FALSE(rig.loader->mount(path));
    EXPECT_TRUE(log.contains("Package " + path + " is not mounted: the file does not open")) << log.text();
}

TEST(PackageManifest, TokensOutsideTheAssetFolderAndMissingFilesAreLeftOut) {
    const std::string folder = std::string(MW_TEST_BINARY_DIR) + "/manifest_assets";
    std::filesystem::create_directories(folder + "/sub");
    // One byte is enough, because the manifest step only lists files that exist and does not mount
    // them.
    for (const char* name : {"a.pkg", "b.pkg", "c.pkg", "sub/d.pkg"}) {
        std::ofstream(folder + "/" + name) << "x";
    }
    // This file really exists one level above the asset folder, so its two manifest entries can
    // only be dropped for stepping out, not for being missing.
    std::ofstream(std::string(MW_TEST_BINARY_DIR) + "/outside.pkg") << "x";
    // Spaces, tabs and newlines all separate tokens. One leading slash is accepted and read as
    // relative to the asset folder, so /a.pkg becomes a.pkg in it, while two slashes count as an
    // absolute path.
    std::ofstream(folder + "/pkg.manifest")
        << "/a.pkg b.pkg\n\tc.pkg  ../outside.pkg //etc/passwd sub/../../outside.pkg sub/d.pkg missing.pkg\n"
           "sub/..x.pkg /";

    mw::CVars settings;
    settings.set("AssetPath", new mw::CVarString(folder));
    settings.set("PkgManifestFile", new mw::CVarString("/pkg.manifest"));
    NorvaneEngine::Loader::ResourceScenarioLoader source(settings, nullptr, nullptr);
    LogCapture log;
    const auto list = source.loadPkgManifest();
    std::vector<std::string> paths;
    // The list holds pointers, so the values are copied out to compare text instead of addresses.
    for (const auto& path : list) {
        paths.push_back(path->value);
    }
    const std::string f = folder + "/";
    // The surviving entries keep the manifest's order, and a path into a subfolder is allowed.
    EXPECT_EQ(paths, (std::vector<std::string>{f + "a.pkg", f + "b.pkg", f + "c.pkg", f + "sub/d.pkg"}));
    EXPECT_TRUE(log.contains("Manifest entry ../outside.pkg is left out: it steps out of the asset folder"))
        << log.text();
    EXPECT_TRUE(log.contains("Manifest entry sub/../../outside.pkg is left out: it steps out")) << log.text();
    EXPECT_TRUE(log.contains("Manifest entry //etc/passwd is left out: it is an absolute path"))
        << log.text();
    // After its leading slash is taken off, this token has nothing left to name a file.
    EXPECT_TRUE(log.contains("Manifest entry / is left out: it names no file")) << log.text();
    EXPECT_TRUE(log.contains("File " + f + "missing.pkg not found!")) << log.text();
    // "..x.pkg" is a file name, not a step out of the folder.
    EXPECT_TRUE(log.contains("File " + f + "sub/..x.pkg not found!")) << log.text();

    // No folder: an empty list and the debug line.
    mw::CVars none;
    NorvaneEngine::Loader::ResourceScenarioLoader bare(none, nullptr, nullptr);
    EXPECT_TRUE(bare.loadPkgManifest().empty());
    EXPECT_TRUE(log.contains("No 'AssetPath' or 'PkgManifestFile' given.")) << log.text();
}

} // namespace
