#pragma once

// Morphological anti-aliasing of the colour image in four half-size passes (each fragment covers a 2x2
// pixel block) that detect luma edges, refine them, find the short-run (stair-step) edges and blend the
// colour across them, with a half-size depth target as the mask of blocks worth visiting; long
// axis-aligned edges and flat areas stay untouched. The passes write storage images from fragment
// shaders. Where the colour format has no storage support (anything but RGBA8 unorm) the last pass writes
// a separate image that a fifth pass alpha-blends onto the colour.

#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

#include <glm/glm.hpp>

#include <cstdint>

namespace mwRenderer {

// The 48-byte constant record of every pass.
struct CMAAConstants {
    glm::vec4 lumaWeights{0.2126f, 0.7152f, 0.0722f, 0.0f};
    float colorThreshold = 0.07692308f;
    float reserved0 = 0.0f;
    float nonDominantEdgeRemoval = 0.35f;
    float reserved1 = 0.0f;
    float oneOverScreenSize[2] = {0.0f, 0.0f};
    std::uint32_t screenSize[2] = {0, 0};
};
static_assert(sizeof(CMAAConstants) == 48);

class ConservativeMorphologicalAARoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;

    ConservativeMorphologicalAARoutine(mwGfx::MwFormat format, bool r8Edges);
    ~ConservativeMorphologicalAARoutine() override = default;

    void update(RenderRoutineUpdateContext const& context) override;
    char const* getID() const override { return s_routineID; }

    void setParams(glm::vec3 const& lumaWeights, float colorThreshold, float nonDominantEdgeRemoval);
    void getParams(glm::vec3& lumaWeights, float& colorThreshold, float& nonDominantEdgeRemoval) const;
    void updateCMAAConstants();

    void postInitializeEdgePass0();
    void postInitializeEdgePass1();
    void postInitializeEdgeCombinePass();
    void postInitializeProcessAndApplyPass();

    bool hasBlendPass() const { return blendPass_; }
    std::uint32_t getHalfWidth() const { return halfWidth_; }
    std::uint32_t getHalfHeight() const { return halfHeight_; }
    CMAAConstants const& getConstants() const { return constants_; }
    FullscreenPass const& getEdgePass0() const { return edges0_; }
    FullscreenPass const& getEdgePass1() const { return edges1_; }
    FullscreenPass const& getCombinePass() const { return combine_; }
    FullscreenPass const& getProcessPass() const { return process_; }
    FullscreenPass const& getBlendPass() const { return blend_; }

protected:
    void createPasses() override;
    void bindPasses() override;

private:
    RenderUtility::DescriptorSetImageUpdate storageImage(FullscreenPass const& pass, std::uint64_t slot,
                                                         std::uint32_t binding) const;
    void createHandBuiltPass(FullscreenPass& pass, char const* name,
                             std::vector<mwGfx::FrameGraphResourceDefinition> const& slots, bool colorTarget,
                             std::uint32_t depthCompare, bool depthWrite);

    bool r8Edges_;
    bool blendPass_;
    std::uint32_t halfWidth_ = 1;
    std::uint32_t halfHeight_ = 1;
    CMAAConstants constants_;
    RenderUtility::DynamicMappableBuffer constantBuffer_;

    FullscreenPass edges0_;
    FullscreenPass edges1_;
    FullscreenPass combine_;
    FullscreenPass process_;
    FullscreenPass blend_;
};

} // namespace mwRenderer
