/*
 * Builds a chain of fullscreen passes that ends by drawing onto the incoming colour image.
 * createPasses makes the nodes and links them, bindPasses attaches an effect to each, and
 * writeParameters fills their blocks. The three agree through extraDownsample_ on whether the
 * downsample pass takes part, so a change to the chain has to be made in all of them.
 */
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"

namespace mwRenderer {

char const* const BloomRoutine::s_routineID = "BloomRoutine";

BloomRoutine::BloomRoutine(bool extraDownsample, mwGfx::MwFormat format)
    : PostProcessRoutine(format), extraDownsample_(extraDownsample) {}

void BloomRoutine::setLuminanceGate(glm::vec2 const& gate) {
    luminanceGate = gate;
    // The negated comparison also catches a NaN high value. The high end must take the old low
    // before the low is lowered: (1.0, 0.5) becomes (0.999, 1.0).
    if (!(luminanceGate.x < luminanceGate.y)) {
        luminanceGate.y = luminanceGate.x;
        luminanceGate.x = luminanceGate.x - kGateGap;
    }
}

void BloomRoutine::createPasses() {
    std::uint32_t const w = getRenderWidth();
    std::uint32_t const h = getRenderHeight();
    std::uint32_t const divisor = extraDownsample_ ? 6 : 2;
    // A 1920x1080 render gives 320x180 with the extra downsample and 960x540 without it. The size
    // is kept at one or more because writeParameters divides by it.
    std::uint32_t const bw = atLeastOne(w / divisor);
    std::uint32_t const bh = atLeastOne(h / divisor);
    bloomSize_ = glm::vec2(float(bw), float(bh));

    auto shape = [](char const* name, std::uint32_t width, std::uint32_t height, std::uint64_t size) {
        PassShape s;
        s.name = name;
        s.width = width;
        s.height = height;
        s.parameterSize = size;
        return s;
    };
    // The last argument must equal the bytes writeParameters sends to that pass: 8 for the two
    // gate floats, 16 for a size block, 4 for the blend ratio.
    createPass(gate_, shape("Bloom luminance gate", w / 2, h / 2, 8));
    if (extraDownsample_) {
        createPass(downsample_, shape("Bloom downsample", bw, bh, 16));
    }
    createPass(verticalBlur_, shape("Bloom vertical blur", bw, bh, 16));
    createPass(horizontalBlur_, shape("Bloom horizontal blur", bw, bh, 16));
    PassShape apply = shape("Bloom apply", w, h, 4);
    apply.additiveBlend = true;
    createPass(apply_, apply);

    FullscreenPass const& blurSource = extraDownsample_ ? downsample_ : gate_;
    if (extraDownsample_) {
        connectPasses(gate_, kRenderTargetSlot, downsample_, kFirstInputSlot);
    }
    connectPasses(blurSource, kRenderTargetSlot, verticalBlur_, kFirstInputSlot);
    connectPasses(verticalBlur_, kRenderTargetSlot, horizontalBlur_, kFirstInputSlot);
    connectPasses(horizontalBlur_, kRenderTargetSlot, apply_, kFirstInputSlot);

    // The apply pass draws onto the incoming image itself.
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, gate_, kFirstInputSlot);
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, apply_, kRenderTargetSlot);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, apply_, kRenderTargetSlot);
}

void BloomRoutine::bindPasses() {
    bindPass(gate_, "luminanceCutoff");
    if (extraDownsample_) {
        bindPass(downsample_, "downsample2x2Block");
    }
    bindPass(verticalBlur_, "gaussianBlurVertical");
    bindPass(horizontalBlur_, "gaussianBlurHorizontal");
    bindPass(apply_, "textureToTextureWithMultiplier");
}

void BloomRoutine::writeParameters() {
    writeBlock(gate_, luminanceGate);
    // Both blurs and the downsample share this block: the size, then the size of one texel, so
    // 320x180 gives 1/320 and 1/180.
    float const size[4] = {bloomSize_.x, bloomSize_.y, 1.0f / bloomSize_.x, 1.0f / bloomSize_.y};
    if (extraDownsample_) {
        writeBlock(downsample_, size);
    }
    writeBlock(verticalBlur_, size);
    writeBlock(horizontalBlur_, size);
    writeBlock(apply_, blendRatio);
}

} // namespace mwRenderer
