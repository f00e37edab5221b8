/*
 * Checks the scene file writer against the reader and against the byte layout itself. Most tests
 * write the fixture scene to memory, then either read it back and compare or look at raw offsets,
 * which catches a mistake that writer and reader share. completeQarScene fills in the derived
 * fields, and a scene has to go through it before it can equal one that was read back. Other tests
 * cover scenes the writer must refuse, absent sections, and writing to disk.
 */
#include "support/QarFixture.h"

#include "src/loader/AssetFile.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"
#include "tools/qarwriter/QarWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace mw {
namespace {

using test::get32;
using test::get64;
using test::makeFixtureScene;
using test::sectionOffset;
using test::sectionSize;

// Despite the name, a failed write does not end the test: EXPECT records it, and the bytes are
// returned as they are.
std::vector<uint8_t> writeOrDie(const QarScene& scene) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(writeQar(scene, bytes, &error)) << error;
    return bytes;
}

// The writer gets the plain fixture and the comparison uses a completed one, so this also shows
// that writing fills in the derived fields without the caller's help.
TEST(QarRoundTrip, EverySectionReadsBackAsWritten) {
    QarScene expected = makeFixtureScene();
    completeQarScene(expected);
    const std::vector<uint8_t> bytes = writeOrDie(makeFixtureScene());

    QarMemoryStream stream(bytes.data(), bytes.size());
    QarReader reader(stream);
    QarScene back;
    ASSERT_TRUE(reader.readScene(back)) << reader.error();

    EXPECT_EQ(back.flag, 1u);
    EXPECT_EQ(back.names, expected.names);
    // The sections are compared one by one so that a failure names the one that differs; the
    // comparison of whole scenes at the end covers whatever this list leaves out.
    EXPECT_TRUE(back.textures == expected.textures);
    EXPECT_TRUE(back.cubemaps == expected.cubemaps);
    EXPECT_TRUE(back.shaders == expected.shaders);
    EXPECT_TRUE(back.vertexLayouts == expected.vertexLayouts);
    EXPECT_TRUE(back.meshes == expected.meshes);
    EXPECT_TRUE(back.materialDescriptors == expected.materialDescriptors);
    EXPECT_TRUE(back.uniformData == expected.uniformData);
    EXPECT_TRUE(back.materials == expected.materials);
    EXPECT_TRUE(back.samplers == expected.samplers);
    EXPECT_TRUE(back.materialExtras == expected.materialExtras);
    EXPECT_EQ(back.treeNodeCount, 6u);
    EXPECT_TRUE(back.nodes == expected.nodes);
    EXPECT_TRUE(back.cameras == expected.cameras);
    EXPECT_TRUE(back.lights == expected.lights);
    EXPECT_TRUE(back.timeline == expected.timeline);
    // The next line dereferences the optional, so the test has to stop here if it is empty.
    ASSERT_TRUE(back.animations.has_value());
    EXPECT_TRUE(*back.animations == *expected.animations);
    EXPECT_TRUE(back == expected);
}

// Works out block sizes and counts by hand from the fixture's contents, without writing a file. A
// change to the fixture or to a record's layout means redoing these sums.
TEST(QarRoundTrip, DerivedFieldsFollowTheLayoutRules) {
    QarScene s = makeFixtureScene();
    completeQarScene(s);
    // 36 + 3 sizes + 64 + 16 + 4 texel bytes.
    EXPECT_EQ(s.textures[0].header.mipCount, 3u);
    // 132 bytes: the three size words take 12 and the texels 84.
    EXPECT_EQ(s.textures[0].header.blockSize, 36u + 12 + 84);
    // 36 + 4 sizes + 23 texel bytes, padded to 4.
    EXPECT_EQ(s.textures[2].header.blockSize, 76u);
    // Cubemap: 2 mips x 6 faces.
    EXPECT_EQ(s.cubemaps[0].header.mipCount, 2u);
    // 12 images need 12 size words (48 bytes). Six faces of 32 bytes and six of 8 bring the record
    // to 324.
    EXPECT_EQ(s.cubemaps[0].header.blockSize, 36u + 48 + 6 * 32 + 6 * 8);
    EXPECT_EQ(s.shaders[0].header.codeSize, 116u); // 29 words: the smallest valid vertex module
    // 252 bytes: four vertices of 48 bytes and six 4-byte indices after the 36-byte head.
    EXPECT_EQ(s.meshes[0].header.blockSize, 36u + 4 * 48 + 4 * 6);
    // 20 + 2 stages + 4 bindings, one with an extra entry.
    EXPECT_EQ(s.materialDescriptors[0].head.blockSize, 20u + 16 + 4 * 36 + 8);
    // A binding block is 36 bytes, and its one extra entry adds 8. The descriptor's total above
    // counts those 8 bytes once more.
    EXPECT_EQ(s.materialDescriptors[0].bindings[3].block.blockSize, 44u);
    // Root: 60 + 5 children; render node: 60 + mesh + 1 material.
    EXPECT_EQ(s.nodes[5].block.blockSize, 80u);
    EXPECT_EQ(s.nodes[0].block.blockSize, 68u);
    // A node without a mesh gets kQarNoIndex, since 0 would name the first mesh.
    EXPECT_EQ(s.nodes[1].meshIndex, kQarNoIndex);
    EXPECT_EQ(s.timeline[0].head.blockSize, 12u + 2 * 52);
    EXPECT_EQ(s.animations->head.frameCount, 4);
}

// Unlike readScene, readAll gives texel levels as ranges in the file, and readData then fetches
// one range. The test checks the ranges, one payload, and the stride and vertex count of each
// mesh.
TEST(QarRoundTrip, ReaderRecordsLocatePayloadsAndMeshCounts) {
    const std::vector<uint8_t> bytes = writeOrDie(makeFixtureScene());
    QarMemoryStream stream(bytes.data(), bytes.size());
    QarReader reader(stream);
    QarRecords records;
    ASSERT_TRUE(reader.readAll(records)) << reader.error();

    ASSERT_EQ(records.meshes.size(), 2u);
    EXPECT_EQ(records.meshes[0].stride, 48u);
    // Mesh 0 stores 192 bytes of vertices, and 192 / 48 gives 4.
    EXPECT_EQ(records.meshes[0].vertexCount, 4u);
    EXPECT_EQ(records.meshes[1].stride, 12u);
    EXPECT_EQ(records.meshes[1].vertexCount, 3u);

    // Level 1 of the first texture starts after the header, the three sizes and level 0.
    const uint64_t t0 = sectionOffset(bytes, QarSection::Textures);
    ASSERT_EQ(records.textures[0].levels.size(), 3u);
    // The range starts 112 bytes into the section and is 16 bytes long, the size of mip 1.
    EXPECT_EQ(records.textures[0].levels[1], (QarDataRange{t0 + 36 + 12 + 64, 16}));
    // Cubemap images in mip-major order: mip 1 face 0 is image 6.
    ASSERT_EQ(records.cubemaps[0].levels.size(), 12u);
    // An image's index is mip * 6 + face, so 6 is the first face of the smaller mip, with 8 bytes
    // against 32 in mip 0.
    EXPECT_EQ(records.cubemaps[0].levels[6].size, 8u);
    std::vector<uint8_t> texels;
    ASSERT_TRUE(reader.readData(records.cubemaps[0].levels[6], texels));
    EXPECT_EQ(texels, makeFixtureScene().cubemaps[0].levels[6]);
}

// Reads the header and some fields straight from the bytes, without QarReader, so the format
// cannot shift unnoticed when writer and reader change together.
TEST(QarHeader, LayoutIsByteExact) {
    const QarScene scene = makeFixtureScene();
    const std::vector<uint8_t> bytes = writeOrDie(scene);
    ASSERT_GT(bytes.size(), 264u);

    // Section k: u64 offset at 16k, u64 size at 16k + 8; the flag at 256.
    EXPECT_EQ(get64(bytes, 256), 1u);
    EXPECT_EQ(sectionOffset(bytes, QarSection::Textures), 272u); // 264 rounded up to 16
    // Holds the end of the last thing seen, at first the header's. The first gap is thus bytes 264
    // to 271, which must be zero like the padding between sections.
    uint64_t previousEnd = 264;
    for (uint32_t k = 0; k < kQarSectionCount; ++k) {
        const uint64_t offset = get64(bytes, 16 * k);
        const uint64_t size = get64(bytes, 16 * k + 8);
        ASSERT_NE(size, 0u) << "section " << k; // the fixture fills every section
        EXPECT_EQ(offset % 16, 0u) << "section " << k;
        // Sections must lie in index order and must not overlap.
        EXPECT_GE(offset, previousEnd) << "section " << k;
        for (uint64_t gap = previousEnd; gap < offset; ++gap) {
            EXPECT_EQ(bytes[gap], 0) << "padding before section " << k;
        }
        previousEnd = offset + size;
    }
    // Nothing may follow the last section, not even padding.
    EXPECT_EQ(previousEnd, bytes.size());

    // Fixed-size sections: exact record counts.
    EXPECT_EQ(sectionSize(bytes, QarSection::Samplers), 2u * 56);
    EXPECT_EQ(sectionSize(bytes, QarSection::MaterialExtras), 2u * 16);
    EXPECT_EQ(sectionSize(bytes, QarSection::Cameras), 32u);
    EXPECT_EQ(sectionSize(bytes, QarSection::Lights), 2u * 48);
    uint64_t nameBytes = 0;
    for (const std::string& name : scene.names) {
        // A name is a 4-byte length and its characters, with no terminator and no padding.
        nameBytes += 4 + name.size();
    }
    EXPECT_EQ(sectionSize(bytes, QarSection::Names), nameBytes);

    // A few field offsets inside records, read from the raw bytes.
    const uint64_t tex = sectionOffset(bytes, QarSection::Textures);
    EXPECT_EQ(get32(bytes, tex + 4), 3u);   // format
    EXPECT_EQ(get32(bytes, tex + 12), 4u);  // width
    EXPECT_EQ(get32(bytes, tex + 24), 3u);  // mipCount
    EXPECT_EQ(get32(bytes, tex + 36), 64u); // size of level 0
    const uint64_t cam = sectionOffset(bytes, QarSection::Cameras);
    EXPECT_EQ(get32(bytes, cam + 4), 1u);           // nodeIndex
    EXPECT_EQ(bytes[cam + 28], 1);                  // active
    EXPECT_EQ(get32(bytes, cam + 24), kQarNoIndex); // targetNodeIndex
    const uint64_t nodes = sectionOffset(bytes, QarSection::Nodes);
    EXPECT_EQ(get32(bytes, nodes), 6u);          // treeNodeCount
    // The extra 4 steps over treeNodeCount to the start of node 0.
    EXPECT_EQ(get32(bytes, nodes + 4 + 44), 1u); // node 0 materialCount
    EXPECT_EQ(get32(bytes, nodes + 4 + 60), 0u); // node 0 meshIndex
    const uint64_t anim = sectionOffset(bytes, QarSection::Animations);
    EXPECT_EQ(get32(bytes, anim + 4), 2u);       // channelCount
    EXPECT_EQ(get32(bytes, anim + 8), 4u);       // frameCount
    // Channel 0 starts right after the 12-byte section head. Its nodeIndex takes 8 bytes, unlike
    // the 4-byte node indices of cameras.
    EXPECT_EQ(get64(bytes, anim + 12), 0u);      // channel 0 nodeIndex (u64)
    EXPECT_EQ(get32(bytes, anim + 12 + 16), 2u); // channel 0 translation keys
    const uint64_t names = sectionOffset(bytes, QarSection::Names);
    EXPECT_EQ(get32(bytes, names), 6u); // "albedo"
    EXPECT_EQ(std::string(bytes.begin() + names + 4, bytes.begin() + names + 10), "albedo");
}

// Two separate writes must agree byte for byte, so nothing that varies between writes, such as
// uninitialized padding, may reach the file.
TEST(QarWriter, SameSceneGivesSameBytes) {
    const std::vector<uint8_t> first = writeOrDie(makeFixtureScene());
    const std::vector<uint8_t> second = writeOrDie(makeFixtureScene());
    EXPECT_EQ(first, second);

    // Reading the file and writing what was read gives the file again.
    QarMemoryStream stream(first.data(), first.size());
    QarReader reader(stream);
    QarScene back;
    ASSERT_TRUE(reader.readScene(back)) << reader.error();
    // The scene read back already has its derived fields filled in, so completing it again must
    // not change them.
    EXPECT_EQ(writeOrDie(back), first);
}

// Cameras, lights, timeline events and animation channels refer to nodes by index, so they are
// removed together with the nodes; otherwise their indices would point at nothing.
TEST(QarWriter, AbsentSectionsHaveZeroSize) {
    QarScene scene = makeFixtureScene();
    scene.nodes.clear();
    scene.treeNodeCount = 0;
    scene.cameras.clear();
    scene.lights.clear();
    scene.timeline.clear();
    scene.animations.reset();
    const std::vector<uint8_t> bytes = writeOrDie(scene);
    for (QarSection s : {QarSection::Nodes, QarSection::Cameras, QarSection::Lights, QarSection::Timeline,
                         QarSection::Animations}) {
        EXPECT_EQ(sectionSize(bytes, s), 0u) << static_cast<int>(s);
    }
    QarMemoryStream stream(bytes.data(), bytes.size());
    QarReader reader(stream);
    QarScene back;
    ASSERT_TRUE(reader.readScene(back)) << reader.error();
    EXPECT_FALSE(back.animations.has_value());
    EXPECT_TRUE(back.nodes.empty());

    // A keyframe section with no channels and no frames is still present (12 bytes).
    scene.animations = QarAnimations{};
    // An empty animations value differs from an absent one: the first still writes its section
    // head, the second gives size 0.
    EXPECT_EQ(sectionSize(writeOrDie(scene), QarSection::Animations), 12u);
}

// Each case breaks one rule in a fresh fixture. The writer must refuse it with a message that
// names the problem and must leave the output empty.
TEST(QarWriter, RefusesScenesTheEngineCouldNotUse) {
    struct Case {
        const char* what;
        std::function<void(QarScene&)> change;
        const char* message;
    };
    // Several values sit right at a limit: a name of 257 characters, and index 3 in a mesh with
    // vertices 0 to 2. Dropping one cubemap image leaves 11, which six faces do not divide.
    const Case cases[] = {
        {"two nodes with one name",
         [](QarScene& s) { s.nodes[3].block.nameIndex = s.nodes[0].block.nameIndex; }, "share the name"},
        {"cubemap images not a multiple of the layers", [](QarScene& s) { s.cubemaps[0].levels.pop_back(); },
         "not a whole number of mips"},
        {"name longer than 256 bytes", [](QarScene& s) { s.names[0] = std::string(257, 'x'); },
         "more than 256"},
        {"render type for a missing material", [](QarScene& s) { s.materialExtras[1].materialIndex = 9; },
         "materialIndex 9"},
        {"texel level of the wrong size", [](QarScene& s) { s.textures[1].levels[0].resize(60); }, "need 64"},
        {"index past the vertices", [](QarScene& s) { s.meshes[1].indices[2] = 3; },
         "not below the 3 vertices"},
        {"node with two parents", [](QarScene& s) { s.nodes[0].childIndices = {3}; }, "already a child"},
        {"cycle below the root",
         [](QarScene& s) {
             // Node 3 leaves the root's list and becomes its own only child. It still has just one
             // parent, so the check for a second parent cannot catch it; only following the tree
             // from the top shows that it is cut off.
             s.nodes[5].childIndices = {0, 1, 2, 4};
             s.nodes[3].childIndices = {3};
         },
         "not reached from a top-level node"},
    };
    for (const Case& c : cases) {
        QarScene scene = makeFixtureScene();
        c.change(scene);
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(writeQar(scene, bytes, &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(bytes.empty()) << c.what;
    }
}

// The file on disk must match the bytes made in memory, and it must also load through the engine's
// own file stream, which the other tests replace with a memory stream.
TEST(QarWriter, WritesFiles) {
    const std::string path = std::string(MW_TEST_BINARY_DIR) + "/qarwriter_fixture.qar";
    std::string error;
    ASSERT_TRUE(writeQarFile(makeFixtureScene(), path, &error)) << error;
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, writeOrDie(makeFixtureScene()));

    // The engine's path: the platform file and its unbuffered stream under the reader.
    {
        asset_istream file(path.c_str(), NorvaneEngine::IAssetFile::Binary);
        QarReader reader(file);
        QarScene back;
        ASSERT_TRUE(reader.readScene(back)) << reader.error();
        QarScene expected = makeFixtureScene();
        completeQarScene(expected);
        EXPECT_TRUE(back == expected);
    }
    std::remove(path.c_str());

    // The writer does not create missing directories; it returns false and says so in error.
    EXPECT_FALSE(
        writeQarFile(makeFixtureScene(), std::string(MW_TEST_BINARY_DIR) + "/no/such/dir/x.qar", &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

} // namespace
} // namespace mw
