#pragma once

// The opaque geometry of the scene, lit in one forward pass, into the render node "Opaque": depth and
// colour and, by the output configuration, normals, indirect lighting and albedo-metalness. Lit effects
// read the light data of the pipeline's light handler and, with the matching lighting-input flags, the
// per-tile light lists of the light culler and the shadow maps of the shadow routine. With a z-prepass
// before it the pass tests the prepass depth for equality and writes none.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/CameraViewRenderHandle.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"

#include <cstdint>

namespace mwRenderer {

class OpaqueRoutine final : public RenderRoutine, public RenderSetHandler {
public:
    // Attachments beyond depth and colour.
    enum OutputConfiguration : std::uint32_t {
        DepthColor = 0,
        DepthColorNormalsIndirect = 1,
        DepthColorNormalsIndirectAlbedo = 2,
    };

    static char const* const s_routineID;
    static constexpr std::uint64_t kDepthSlot = 0;
    static constexpr std::uint64_t kColorSlot = 1;
    static constexpr std::uint64_t kNormalsSlot = 2;
    static constexpr std::uint64_t kIndirectLightingSlot = 3;
    static constexpr std::uint64_t kAlbedoMetalnessSlot = 4;
    static constexpr std::uint64_t kDrawCallEstimate = 1024;

    // A configuration above DepthColorNormalsIndirectAlbedo is logged and taken as DepthColor.
    OpaqueRoutine(mwGfx::MwFormat colorFormat, OutputConfiguration configuration, bool depthPrepass);
    ~OpaqueRoutine() override;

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

    // View-culled: an element is drawn while it is visible and inside the routine's view.
    void updateCullingState(RenderSet* set, CameraViewRenderHandle* handle);

    mwGfx::MwRenderNode* getRenderNode() const { return renderNode_; }
    RenderUtility::RenderTechniqueDescription const& getDescription() const { return description_; }
    CameraViewRenderSet& getRenderSets() { return renderSets_; }
    SinglePassRenderTechniqueLightBasedSelector const& getSelector() const { return selector_; }
    std::uint64_t getLightDataSlot() const { return lightDataSlot_; }
    std::uint64_t getShadowMapSlot() const { return shadowMapSlot_; }
    // Image attachments of the node: depth, colour and the configured extras.
    std::uint64_t getImageAttachmentCount() const;

private:
    RenderUtility::RenderTechniqueDescription description_;
    CameraViewRenderSet renderSets_;
    SinglePassRenderTechniqueLightBasedSelector selector_;
    RenderTechniqueDescriptorSetHelper litSets_;
    RenderTechniqueDescriptorSetHelper litShadowedSets_;
    RenderTechniqueDescriptorSetHelper unlitSets_;
    RecorderCache recorderCache_;
    Renderer* renderer_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    mwGfx::MwRenderNode* renderNode_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    std::uint64_t viewIndex_ = 0;
    mwGfx::MwFormat colorFormat_;
    std::uint32_t lightingFlags_ = 0;
    std::uint64_t shadowMapSlot_ = 0;
    std::uint64_t lightDataSlot_ = 0;
    bool outputNormals_ = false;
    bool outputIndirectLighting_ = false;
    bool outputAlbedoMetalness_ = false;
    bool depthPrepass_ = false;
    bool sharedDataMissing_ = false;
};

} // namespace mwRenderer
