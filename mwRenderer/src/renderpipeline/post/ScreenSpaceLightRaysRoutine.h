#pragma once

// Light shafts from one light (the sun, as a direction) added onto the colour image: a mask keeps the
// colour where nothing stands in front of the light's depth, the mask is halved one or more times, a ray
// pass gathers the small mask along the line towards the light's screen position, and the result is
// added onto the colour image at full size. Nothing is drawn in a frame whose effective exposure is not
// positive (the light at or behind the side of the camera).

#include "mwRenderer/src/renderpipeline/post/PostParameterRanges.h"
#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

#include <glm/glm.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

// Where the light is on screen this frame and how strongly its rays show.
struct LightRayScreenState {
    glm::vec2 screenPosition{0.5f, 0.5f}; // texture coordinates
    float effectiveExposure = 0.3f;
    float lightDepth = 1.0f; // platform NDC
};
LightRayScreenState computeLightRayScreenState(ViewSetup const& view, glm::vec3 const& lightVector,
                                               bool isDirection, float exposure);

class ScreenSpaceLightRaysRoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;

    static constexpr std::uint64_t kMaskParameterSize = 4;
    static constexpr std::uint64_t kRayParameterSize = 28;

    ScreenSpaceLightRaysRoutine(mwGfx::MwFormat format, unsigned long downsampleCount);
    ~ScreenSpaceLightRaysRoutine() override = default;

    void update(RenderRoutineUpdateContext const& context) override;
    void execute() override;
    char const* getID() const override { return s_routineID; }

    void setLightInfo(glm::vec3 const& vector, bool isDirection) {
        lightVector_ = vector;
        isDirection_ = isDirection;
    }
    void getLightInfo(glm::vec3& vector, bool& isDirection) const {
        vector = lightVector_;
        isDirection = isDirection_;
    }
    // Kept inside PostParameterRanges::lightRaySampleCount.
    void setSampleCount(unsigned int count) {
        sampleCount_ = static_cast<unsigned int>(PostParameterRanges::lightRaySampleCount.clamp(count));
    }
    unsigned int getSampleCount() const { return sampleCount_; }
    void setSampleDensity(float density) { sampleDensity_ = density; }
    float getSampleDensity() const { return sampleDensity_; }
    void setSampleWeight(float weight) { sampleWeight_ = weight; }
    float getSampleWeight() const { return sampleWeight_; }
    void setDistanceDecay(float decay) { distanceDecay_ = decay; }
    float getDistanceDecay() const { return distanceDecay_; }
    void setExposure(float exposure) { exposure_ = exposure; }
    float getExposure() const { return exposure_; }

    void updateScreenSpacePositionAndExposure(ViewSetup const& view);
    void postInitializeColorMaskPass();
    void postInitializeDownsamplePasses();
    void postInitializeRayGenerationPass();
    void postInitializeApplyPass();

protected:
    void createPasses() override;
    void bindPasses() override;
    void writeParameters() override;

public:
    LightRayScreenState const& getScreenState() const { return screen_; }
    std::uint32_t getDownsampledWidth() const { return downsampledWidth_; }
    std::uint32_t getDownsampledHeight() const { return downsampledHeight_; }
    PostProcessUtility::FullscreenPass const& getMaskPass() const { return maskPass_; }
    std::vector<PostProcessUtility::FullscreenPass> const& getDownsamplePasses() const {
        return downsamplePasses_;
    }
    PostProcessUtility::FullscreenPass const& getRayPass() const { return rayPass_; }
    PostProcessUtility::FullscreenPass const& getApplyPass() const { return applyPass_; }

private:
    glm::vec3 lightVector_{0.0f, 0.0f, -1.0f};
    bool isDirection_ = true;
    unsigned int sampleCount_ = 64;
    float sampleDensity_ = 0.3f;
    float sampleWeight_ = 0.8f;
    float distanceDecay_ = 0.95f;
    float exposure_ = 0.3f;
    LightRayScreenState screen_;

    std::uint32_t downsampledWidth_ = 0;
    std::uint32_t downsampledHeight_ = 0;
    unsigned long downsampleCount_;

    PostProcessUtility::FullscreenPass maskPass_;
    std::vector<PostProcessUtility::FullscreenPass> downsamplePasses_;
    PostProcessUtility::FullscreenPass rayPass_;
    PostProcessUtility::FullscreenPass applyPass_;
};

} // namespace mwRenderer
