// Reader checks on small hand-made files. Round trips and the corrupted-file table live with the
// writer (tools/qarwriter/tests), which makes the full fixture scene.

#include "src/loader/qar/QarFormat.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace mw {
namespace {

// A file of the header followed by the given sections, each placed right after the previous one.
std::vector<uint8_t> makeFile(const std::vector<std::pair<QarSection, std::vector<uint8_t>>>& sections) {
    SceneSectionTable header;
    std::vector<uint8_t> body;
    for (const auto& [section, bytes] : sections) {
        header[section] = {sizeof(SceneSectionTable) + body.size(), bytes.size()};
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> file(sizeof(header) + body.size());
    std::memcpy(file.data(), &header, sizeof(header));
    std::copy(body.begin(), body.end(), file.begin() + sizeof(header));
    return file;
}

template <class T> void append(std::vector<uint8_t>& out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

TEST(QarFormat, LevelByteSizes) {
    struct Case {
        uint32_t format, width, height, depth;
        uint64_t bytes;
    };
    const Case cases[] = {
        {3, 4, 4, 1, 64},  // RGBA8
        {19, 2, 2, 1, 16}, // RGBA8 sRGB
        {41, 0, 0, 1, 8},  // RGBA16F, extents floored to 1
        {0, 3, 3, 3, 27},  // R8, 3D
        {52, 2, 1, 1, 24}, // RGB32F
        {88, 4, 4, 1, 8},  // BC4: one 8-byte block
        {90, 5, 5, 1, 64}, // BC7: 2x2 blocks of 16 bytes
        {90, 1, 1, 1, 16}, // BC7: a partial block is a whole block
        {92, 4, 4, 1, 0},  // no known texel size
        {93, 4, 4, 1, 0},
        {54, 5, 4, 1, 16}, // ETC2 RGB8: 2x1 blocks of 8 bytes
        {57, 4, 4, 1, 16}, // ETC2 RGBA8 sRGB: one 16-byte block
        {58, 8, 8, 1, 32}, // R11 EAC
        {60, 4, 4, 1, 16}, // ASTC 4x4
        {78, 13, 6, 1, 48}, // ASTC 6x6 sRGB: 3x1 blocks
        {61, 5, 4, 1, 0},  // ASTC 5x4: not square, no known layout
        {53, 0xffffffff, 0xffffffff, 0xffffffff, std::numeric_limits<uint64_t>::max()}, // saturates
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qarLevelByteSize(c.format, c.width, c.height, c.depth), c.bytes)
            << "format " << c.format << " " << c.width << "x" << c.height << "x" << c.depth;
    }
}

TEST(QarFormat, VertexStrides) {
    struct Case {
        std::vector<uint32_t> formats;
        uint64_t stride;
    };
    const Case cases[] = {
        {{52, 51}, 20},         // position + uv0
        {{52, 51, 52, 53}, 48}, // the standard mesh layout
        {{20}, 4},              // four 8-bit components
        {{3, 1}, 6},            // RGBA8 + RG8
        {{41, 38}, 10},         // RGBA16F + R16F
        {{54, 99}, 0},          // formats above 53 count 0
        {{}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qarVertexStride(c.formats.data(), uint32_t(c.formats.size())), c.stride);
    }
}

TEST(QarReaderFile, HeaderOnlyFileIsAnEmptyScene) {
    const std::vector<uint8_t> file = makeFile({});
    ASSERT_EQ(file.size(), 264u);
    QarMemoryStream stream(file.data(), file.size());
    QarReader reader(stream);
    QarScene scene;
    ASSERT_TRUE(reader.readScene(scene)) << reader.error();
    EXPECT_TRUE(scene == QarScene{});
    EXPECT_TRUE(reader.error().empty());
}

TEST(QarReaderFile, VertexCountFollowsTheLayoutStride) {
    // Position (3 floats) + uv0 (2 floats): stride 20 bytes = 5 words; 50 words are 10 vertices.
    std::vector<uint8_t> layouts;
    append(layouts, VertexDescriptorBlock{16, 2});
    append(layouts, uint32_t(52));
    append(layouts, uint32_t(51));
    std::vector<uint8_t> meshes;
    MeshDataBlock mesh;
    mesh.blockSize = 36 + 4 * 50 + 4 * 3;
    mesh.vertexWordCount = 50;
    mesh.indexCount = 3;
    append(meshes, mesh);
    meshes.resize(meshes.size() + 4 * 50, 0);
    for (uint32_t i : {0u, 9u, 5u}) {
        append(meshes, i);
    }
    const std::vector<uint8_t> file =
        makeFile({{QarSection::VertexLayouts, layouts}, {QarSection::Meshes, meshes}});

    QarMemoryStream stream(file.data(), file.size());
    QarReader reader(stream);
    QarRecords records;
    ASSERT_TRUE(reader.readAll(records)) << reader.error();
    ASSERT_EQ(records.meshes.size(), 1u);
    EXPECT_EQ(records.meshes[0].stride, 20u);
    EXPECT_EQ(records.meshes[0].vertexCount, 10u);
    std::vector<uint32_t> vertices, indices;
    ASSERT_TRUE(reader.readMeshData(records.meshes[0], 0, vertices, indices)) << reader.error();
    EXPECT_EQ(vertices.size(), 50u);
    EXPECT_EQ(indices, (std::vector<uint32_t>{0, 9, 5}));
}

TEST(QarReaderFile, NameTableEntries) {
    std::vector<uint8_t> names;
    append(names, uint32_t(0)); // an empty name: the next entry starts 4 bytes on
    append(names, uint32_t(2));
    names.push_back('a');
    names.push_back('b');
    append(names, uint32_t(256)); // the longest name allowed
    names.resize(names.size() + 256, 'n');
    const std::vector<uint8_t> file = makeFile({{QarSection::Names, names}});

    QarMemoryStream stream(file.data(), file.size());
    QarReader reader(stream);
    ASSERT_TRUE(reader.readHeader());
    std::vector<std::string> table;
    ASSERT_TRUE(reader.readNames(table)) << reader.error();
    EXPECT_EQ(table, (std::vector<std::string>{"", "ab", std::string(256, 'n')}));
}

TEST(QarReaderFile, PackageFormHoldsResourceIds) {
    auto ids = [](std::vector<uint32_t> values) {
        std::vector<uint8_t> bytes;
        for (uint32_t v : values) {
            append(bytes, v);
        }
        return bytes;
    };
    const std::vector<uint8_t> file = makeFile({{QarSection::Textures, ids({7, 9})},
                                                {QarSection::Cubemaps, ids({4})},
                                                {QarSection::Shaders, ids({1, 2, 3})}});
    QarMemoryStream stream(file.data(), file.size());
    QarReader reader(stream);
    QarRecords records;
    ASSERT_TRUE(reader.readAll(records, true)) << reader.error();
    EXPECT_EQ(records.textureIds, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(records.cubemapIds, (std::vector<uint32_t>{4}));
    EXPECT_EQ(records.shaderIds, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(records.shaderCount(), 3u);
    EXPECT_TRUE(records.textures.empty());

    // The same bytes are no texture records.
    EXPECT_FALSE(reader.readAll(records, false));

    std::vector<uint8_t> partial = ids({1});
    partial.push_back(0);
    const std::vector<uint8_t> bad = makeFile({{QarSection::Shaders, partial}});
    QarMemoryStream badStream(bad.data(), bad.size());
    QarReader badReader(badStream);
    EXPECT_FALSE(badReader.readAll(records, true));
    EXPECT_NE(badReader.error().find("not a whole number of resource ids"), std::string::npos)
        << badReader.error();
}

TEST(QarReaderFile, UnusableStreamsAndCallsFail) {
    std::istringstream closed("");
    closed.setstate(std::ios::badbit);
    QarReader fromClosed(closed);
    EXPECT_FALSE(fromClosed.readHeader());
    EXPECT_NE(fromClosed.error().find("did not open"), std::string::npos) << fromClosed.error();

    const std::vector<uint8_t> file = makeFile({});
    QarMemoryStream stream(file.data(), file.size());
    QarReader reader(stream);
    std::vector<std::string> names;
    EXPECT_FALSE(reader.readNames(names)); // before the header
    EXPECT_NE(reader.error().find("header has not been read"), std::string::npos);

    ASSERT_TRUE(reader.readHeader());
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(reader.readData({260, 8}, bytes)); // past the end of the file
    EXPECT_FALSE(reader.readData({std::numeric_limits<uint64_t>::max(), 2}, bytes));
    EXPECT_TRUE(bytes.empty());
}

} // namespace
} // namespace mw
