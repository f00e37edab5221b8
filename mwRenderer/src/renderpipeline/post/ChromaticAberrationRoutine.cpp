/*
 * Sets up a single fullscreen pass that reads the colour image, writes a new one of render size,
 * and takes the three aberration values as its parameter block.
 */
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"

namespace mwRenderer {

char const* const ChromaticAberrationRoutine::s_routineID = "ChromaticAberrationRoutine";

ChromaticAberrationRoutine::ChromaticAberrationRoutine(mwGfx::MwFormat format)
    : PostProcessRoutine(format, "Case not handled!") {}

void ChromaticAberrationRoutine::createPasses() {
    PassShape shape;
    shape.name = "Chromatic aberration";
    shape.width = getRenderWidth();
    shape.height = getRenderHeight();
    shape.parameterSize = 16;
    createPass(pass_, shape);
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, pass_, kFirstInputSlot);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, pass_, kRenderTargetSlot);
}

void ChromaticAberrationRoutine::bindPasses() {
    bindPass(pass_, "chromaticAberration");
}

void ChromaticAberrationRoutine::writeParameters() {
    // The fourth float is padding that brings the three values up to the 16 bytes declared as
    // parameterSize in createPasses; the two sizes must stay equal.
    float const block[4] = {parameters_.x, parameters_.y, parameters_.z, 0.0f};
    writeBlock(pass_, block);
}

} // namespace mwRenderer
