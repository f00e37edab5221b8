/*
 * Blends a vignette texture straight onto the incoming colour image in one pass, with an intensity
 * uploaded on each update. The colour is never sampled: input and output are the same
 * render-target slot.
 */
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"

namespace mwRenderer {

char const* const VignetteRoutine::s_routineID = "VignetteRoutine";

VignetteRoutine::VignetteRoutine(mwGfx::MwFormat format) : PostProcessRoutine(format) {}

// Source alpha says how much of the existing colour survives: at 0.25 the result takes 0.75 of the
// source and 0.25 of the destination. The target's own alpha is kept.
mwGfx::MwColorBlendAttachmentState VignetteRoutine::blendState() {
    mwGfx::MwColorBlendAttachmentState state;
    state.blendEnable = 1;
    state.srcColorBlendFactor = 7; // one minus source alpha
    state.dstColorBlendFactor = 6; // source alpha
    state.colorBlendOp = 0;
    state.srcAlphaBlendFactor = 0; // zero
    state.dstAlphaBlendFactor = 1; // one
    state.alphaBlendOp = 0;
    state.colorWriteMask = 15;
    return state;
}

void VignetteRoutine::createPasses() {
    PassShape shape;
    shape.name = "Vignette";
    shape.width = getRenderWidth();
    shape.height = getRenderHeight();
    shape.inputCount = 0;
    shape.parameterSize = 4;
    shape.blends = {blendState()};
    createPass(pass_, shape);
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, pass_, kRenderTargetSlot);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, pass_, kRenderTargetSlot);
}

void VignetteRoutine::bindPasses() {
    texture_ = findTexture({"vignette", "mw_vignette"});
    // findTexture has already recorded the failure, so leaving the pass unbound is enough.
    if (texture_ == nullptr) {
        return;
    }
    bindPassExplicit(pass_, "vignette", {parameterBlock(pass_, 1)}, {textureImage(texture_, 0)});
}

void VignetteRoutine::writeParameters() {
    writeBlock(pass_, intensity_);
}

} // namespace mwRenderer
