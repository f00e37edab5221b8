#pragma once

// Recolours the image through the colour-gradient volume ("colorGradient" of the scene, else the
// engine's "mw_colorGradient") in the one pass "Color grading"; with the sRGB-conversion flag the effect
// "colorGradingWithSRGBConversion" encodes its result itself.

#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

namespace mwRenderer {

class ColorGradingRoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;

    ColorGradingRoutine(mwGfx::MwFormat format, bool srgbConversion);
    ~ColorGradingRoutine() override = default;

    char const* getID() const override { return s_routineID; }

    bool convertsToSRGB() const { return srgbConversion_; }
    // The effect the pass draws with.
    char const* getEffectName() const;
    // The gradient bound at the last postInitialize; null before or when there was none.
    Texture* getGradientTexture() const { return gradient_; }
    FullscreenPass const& getPass() const { return pass_; }

protected:
    void createPasses() override;
    void bindPasses() override;

private:
    bool srgbConversion_;
    Texture* gradient_ = nullptr; // held by the resource manager
    FullscreenPass pass_;
};

} // namespace mwRenderer
