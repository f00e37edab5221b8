// Multi-view render handles of shadow-caster sets: per-pass resources following the frustum count, the
// per-effect descriptor sets of new passes, the projectors' culling into the passes, and the batches a
// pass records (caster-matrix offsets by material-sorted position, nothing for an all-invisible group),
// against the recording graphics fake.

#include "framework_render_sets.h"

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/renderpipeline/MultiViewRenderHandle.h"
#include "mwRenderer/src/renderpipeline/SpotLightProjector.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace rendersettest;
using mwRenderer::Effect;
using mwRenderer::Material;
using mwRenderer::MultiViewRenderHandle;
using mwRenderer::MultiViewRenderSet;
using mwRenderer::RenderSet;
using mwRenderer::SharedPtr;

// Every pass shares the fixture's technique sets and recorder cache; each has a dynamic state of its own.
struct PassSelector {
    // Sets how many passes a handle has when it is added. Later changes in these tests go through
    // resizePasses instead.
    std::uint64_t getFrustumCount() const { return frustumCount; }
    mwRenderer::RenderTechniqueDescriptorSetHelper* getPassTechniqueSets(std::uint64_t) const { return sets; }
    MwRenderTechniqueData getPassTechniqueData(std::uint64_t) const { return {}; }
    mwRenderer::RecorderCache* getPassRecorderCache(std::uint64_t) const { return cache; }
    // Returns a reference into the fixed array, so a pass index must stay below 4.
    mwGfx::MwDynamicStateData const& getPassDynamicState(std::uint64_t p) const { return states[p]; }

    std::uint64_t frustumCount = 1;
    mwRenderer::RenderTechniqueDescriptorSetHelper* sets = nullptr;
    mwRenderer::RecorderCache* cache = nullptr;
    mwGfx::MwDynamicStateData states[4];
};

class MultiViewHandleTest : public ::testing::Test, public RenderSetFixture {
protected:
    // The stencil references 10 to 13 tell the passes apart: a recorded draw with reference 11
    // must have used the state of pass 1.
    MultiViewHandleTest() {
        Recording::get().source = &container.tempContainers;
        passSelector.sets = &techniqueSets;
        passSelector.cache = &recorderCache;
        for (std::uint32_t p = 0; p < 4; ++p) {
            passSelector.states[p].frontStencilReference = 10 + p;
        }
    }

    // Registers the set with the container and returns the handle made for it. The passes are
    // sized at this point, so frustumCount has to be set before the call.
    MultiViewRenderHandle* add(ChunkData& chunk) {
        RenderSet* set = chunk.set.get();
        container.addRenderSet(&manager, 1, &set, passSelector);
        return container.findHandle(set);
    }
    // Each test removes its set before the chunk goes out of scope, so the container is not left
    // with a handle for a destroyed set.
    void remove(ChunkData& chunk) {
        RenderSet* set = chunk.set.get();
        container.removeRenderSets(&manager, 1, &set, passSelector);
    }
    std::uint64_t addElement(ChunkData& chunk, SharedPtr<Material> const& m, std::uint32_t primitive) {
        // The render set is given plain pointers, so the fixture holds a reference here to keep
        // the material alive for the whole test.
        materials.push_back(m);
        return chunk.set->addRenderElement(cube.get(), m.get(), primitive);
    }
    // The primitives of the material-sorted order.
    static std::vector<std::uint32_t> sortedPrimitives(MultiViewRenderHandle const& handle) {
        mwRenderer::LightProjector::SortedElements const e = handle.getSortedElements();
        std::vector<std::uint32_t> out;
        for (std::uint64_t g = 0; g < e.groupCount; ++g) {
            for (std::uint64_t k = 0; k < e.groups[g].count; ++k) {
                out.push_back(e.set->getElementForHandle(e.groups[g].elementHandles[k]).primitiveIndex);
            }
        }
        return out;
    }

    SharedPtr<mwRenderer::Mesh> cube = mesh();
    std::vector<SharedPtr<Material>> materials;
    MultiViewRenderSet container;
    PassSelector passSelector;
    // A made-up address that only has to differ from null and be recognised again in the recorded
    // batches. It must never be dereferenced.
    mwGfx::MwCommandBundle* bundle = reinterpret_cast<mwGfx::MwCommandBundle*>(0x7000);
};

// Follows one handle through growth from one pass to three, back to one, and removal, counting the
// descriptor sets it holds and gives back on the way.
TEST_F(MultiViewHandleTest, PassesFollowTheFrustumCountAndGetTheirDescriptorSets) {
    SharedPtr<Effect> a = effect();
    SharedPtr<Effect> b = effect();
    ChunkData chunk(6);
    addElement(chunk, material(a), 0);
    addElement(chunk, material(b), 1);
    MultiViewRenderHandle* handle = add(chunk);
    ASSERT_EQ(handle->passes.size(), 1u);
    // The pass is sized for the 6 objects of the chunk and not for the 2 elements added, so more
    // elements fit without a resize.
    EXPECT_EQ(handle->passes[0].visibility.size(), 6u);
    EXPECT_EQ(handle->passes[0].casterMemory.objectCount, 6u);
    // A caster matrix takes 64 bytes; the stride may be larger to meet an alignment.
    EXPECT_GE(handle->passes[0].casterMemory.stride, 64u);

    handle->update(&manager, chunk.set.get(), 0, passSelector);
    // One descriptor set per effect, and the two elements use different effects.
    ASSERT_EQ(handle->passes[0].effectDescriptorSets.size(), 2u);
    // Kept to show later that resizing leaves the sets of pass 0 alone until the handle is
    // removed.
    mwGfx::_MwDescriptorSet* const pass0a = handle->passes[0].effectDescriptorSets.at(a.get());
    EXPECT_NE(techniqueSets.getRenderTechniqueDescSet(a.get()), nullptr);

    // New passes begin without descriptor sets. The resize leaves the sorter marked as changed,
    // and the update that follows gives passes 1 and 2 their sets.
    EXPECT_TRUE(handle->resizePasses(&manager, 3));
    EXPECT_TRUE(handle->sorter.changed);
    handle->update(&manager, chunk.set.get(), 0, passSelector);
    ASSERT_EQ(handle->passes.size(), 3u);
    EXPECT_EQ(handle->passes[0].effectDescriptorSets.at(a.get()), pass0a) << "pass 0 keeps its own sets";
    for (std::uint64_t p = 1; p < 3; ++p) {
        ASSERT_EQ(handle->passes[p].effectDescriptorSets.size(), 2u) << "pass " << p;
        EXPECT_NE(handle->passes[p].effectDescriptorSets.at(a.get()), pass0a);
        // Culling writes straight into the visibility vector of the pass, one value after the
        // other, so resizing that vector makes an earlier output stale.
        EXPECT_EQ(handle->getCullOutput(p).data, handle->passes[p].visibility.data());
        EXPECT_EQ(handle->getCullOutput(p).stride, 1u);
    }

    // Shrinking returns the surplus passes' sets; removing the set returns the rest.
    std::vector<void const*> const before = fakegfx::state().handles("mwSignalDescriptorSetUnused");
    EXPECT_TRUE(handle->resizePasses(&manager, 1));
    std::vector<void const*> released = fakegfx::state().handles("mwSignalDescriptorSetUnused");
    EXPECT_EQ(released.size() - before.size(), 4u);
    remove(chunk);
    released = fakegfx::state().handles("mwSignalDescriptorSetUnused");
    EXPECT_EQ(released.size() - before.size(), 6u);
    EXPECT_NE(std::find(released.begin(), released.end(), pass0a), released.end());
    // A listener left on the set would refer to a handle that no longer exists.
    EXPECT_TRUE(chunk.set->listeners.empty());
}

// A frustum whose caster matrices get no memory is a fatal error; that pass binds no buffer-less memory
// and draws nothing, while the others draw as before.
TEST_F(MultiViewHandleTest, APassWhoseCasterMemoryIsRefusedIsFatalAndDrawsNothing) {
    SharedPtr<Effect> a = effect();
    ChunkData chunk(4);
    addElement(chunk, material(a), 0);
    MultiViewRenderHandle* handle = add(chunk);
    ASSERT_EQ(handle->passes.size(), 1u);

    // Pass 0 already has its memory. Passes 1 and 2 each ask for a block, and the call with index
    // 1 is the one for pass 2.
    fakegfx::state().failCall("mwCreateAllocBlock", 1); // the second new pass
    LogCapture log;
    EXPECT_FALSE(handle->resizePasses(&manager, 3));
    EXPECT_TRUE(log.contains("the caster matrices of shadow frustum 2 got no GPU memory", "[FATAL ERROR] "))
        << log.text();
    // The pass count still follows the request despite the failure, so pass indices stay valid and
    // the pass without memory can be recognised by its null buffer.
    ASSERT_EQ(handle->passes.size(), 3u);
    EXPECT_EQ(handle->passes[2].casterMemory.memory.buffer, nullptr);

    handle->update(&manager, chunk.set.get(), 0, passSelector);
    EXPECT_EQ(handle->passes[1].effectDescriptorSets.size(), 1u);
    EXPECT_TRUE(handle->passes[2].effectDescriptorSets.empty()) << "no set over a missing buffer";
    for (unsigned p = 0; p < 3; ++p) {
        SCOPED_TRACE(testing::Message() << "pass " << p);
        // Makes every element visible by hand, so the missing memory is the only thing that can
        // keep pass 2 from drawing.
        handle->passes[p].visibility.assign(4, 1);
        Recording::get().batches.clear();
        handle->draw(chunk.set.get(), container, p, passSelector, bundle);
        EXPECT_EQ(Recording::get().batches.size(), p == 2 ? 0u : 1u);
    }
    remove(chunk);
}

// Compares the recorded draws with a list built here from the sorted order and the visibility. The
// point to protect is that a draw's caster offset follows its sorted position, not its primitive
// or its place among the visible draws.
TEST_F(MultiViewHandleTest, APassDrawsItsVisibleElementsWithCasterOffsetsBySortedPosition) {
    SharedPtr<Effect> a = effect();
    SharedPtr<Effect> b = effect(0, true);
    SharedPtr<Material> ma = material(a);
    SharedPtr<Material> mb = material(b);
    ChunkData chunk(8);
    // Materials alternate and primitive numbers differ from the positions, so using one kind of
    // index in place of another gives wrong offsets.
    addElement(chunk, ma, 4);
    addElement(chunk, mb, 2);
    addElement(chunk, ma, 5);
    addElement(chunk, mb, 7);
    passSelector.frustumCount = 2;
    MultiViewRenderHandle* handle = add(chunk);
    handle->update(&manager, chunk.set.get(), 0, passSelector);
    // Which material sorts first is not assumed; the order is read from the handle and the
    // expectations follow it.
    std::vector<std::uint32_t> const order = sortedPrimitives(*handle);
    ASSERT_EQ(order.size(), 4u);

    // Pass 0 draws every element but the first of the sorted order; pass 1 only the first two, which
    // leaves one group of pass 1 with nothing to draw when its elements are sorted after the others.
    handle->passes[0].visibility = {0, 1, 1, 1, 0, 0, 0, 0};
    handle->passes[1].visibility = {1, 1, 0, 0, 0, 0, 0, 0};
    std::uint32_t const casterStride = handle->passes[0].casterMemory.stride;

    for (unsigned p = 0; p < 2; ++p) {
        SCOPED_TRACE(testing::Message() << "pass " << p);
        Recording::get().batches.clear();
        Recording::get().calls.clear();
        handle->draw(chunk.set.get(), container, p, passSelector, bundle);
        std::vector<std::uint32_t> drawnPrimitives;
        std::vector<std::uint32_t> casterOffsets;
        for (Batch const& batch : Recording::get().batches) {
            EXPECT_EQ(batch.bundle, bundle);
            for (std::uint64_t d = 0; d < batch.drawCount; ++d) {
                // Each draw has three dynamic offsets: technique data, object data, caster matrix.
                // Dividing the second by the object stride gives back the primitive index.
                drawnPrimitives.push_back(batch.dynamicOffsets[d * 3 + 1] / kObjectStride);
                casterOffsets.push_back(batch.dynamicOffsets[d * 3 + 2]);
                EXPECT_EQ(batch.dynamicOffsets[d * 3], kTechniqueOffset);
                EXPECT_EQ(batch.dynamicStates[d].frontStencilReference, 10u + p);
            }
        }
        std::vector<std::uint32_t> expectedPrimitives;
        std::vector<std::uint32_t> expectedOffsets;
        std::uint64_t groupsWithDraws = 0;
        mwRenderer::LightProjector::SortedElements const e = handle->getSortedElements();
        // k counts on across the groups and is not reset for a new one: with two elements per
        // group, the second group starts at k = 2.
        std::uint64_t k = 0;
        for (std::uint64_t g = 0; g < e.groupCount; ++g) {
            bool any = false;
            for (std::uint64_t u = 0; u < e.groups[g].count; ++u, ++k) {
                if (handle->passes[p].visibility[k] != 0) {
                    expectedPrimitives.push_back(order[k]);
                    // Skipped elements leave gaps in the offsets. Pass 0 hides position 0, so its
                    // first draw must use 1 * stride and not 0.
                    expectedOffsets.push_back(static_cast<std::uint32_t>(k) * casterStride);
                    any = true;
                }
            }
            groupsWithDraws += any ? 1 : 0;
        }
        EXPECT_EQ(drawnPrimitives, expectedPrimitives);
        EXPECT_EQ(casterOffsets, expectedOffsets);
        EXPECT_EQ(Recording::get().batches.size(), groupsWithDraws) << "one batch per group with draws";
        EXPECT_EQ(std::count(Recording::get().calls.begin(), Recording::get().calls.end(), "finalize"), 0)
            << "the routine finalizes the bundle of the texture";
    }

    // A pass with nothing visible records nothing.
    handle->passes[1].visibility.assign(8, 0);
    Recording::get().batches.clear();
    // Cleared so that a dynamic state set by the draw below would be noticed.
    Recording::get().pendingStates = nullptr;
    handle->draw(chunk.set.get(), container, 1, passSelector, bundle);
    EXPECT_TRUE(Recording::get().batches.empty());
    EXPECT_EQ(Recording::get().pendingStates, nullptr) << "dynamic state set without a draw";
    remove(chunk);
}

// Runs a real spot light projector on one pass of a handle with two, to check the link between the
// projector's output and the handle's visibility.
TEST_F(MultiViewHandleTest, ProjectorsCullIntoThePassesOfTheHandle) {
    SharedPtr<Effect> a = effect();
    ChunkData chunk(4);
    SharedPtr<Material> ma = material(a);
    for (std::uint32_t i = 0; i < 3; ++i) {
        addElement(chunk, ma, i);
    }
    // The first three components are the centre and the last is the radius.
    chunk.spheres[0] = glm::vec4(0, 0, -10, 1); // in front of the spot light
    chunk.spheres[1] = glm::vec4(0, 0, 10, 1);  // behind it
    chunk.spheres[2] = glm::vec4(0, 0, -10, 1);
    chunk.masks[2] = 0; // not visible
    passSelector.frustumCount = 2;
    MultiViewRenderHandle* handle = add(chunk);
    handle->update(&manager, chunk.set.get(), 0, passSelector);

    mwRenderer::LightData light;
    light.addEntry(0, 1);
    light.positionAndRadius[0] = glm::vec4(0, 0, 0, 20);
    light.directionIntensityFalloff[0].direction = glm::vec3(0, 0, -1);
    // The second value is the cosine of 45 degrees. The light points along -z with a radius of 20,
    // so a sphere 10 units ahead on the axis lies well inside its frustum.
    light.directionIntensityFalloff[0].falloff = glm::vec2(0.8f, std::cos(glm::radians(45.0f)));
    mwRenderer::ShadowMapSpotLightProjector spot;
    spot.setLight(&light, 0);
    // The frustum has to be calculated after the light is set and before culling, which tests
    // against it.
    spot.calculateShadowFrustum(glm::vec3(0), glm::mat4(1.0f), glm::mat4(1.0f));

    // Culling writes 0 or 1, so a 9 that remains marks a slot nobody wrote.
    handle->passes[0].visibility.assign(4, 9);
    handle->passes[1].visibility.assign(4, 9);
    handle->resetVisibilityOutputs();
    mwRenderer::LightProjector::CullOutput const out = handle->getCullOutput(1);
    // Only the output of pass 1 is passed, and the single frustum of the spot light fills it.
    spot.cullElementsToFrustums(handle->getSortedElements(), &out, 1);

    std::vector<std::uint32_t> expected;
    // Results are stored by sorted position, so the expectation walks the sorted order. Only
    // primitive 0 passes: 1 lies behind the light, and 2 has the same sphere as 0 but an empty
    // visibility mask.
    for (std::uint32_t primitive : sortedPrimitives(*handle)) {
        expected.push_back(primitive == 0 ? 1u : 0u);
    }
    expected.push_back(9); // the slot beyond the elements is not touched
    EXPECT_EQ(handle->passes[1].visibility, expected);
    EXPECT_EQ(handle->passes[0].visibility, std::vector<std::uint32_t>(4, 9)) << "another pass was written";
    remove(chunk);
}

} // namespace
