#pragma once

// Distance blur of the colour image: a circle-of-confusion map (near and far field) from the depth, its
// downsample chain, the colour at half size, near and far layers blurred with a grid of bokeh-shaped
// offsets, a flood-fill blur over a ring of offsets, then the far and the near field composited back
// onto the full-size colour image.

#include "mwRenderer/src/renderpipeline/post/PostParameterRanges.h"
#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

#include <glm/glm.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

// The grid (32 vec4, 64 offsets) and ring (8 vec4, 16 offsets) offsets in texture units of a w x h
// image, two offsets per vec4; corners 0 gives round bokeh.
void generateBokehSamplePoints(unsigned int corners, std::uint32_t width, std::uint32_t height,
                               std::vector<glm::vec4>& grid, std::vector<glm::vec4>& ring);

// The 24-byte circle-of-confusion record of a projection and the near and far ranges.
struct DepthOfFieldCoCRecord {
    float depthUnpack[2];
    float nearScale;
    float nearOffset;
    float farScale;
    float farOffset;
};
static_assert(sizeof(DepthOfFieldCoCRecord) == 24);
DepthOfFieldCoCRecord makeDepthOfFieldCoCRecord(glm::mat4 const& projection, glm::vec2 nearRange,
                                                glm::vec2 farRange);

class DepthOfFieldRoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;

    static constexpr std::uint32_t kCoCDownsampleCount = 5;
    static constexpr std::uint32_t kGridVectorCount = 32;
    static constexpr std::uint32_t kRingVectorCount = 8;
    static constexpr std::uint64_t kCoCParameterSize = 24;
    static constexpr std::uint64_t kBlurParameterSize = 524;
    static constexpr std::uint64_t kFloodFillParameterSize = 132;
    static constexpr std::uint64_t kCompositeParameterSize = 16;

    DepthOfFieldRoutine(mwGfx::MwFormat format, unsigned int bokehCorners);
    ~DepthOfFieldRoutine() override = default;

    void update(RenderRoutineUpdateContext const& context) override;
    char const* getID() const override { return s_routineID; }

    void setNearRange(glm::vec2 const& range) { nearRange_ = range; }
    glm::vec2 getNearRange() const { return nearRange_; }
    void setFarRange(glm::vec2 const& range) { farRange_ = range; }
    glm::vec2 getFarRange() const { return farRange_; }
    void setMaxNearCoC(float value) { maxNearCoC_ = value; }
    float getMaxNearCoC() const { return maxNearCoC_; }
    void setMaxFarCoC(float value) { maxFarCoC_ = value; }
    float getMaxFarCoC() const { return maxFarCoC_; }
    // Kept inside PostParameterRanges::dofBokehCorners, as is the constructor's count.
    void setBokehCorners(unsigned int corners);
    unsigned int getBokehCorners() const { return bokehCorners_; }

    void generateBokehSamplesPoints();
    void updateBokehSamplePoints();

    std::vector<glm::vec4> const& getGridOffsets() const { return grid_; }
    std::vector<glm::vec4> const& getRingOffsets() const { return ring_; }
    std::uint32_t getHalfWidth() const { return halfWidth_; }
    std::uint32_t getHalfHeight() const { return halfHeight_; }
    std::vector<PostProcessUtility::FullscreenPass> const& getCoCDownsamplePasses() const {
        return cocDownsample_;
    }
    PostProcessUtility::FullscreenPass const& getNearCompositePass() const { return nearComposite_; }

protected:
    void createPasses() override;
    void bindPasses() override;

private:
    void postInitializeCoCMapPasses();
    void postInitializeDownsampleColor();
    void postInitializeGenerateDofPasses();
    void postInitializeCompositePasses();

    glm::vec2 nearRange_{3.0f, 5.0f};
    glm::vec2 farRange_{40.0f, 60.0f};
    float maxNearCoC_ = 6.0f;
    float maxFarCoC_ = 9.0f;
    unsigned int bokehCorners_;
    std::uint32_t cocDownsampleCount_ = kCoCDownsampleCount;

    std::uint32_t halfWidth_ = 1;
    std::uint32_t halfHeight_ = 1;

    PostProcessUtility::FullscreenPass cocMap_;
    std::vector<PostProcessUtility::FullscreenPass> cocDownsample_;
    PostProcessUtility::FullscreenPass colorDownsample_;
    PostProcessUtility::FullscreenPass blur_;
    PostProcessUtility::FullscreenPass floodFill_;
    PostProcessUtility::FullscreenPass farComposite_;
    PostProcessUtility::FullscreenPass nearComposite_;
    std::vector<glm::vec4> grid_;
    std::vector<glm::vec4> ring_;
};

} // namespace mwRenderer
