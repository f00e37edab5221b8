// What happens to state keyed by an effect's address when the effect is destroyed: the recorder cache drops
// the effect's recorders before its next lookup, the technique-set helper returns the effect's set, and the
// element sorter drops the effect's empty groups. Without that, an effect created later at the same
// address would be handed the old pipeline state.

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/MaterialSorter.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderUtility.h"

#include <vector>

using namespace mwRenderer;

namespace {

std::vector<mwGfx::MwRenderCommandRecorder*> g_destroyedRecorders;
std::uintptr_t g_nextRecorder = 0x100;

struct ScopedRecorderFunctions {
    ScopedRecorderFunctions() {
        g_destroyedRecorders.clear();
        RecorderCacheFunctions f;
        f.createRecorder = [](mwGfx::MwRenderNode*, MwRenderTechniqueData,
                              MwCommandRecorderDescriptorLayoutDefinition const*, std::uint64_t,
                              mwGfx::_MwGraphicsShaderPipeline*, mwGfx::MwCommandRecorderVertexLayout) {
            return reinterpret_cast<mwGfx::MwRenderCommandRecorder*>(g_nextRecorder++);
        };
        f.destroyRecorder = [](mwGfx::MwRenderNode*, mwGfx::MwRenderCommandRecorder* recorder) {
            g_destroyedRecorders.push_back(recorder);
        };
        setRecorderCacheFunctions(&f);
    }
    ~ScopedRecorderFunctions() { setRecorderCacheFunctions(nullptr); }
};

constexpr AttributeSemantic kPosition = makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0);

class EffectDestructionTest : public ::testing::Test {
protected:
    SharedPtr<Effect> makeEffect() {
        static const mwGfx::MwBindingDefinition binding[1] = {
            {mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 1, 0, 1}};
        const std::uint64_t counts[1] = {1};
        mwGfx::MwBindingDefinition const* bindings[1] = {binding};
        const Effect::VertexShaderInput input{kPosition, 0};
        ShaderPipelineDefinition definition;
        SharedPtr<Effect> effect = manager.createEffect();
        effect->initialize(definition, 1, counts, bindings, &input, 1, 0);
        return effect;
    }
    SharedPtr<Mesh> makeMesh() {
        static const VertexAttribute attribute{mwGfx::MwFormat(52), kPosition};
        const VertexBufferLayout layout{&attribute, 1};
        SharedPtr<Mesh> mesh = manager.createMesh();
        mesh->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3);
        return mesh;
    }

    fakegfx::Scope fake;
    ScopedRecorderFunctions recorderFunctions;
    RenderResourceManager manager{fakegfx::state().manager()};
};

TEST_F(EffectDestructionTest, RecorderCacheDropsTheRecordersOfADestroyedEffectBeforeItsNextLookup) {
    RecorderCache cache;
    cache.setRenderNode(reinterpret_cast<mwGfx::MwRenderNode*>(0x40));
    MwRenderTechniqueData technique;
    SharedPtr<Mesh> mesh = makeMesh();
    SharedPtr<Effect> doomed = makeEffect();
    SharedPtr<Effect> kept = makeEffect();
    Effect const* doomedAddress = doomed.get();
    mwGfx::MwRenderCommandRecorder* doomedRecorder =
        cache.getOrCreateRecorder(doomed.get(), mesh.get(), technique).recorder;
    mwGfx::MwRenderCommandRecorder* keptRecorder =
        cache.getOrCreateRecorder(kept.get(), mesh.get(), technique).recorder;
    ASSERT_EQ(cache.getRecorderCount(), 2u);

    // The effect is destroyed (its record is freed by the manager's next pass, kept back here so that the
    // calls below can stand for an effect made later at the same address).
    doomed.reset();
    // Between the destruction (main thread) and the cache's next call (its worker), a lookup under the old
    // address finds nothing.
    RenderSet::RenderElement element(mesh.get(), nullptr, 0);
    EXPECT_EQ(cache.getRecorder(doomedAddress, &element).recorder, nullptr);
    EXPECT_TRUE(g_destroyedRecorders.empty());

    // The next call evicts first: a key with the old address (as an effect made at that address would
    // have) gets a new recorder, the other effect keeps its own.
    RecorderCache::RecorderCacheResult again =
        cache.getOrCreateRecorder(doomedAddress, mesh.get(), technique);
    EXPECT_EQ(g_destroyedRecorders, std::vector<mwGfx::MwRenderCommandRecorder*>{doomedRecorder});
    EXPECT_NE(again.recorder, doomedRecorder);
    EXPECT_EQ(cache.getOrCreateRecorder(kept.get(), mesh.get(), technique).recorder, keptRecorder);
    EXPECT_EQ(cache.getRecorderCount(), 2u);
    cache.shutdown();
    manager.destroyPendingResources();
}

TEST_F(EffectDestructionTest, ShutdownEvictsQueuedEffectsOnceAndDestroyedCachesStopListening) {
    SharedPtr<Mesh> mesh = makeMesh();
    MwRenderTechniqueData technique;
    SharedPtr<Effect> effect = makeEffect();
    {
        RecorderCache cache;
        cache.getOrCreateRecorder(effect.get(), mesh.get(), technique);
        SharedPtr<Effect> other = makeEffect();
        cache.getOrCreateRecorder(other.get(), mesh.get(), technique);
        other.reset();
        cache.shutdown();
        // Each recorder destroyed exactly once.
        EXPECT_EQ(g_destroyedRecorders.size(), 2u);
        EXPECT_EQ(cache.getRecorderCount(), 0u);
    }
    // The cache is gone: destroying an effect it once used must not reach it.
    effect.reset();
    manager.destroyPendingResources();
    EXPECT_EQ(g_destroyedRecorders.size(), 2u);
}

TEST_F(EffectDestructionTest, TechniqueSetHelperReturnsTheSetOfADestroyedEffect) {
    RenderTechniqueDescriptorSetHelper helper;
    helper.setResourceManager(&manager);
    SharedPtr<Effect> doomed = makeEffect();
    SharedPtr<Effect> kept = makeEffect();
    RenderUtility::TechniqueDescriptorSetData* doomedSet =
        helper.getOrCreateRenderTechniqueDescSet(doomed.get());
    ASSERT_NE(doomedSet, nullptr);
    mwGfx::_MwDescriptorSet* released = doomedSet->descriptorSet;
    ASSERT_NE(helper.getOrCreateRenderTechniqueDescSet(kept.get()), nullptr);

    const std::uint64_t unusedBefore = fakegfx::state().count("mwSignalDescriptorSetUnused");
    Effect const* address = doomed.get();
    doomed.reset();
    EXPECT_EQ(helper.getRenderTechniqueDescSet(address), nullptr);
    EXPECT_NE(helper.getRenderTechniqueDescSet(kept.get()), nullptr);
    EXPECT_EQ(fakegfx::state().count("mwSignalDescriptorSetUnused"), unusedBefore + 1);
    EXPECT_EQ(fakegfx::state().handles("mwSignalDescriptorSetUnused").back(), released);
    manager.destroyPendingResources();
    helper.shutdown();
}

TEST_F(EffectDestructionTest, SorterDropsTheEmptyGroupsOfADestroyedEffect) {
    RenderSet::RenderSetData data;
    RenderSet set(data, 4);
    RenderElementByMaterialSorter sorter;
    sorter.init(&set);
    SharedPtr<Mesh> mesh = makeMesh();
    SharedPtr<Effect> effect = makeEffect();
    SharedPtr<Material> material = manager.createMaterial();
    material->initialize(effect.get(), 0);
    const std::uint64_t handle = set.addRenderElement(mesh.get(), material.get(), 0);
    set.removeRenderElement(handle);
    RenderElementByMaterialSorter::PerMaterialEntry* entries = nullptr;
    std::uint64_t count = 0;
    sorter.fetchMaterialSortedElements(entries, count);
    ASSERT_EQ(count, 1u); // the empty group stays while its effect lives
    sorter.setChangedStatus(false);

    material.reset();
    manager.destroyPendingResources();
    effect.reset();
    sorter.fetchMaterialSortedElements(entries, count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(sorter.changed);
    manager.destroyPendingResources();
    sorter.shutdown();
}

} // namespace
