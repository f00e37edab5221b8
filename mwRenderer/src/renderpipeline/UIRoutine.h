#pragma once

// The render sets of render type "UI" (the debug user interface's primitives), alpha-blended over the
// pipeline's image without depth and with a scissor rectangle per draw, into the render node "UIRoutine".
// It sits in the colour chain: the image of the routine before it comes in and leaves on Color.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/CameraViewRenderHandle.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"

#include <cstdint>

namespace mwRenderer {

struct SinkSharedCommonTechniqueData;

class UIRoutine final : public RenderRoutine, public RenderSetHandler {
public:
    static char const* const s_routineID;
    static constexpr std::uint64_t kColorSlot = 0;
    static constexpr std::uint64_t kDrawCallEstimate = 128;
    static constexpr std::uint32_t kNdcTransformSize = 64;

    explicit UIRoutine(mwGfx::MwFormat colorFormat);
    ~UIRoutine() override;

    void initialize(RenderRoutineInitContext const& context) override;
    // Uploads the depth-range matrix; every technique set made afterwards binds the common technique data
    // at binding 0 and the matrix at binding 1. Without the technique data, or when the matrix cannot be
    // uploaded, the pass draws nothing and its set-up fails (hasSetupFailed).
    void postInitialize(SharedDataSink& sink) override;
    bool hasSetupFailed() const override { return techniqueDataMissing_; }
    void deinitialize() override;
    // Color only, into slot 0.
    void setInput(RenderRoutineDependencyDefinition const& definition,
                  RenderRoutineInput const& input) override;
    RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const override;
    void update(RenderRoutineUpdateContext const& context) override;
    void execute() override;
    char const* getID() const override { return s_routineID; }

    void removeRenderSets(std::uint64_t count, RenderSet** sets) override;
    void addRenderSet(std::uint64_t count, RenderSet** sets) override;

    // Visibility only: an element is drawn while it is visible, whatever the view frustum.
    void updateVisibility(RenderSet* set, CameraViewRenderHandle* handle);

    mwGfx::MwRenderNode* getRenderNode() const { return renderNode_; }
    RenderUtility::RenderTechniqueDescription const& getDescription() const { return description_; }
    CameraViewRenderSet& getRenderSets() { return renderSets_; }
    RenderTechniqueDescriptorSetHelper const& getTechniqueSetStore() const { return techniqueSetStore_; }
    RenderUtility::DynamicNonMappableBuffer const& getNdcTransformBuffer() const {
        return ndcTransformBuffer_;
    }

private:
    Renderer* renderer_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    RenderTechniqueDescriptorSelector selector_;
    CameraViewRenderSet renderSets_;
    SinkSharedCommonTechniqueData* commonTechniqueData_ = nullptr;
    RenderUtility::RenderTechniqueDescription description_;
    RenderTechniqueDescriptorSetHelper techniqueSetStore_;
    RecorderCache recorderCache_;
    mwGfx::MwRenderNode* renderNode_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::MwFormat colorFormat_;
    std::uint64_t viewIndex_ = 0;
    RenderUtility::DynamicNonMappableBuffer ndcTransformBuffer_;
    bool techniqueDataMissing_ = false;
};

} // namespace mwRenderer
