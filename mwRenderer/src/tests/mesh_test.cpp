// Mesh layouts, buffers and uploads, the bounding sphere and the built-in unit cube.

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/DefaultMeshes.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace mwRenderer;
using fakegfx::state;

namespace {

// Member order matters: manager is initialised from state().manager(), so the fake has to be set
// up first. Destruction runs in reverse, which keeps the fake alive until the manager has released
// its resources.
class MeshTest : public ::testing::Test {
protected:
    fakegfx::Scope fake;
    RenderResourceManager manager{state().manager()};
};

TEST(MeshFormatSize, ByteSizesOfAttributeFormats) {
    struct Case {
        std::uint32_t format;
        std::uint32_t bytes;
    };
    // Codes without a byte size, the out-of-range 0xFFFFFFFF among them, give 0 instead of
    // failing. Layout code relies on that, as the next test shows.
    const Case cases[] = {{0, 1},   {1, 2},   {2, 3},  {3, 4},  {19, 4},  {20, 4},  {21, 4},         {22, 2},
                          {25, 8},  {38, 2},  {41, 8}, {42, 4}, {44, 12}, {49, 16}, {50, 4},         {51, 8},
                          {52, 12}, {53, 16}, {54, 0}, {88, 0}, {93, 0},  {94, 0},  {0xFFFFFFFFu, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(getFormatByteSize(c.format), c.bytes) << c.format;
    }
}

TEST_F(MeshTest, LayoutOffsetsStridesAndSemantics) {
    // Sizes 12, 8, 12 and 16 bytes put the attributes at offsets 0, 12, 20 and 32, with a stride
    // of 48.
    const VertexAttribute first[4] = {
        {mwGfx::MW_FORMAT_RGB32_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0)},
        {mwGfx::MW_FORMAT_RG32_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0)},
        {mwGfx::MW_FORMAT_RGB32_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_NORMAL, 0)},
        {mwGfx::MW_FORMAT_RGBA32_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TANGENT, 0)},
    };
    // The middle format is block-compressed and has no size per element, so the attribute after it
    // starts at the same offset: 4, 0 and 4 bytes give offsets 0, 4, 4 and a stride of 8.
    const VertexAttribute second[3] = {
        {mwGfx::MW_FORMAT_RGBA8_UNORM, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_COLOR, 0)},
        {mwGfx::MW_FORMAT_ETC2_RGB8_UNORM, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_BONE_INDEX, 0)},
        {mwGfx::MW_FORMAT_RG16_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0)}, // repeats uv0
    };
    const VertexBufferLayout layouts[2] = {{first, 4}, {second, 3}};
    SharedPtr<Mesh> mesh = manager.createMesh();
    mesh->initialize(layouts, 2, mwGfx::MW_FORMAT_R16_UINT, 4);

    ASSERT_EQ(mesh->getVertexBufferCount(), 2u);
    const VertexAttribute* attributes = nullptr;
    const std::uint32_t* offsets = nullptr;
    std::uint64_t count = 0;
    mesh->getVertexBufferLayout(0, attributes, offsets, count);
    EXPECT_EQ(std::vector<std::uint32_t>(offsets, offsets + count),
              (std::vector<std::uint32_t>{0, 12, 20, 32}));
    EXPECT_EQ(mesh->getVertexBufferStride(0), 48u);
    mesh->getVertexBufferLayout(1, attributes, offsets, count);
    // A format without a size takes no room.
    EXPECT_EQ(std::vector<std::uint32_t>(offsets, offsets + count), (std::vector<std::uint32_t>{0, 4, 4}));
    EXPECT_EQ(mesh->getVertexBufferStride(1), 8u);

    // Values that no valid lookup could return, so it is clear that the call wrote both outputs.
    std::uint64_t buffer = 99;
    std::uint64_t attribute = 99;
    ASSERT_TRUE(mesh->getMappingForSemantic(makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0), buffer,
                                            attribute));
    EXPECT_EQ(buffer, 1u); // the later attribute wins
    EXPECT_EQ(attribute, 2u);
    ASSERT_TRUE(
        mesh->getMappingForSemantic(makeAttributeSemantic(ATTRIBUTE_SEMANTIC_NORMAL, 0), buffer, attribute));
    EXPECT_EQ(buffer, 0u);
    EXPECT_EQ(attribute, 2u);
    // A failed lookup returns false and leaves the caller's variable as it was, which the check of
    // buffer below confirms.
    buffer = attribute = 7;
    EXPECT_FALSE(mesh->getMappingForSemantic(makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 1), buffer,
                                             attribute));
    EXPECT_EQ(buffer, 7u);
    EXPECT_EQ(mesh->getIndexFormat(), mwGfx::MW_FORMAT_R16_UINT);
    EXPECT_EQ(mesh->getPrimitiveTopology(), 4u);

    // The layout id is the manager's: a second mesh of the same layout shares it.
    SharedPtr<Mesh> twin = manager.createMesh();
    // Index format and topology differ from the first mesh on purpose: the layout id depends on
    // the vertex layouts alone.
    twin->initialize(layouts, 2, mwGfx::MW_FORMAT_R32_UINT, 3);
    EXPECT_EQ(twin->getVertexBufferLayoutId(), mesh->getVertexBufferLayoutId());
}

TEST_F(MeshTest, PoolFormCreatesSizedBuffersWithTheirUsage) {
    // A managed pool: it goes away by itself once its last resource is released, so this test
    // never destroys it.
    ResourcePool* pool = manager.createResourcePool(true);
    SharedPtr<Mesh> mesh = manager.createMesh();
    const DefaultMeshes::MeshData* cube = DefaultMeshes::getUnitCube();
    const VertexBufferLayout layout{cube->layout, cube->attributeCount};
    mesh->initialize(pool, &layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3, cube->vertexCount, cube->indexCount, 1,
                     1);
    // The buffers are inspected only after this call, which gives the pool's resources their
    // memory.
    pool->allocate();
    ASSERT_NE(mesh->getVertexBuffer(0), nullptr);
    // 24 vertices of 12 floats, 48 bytes each, make 1152 bytes. The index buffer below has 36
    // indices of 4 bytes, 144 in all.
    EXPECT_EQ(mesh->getVertexBuffer(0)->getSize(), 24u * 48u);
    EXPECT_EQ(mesh->getVertexBuffer(0)->getUsage(), 1u | 16u);
    EXPECT_EQ(mesh->getIndexBuffer()->getSize(), 36u * 4u);
    EXPECT_EQ(mesh->getIndexBuffer()->getUsage(), 1u | 32u);
    EXPECT_EQ(mesh->getIndexCount(), 36u);
    EXPECT_EQ(mesh->getVertexBuffer(0)->getRefCount(), 1u); // the mesh holds the only references

    // Releasing the mesh empties the managed pool, which goes in the same pass.
    mesh.reset();
    // One call has to be enough for both the buffers and the memory block behind them.
    manager.destroyPendingResources();
    EXPECT_EQ(state().live("buffer"), 0);
    EXPECT_EQ(state().live("block"), 0);
}

TEST_F(MeshTest, UploadSizes) {
    // Unlike a managed pool, this one stays until it is destroyed explicitly at the end.
    ResourcePool* pool = manager.createResourcePool(false);
    const VertexAttribute wide[3] = {{mwGfx::MW_FORMAT_RGBA32_FLOAT, 0},
                                     {mwGfx::MW_FORMAT_RGBA32_FLOAT, 1},
                                     {mwGfx::MW_FORMAT_RGBA32_FLOAT, 2}};
    const VertexBufferLayout layout{wide, 3}; // stride 48
    // 100 bytes hold two whole vertices of 48 bytes and leave 4 over, so the cases can tell
    // rounding down to whole vertices from filling the buffer.
    SharedPtr<Buffer> vertices = pool->createBuffer(100, mwGfx::MW_BUFFER_USAGE_VERTEX);
    SharedPtr<Buffer> indices = pool->createBuffer(64, mwGfx::MW_BUFFER_USAGE_INDEX);
    pool->allocate();
    SharedPtr<Mesh> mesh = manager.createMesh();
    mesh->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3);
    // Longer than the largest upload of 96 bytes, so no case reads past the source data.
    std::vector<std::uint8_t> data(200, 0xAB);

    struct Case {
        const char* what;
        std::uint64_t bufferOffset; // the vertex buffer's own byte offset
        std::uint64_t count;
        std::uint64_t byteOffset;
        std::uint64_t expectedOffset;
        std::uint64_t expectedSize; // 0: no upload
    };
    // The two offsets are added and the vertex count is rounded down. With 8 + 4 = 12 bytes
    // skipped, 88 remain, which is one vertex or 48 bytes. An offset of 120 lies beyond the 100
    // bytes; an unsigned subtraction would wrap there to a huge size, so the upload must be
    // dropped.
    const Case cases[] = {
        {"whole buffer", 0, Mesh::kWholeBuffer, 0, 0, 96},
        {"two vertices", 0, 2, 4, 4, 96},
        {"offsets add up", 8, 1, 4, 12, 48},
        {"whole buffer after an offset stays inside", 8, Mesh::kWholeBuffer, 4, 12, 48},
        {"whole buffer past the end uploads nothing", 120, Mesh::kWholeBuffer, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state().bufferUploads.clear();
        // Binding again in each case changes only the offset; the buffer is the same one.
        mesh->setVertexBuffer(0, vertices, c.bufferOffset);
        mesh->uploadVertexData(0, data.data(), c.count, c.byteOffset);
        if (c.expectedSize == 0) {
            EXPECT_TRUE(state().bufferUploads.empty());
            continue;
        }
        ASSERT_EQ(state().bufferUploads.size(), 1u);
        EXPECT_EQ(state().bufferUploads[0].offset, c.expectedOffset);
        EXPECT_EQ(state().bufferUploads[0].bytes.size(), c.expectedSize);
        // Whatever the offsets, the write must end inside the buffer. The case of two vertices at
        // offset 4 ends exactly at byte 100.
        EXPECT_LE(c.expectedOffset + c.expectedSize, vertices->getSize());
    }

    // The mesh is told of 9 indices although the 64 bytes have room for 16. A whole-buffer upload
    // follows the mesh's count and sends 9 * 4 = 36 bytes.
    mesh->setIndexBuffer(indices, 9);
    state().bufferUploads.clear();
    mesh->uploadIndexData(data.data(), Mesh::kWholeBuffer, 0);
    // The count is in indices but the offset is in bytes: two indices make 8 bytes, written from
    // byte 8.
    mesh->uploadIndexData(data.data(), 2, 8);
    ASSERT_EQ(state().bufferUploads.size(), 2u);
    EXPECT_EQ(state().bufferUploads[0].bytes.size(), 36u);
    EXPECT_EQ(state().bufferUploads[1].bytes.size(), 8u);
    EXPECT_EQ(state().bufferUploads[1].offset, 8u);
    EXPECT_EQ(state().bufferUploads[1].buffer, indices->getMwBuffer());

    // All references to the pool's buffers, including those held by the mesh, are dropped before
    // the pool is destroyed.
    vertices.reset();
    indices.reset();
    mesh.reset();
    manager.destroyResourcePool(pool);
}

TEST(MeshBoundingSphere, CentreIsTheMiddleOfTheBounds) {
    struct Case {
        const char* what;
        std::vector<float> data;
        // Stride and offset are counted in floats, not bytes, unlike the offsets of the upload
        // functions.
        std::uint64_t stride;
        std::uint64_t count;
        std::uint64_t offset;
        // Centre in x, y, z and radius in w. A single point gives radius 0.
        glm::vec4 expected;
    };
    // In the last case the points start at floats 1 and 5, giving (1, 1, 1) and (-1, -1, -1). The
    // 9s lie between them, so a wrong step or offset would pull one into the bounds.
    const Case cases[] = {
        {"two points", {0, 0, 0, 2, 0, 0}, 3, 2, 0, {1, 0, 0, 1}},
        {"one point", {3, 4, 5}, 3, 1, 0, {3, 4, 5, 0}},
        // The mean would be (1, 0, 0); the middle of the bounds is (2, 0, 0).
        {"not the mean", {0, 0, 0, 0, 0, 0, 4, 0, 0}, 3, 3, 0, {2, 0, 0, 2}},
        {"stride and offset in floats", {9, 1, 1, 1, 9, -1, -1, -1, 9}, 4, 2, 1, {0, 0, 0, std::sqrt(3.0f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        glm::vec4 sphere;
        Mesh::calculateBoundingSphere(c.data.data(), c.stride, c.count, c.offset, sphere);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(sphere[i], c.expected[i]) << i;
        }
    }
}

TEST(UnitCube, Constants) {
    const DefaultMeshes::MeshData* cube = DefaultMeshes::getUnitCube();
    EXPECT_EQ(cube->vertexCount, 24u);
    EXPECT_EQ(cube->strideInFloats, 12u);
    EXPECT_EQ(cube->indexCount, 36u);
    EXPECT_EQ(cube->indexFormat, mwGfx::MW_FORMAT_R32_UINT);
    EXPECT_EQ(cube->attributeCount, 4u);
    // By the sizes tested above these formats take 12, 8, 12 and 16 bytes, which add up to the 12
    // floats of the stride.
    const std::uint32_t formats[4] = {52, 51, 52, 53};
    const std::uint32_t semantics[4] = {0, 5, 1, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cube->layout[i].format, formats[i]);
        EXPECT_EQ(cube->layout[i].semantic, semantics[i]);
    }
    // Half the diagonal of a cube with side 1: a corner lies sqrt(3 * 0.25), about 0.866, from the
    // centre.
    EXPECT_FLOAT_EQ(cube->boundingSphere[3], std::sqrt(3.0f) / 2.0f);

    // Each face owns four vertices and is split along the diagonal from its first to its third
    // corner. Face 1 gives 4, 5, 6 and 6, 7, 4.
    for (std::uint32_t f = 0; f < 6; ++f) {
        const std::uint32_t b = 4 * f;
        const std::uint32_t expected[6] = {b, b + 1, b + 2, b + 2, b + 3, b};
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(cube->indices[6 * f + k], expected[k]);
        }
    }

    // Every vertex lies on a corner, its normal points out of its face, its tangent is perpendicular
    // to the normal, and the triangles wind so that their geometric normal agrees with it.
    const float* v = cube->vertices;
    for (std::uint32_t i = 0; i < 24; ++i) {
        // Floats 0 to 2 are the position, 5 to 7 the normal and 8 to 11 the tangent; the two in
        // between are the texture coordinates.
        const float* p = v + 12 * i;
        for (int c = 0; c < 3; ++c) {
            EXPECT_FLOAT_EQ(std::fabs(p[c]), 0.5f);
        }
        const float* n = p + 5;
        const float* t = p + 8;
        // Each coordinate is 0.5 or -0.5, so a unit normal along an axis gives 0.5 when it points
        // outwards and -0.5 when it points inwards.
        EXPECT_FLOAT_EQ(p[0] * n[0] + p[1] * n[1] + p[2] * n[2], 0.5f) << i;
        EXPECT_FLOAT_EQ(n[0] * t[0] + n[1] * t[1] + n[2] * t[2], 0.0f) << i;
        EXPECT_FLOAT_EQ(t[3], 1.0f);
    }
    // All twelve triangles wind the same way relative to their face normal.
    float firstFacing = 0.0f;
    for (std::uint32_t tri = 0; tri < 12; ++tri) {
        // Corners are fetched through the index list, so this checks the indices and the vertex
        // order together.
        const float* a = v + 12 * cube->indices[3 * tri];
        const float* b = v + 12 * cube->indices[3 * tri + 1];
        const float* c = v + 12 * cube->indices[3 * tri + 2];
        const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const float cross[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
        // The first corner's normal serves for the whole triangle, since its three indices stay
        // within one face.
        const float* n = a + 5;
        const float facing = cross[0] * n[0] + cross[1] * n[1] + cross[2] * n[2];
        // The first triangle sets the reference sign. The test requires all the others to match it
        // but leaves open which of the two signs it is.
        if (tri == 0) {
            firstFacing = facing;
            EXPECT_NE(facing, 0.0f);
        }
        // A positive product means equal signs and also rules out a triangle without area, whose
        // cross product would be zero.
        EXPECT_GT(facing * firstFacing, 0.0f) << tri;
    }
}

} // namespace
