#pragma once

// The render sets of render type "TRANSPARENT", drawn after the opaque geometry and the sky: lit in one
// pass, far to near, alpha-blended over the incoming colour image and depth-tested against the incoming
// depth image without writing depth, into the render node "Transparent routine".

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"
#include "mwRenderer/src/renderpipeline/SortedRenderSet.h"

#include <glm/vec3.hpp>

#include <cstdint>

namespace mwRenderer {

class TransparentRoutine final : public RenderRoutine, public RenderSetHandler {
public:
    static char const* const s_routineID;
    static constexpr std::uint64_t kDepthSlot = 0;
    static constexpr std::uint64_t kColorSlot = 1;

    explicit TransparentRoutine(mwGfx::MwFormat colorFormat);
    ~TransparentRoutine() override;

    void initialize(RenderRoutineInitContext const& context) override;
    // Fills the technique-set stores of the three lighting variants from the shared data. Without the
    // records the lighting-input flags call for, the pass is logged and draws nothing.
    void postInitialize(SharedDataSink& sink) override;
    // Fails (hasSetupFailed) when the shared data its lighting inputs call for is missing.
    bool hasSetupFailed() const override { return sharedDataMissing_; }
    void deinitialize() override;
    void setInput(RenderRoutineDependencyDefinition const& definition,
                  RenderRoutineInput const& input) override;
    RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const override;
    void update(RenderRoutineUpdateContext const& context) override;
    void execute() override;
    char const* getID() const override { return s_routineID; }

    void removeRenderSets(std::uint64_t count, RenderSet** sets) override;
    void addRenderSet(std::uint64_t count, RenderSet** sets) override;

    // The pipelines may raise it from their configuration after construction.
    void setDrawCallEstimate(std::uint64_t estimate) { sortedSet_.drawCallEstimate = estimate; }

    mwGfx::MwRenderNode* getRenderNode() const { return renderNode_; }
    RenderUtility::RenderTechniqueDescription const& getDescription() const { return description_; }
    SortedRenderSet<>& getSortedSet() { return sortedSet_; }
    SinglePassRenderTechniqueLightBasedSelector const& getSelector() const { return selector_; }
    std::uint32_t getLightDataSlot() const { return lightDataSlot_; }
    std::uint32_t getShadowMapSlot() const { return shadowMapSlot_; }
    glm::vec3 const& getCameraPosition() const { return cameraPosition_; }
    glm::vec3 const& getViewDirection() const { return viewDirection_; }

private:
    Renderer* renderer_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    RenderUtility::RenderTechniqueDescription description_;
    RenderTechniqueDescriptorSetHelper litSets_;
    RenderTechniqueDescriptorSetHelper litShadowedSets_;
    RenderTechniqueDescriptorSetHelper unlitSets_;
    RecorderCache recorderCache_;
    SortedRenderSet<> sortedSet_;
    SinglePassRenderTechniqueLightBasedSelector selector_;
    mwGfx::MwRenderNode* renderNode_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::MwFormat colorFormat_;
    std::uint32_t lightingFlags_ = 0;
    std::uint64_t viewIndex_ = 0;
    glm::vec3 cameraPosition_{0.0f};
    glm::vec3 viewDirection_{0.0f, 0.0f, -1.0f};
    std::uint32_t shadowMapSlot_ = 2;
    std::uint32_t lightDataSlot_ = 1;
    bool sharedDataMissing_ = false;
};

} // namespace mwRenderer
