#pragma once

// The opaque pass of the simple render pipeline: every render set of render type "OPAQUE", drawn with the
// materials' own bindings and one technique effect ("opaqueLitDefault", or "opaqueLitExplicitSRGB" when
// asked for), lit by the scene's first directional light, into a colour image of its own and a depth image
// that it either clears and writes itself or, after a z-prepass, only tests for equality.
//
// Set 0 of every draw is the technique set: binding 0 the pipeline's common technique data, binding 1 the
// routine's 32-byte light buffer. Set 1 is the render set's per-object and per-view memory, set 2 the
// material's own set when it has one.
//
// update runs on the main thread, execute on the worker of the routine's stage after it; no locks.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/CameraViewRenderHandle.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"
#include "mwRenderer/src/renderpipeline/UnsortedRenderSet.h"

#include <cstdint>

// The draw state of one "OPAQUE" render set: the camera-view handle's material groups, per-effect set-1
// descriptor sets, culling state and per-frame bundle. Only the set-1 descriptor sets are made here; the
// technique set of the routine's effect is made once by the routine, and groups of an effect without one
// (or without a set-1 descriptor set) are not drawn.
class SimpleOpaquePassRenderHandle : public mwRenderer::CameraViewRenderHandle {
public:
    // Main thread. When the sorter reports a change, allocates and writes the set-1 descriptor set of
    // every effect that has none yet, then clears the change.
    template <class Selector>
    void update(mwRenderer::RenderResourceManager* manager, mwRenderer::RenderSet* set,
                std::uint64_t viewIndex, Selector const&) {
        if (!sorter.changed) {
            return;
        }
        mwRenderer::RenderElementByMaterialSorter::PerMaterialEntry* groups = nullptr;
        std::uint64_t groupCount = 0;
        sorter.fetchMaterialSortedElements(groups, groupCount);
        mwRenderer::RenderUtility::PerObjectMemory const* objectMemory = mwRenderer::getPerObjectMemory(set);
        mwRenderer::RenderUtility::PerObjectMemory const* viewMemory =
            mwRenderer::getPerViewMemory(set, viewIndex);
        for (std::uint64_t g = 0; g < groupCount; ++g) {
            mwRenderer::Effect const* effect = groups[g].effect;
            if (effect == nullptr || effectDescriptorSets.count(effect) != 0) {
                continue;
            }
            if (mwGfx::_MwDescriptorSet* ds =
                    mwRenderer::createObjectMemoryDescriptorSet(manager, effect, objectMemory, viewMemory)) {
                effectDescriptorSets.emplace(effect, ds);
            }
        }
        sorter.setChangedStatus(false);
    }
};

using SimpleOpaqueRenderSet = mwRenderer::UnsortedRenderSet<SimpleOpaquePassRenderHandle>;

// The 32 bytes of the routine's light buffer.
struct SimpleOpaqueLightRecord {
    float direction[3]; // the direction the light travels
    float zero;         // 0
    float intensity[3];
    float ambient; // 0.05
};
static_assert(sizeof(SimpleOpaqueLightRecord) == 32);

class SimpleOpaqueRoutine final : public mwRenderer::RenderRoutine, public mwRenderer::RenderSetHandler {
public:
    static char const* const s_routineID;
    static constexpr std::uint64_t kColorSlot = 0;
    static constexpr std::uint64_t kDepthSlot = 1;
    static constexpr std::uint32_t kLightBufferSize = 32;
    static constexpr std::uint64_t kDefaultMinimumDrawReservation = 1024;

    // writesDepth: no z-prepass runs before this routine, so it clears and writes depth itself.
    SimpleOpaqueRoutine(bool explicitSRGB, mwGfx::MwFormat colorFormat, bool writesDepth);
    ~SimpleOpaqueRoutine() override;

    // Creates the render node "SimpleOpaqueRoutine" (colour slot 0, depth slot 1), requests the light
    // buffer in the pipeline's pool and stores the technique-set writes. Without the pipeline's common
    // technique data the routine logs an error and draws nothing.
    void initialize(mwRenderer::RenderRoutineInitContext const& context) override;
    // Creates the technique set of the routine's effect; a missing effect is logged and nothing is drawn.
    // That, or the technique data missing at initialize, fails the set-up (hasSetupFailed).
    void postInitialize(mwRenderer::SharedDataSink& sink) override;
    bool hasSetupFailed() const override { return setupFailed_; }
    // Destroys the recorders and returns the technique sets.
    void deinitialize() override;
    // Depth goes to slot 1, Color to slot 0.
    void setInput(mwRenderer::RenderRoutineDependencyDefinition const& definition,
                  mwRenderer::RenderRoutineInput const& input) override;
    mwRenderer::RenderRoutineOutput
    getOutput(mwRenderer::RenderRoutineDependencyDefinition const& definition) const override;
    // The handles' update, then this frame's light record.
    void update(mwRenderer::RenderRoutineUpdateContext const& context) override;
    // Culls, records and submits every held render set, every frame.
    void execute() override;
    char const* getID() const override { return s_routineID; }

    void removeRenderSets(std::uint64_t count, mwRenderer::RenderSet** sets) override;
    void addRenderSet(std::uint64_t count, mwRenderer::RenderSet** sets) override;

    // One entry per material-sorted element: 1 when the element is visible and inside the routine's view.
    void updateCullingState(mwRenderer::RenderSet* set, SimpleOpaquePassRenderHandle* handle);

    // The record of the first directional light of the data; without any, a light of zero intensity
    // pointing down.
    static SimpleOpaqueLightRecord makeLightRecord(mwRenderer::LightData const* directionalLights);

    // The least room the per-draw arrays get; set by the pipeline before the routine is initialised.
    void setMinimumDrawReservation(std::uint64_t count) { renderSets_.drawCallEstimate = count; }
    std::uint64_t getMinimumDrawReservation() const { return renderSets_.drawCallEstimate; }

    char const* getEffectName() const;
    bool getExplicitSRGB() const { return explicitSRGB_; }
    bool getWritesDepth() const { return writesDepth_; }
    mwGfx::MwFormat getColorFormat() const { return colorFormat_; }
    mwGfx::MwRenderNode* getRenderNode() const { return renderNode_; }
    mwRenderer::RenderUtility::RenderTechniqueDescription const& getDescription() const {
        return description_;
    }
    mwRenderer::RenderTechniqueDescriptorSelector const& getSelector() const { return selector_; }
    mwRenderer::RenderTechniqueDescriptorSetHelper const& getTechniqueSets() const { return techniqueSets_; }
    mwRenderer::RenderUtility::DynamicMappableBuffer const& getLightBuffer() const { return lightBuffer_; }
    SimpleOpaqueRenderSet& getRenderSets() { return renderSets_; }

private:
    mwRenderer::RenderTechniqueDescriptorSelector selector_;
    SimpleOpaqueRenderSet renderSets_;
    std::uint64_t viewIndex_ = 0;
    mwRenderer::Renderer* renderer_ = nullptr;
    mwRenderer::RenderResourceManager* manager_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::MwFormat colorFormat_;
    mwGfx::MwRenderNode* renderNode_ = nullptr;
    mwRenderer::RenderUtility::DynamicMappableBuffer lightBuffer_;
    mwRenderer::RecorderCache recorderCache_;
    mwRenderer::RenderUtility::RenderTechniqueDescription description_;
    mwRenderer::RenderTechniqueDescriptorSetHelper techniqueSets_;
    bool explicitSRGB_ = false;
    bool writesDepth_ = true;
    bool techniqueDataMissing_ = false;
    bool setupFailed_ = false;
};
