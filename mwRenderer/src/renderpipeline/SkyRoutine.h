#pragma once

// The sky behind the opaque scene: one fullscreen pass with the effect "environmentDefault" and the
// renderer-wide sky texture (texture semantic 0), drawn into the scene's colour and depth images with the
// depth test on and depth writes off. Every frame the shader gets the inverse of the first view's
// projection times its rotation-only view matrix.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"

#include <glm/mat4x4.hpp>

#include <cstdint>

namespace mwRenderer {

class SkyRoutine final : public RenderRoutine {
public:
    static char const* const s_routineID;

    // Slots of the render node "Sky routine".
    static constexpr std::uint64_t kDepthSlot = 0;
    static constexpr std::uint64_t kColorSlot = 1;
    static constexpr std::uint32_t kSkyMatrixSize = 64;

    explicit SkyRoutine(mwGfx::MwFormat colorFormat);
    ~SkyRoutine() override;

    void initialize(RenderRoutineInitContext const& context) override;
    // Binds the sky matrix and the sky texture. A missing sky texture or effect is logged as an error
    // naming it, and the set-up fails (hasSetupFailed).
    void postInitialize(SharedDataSink& sink) override;
    bool hasSetupFailed() const override { return setupFailed_; }
    void deinitialize() override;
    // Depth goes to slot 0, Color to slot 1.
    void setInput(RenderRoutineDependencyDefinition const& definition,
                  RenderRoutineInput const& input) override;
    RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const override;
    void update(RenderRoutineUpdateContext const& context) override;
    void execute() override;
    char const* getID() const override { return s_routineID; }

    // Takes the texture of semantic 0 again and rewrites the pass's technique set with it.
    void refreshSkyTexture();

    // inverse(P * V') with V' the view matrix without its translation.
    static glm::mat4 computeSkyMatrix(glm::mat4 const& projection, glm::mat4 const& view);

    // True once postInitialize found everything the pass draws with.
    bool isReady() const { return ready_; }
    mwGfx::MwRenderNode* getRenderNode() const { return pass_.renderNode; }
    PostProcessUtility::FullscreenPass const& getFullscreenPass() const { return pass_; }
    RenderUtility::DynamicMappableBuffer const& getSkyMatrixBuffer() const { return skyMatrixBuffer_; }
    mwGfx::MwFormat getColorFormat() const { return colorFormat_; }

private:
    // The technique-set writes of the pass: the sky matrix at binding 0 and the sky texture at binding 1.
    // False (logged) when there is no sky texture.
    bool buildTechniqueWrites(RenderUtility::DescriptorSetBufferUpdate& buffer,
                              RenderUtility::DescriptorSetImageUpdate& image) const;
    RenderResourceManager* resourceManager() const;

    PostProcessUtility::FullscreenPass pass_;
    RenderUtility::DynamicMappableBuffer skyMatrixBuffer_;
    Renderer* renderer_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    PostProcessUtility* utility_ = nullptr; // the renderer's
    mwGfx::MwFormat colorFormat_;
    bool ready_ = false;
    bool setupFailed_ = false;
};

} // namespace mwRenderer
