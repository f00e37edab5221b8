#pragma once

// The depth of the scene's opaque geometry, drawn before the opaque pass into a single depth target of
// the render node "ZPrePass". The pipelines register it for the render type "ZPREPASS", clear its depth
// input and hand its depth output to the opaque routine, which then tests against it for equality.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/CameraViewRenderHandle.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"

#include <cstdint>

namespace mwRenderer {

class ZPrePassRoutine final : public RenderRoutine, public RenderSetHandler {
public:
    static char const* const s_routineID;
    static constexpr std::uint64_t kDepthSlot = 0;
    static constexpr std::uint64_t kDrawCallEstimate = 1024;

    explicit ZPrePassRoutine(mwGfx::MwFormat depthFormat);
    ~ZPrePassRoutine() override;

    void initialize(RenderRoutineInitContext const& context) override;
    // Every technique set made afterwards binds the common technique data at binding 0. Without it the
    // pass draws nothing and its set-up fails (hasSetupFailed): behind it the opaque pass would test its
    // depth against a cleared image.
    void postInitialize(SharedDataSink& sink) override;
    bool hasSetupFailed() const override { return techniqueDataMissing_; }
    void deinitialize() override;
    // Depth only, into slot 0.
    void setInput(RenderRoutineDependencyDefinition const& definition,
                  RenderRoutineInput const& input) override;
    RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const override;
    void update(RenderRoutineUpdateContext const& context) override;
    void execute() override;
    char const* getID() const override { return s_routineID; }

    void removeRenderSets(std::uint64_t count, RenderSet** sets) override;
    void addRenderSet(std::uint64_t count, RenderSet** sets) override;

    // View-culled: an element is drawn while it is visible and inside the routine's view.
    void updateCullingState(RenderSet* set, CameraViewRenderHandle* handle);

    mwGfx::MwRenderNode* getRenderNode() const { return renderNode_; }
    RenderUtility::RenderTechniqueDescription const& getDescription() const { return description_; }
    CameraViewRenderSet& getRenderSets() { return renderSets_; }
    RenderTechniqueDescriptorSetHelper const& getTechniqueSetStore() const { return techniqueSetStore_; }

private:
    CameraViewRenderSet renderSets_;
    RenderTechniqueDescriptorSelector selector_;
    RenderUtility::RenderTechniqueDescription description_;
    RenderTechniqueDescriptorSetHelper techniqueSetStore_;
    RecorderCache recorderCache_;
    Renderer* renderer_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    mwGfx::MwRenderNode* renderNode_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::MwFormat depthFormat_;
    std::uint64_t viewIndex_ = 0;
    bool techniqueDataMissing_ = false;
};

} // namespace mwRenderer
