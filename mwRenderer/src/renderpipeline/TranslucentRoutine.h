#pragma once

// The render sets of render type "TRANSLUCENT", drawn over the scene rendered so far into the render node
// "Translucent". Each frame the routine first renders a chain of progressively smaller copies of the
// incoming colour image with fullscreen passes: level 0 is the image at half resolution, each further
// level halves the previous unblurred one, and a level whose blur flag is set goes through a separable
// 15x15 Gaussian blur. Level i becomes mip level i of the node's "Translucent scene input" image, which
// every translucent effect can sample (binding 11) together with the number of levels (binding 12).
// Lit effects draw without blending and write depth; unlit ones are alpha-blended without depth writes.
//
// A level whose size would reach 0 (many blur flags at a small render size) ends the chain: only the
// levels before it are made, and the count the effects read is that of the levels made.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/SharedPtr.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"
#include "mwRenderer/src/renderpipeline/SortedRenderSet.h"

#include <glm/vec3.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

class TranslucentRoutine final : public RenderRoutine, public RenderSetHandler {
public:
    static char const* const s_routineID;
    static constexpr std::uint64_t kDepthSlot = 0;
    static constexpr std::uint64_t kColorSlot = 1;
    static constexpr std::uint64_t kSceneInputSlot = 2;
    static constexpr std::uint32_t kSceneChainBinding = 11;
    static constexpr std::uint32_t kLevelCountBinding = 12;
    static constexpr std::uint32_t kBlurParameterSize = 16;

    // One more level than blur flags: level 0 is never blurred, level i + 1 is blurred when flag i is set.
    TranslucentRoutine(mwGfx::MwFormat colorFormat, std::vector<bool> const& blurFlags);
    ~TranslucentRoutine() override;

    void initialize(RenderRoutineInitContext const& context) override;
    // Binds the scene chain and the level count in every lighting variant, fills the selector's stores
    // from the shared data and binds the chain passes to their effects. Without the shared records the
    // lighting flags call for, the translucent elements are not drawn; without a chain effect, the
    // chain passes are not run. Either way the set-up fails (hasSetupFailed).
    void postInitialize(SharedDataSink& sink) override;
    bool hasSetupFailed() const override { return setupFailed_; }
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

    // The chain's edges (end of initialize) and the chain passes' effects (end of postInitialize).
    void setupDownsamplePassDependencies();
    bool postInitializeDownsamplePasses();

    // Levels asked for at construction, and levels made (fewer when a level's size would reach 0).
    std::uint64_t getLevelCount() const { return levelCount_; }
    std::uint64_t getChainLevelCount() const { return chainLevelCount_; }
    std::vector<bool> const& getLevelBlur() const { return levelBlur_; }
    // Size of level i: render width >> (i + 1) by render height >> (i + 1).
    std::uint32_t getLevelWidth(std::uint64_t level) const;
    std::uint32_t getLevelHeight(std::uint64_t level) const;

    mwGfx::MwRenderNode* getRenderNode() const { return renderNode_; }
    PostProcessUtility::FullscreenPass const& getDownsamplePass(std::uint64_t level) const {
        return downsamplePasses_[level];
    }
    PostProcessUtility::FullscreenPass const& getVerticalBlurPass(std::uint64_t level) const {
        return verticalBlurPasses_[level];
    }
    PostProcessUtility::FullscreenPass const& getHorizontalBlurPass(std::uint64_t level) const {
        return horizontalBlurPasses_[level];
    }
    RenderUtility::RenderTechniqueDescription const& getOpaqueDescription() const {
        return opaqueDescription_;
    }
    RenderUtility::RenderTechniqueDescription const& getBlendDescription() const { return blendDescription_; }
    SortedRenderSet<>& getSortedSet() { return sortedSet_; }
    SinglePassRenderTechniqueLightBasedSelector const& getSelector() const { return selector_; }
    RenderTechniqueDescriptorSetHelper const& getUnlitSets() const { return unlitSets_; }
    RenderTechniqueDescriptorSetHelper const& getLitSets() const { return litSets_; }
    RenderTechniqueDescriptorSetHelper const& getLitShadowedSets() const { return litShadowedSets_; }
    Sampler* getChainSampler() const { return chainSampler_.get(); }
    RenderUtility::DynamicMappableBuffer const& getLevelCountBuffer() const { return levelCountBuffer_; }
    std::uint32_t getLightDataSlot() const { return lightDataSlot_; }
    std::uint32_t getShadowMapSlot() const { return shadowMapSlot_; }
    glm::vec3 const& getCameraPosition() const { return cameraPosition_; }
    glm::vec3 const& getViewDirection() const { return viewDirection_; }

private:
    RenderResourceManager* resourceManager() const;

    Renderer* renderer_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    PostProcessUtility* utility_ = nullptr; // the renderer's
    RenderUtility::RenderTechniqueDescription opaqueDescription_;
    RenderUtility::RenderTechniqueDescription blendDescription_;
    RenderTechniqueDescriptorSetHelper litSets_;
    RenderTechniqueDescriptorSetHelper litShadowedSets_;
    RenderTechniqueDescriptorSetHelper unlitSets_;
    RecorderCache recorderCache_;
    SortedRenderSet<> sortedSet_;
    SinglePassRenderTechniqueLightBasedSelector selector_;
    std::uint32_t lightingFlags_ = 0;
    mwGfx::MwRenderNode* renderNode_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    mwGfx::MwFormat colorFormat_;
    std::uint64_t viewIndex_ = 0;
    std::uint64_t levelCount_ = 1;
    std::uint64_t chainLevelCount_ = 0;
    std::vector<bool> levelBlur_;
    std::vector<PostProcessUtility::FullscreenPass> downsamplePasses_;
    std::vector<PostProcessUtility::FullscreenPass> verticalBlurPasses_;
    std::vector<PostProcessUtility::FullscreenPass> horizontalBlurPasses_;
    SharedPtr<Sampler> chainSampler_;
    RenderUtility::DynamicMappableBuffer levelCountBuffer_;
    glm::vec3 cameraPosition_{0.0f};
    glm::vec3 viewDirection_{0.0f, 0.0f, -1.0f};
    std::uint32_t shadowMapSlot_ = 3;
    std::uint32_t lightDataSlot_ = 3;
    std::uint32_t renderWidth_ = 0;
    std::uint32_t renderHeight_ = 0;
    bool sharedDataMissing_ = false;
    bool chainReady_ = false;
    bool setupFailed_ = false;
};

} // namespace mwRenderer
