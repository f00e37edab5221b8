#pragma once

// Ambient occlusion from depth and normals: the depth is split into 2 or 4 deinterleaved half-size parts
// (with a mip chain of each at the highest preset), occlusion is computed per part, smoothed per part by
// a chain of edge-aware blurs, and the parts are gathered back at full size, darkening the colour image
// (or the indirect lighting, which a last pass then adds onto the colour).

#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

#include <glm/glm.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

struct ASSAOParameters {
    float effectRad = 0.5f;
    float shadowMultiplier = 1.0f;
    float shadowPower = 1.5f;
    float shadowClamp = 0.98f;
    float fadeOutTo = 300.0f;
    float fadeOutFrom = 50.0f;
    float horizonAngleThreshold = 0.15f;
    float sharpness = 0.98f;
    float detailAOShadowStrength = 0.5f;
};
static_assert(sizeof(ASSAOParameters) == 36);

enum ASSAOQualityPreset : std::int32_t {
    ASSAO_QUALITY_LOWEST = -1,
    ASSAO_QUALITY_LOW = 0,
    ASSAO_QUALITY_MEDIUM = 1,
    ASSAO_QUALITY_HIGH = 2,
};

// What a preset makes of the routine.
struct ASSAOPresetSettings {
    std::uint32_t partCount = 4;
    bool depthMips = false;
    char const* calculateEffect = "ASSAOCalculateAOQualityLow";
    std::uint32_t wideBlurCount = 0;
    std::uint32_t regularBlurCount = 1;
    char const* blurEffect = "ASSAOBlurEdgeAware";
    bool blurLinearClamp = false; // false: point mirror
    char const* applyEffect = "ASSAOApplyEdgeAware";
    float nearLimitFactor = 1.2f;
    float radiusScale = 1.0f;
};
ASSAOPresetSettings assaoPresetSettings(ASSAOQualityPreset preset);

// The 192-byte constant record shared by every pass.
struct ASSAOConstantsBuffer {
    float viewportPixelSize[2];
    float halfViewportPixelSize[2];
    float depthUnpackConsts[2];
    float cameraTanHalfFOV[2];
    float ndcToViewMul[2];
    float ndcToViewAdd[2];
    float viewport2xPixelSize[2];
    float viewport2xPixelSizeQuarter[2];
    float effectRadius;
    float effectShadowStrength;
    float effectShadowPow;
    float effectShadowClamp;
    float effectFadeOutMul;
    float effectFadeOutAdd;
    float effectHorizonAngleThreshold;
    float effectSamplingRadiusNearLimitRec;
    float depthPrecisionOffsetMod;
    float negRecEffectRadius;
    float normalsUnpackMul;
    float normalsUnpackAdd;
    float invSharpness;
    float detailAOStrength;
    std::uint32_t padding[2];
    glm::mat4 normalsWorldToViewspaceMatrix;
};
static_assert(sizeof(ASSAOConstantsBuffer) == 192);

// The 96-byte record of one part.
struct ASSAOConstantsBufferPerPass {
    glm::vec4 patternRotScaleMatrices[5];
    std::int32_t perPassFullResCoordOffset[2];
    std::uint32_t padding[2];
};
static_assert(sizeof(ASSAOConstantsBufferPerPass) == 96);

// The shared record for the parameters, a W x H render (parts of w x h) and a view.
ASSAOConstantsBuffer makeASSAOConstants(ASSAOParameters const& parameters, ASSAOQualityPreset preset, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t halfWidth, std::uint32_t halfHeight,
                                        glm::mat4 const& projection, glm::mat4 const& view);

class AdaptiveScreenSpaceAmbientOcclusionRoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;

    static constexpr std::uint32_t kMaxParts = 4;
    static constexpr std::uint32_t kMipPassCount = 3;

    AdaptiveScreenSpaceAmbientOcclusionRoutine(mwGfx::MwFormat format, bool indirectLighting,
                                               ASSAOQualityPreset preset);
    ~AdaptiveScreenSpaceAmbientOcclusionRoutine() override = default;

    void setInput(RenderRoutineDependencyDefinition const& definition, RenderRoutineInput const& input) override;
    void update(RenderRoutineUpdateContext const& context) override;
    void deinitialize() override;
    char const* getID() const override { return s_routineID; }

    void updateASSAOParamsBuffer(ViewSetup const& view);
    void fillSamplePatternRotations(std::uint32_t part, float angleOffset, float radiusScale,
                                    ASSAOConstantsBufferPerPass& record) const;
    void createASSAOParamsBuffer(ResourcePool* pool);

    ASSAOParameters parameters;

    std::uint32_t getPartCount() const { return partCount_; }
    bool hasDepthMips() const { return depthMips_; }
    std::uint32_t getHalfWidth() const { return halfWidth_; }
    std::uint32_t getHalfHeight() const { return halfHeight_; }
    FullscreenPass const& getDeinterleavePass() const { return deinterleave_; }
    FullscreenPass const& getMipPass(std::uint32_t k) const { return mips_[k]; }
    FullscreenPass const& getCalculatePass(std::uint32_t part) const { return calculate_[part]; }
    std::vector<FullscreenPass> const& getBlurPasses(std::uint32_t part) const { return blurs_[part]; }
    FullscreenPass const& getApplyPass() const { return apply_; }
    FullscreenPass const& getCompositePass() const { return composite_; }
    RenderUtility::DynamicMappableBuffer const& getConstantsBuffer() const { return constants_; }
    RenderUtility::DynamicMappableBuffer const& getPartBuffer(std::uint32_t part) const { return partConstants_[part]; }

protected:
    void createPasses() override;
    void bindPasses() override;

private:
    void setupPassDependencies();

    ASSAOQualityPreset preset_;
    bool indirectLighting_;
    ASSAOPresetSettings settings_;
    std::uint32_t partCount_ = 4;
    bool depthMips_ = false;
    std::uint32_t wideBlurCount_ = 0;
    std::uint32_t regularBlurCount_ = 1;
    std::uint32_t halfWidth_ = 1;
    std::uint32_t halfHeight_ = 1;

    FullscreenPass deinterleave_;
    FullscreenPass mips_[kMipPassCount];
    FullscreenPass calculate_[kMaxParts];
    std::vector<FullscreenPass> blurs_[kMaxParts];
    FullscreenPass apply_;
    FullscreenPass composite_;
    RenderUtility::DynamicMappableBuffer constants_;
    RenderUtility::DynamicMappableBuffer partConstants_[kMaxParts];
};

} // namespace mwRenderer
