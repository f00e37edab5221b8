/*
 * Sets up a single fullscreen pass that looks each colour up in a gradient texture. The texture is
 * searched for when the passes are bound, not when they are created, and the sRGB flag only
 * changes which effect is chosen.
 */
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"

namespace mwRenderer {

char const* const ColorGradingRoutine::s_routineID = "ColorGradingRoutine";

ColorGradingRoutine::ColorGradingRoutine(mwGfx::MwFormat format, bool srgbConversion)
    : PostProcessRoutine(format), srgbConversion_(srgbConversion) {}

char const* ColorGradingRoutine::getEffectName() const {
    return srgbConversion_ ? "colorGradingWithSRGBConversion" : "colorGrading";
}

void ColorGradingRoutine::createPasses() {
    PassShape shape;
    shape.name = "Color grading";
    shape.width = getRenderWidth();
    shape.height = getRenderHeight();
    createPass(pass_, shape);
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, pass_, kFirstInputSlot);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, pass_, kRenderTargetSlot);
}

void ColorGradingRoutine::bindPasses() {
    gradient_ = findTexture({"colorGradient", "mw_colorGradient"});
    // Without a gradient the pass keeps its node and slots but gets no effect here, and
    // getGradientTexture returns null.
    if (gradient_ == nullptr) {
        return;
    }
    bindPassExplicit(pass_, getEffectName(), {},
                     {slotImage(pass_, kFirstInputSlot, 0), textureImage(gradient_, 1)});
}

} // namespace mwRenderer
