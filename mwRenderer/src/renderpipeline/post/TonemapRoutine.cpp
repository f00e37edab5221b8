/*
 * Draws one tonemap pass over the colour or, with average luminance on, first runs a chain of
 * single-channel passes that shrink the picture by about four per side and feed the last result to
 * the tonemap pass. createPasses works out the chain length and sizes in downsampleSizes_, and
 * writeParameters reads them back to tell each pass the size of its source. Both vectors must
 * therefore stay in step until deinitialize clears them.
 */
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"

#include <algorithm>
#include <cstring>

namespace mwRenderer {

namespace {

constexpr char kTonemapName[] = "Tonemap";
constexpr char kDownsampleName[] = "Tonemap downsample";

} // namespace

char const* const TonemapRoutine::s_routineID = "TonemapRoutine";

TonemapRoutine::TonemapRoutine(mwGfx::MwFormat format, bool averageLuminance, std::uint32_t targetWidth,
                               std::uint32_t targetHeight)
    : PostProcessRoutine(format), averageLuminance_(averageLuminance), targetWidth_(targetWidth),
      targetHeight_(targetHeight) {}

void TonemapRoutine::createPasses() {
    std::uint32_t const w = getRenderWidth();
    std::uint32_t const h = getRenderHeight();
    downsampleSizes_.clear();
    if (averageLuminance_) {
        // Caps the target at an eighth of the render size: a requested 1024 at width 1920 becomes
        // 240. Below 8 pixels the target is 0, which the loop still reaches because repeated
        // division ends at 0.
        targetWidth_ = std::min(w / 8, atLeastOne(targetWidth_));
        targetHeight_ = std::min(h / 8, atLeastOne(targetHeight_));
        // Quarter steps until both sides are down to the target; at least one step.
        std::uint32_t cw = w;
        std::uint32_t ch = h;
        // For 1920x1080 and a 1x1 target the sides go 480x270, 120x67, 30x16, 7x4, 1x1, so five
        // passes. The pairs added here only count the steps.
        do {
            cw /= 4;
            ch /= 4;
            downsampleSizes_.emplace_back(0, 0);
        } while (ch > targetHeight_ || cw > targetWidth_);
        // The passes must not move once createPass has stored pointers to them, so the vector gets
        // its final length first.
        downsample_ = std::vector<FullscreenPass>(downsampleSizes_.size());
        std::uint32_t pw = w;
        std::uint32_t ph = h;
        for (std::size_t i = 0; i < downsample_.size(); ++i) {
            // Unlike the counting loop, real sizes stop at one pixel: a short side that divides
            // down to 0 is still rendered as 1.
            downsampleSizes_[i] = {atLeastOne(pw / 4), atLeastOne(ph / 4)};
            PassShape shape;
            shape.name = kDownsampleName;
            shape.width = downsampleSizes_[i].first;
            shape.height = downsampleSizes_[i].second;
            shape.formats = {mwGfx::MW_FORMAT_R16_FLOAT};
            shape.parameterSize = i == 0 ? kFirstDownsampleSize : kDownsampleSize;
            createPass(downsample_[i], shape);
            pw = downsampleSizes_[i].first;
            ph = downsampleSizes_[i].second;
        }
    }
    PassShape shape;
    shape.name = kTonemapName;
    shape.width = w;
    shape.height = h;
    shape.inputCount = averageLuminance_ ? 2 : 1;
    shape.parameterSize = kParameterSize;
    // Created after the chain, and so drawn after it, when the average luminance is ready to be
    // read.
    createPass(tonemap_, shape);

    addInputSlot(RenderRoutineDependencySemantic::Color, 0, tonemap_, kFirstInputSlot);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, tonemap_, kRenderTargetSlot);
    if (averageLuminance_) {
        // A second entry for the same semantic and index, so a single setInput connects the colour
        // to both the tonemap pass and the head of the chain.
        addInputSlot(RenderRoutineDependencySemantic::Color, 0, downsample_.front(), kFirstInputSlot);
        for (std::size_t i = 0; i + 1 < downsample_.size(); ++i) {
            connectPasses(downsample_[i], kRenderTargetSlot, downsample_[i + 1], kFirstInputSlot);
        }
        connectPasses(downsample_.back(), kRenderTargetSlot, tonemap_, kFirstInputSlot + 1);
    }
}

void TonemapRoutine::bindPasses() {
    if (!averageLuminance_) {
        bindPass(tonemap_, "tonemap");
        return;
    }
    for (std::size_t i = 0; i < downsample_.size(); ++i) {
        bindPass(downsample_[i], i == 0 ? "calculateLogAvgLuminance2x2" : "downsampleLuminance2x2");
    }
    // Binding 0 is the colour, 1 the parameter block and 2 the average luminance from the end of
    // the chain.
    bindPassExplicit(tonemap_, "tonemapWithAverageLuminance", {parameterBlock(tonemap_, 1)},
                     {slotImage(tonemap_, kFirstInputSlot, 0), slotImage(tonemap_, kFirstInputSlot + 1, 2)});
}

void TonemapRoutine::writeParameters() {
    // Twelve floats fill the 48 bytes of kParameterSize; the order is the block's layout, so a new
    // field must not shift the others.
    float const block[12] = {luminanceKey,      whiteScale,   shoulderStrength, linearStrength,
                             linearAngle,       toeStrength,  toeNumerator,     toeDenominator,
                             autoExposureRatio, reserved_[0], reserved_[1],     reserved_[2]};
    writeBlock(tonemap_, block);
    if (!averageLuminance_ || downsample_.empty()) {
        return;
    }
    float const w = float(getRenderWidth() > 0 ? getRenderWidth() : 1);
    float const h = float(getRenderHeight() > 0 ? getRenderHeight() : 1);
    float const first[4] = {w, h, 1.0f / w, 1.0f / h};
    writeBlock(downsample_[0], first);
    for (std::size_t i = 1; i < downsample_.size(); ++i) {
        // A pass samples the output of the one before it, so it gets that size and its
        // reciprocals: 480x270 for the second pass at 1920x1080. Sizes are at least 1, so the
        // division holds.
        float const pw = float(downsampleSizes_[i - 1].first);
        float const ph = float(downsampleSizes_[i - 1].second);
        struct {
            float size[4];
            std::uint32_t isLast;
        } block20{{pw, ph, 1.0f / pw, 1.0f / ph}, i + 1 == downsample_.size() ? 1u : 0u};
        static_assert(sizeof(block20) == kDownsampleSize);
        writeBlock(downsample_[i], block20);
    }
}

void TonemapRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                              RenderRoutineInput const& input) {
    // Must agree with the slot table filled in createPasses: a semantic added there is still
    // refused until this check, and the one in getOutput, let it through.
    if (definition.semantic != RenderRoutineDependencySemantic::Color || definition.index != 0) {
        logCaseNotHandledAt(__FILE__, __LINE__);
        return;
    }
    PostProcessRoutine::setInput(definition, input);
}

RenderRoutineOutput TonemapRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    if (definition.semantic != RenderRoutineDependencySemantic::Color || definition.index != 0) {
        logCaseNotHandledAt(__FILE__, __LINE__);
        return {};
    }
    return PostProcessRoutine::getOutput(definition);
}

void TonemapRoutine::deinitialize() {
    // The base class releases the passes through pointers into downsample_, so it has to run
    // before the vector is cleared.
    PostProcessRoutine::deinitialize();
    downsample_.clear();
    downsampleSizes_.clear();
}

} // namespace mwRenderer
