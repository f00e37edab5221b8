// Render primitives and static render chunks: the non-uniform scaling test, change handling, normal
// matrices and world spheres, visibility masks against view frustums, uploads into per-object memory,
// render-set building and the allocation-free per-frame path.

#include "ChunkTestSupport.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/StaticRenderChunk.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

using namespace mwRenderer;
using chunktest::cubeView;
using fakegfx::state;

namespace {

// Copies the 64 bytes out with memcpy, because the mapped memory is a plain byte array and casting
// its address to a matrix pointer would break aliasing and alignment rules. The bytes must lie
// column by column, as glm stores them.
glm::mat4 readMat4(const std::uint8_t* bytes) {
    glm::mat4 m;
    std::memcpy(&m, bytes, sizeof(m));
    return m;
}

// glm indexes the column first, so a[c][r] is row r of column c. The tolerance is absolute and
// suits entries of moderate size; a NaN on either side fails, since no comparison with it holds.
void expectMatNear(const glm::mat4& a, const glm::mat4& b) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(a[c][r], b[c][r], 1e-5f) << "column " << c << " row " << r;
        }
    }
}

class StaticChunkTest : public ::testing::Test, public chunktest::ChunkFixture {
protected:
    // A chunk of count primitives, each given the shared mesh and the given materials.
    StaticRenderChunk* makeChunk(std::uint64_t count, std::vector<SharedPtr<Material>> materials) {
        // allocate has to come before getPrimitives. The second argument, 2, comes back as the
        // volatility of the render sets. The material list belongs to this call and dies after it,
        // so the primitives must keep references of their own. The returned pointer is borrowed,
        // and another makeChunk call would replace the chunk behind it.
        chunk = std::make_unique<StaticRenderChunk>(renderer.handle());
        chunk->allocate(count, 2);
        for (std::uint64_t i = 0; i < count; ++i) {
            chunk->getPrimitives()[i].setMesh(sharedMesh);
            chunk->getPrimitives()[i].setMaterials(materials.data(), materials.size());
        }
        return chunk.get();
    }

    // Also runs after a failed ASSERT. A test that deallocates its chunk and wants no second round
    // must empty the pointer with chunk.reset(), which destroys the object, while chunk->reset()
    // only takes back the render sets.
    void TearDown() override {
        if (chunk) {
            chunk->reset();
            chunk->deallocate();
        }
    }

    // The sphere is centre (0, 0, 0) and radius 0.5. Members are destroyed in reverse order, so
    // the chunk below goes before the fixture's own mesh reference.
    SharedPtr<Mesh> sharedMesh = mesh({0.0f, 0.0f, 0.0f, 0.5f});
    std::unique_ptr<StaticRenderChunk> chunk;
};

} // namespace

TEST(NonUniformScaling, Table) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Column 1 becomes (0.5, 1, 0): its length is about 1.118 and its dot product with column 0 is
    // 0.5, so the matrix differs from a uniform one in axis length as well as in angle.
    glm::mat4 shear(1.0f);
    shear[1][0] = 0.5f;
    glm::mat4 nanMatrix(1.0f);
    // Comparisons with NaN are false, so a check written as "differs by more than the tolerance"
    // would let this matrix pass as uniform. The table expects it to be reported.
    nanMatrix[0][0] = nan;
    const glm::mat4 rotation =
        glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 3.0f)));
    // Expected is true when the normal matrix needs the full treatment. The two tolerance rows
    // bracket the limit: 1.0004 passes and 1.0006 does not, which in squared length is about
    // 1.0008 against 1.0012. The mirror row has three axes of length 1 at right angles, so only
    // its handedness (determinant -1) can give it away.
    struct Case {
        const char* name;
        glm::mat4 m;
        bool expected;
    } cases[] = {
        {"identity", glm::mat4(1.0f), false},
        {"translation", glm::translate(glm::mat4(1.0f), glm::vec3(5.0f, -3.0f, 2.0f)), false},
        {"uniform scale and rotation", glm::scale(rotation, glm::vec3(2.0f)), false},
        {"axis lengths within tolerance", glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, 1.0004f, 1.0f)), false},
        {"axis lengths just outside tolerance", glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, 1.0006f, 1.0f)),
         true},
        {"non-uniform scale", glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 1.0f)), true},
        {"shear", shear, true},
        {"mirror", glm::scale(glm::mat4(1.0f), glm::vec3(-1.0f, 1.0f, 1.0f)), true},
        {"degenerate", glm::mat4(0.0f), true},
        {"not a number", nanMatrix, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mwMath::doesTransformContainNonUniformScaling(c.m), c.expected) << c.name;
    }
}

TEST_F(StaticChunkTest, PrimitiveHoldsOneReferencePerMeshAndMaterial) {
    SharedPtr<Material> opaque = material("OPAQUE");
    SharedPtr<Mesh> other = mesh();
    // The temporary list is gone after this statement. That leaves 1 + 2 x 2 = 5 references to the
    // material, and 1 + 2 = 3 to the mesh.
    StaticRenderChunk* c = makeChunk(2, {opaque, opaque});
    EXPECT_EQ(opaque->refCount, 5u); // ours, and two per primitive
    EXPECT_EQ(sharedMesh->refCount, 3u);
    EXPECT_EQ(c->meshes[0], sharedMesh.get());
    ASSERT_EQ(c->materials[1].size(), 2u);
    EXPECT_EQ(c->materials[1][1], opaque.get());

    // Replacing a mesh must drop the old reference and take the new one: the shared mesh goes from
    // 3 to 2, the other from 1 to 2. The chunk's raw pointer array has to follow in the same call.
    c->getPrimitives()[0].setMesh(other);
    EXPECT_EQ(sharedMesh->refCount, 2u);
    EXPECT_EQ(other->refCount, 2u);
    EXPECT_EQ(c->meshes[0], other.get());
    // A null list with count zero clears the materials, which gives back two references: 5 becomes
    // 3.
    c->getPrimitives()[0].setMaterials(nullptr, 0);
    EXPECT_EQ(opaque->refCount, 3u);
    EXPECT_TRUE(c->materials[0].empty());

    // Emptying the fixture's pointer also keeps TearDown from deallocating again. From here on c
    // dangles.
    chunk->deallocate();
    chunk.reset(); // the primitives release what they still hold
    EXPECT_EQ(opaque->refCount, 1u);
    EXPECT_EQ(sharedMesh->refCount, 1u);
    EXPECT_EQ(other->refCount, 1u);
}

TEST_F(StaticChunkTest, CompileGroupsElementsByRenderTypeAndOffersTheSets) {
    SharedPtr<Material> opaque = material("OPAQUE");
    SharedPtr<Material> shadow = material("SHADOWCASTER");
    std::vector<SharedPtr<Material>> twoOpaque = {opaque, opaque};
    StaticRenderChunk* c = makeChunk(3, {opaque, shadow});
    // The elements are now opaque and shadow for primitive 0, opaque twice for primitive 1, and
    // none for primitive 2. Grouped, the opaque set holds primitives 0, 1, 1 and the shadow set
    // holds primitive 0.
    c->getPrimitives()[1].setMaterials(twoOpaque.data(), 2); // two elements of one primitive in one set
    c->getPrimitives()[2].setMaterials(nullptr, 0);          // contributes nothing

    c->compile(1);
    EXPECT_TRUE(c->renderSetUpdate);
    EXPECT_TRUE(c->built);
    ASSERT_EQ(c->renderSets.size(), 2u);
    // The order of the two sets is not part of the contract, so they are told apart by render
    // type.
    RenderSet* opaqueSet = c->renderSets[0]->data.renderTypeId == opaque->getRenderTypeId()
                               ? c->renderSets[0]
                               : c->renderSets[1];
    RenderSet* shadowSet = opaqueSet == c->renderSets[0] ? c->renderSets[1] : c->renderSets[0];
    ASSERT_EQ(opaqueSet->getElementCount(), 3u);
    EXPECT_EQ(opaqueSet->capacity, 3u);
    EXPECT_EQ(opaqueSet->elements[0].primitiveIndex, 0u);
    EXPECT_EQ(opaqueSet->elements[1].primitiveIndex, 1u);
    EXPECT_EQ(opaqueSet->elements[2].primitiveIndex, 1u);
    ASSERT_EQ(shadowSet->getElementCount(), 1u);
    EXPECT_EQ(shadowSet->elements[0].material, shadow.get());

    // The set data points into the chunk's own arrays instead of copying them. Those arrays must
    // therefore keep their addresses, and the chunk must outlive any use of its sets.
    const RenderSet::RenderSetData& d = opaqueSet->data;
    EXPECT_EQ(d.memoryUtility, &c->memoryUtility);
    EXPECT_EQ(d.transforms, c->transforms.data());
    EXPECT_EQ(d.visibilityMasks, c->visibilityMasks.data());
    EXPECT_EQ(d.perViewMemories, c->memoryUtility.viewMemories.data());
    EXPECT_EQ(d.perViewMatrices[0], c->perViewMatrices[0].data());
    EXPECT_EQ(d.viewCount, 1u);
    EXPECT_EQ(d.drawOrder, 0u);
    EXPECT_EQ(d.volatility, 2u);

    // compile only builds the sets and raises the flag; the renderer hears of them in
    // updateRenderSets.
    EXPECT_TRUE(renderer.added.empty());
    c->updateRenderSets();
    EXPECT_FALSE(c->renderSetUpdate);
    EXPECT_EQ(renderer.added, c->renderSets);

    // The same view count only raises the update flag; the sets stay.
    const std::vector<RenderSet*> before = c->renderSets;
    c->compile(1);
    EXPECT_TRUE(c->renderSetUpdate);
    EXPECT_EQ(c->renderSets, before);

    // The earlier copy of the list serves as the expectation, compared by address only. TearDown
    // calls reset once more after this, so a second call has to be harmless.
    c->reset();
    EXPECT_EQ(renderer.removed, before);
    EXPECT_FALSE(c->submitted);
}

TEST_F(StaticChunkTest, ChangedPrimitivesAreQueuedOnceAndFlaggedAfterTheFirstUpdate) {
    SharedPtr<Material> opaque = material("OPAQUE");
    StaticRenderChunk* c = makeChunk(3, {opaque});
    c->compile(1);
    c->updateRenderSets();
    const ViewSetup view = cubeView();

    // Two changes before one update must leave a single queue entry, for index 1. The expected
    // queue also shows that the mesh and material calls of makeChunk have left nothing behind by
    // now.
    RenderPrimitive& p = c->getPrimitives()[1];
    p.setTransform(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 0.0f, 0.0f)));
    p.setTransform(glm::translate(glm::mat4(1.0f), glm::vec3(2.0f, 0.0f, 0.0f)));
    EXPECT_EQ(c->changedQueue, std::vector<std::uint64_t>{1});
    // First update after the sets were offered: no element flags.
    c->update(&view, 1);
    EXPECT_TRUE(c->changedQueue.empty());
    EXPECT_EQ(p.changeFlags, 0u);
    EXPECT_EQ(c->worldBoundingSpheres[1], glm::vec4(2.0f, 0.0f, 0.0f, 0.5f)); // the last matrix won
    EXPECT_EQ(c->elementFlags[1], 0u);

    // With one material per primitive, entry i of the flags belongs to primitive i. The flag lasts
    // for one update: the next one, without a change, has to clear it again.
    p.setTransform(glm::mat4(1.0f));
    c->update(&view, 1);
    EXPECT_EQ(c->elementFlags, (std::vector<std::uint32_t>{0, 1, 0}));
    c->update(&view, 1);
    EXPECT_EQ(c->elementFlags, (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST_F(StaticChunkTest, NormalMatrixAndWorldSphere) {
    SharedPtr<Material> opaque = material("OPAQUE");
    // Moves the centre off the origin, so that rotation and scale show in the world centre, and
    // does so before the primitives receive the mesh.
    sharedMesh->setBoundingSphere({1.0f, 0.0f, 0.0f, 0.5f});
    StaticRenderChunk* c = makeChunk(3, {opaque});
    c->compile(1);
    const glm::mat4 rotation = glm::rotate(glm::mat4(1.0f), 1.0f, glm::vec3(0.0f, 0.0f, 1.0f));
    const glm::mat4 uniform = glm::scale(rotation, glm::vec3(2.0f));
    const glm::mat4 mirror = glm::scale(glm::mat4(1.0f), glm::vec3(-1.0f, 3.0f, 1.0f));
    const glm::mat4 zero(0.0f);
    c->getPrimitives()[0].setTransform(uniform);
    c->getPrimitives()[1].setTransform(mirror);
    c->getPrimitives()[2].setTransform(zero);
    const ViewSetup view = cubeView();
    c->update(&view, 1);

    // Under uniform scaling the world matrix itself serves as normal matrix. The inverse transpose
    // would be the rotation times 0.5 instead of times 2, so this tells the short path from the
    // full one.
    expectMatNear(c->normalMatrices[0], uniform);
    const glm::vec4 centre = uniform * glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_NEAR(c->worldBoundingSpheres[0].x, centre.x, 1e-5f);
    EXPECT_NEAR(c->worldBoundingSpheres[0].y, centre.y, 1e-5f);
    EXPECT_NEAR(c->worldBoundingSpheres[0].w, 1.0f, 1e-5f); // twice the local radius

    expectMatNear(c->normalMatrices[1], glm::transpose(glm::inverse(mirror)));
    EXPECT_NEAR(c->worldBoundingSpheres[1].w, 1.5f, 1e-5f); // the longest axis
    // A zero matrix has no inverse, so only the radius is checked: the longest axis is 0, and so
    // is 0 x 0.5.
    EXPECT_EQ(c->worldBoundingSpheres[2].w, 0.0f);
}

TEST_F(StaticChunkTest, VisibilityMasksFollowTheViewFrustums) {
    SharedPtr<Material> opaque = material("OPAQUE");
    StaticRenderChunk* c = makeChunk(4, {opaque});
    c->compile(1);
    // Frustum of every view: the cube [-1, 1]^3. Local sphere radius 0.5 at the origin.
    const glm::mat4 radius2 = glm::scale(glm::mat4(1.0f), glm::vec3(4.0f)); // radius 2
    // A sphere is culled when its signed distance to some plane is -r or less. In the third row
    // the distances are 1 - 2.5 = -1.5 and 1 - 2.9 = -1.9, both above -2, so it counts as inside
    // although the nearest edge of the cube is about 2.42 away: the plane test may keep too much.
    struct Case {
        glm::vec3 centre;
        bool inside;
    } cases[] = {
        {{0.0f, 0.0f, 0.0f}, true},
        {{3.0f, 0.0f, 0.0f}, false}, // touches the plane x = 1 from outside: distance exactly -r
        {{2.5f, 0.0f, -2.9f}, true}, // overlaps the corner region of two planes
        {{0.0f, -3.5f, 0.0f}, false},
    };
    for (std::uint64_t i = 0; i < 4; ++i) {
        // Scaling is applied first, so the translation stays as given and only the radius grows,
        // from 0.5 to 2.
        c->getPrimitives()[i].setTransform(glm::translate(glm::mat4(1.0f), cases[i].centre) * radius2);
    }
    // The visible bit is independent of culling: primitive 0 gets it, primitive 1 gets and loses
    // it, and the others never had it.
    c->getPrimitives()[0].setVisibility(true);
    c->getPrimitives()[1].setVisibility(true);
    c->getPrimitives()[1].setVisibility(false);

    std::vector<ViewSetup> views(9, cubeView());
    c->update(views.data(), views.size());
    for (std::uint64_t i = 0; i < 4; ++i) {
        const std::uint32_t culled = cases[i].inside ? 0xFFu : 0u; // the ninth view has no bit
        const std::uint32_t visible = i == 0 ? RenderSet::kVisibleBit : 0u;
        EXPECT_EQ(c->visibilityMasks[i], culled | visible) << "primitive " << i;
    }

    // A primitive that leaves the frustum loses its view bits, keeps its visible bit.
    c->getPrimitives()[0].setTransform(glm::translate(glm::mat4(1.0f), glm::vec3(10.0f, 0.0f, 0.0f)));
    // Only one view is passed, so only bit 0 is recomputed. Bits 1 to 7 keep the result of the
    // previous update, hence 0xFE.
    c->update(views.data(), 1);
    EXPECT_EQ(c->visibilityMasks[0], RenderSet::kVisibleBit | 0xFEu); // only view 0 was culled again
}

TEST_F(StaticChunkTest, UploadsWorldNormalAndPerViewMatricesEveryFrame) {
    SharedPtr<Material> opaque = material("OPAQUE");
    StaticRenderChunk* c = makeChunk(3, {opaque});
    c->compile(2);
    RenderObjectMemoryUtility& memory = c->memoryUtility;
    ASSERT_NE(memory.objectMemory.memory.buffer, nullptr);
    EXPECT_EQ(memory.objectMemory.stride, 256u);
    EXPECT_EQ(memory.objectMemory.memory.size, 3u * 256u);
    ASSERT_EQ(memory.viewMemories.size(), 2u);
    EXPECT_EQ(memory.viewMemories[1]->memory.size, 3u * 256u);

    // Mirrored and unevenly scaled, so its normal matrix differs from its world matrix and a
    // mix-up of the two would show.
    const glm::mat4 mirror = glm::scale(glm::mat4(1.0f), glm::vec3(-2.0f, 1.0f, 1.0f));
    c->getPrimitives()[1].setTransform(mirror);
    ViewSetup views[2] = {cubeView(), cubeView()};
    views[0].projection = glm::perspective(1.0f, 1.5f, 0.1f, 50.0f);
    views[0].view = glm::lookAt(glm::vec3(1.0f, 2.0f, 3.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    views[1].projection = glm::ortho(-2.0f, 2.0f, -2.0f, 2.0f, 0.5f, 9.0f);

    // The transform was set once, before the first frame, yet each of the three frames maps
    // another slot. Unchanged objects must therefore be written again each time, or slots 1 and 2
    // would hold stale data.
    for (std::uint64_t frame = 0; frame < 3; ++frame) {
        state().frameCounter = frame;
        c->update(views, 2);
        const std::uint8_t* objects = state().mapSlot(memory.objectMemory.memory.buffer, frame % 3);
        // Offset 256 is primitive 1 at one stride; the world matrix comes first and the normal
        // matrix follows 64 bytes later.
        expectMatNear(readMat4(objects + 256), mirror);
        expectMatNear(readMat4(objects + 256 + 64), glm::transpose(glm::inverse(mirror)));
        for (std::uint64_t v = 0; v < 2; ++v) {
            const std::uint8_t* mvps = state().mapSlot(memory.viewMemories[v]->memory.buffer, frame % 3);
            const glm::mat4 expected = views[v].projection * views[v].view * mirror;
            expectMatNear(readMat4(mvps + 256), expected);
            expectMatNear(c->perViewMatrices[v][1], expected);
        }
    }
    EXPECT_EQ(state().count("mwMapBufferForThisFrame"), 9u); // every block, every frame
}

TEST_F(StaticChunkTest, AFailedMappingWritesNothingButKeepsTheCpuMatrices) {
    SharedPtr<Material> opaque = material("OPAQUE");
    StaticRenderChunk* c = makeChunk(2, {opaque});
    c->compile(1);
    const glm::mat4 moved = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    c->getPrimitives()[1].setTransform(moved);
    // Every mapping of the frame fails, as after a failed allocation of the frame's memory.
    GfxFunctions failing = gfx();
    // A copy of the current table with one entry replaced, so all other calls still reach the
    // fake. The lambda captures nothing, as a plain function pointer demands.
    failing.mwMapBufferForThisFrame = [](mwGfx::GPUResourceManager*, mwGfx::_MwBuffer* buffer) -> void* {
        state().log("mwMapBufferForThisFrame", buffer);
        return nullptr;
    };
    const GfxFunctions saved = gfx();
    setGfxFunctions(&failing);
    const ViewSetup view = cubeView();
    c->update(&view, 1);
    // Restored before the expectations and TearDown, which work with the normal table.
    setGfxFunctions(&saved);
    // One attempt for the object block and one for the view: the first failure does not stop the
    // second.
    EXPECT_EQ(state().count("mwMapBufferForThisFrame"), 2u);
    expectMatNear(c->perViewMatrices[0][1], view.projection * view.view * moved);
}

TEST_F(StaticChunkTest, ChunkWithoutMemoryMapsNothing) {
    SharedPtr<Material> opaque = material("OPAQUE");
    // Compiled before any view count exists, and a chunk without primitives.
    StaticRenderChunk* c = makeChunk(2, {opaque});
    c->compile(0);
    // TearDown knows only the fixture's chunk, so this one is deallocated at the end of the test.
    StaticRenderChunk empty(renderer.handle());
    empty.allocate(0, 2);
    empty.compile(1);
    // Counted after both compile calls, so a difference can only come from the updates below.
    const std::int64_t buffersBefore = state().live("buffer");
    const ViewSetup view = cubeView();
    c->getPrimitives()[0].setTransform(glm::mat4(1.0f));
    c->update(&view, 1);
    empty.update(&view, 1);
    EXPECT_EQ(state().count("mwMapBufferForThisFrame"), 0u);
    EXPECT_EQ(state().live("buffer"), buffersBefore);
    EXPECT_TRUE(c->renderSets.empty()); // sets come with the first real view count
    c->compile(1);
    EXPECT_EQ(c->renderSets.size(), 1u);
    empty.deallocate();
}

TEST_F(StaticChunkTest, FewerViewsThanCompiledAreNotReadPastTheEnd) {
    SharedPtr<Material> opaque = material("OPAQUE");
    StaticRenderChunk* c = makeChunk(1, {opaque});
    c->compile(3);
    const ViewSetup view = cubeView();
    // Three views were compiled, but the pointer leads to a single ViewSetup. The smaller count
    // must win: one object block plus one view gives 2 mappings, where 4 would mean reading
    // views[1] and views[2].
    c->update(&view, 1);
    EXPECT_EQ(state().count("mwMapBufferForThisFrame"), 2u); // object block and view 0 only
}

TEST_F(StaticChunkTest, SteadyFramesKeepTheirStorage) {
    SharedPtr<Material> opaque = material("OPAQUE");
    StaticRenderChunk* c = makeChunk(64, {opaque});
    c->compile(1);
    c->updateRenderSets();
    const ViewSetup view = cubeView();
    c->update(&view, 1);
    // Nothing has moved yet, so the queue must already have room for all 64 primitives. The
    // addresses matter beyond allocation cost, since the render sets hold pointers to the
    // transform, mask and matrix arrays.
    const void* queue = c->changedQueue.data();
    const std::size_t queueCapacity = c->changedQueue.capacity();
    const void* transforms = c->transforms.data();
    const void* masks = c->visibilityMasks.data();
    const void* mvps = c->perViewMatrices[0].data();
    for (int frame = 0; frame < 10; ++frame) {
        // The heaviest case for the queue: every primitive changes in every frame.
        for (std::uint64_t i = 0; i < 64; ++i) {
            c->getPrimitives()[i].setTransform(
                glm::translate(glm::mat4(1.0f), glm::vec3(float(frame), 0.0f, 0.0f)));
        }
        c->update(&view, 1);
    }
    EXPECT_EQ(c->changedQueue.data(), queue);
    EXPECT_EQ(c->changedQueue.capacity(), queueCapacity);
    EXPECT_EQ(c->transforms.data(), transforms);
    EXPECT_EQ(c->visibilityMasks.data(), masks);
    EXPECT_EQ(c->perViewMatrices[0].data(), mvps);
}

TEST_F(StaticChunkTest, DeallocateReleasesTheMemoryPools) {
    SharedPtr<Material> opaque = material("OPAQUE");
    StaticRenderChunk* c = makeChunk(2, {opaque});
    c->compile(2);
    // One object buffer and one buffer for each of the two views.
    EXPECT_EQ(state().live("buffer"), 3);
    c->reset();
    c->deallocate();
    EXPECT_TRUE(c->renderSets.empty());
    EXPECT_FALSE(c->built);
    // The live counts are read only after the manager has worked off its pending releases.
    manager.destroyPendingResources();
    EXPECT_EQ(state().live("buffer"), 0);
    EXPECT_EQ(state().live("block"), 0);
    // Leaves TearDown nothing to reset or deallocate a second time.
    chunk.reset();
}
