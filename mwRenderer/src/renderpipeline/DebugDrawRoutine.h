#pragma once

// The render sets of render type "DEBUGDRAW" (the shapes of the renderer's debug-draw manager), drawn
// unlit, far to near and alpha-blended onto the colour image, depth-tested and depth-writing, without
// back-face culling and with a line width of 2, into the render node "DebugRoutine render node".

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"
#include "mwRenderer/src/renderpipeline/SortedRenderSet.h"

#include <glm/vec3.hpp>

#include <cstdint>

namespace mwRenderer {

class DebugDrawRoutine final : public RenderRoutine, public RenderSetHandler {
public:
    static char const* const s_routineID;
    static constexpr std::uint64_t kDepthSlot = 0;
    static constexpr std::uint64_t kColorSlot = 1;
    static constexpr std::uint64_t kDrawCallEstimate = 128;

    explicit DebugDrawRoutine(mwGfx::MwFormat colorFormat);
    ~DebugDrawRoutine() override;

    void initialize(RenderRoutineInitContext const& context) override;
    // Binds the common technique data at binding 0 of every technique set. Without it the pass is logged,
    // draws nothing and its set-up fails (hasSetupFailed).
    void postInitialize(SharedDataSink& sink) override;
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

    mwGfx::MwRenderNode* getRenderNode() const { return renderNode_; }
    RenderUtility::RenderTechniqueDescription const& getDescription() const { return description_; }
    RenderTechniqueDescriptorSetHelper const& getTechniqueSetStore() const { return techniqueSets_; }
    RenderTechniqueDescriptorSelector const& getSelector() const { return selector_; }
    SortedRenderSet<>& getSortedSet() { return sortedSet_; }
    glm::vec3 const& getCameraPosition() const { return cameraPosition_; }
    glm::vec3 const& getViewDirection() const { return viewDirection_; }

private:
    Renderer* renderer_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    RenderUtility::DynamicMappableBuffer* commonTechniqueData_ = nullptr;
    RenderUtility::RenderTechniqueDescription description_;
    RenderTechniqueDescriptorSetHelper techniqueSets_;
    RecorderCache recorderCache_;
    mwGfx::MwRenderNode* renderNode_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::MwFormat colorFormat_;
    RenderTechniqueDescriptorSelector selector_;
    SortedRenderSet<> sortedSet_;
    glm::vec3 cameraPosition_{0.0f};
    glm::vec3 viewDirection_{0.0f, 0.0f, -1.0f};
    bool sharedDataMissing_ = false;
};

} // namespace mwRenderer
