#pragma once

// Adds a glow around the bright parts of the image: a half-size luminance gate, an optional further
// downsample to a sixth, a vertical and a horizontal blur, and an additive apply pass that draws the blur,
// scaled by the blend ratio, onto the incoming image itself.

#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

#include <glm/vec2.hpp>

#include <cstdint>

namespace mwRenderer {

class BloomRoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;
    // The high value a gate keeps above its low one when asked for low >= high.
    static constexpr float kGateGap = 0.001f;

    BloomRoutine(bool extraDownsample, mwGfx::MwFormat format);
    ~BloomRoutine() override = default;

    char const* getID() const override { return s_routineID; }

    // Stores (low, high); low >= high becomes (low - 0.001, low).
    void setLuminanceGate(glm::vec2 const& gate);

    // Width and height of the blur passes, kept at initialize.
    glm::vec2 const& getBloomSize() const { return bloomSize_; }
    FullscreenPass const& getGatePass() const { return gate_; }
    FullscreenPass const& getDownsamplePass() const { return downsample_; }
    FullscreenPass const& getVerticalBlurPass() const { return verticalBlur_; }
    FullscreenPass const& getHorizontalBlurPass() const { return horizontalBlur_; }
    FullscreenPass const& getApplyPass() const { return apply_; }

    glm::vec2 luminanceGate{1.0f, 1.1f}; // read by the parameter sets; written through setLuminanceGate
    float blendRatio = 1.0f;

protected:
    void createPasses() override;
    void bindPasses() override;
    void writeParameters() override;

private:
    bool extraDownsample_;
    glm::vec2 bloomSize_{0.0f};
    FullscreenPass gate_;
    FullscreenPass downsample_;
    FullscreenPass verticalBlur_;
    FullscreenPass horizontalBlur_;
    FullscreenPass apply_;
};

} // namespace mwRenderer
