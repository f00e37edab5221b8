/*
 * Turns scene depth into a blur strength and uses it to soften the colour image in front of and
 * behind the sharp range. createPasses lays out the chain of fullscreen passes and connects their
 * targets to later inputs; bindPasses attaches shaders, samplers and parameter blocks through the
 * same slot constants, so both must agree on the numbering. The sample offsets are computed on the
 * CPU into grid_ and ring_ and reach the passes when update writes the parameter blocks. The
 * result is drawn onto the incoming colour image itself, far field first.
 */
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"

#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/renderpipeline/post/PostPassSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mwRenderer {

namespace {

constexpr char kCoCMapName[] = "DoF calculate CoC map";
constexpr char kCoCDownsampleName[] = "DoF downsample CoC map";
constexpr char kColorDownsampleName[] = "DoF downsample color";
constexpr char kBlurName[] = "DoF generate blur";
constexpr char kFloodFillName[] = "DoF flood fill blur";
constexpr char kFarCompositeName[] = "DoF composite far";
constexpr char kNearCompositeName[] = "DoF composite near";

// Single-output passes: slot 0 the target, then the inputs; the blur and flood fill have two targets.
constexpr std::uint64_t kTarget = 0;
constexpr std::uint64_t kInput0 = 1;
constexpr std::uint64_t kInput1 = 2;
constexpr std::uint64_t kInput2 = 3;
// Both two-target passes put the near layer in slot 0 and the far layer in slot 1, which moves
// their inputs to slot 2 and up; kInput0 would name the far target here.
constexpr std::uint64_t kNearTarget = 0;
constexpr std::uint64_t kFarTarget = 1;
constexpr std::uint64_t kPairInput0 = 2;
constexpr std::uint64_t kPairInput1 = 3;
constexpr std::uint64_t kPairInput2 = 4;

// Distance from the centre to the edge of a regular polygon with corner radius 1, in direction t.
// The floor term finds the nearest edge middle, leaving an angle of at most pi / corners. With 6
// corners, t = 0 meets an edge middle and gives 0.866, while t = pi / 6 meets a corner and gives
// 1. corners is a divisor and must not be 0; the callers test for that.
float polygonFactor(float corners, float t) {
    return std::cos(3.1415927f / corners) /
           std::cos(t - (6.2831855f / corners) * std::floor(corners * t * 0.15915494f + 0.5f));
}

// Square (a, b) in [-1, 1]^2 to the disk, keeping concentric squares on concentric circles.
void squareToDisk(float a, float b, float& r, float& t) {
    constexpr float kQuarterPi = 0.7853981f;
    // The diagonals cut the square into four quarters. Each takes its larger coordinate as the
    // radius and turns the ratio of the two into an angle up to pi / 4 either side of its axis.
    // (1, 0.5) gives r = 1 and t = 0.785 * 0.5 = 0.393; at (1, 1) the next quarter gives 1.571 -
    // 0.785 = 0.785, so neighbours join without a gap.
    if (a > -b) {
        if (a > b) {
            r = a;
            t = kQuarterPi * b / a;
        } else {
            r = b;
            t = 1.5707963f - kQuarterPi * a / b;
        }
    } else {
        if (a < b) {
            r = -a;
            t = 3.1415925f + kQuarterPi * b / a;
        } else {
            r = -b;
            // Only the centre (0, 0) gets here with b = 0, where a / b is undefined; its radius is
            // 0, so any angle will do.
            t = b != 0.0f ? 4.712389f - kQuarterPi * a / b : 0.0f;
        }
    }
}

// Even indices fill xy and odd ones zw, so index 5 lands in zw of element 2. The list must already
// be large enough.
void store(std::vector<glm::vec4>& list, std::size_t index, glm::vec2 offset) {
    glm::vec4& v = list[index / 2];
    if (index % 2 == 0) {
        v.x = offset.x;
        v.y = offset.y;
    } else {
        v.z = offset.x;
        v.w = offset.y;
    }
}

struct RingEntry {
    float angle;
    float radius;
};
// A 4 x 4 square grid already mapped to the disk, angles in radians: 12 points on the outer
// circle, 30 degrees apart from 15 degrees on, and 4 at a third of the radius.
constexpr RingEntry kRing[16] = {
    {3.92699099f, 1.0f}, {3.40339184f, 1.0f},           {2.87979317f, 1.0f},          {2.3561945f, 1.0f},
    {4.45058966f, 1.0f}, {3.92699099f, 0.333333313f},   {2.35619426f, 0.333333373f},  {1.83259559f, 1.0f},
    {4.97418833f, 1.0f}, {-0.785398006f, 0.333333373f}, {0.785398066f, 0.333333373f}, {1.30899692f, 1.0f},
    {5.497787f, 1.0f},   {-0.261799365f, 1.0f},         {0.261799395f, 1.0f},         {0.785398126f, 1.0f},
};

// Written to the parameter block as raw bytes, so field order and size are fixed: 32 * 16 bytes of
// offsets and three 4-byte values make 524, with no room for padding.
struct BlurRecord {
    glm::vec4 grid[DepthOfFieldRoutine::kGridVectorCount];
    float maxNearCoC;
    float maxFarCoC;
    std::uint32_t gridCount;
};
static_assert(sizeof(BlurRecord) == DepthOfFieldRoutine::kBlurParameterSize);
struct FloodFillRecord {
    glm::vec4 ring[DepthOfFieldRoutine::kRingVectorCount];
    std::uint32_t ringCount;
};
static_assert(sizeof(FloodFillRecord) == DepthOfFieldRoutine::kFloodFillParameterSize);

} // namespace

char const* const DepthOfFieldRoutine::s_routineID = "DepthOfFieldRoutine";

void generateBokehSamplePoints(unsigned int corners, std::uint32_t width, std::uint32_t height,
                               std::vector<glm::vec4>& grid, std::vector<glm::vec4>& ring) {
    // A zero half size (a render size below two pixels) would divide by zero.
    float const w = float(std::max(width, 1u));
    float const h = float(std::max(height, 1u));
    float const n = float(corners);

    grid.assign(DepthOfFieldRoutine::kGridVectorCount, glm::vec4(0.0f));
    // Eight values two sevenths apart run from -1 to 1 and straddle 0 at about -0.143 and 0.143,
    // so no sample falls on the centre.
    constexpr float kStep = 0.2857143f;
    float a = -1.0f;
    for (int outer = 0; outer < 8; ++outer, a += kStep) {
        float b = -1.0f;
        for (int inner = 0; inner < 8; ++inner, b += kStep) {
            float r = 0.0f;
            float t = 0.0f;
            squareToDisk(a, b, r, t);
            if (corners != 0) {
                // The factor is taken at the unrotated angle and the turn of 1.2 radians follows,
                // which rotates the polygon as a whole; in the other order the outline would stay
                // unrotated. The power pulls the edge middles in a little further and leaves the
                // corners at 1: with 6 corners 0.866 becomes about 0.841.
                r *= std::pow(polygonFactor(n, t), 1.2f);
                t += 1.2f;
            }
            // Width and height divide separately, so the shape keeps its proportions on an image
            // that is not square: at 960 x 540 one pixel is 0.00104 across and 0.00185 down.
            store(grid, std::size_t(8 * outer + inner), glm::vec2(r * std::cos(t) / w, r * std::sin(t) / h));
        }
    }

    ring.assign(DepthOfFieldRoutine::kRingVectorCount, glm::vec4(0.0f));
    for (std::size_t k = 0; k < 16; ++k) {
        // The outer circle reaches 2 pixels of the half-size image, the inner one two thirds of a
        // pixel.
        float radius = 2.0f * kRing[k].radius;
        float angle = kRing[k].angle;
        if (corners != 0) {
            radius *= polygonFactor(n, kRing[k].angle);
            angle += 1.0f;
        }
        store(ring, k, glm::vec2(radius * std::cos(angle) / w, radius * std::sin(angle) / h));
    }
}

DepthOfFieldCoCRecord makeDepthOfFieldCoCRecord(glm::mat4 const& projection, glm::vec2 nearRange,
                                                glm::vec2 farRange) {
    DepthOfFieldCoCRecord record;
    // glm indexes the column first, so these are the offset and the scale of the depth row. A
    // right-handed projection to depths 0 to 1 with near 0.1 and far 100 has about -0.1001 and
    // -1.001 there. The sign flip below makes the pair (0.1001, 1.001), for which x / (y - depth)
    // is 0.1 at depth 0 and 100 at depth 1.
    record.depthUnpack[0] = -projection[3][2];
    record.depthUnpack[1] = projection[2][2];
    if (record.depthUnpack[0] * record.depthUnpack[1] < 0.0f) {
        record.depthUnpack[1] = -record.depthUnpack[1];
    }
    // Equal range ends would make the ramps infinitely steep.
    float const kn = 1.0f / PostProcessRoutine::guardedDivisor(nearRange.y - nearRange.x);
    float const kf = 1.0f / PostProcessRoutine::guardedDivisor(farRange.y - farRange.x);
    // Both ramps have the form (distance + offset) * scale. A near range of 3 to 5 gives kn = 0.5,
    // scale -0.5 and offset 2.5 / -0.5 = -5, so the ramp is 1 at distance 3 and 0 at 5. A far
    // range of 40 to 60 gives scale 0.05 and offset -40, so it is 0 at 40 and 1 at 60.
    record.nearScale = -kn;
    record.nearOffset = (nearRange.x * kn + 1.0f) / -kn;
    record.farScale = kf;
    record.farOffset = -farRange.x;
    return record;
}

DepthOfFieldRoutine::DepthOfFieldRoutine(mwGfx::MwFormat format, unsigned int bokehCorners)
    : PostProcessRoutine(format),
      bokehCorners_(static_cast<unsigned int>(PostParameterRanges::dofBokehCorners.clamp(bokehCorners))) {}

// Rebuilds both offset lists for the current half size; the passes see them with the next update.
// Before createPasses that size is still 1 x 1, and createPasses builds the lists again once it is
// known.
void DepthOfFieldRoutine::setBokehCorners(unsigned int corners) {
    bokehCorners_ = static_cast<unsigned int>(PostParameterRanges::dofBokehCorners.clamp(corners));
    generateBokehSamplesPoints();
}

void DepthOfFieldRoutine::generateBokehSamplesPoints() {
    generateBokehSamplePoints(bokehCorners_, halfWidth_, halfHeight_, grid_, ring_);
}

void DepthOfFieldRoutine::createPasses() {
    std::uint32_t const width = atLeastOne(renderWidth_);
    std::uint32_t const height = atLeastOne(renderHeight_);
    halfWidth_ = postpass::shiftAtLeastOne(width, 1);
    halfHeight_ = postpass::shiftAtLeastOne(height, 1);
    std::uint32_t const cocFormat = mwGfx::MW_FORMAT_RG8_UNORM;

    PassShape coc;
    coc.name = kCoCMapName;
    coc.width = width;
    coc.height = height;
    coc.parameterSize = kCoCParameterSize;
    coc.formats = {cocFormat};
    createPass(cocMap_, coc);

    cocDownsample_ = std::vector<PostProcessUtility::FullscreenPass>(cocDownsampleCount_);
    // Level k is the full size shifted right by k: 1920 x 1080 gives 960 x 540 at level 1 and 60 x
    // 33 at level 5.
    for (std::uint32_t k = 1; k <= cocDownsampleCount_; ++k) {
        PassShape down;
        down.name = kCoCDownsampleName;
        down.width = postpass::shiftAtLeastOne(width, k);
        down.height = postpass::shiftAtLeastOne(height, k);
        down.formats = {cocFormat};
        createPass(cocDownsample_[k - 1], down);
    }

    PassShape color;
    color.name = kColorDownsampleName;
    color.width = halfWidth_;
    color.height = halfHeight_;
    color.inputCount = 2;
    createPass(colorDownsample_, color);

    PassShape blur;
    blur.name = kBlurName;
    blur.width = halfWidth_;
    blur.height = halfHeight_;
    blur.inputCount = 3;
    blur.outputCount = 2;
    blur.parameterSize = kBlurParameterSize;
    createPass(blur_, blur);

    PassShape flood;
    flood.name = kFloodFillName;
    flood.width = halfWidth_;
    flood.height = halfHeight_;
    flood.inputCount = 2;
    flood.outputCount = 2;
    flood.parameterSize = kFloodFillParameterSize;
    createPass(floodFill_, flood);

    PassShape far;
    far.name = kFarCompositeName;
    far.width = width;
    far.height = height;
    far.inputCount = 3;
    far.parameterSize = kCompositeParameterSize;
    // The far layer is weighted by its alpha during blending: alpha 0.25 puts a quarter of the
    // blur over three quarters of the image beneath.
    far.blends = {postpass::blendState(true, postpass::kBlendSourceAlpha, postpass::kBlendOneMinusSourceAlpha,
                                       postpass::kBlendOne, postpass::kBlendOne)};
    createPass(farComposite_, far);

    // The near layer is premultiplied by its coverage.
    PassShape near;
    near.name = kNearCompositeName;
    near.width = width;
    near.height = height;
    near.parameterSize = kCompositeParameterSize;
    near.blends = {postpass::blendState(true, postpass::kBlendOne, postpass::kBlendOneMinusSourceAlpha,
                                        postpass::kBlendOne, postpass::kBlendOne)};
    createPass(nearComposite_, near);

    connectPasses(cocMap_, kTarget, cocDownsample_[0], kInput0);
    for (std::size_t k = 1; k < cocDownsample_.size(); ++k) {
        connectPasses(cocDownsample_[k - 1], kTarget, cocDownsample_[k], kInput0);
    }
    connectPasses(colorDownsample_, kTarget, blur_, kPairInput0);
    connectPasses(cocDownsample_.front(), kTarget, blur_, kPairInput1);
    connectPasses(cocDownsample_.back(), kTarget, blur_, kPairInput2);
    connectPasses(blur_, kNearTarget, floodFill_, kPairInput0);
    connectPasses(blur_, kFarTarget, floodFill_, kPairInput1);
    connectPasses(cocMap_, kTarget, colorDownsample_, kInput1);
    connectPasses(floodFill_, kFarTarget, farComposite_, kInput0);
    connectPasses(cocDownsample_.front(), kTarget, farComposite_, kInput1);
    connectPasses(cocMap_, kTarget, farComposite_, kInput2);
    // The near field is drawn over the far composite, on the same image.
    connectPasses(farComposite_, kTarget, nearComposite_, kTarget);
    connectPasses(floodFill_, kNearTarget, nearComposite_, kInput0);

    // The incoming colour goes to two places: the downsample reads it and the far composite draws
    // on it. The colour output is that same image after the near composite, and the depth output
    // is the depth input handed on.
    addInputSlot(RenderRoutineDependencySemantic::Depth, 0, cocMap_, kInput0);
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, colorDownsample_, kInput0);
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, farComposite_, kTarget);
    addOutputSlot(RenderRoutineDependencySemantic::Depth, 0, cocMap_, kInput0);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, nearComposite_, kTarget);

    generateBokehSamplesPoints();
}

void DepthOfFieldRoutine::postInitializeCoCMapPasses() {
    // The number after each slot is the shader binding. Images and parameter blocks share one
    // count, so the block takes an index the images leave free: 1 here, 0 in the blur, 2 in the
    // flood fill.
    Sampler* const point = utility_->getSamplerPointClamp();
    bindPassExplicit(cocMap_, "DOFGenerateCoCMap", {parameterBlock(cocMap_, 1)},
                     {slotImage(cocMap_, kInput0, 0, point)});
    for (PostProcessUtility::FullscreenPass& pass : cocDownsample_) {
        bindPassExplicit(pass, "DOFDownsampleCoCMap", {}, {slotImage(pass, kInput0, 0, point)});
    }
}

void DepthOfFieldRoutine::postInitializeDownsampleColor() {
    Sampler* const point = utility_->getSamplerPointClamp();
    bindPassExplicit(
        colorDownsample_, "DOFDownsampleColor", {},
        {slotImage(colorDownsample_, kInput0, 0, point), slotImage(colorDownsample_, kInput1, 1, point)});
}

void DepthOfFieldRoutine::postInitializeGenerateDofPasses() {
    Sampler* const point = utility_->getSamplerPointClamp();
    Sampler* const linear = utility_->getSamplerLinearClamp();
    // The smallest circle-of-confusion level is sampled linearly, so its coarse texels blend into
    // each other across the half-size target. The other two inputs have the target's own size and
    // need no filtering.
    bindPassExplicit(blur_, "DOFProcessNearFarLayers", {parameterBlock(blur_, 0)},
                     {slotImage(blur_, kPairInput0, 1, point), slotImage(blur_, kPairInput1, 2, point),
                      slotImage(blur_, kPairInput2, 3, linear)});
    bindPassExplicit(
        floodFill_, "DOFFloodFillBlur", {parameterBlock(floodFill_, 2)},
        {slotImage(floodFill_, kPairInput0, 0, linear), slotImage(floodFill_, kPairInput1, 1, linear)});
}

void DepthOfFieldRoutine::postInitializeCompositePasses() {
    Sampler* const point = utility_->getSamplerPointClamp();
    bindPassExplicit(farComposite_, "DOFCompositeFarField", {parameterBlock(farComposite_, 0)},
                     {slotImage(farComposite_, kInput0, 1, point),
                      slotImage(farComposite_, kInput1, 2, point),
                      slotImage(farComposite_, kInput2, 3, point)});
    bindPassExplicit(nearComposite_, "DOFCompositeNearField", {parameterBlock(nearComposite_, 0)},
                     {slotImage(nearComposite_, kInput0, 1, utility_->getSamplerLinearClamp())});
}

void DepthOfFieldRoutine::bindPasses() {
    postInitializeCoCMapPasses();
    postInitializeDownsampleColor();
    postInitializeGenerateDofPasses();
    postInitializeCompositePasses();
}

void DepthOfFieldRoutine::updateBokehSamplePoints() {
    BlurRecord blur{};
    std::copy_n(grid_.begin(), std::min<std::size_t>(grid_.size(), kGridVectorCount), blur.grid);
    blur.maxNearCoC = maxNearCoC_;
    blur.maxFarCoC = maxFarCoC_;
    blur.gridCount = kGridVectorCount;
    writeBlock(blur_, blur);
    FloodFillRecord flood{};
    std::copy_n(ring_.begin(), std::min<std::size_t>(ring_.size(), kRingVectorCount), flood.ring);
    flood.ringCount = kRingVectorCount;
    writeBlock(floodFill_, flood);
}

void DepthOfFieldRoutine::update(RenderRoutineUpdateContext const& context) {
    // The depth terms come from the first view's projection; without one, the blocks keep their
    // previous contents.
    if (context.viewCount == 0 || context.views == nullptr || context.views[0] == nullptr) {
        return;
    }
    writeBlock(cocMap_, makeDepthOfFieldCoCRecord(context.views[0]->projection, nearRange_, farRange_));
    float const w = float(halfWidth_);
    float const h = float(halfHeight_);
    float const size[4] = {w, h, 1.0f / w, 1.0f / h};
    writeBlock(farComposite_, size);
    writeBlock(nearComposite_, size);
    updateBokehSamplePoints();
}

} // namespace mwRenderer
