#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"

#include "gfx/CommandGroup.h"
#include "mwRenderer/src/Renderer.h"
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
constexpr std::uint64_t kNearTarget = 0;
constexpr std::uint64_t kFarTarget = 1;
constexpr std::uint64_t kPairInput0 = 2;
constexpr std::uint64_t kPairInput1 = 3;
constexpr std::uint64_t kPairInput2 = 4;

float polygonFactor(float corners, float t) {
    return std::cos(3.1415927f / corners) /
           std::cos(t - (6.2831855f / corners) * std::floor(corners * t * 0.15915494f + 0.5f));
}

// Square (a, b) in [-1, 1]^2 to the disk, keeping concentric squares on concentric circles.
void squareToDisk(float a, float b, float& r, float& t) {
    constexpr float kQuarterPi = 0.7853981f;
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
            t = b != 0.0f ? 4.712389f - kQuarterPi * a / b : 0.0f;
        }
    }
}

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
constexpr RingEntry kRing[16] = {
    {3.92699099f, 1.0f},         {3.40339184f, 1.0f},        {2.87979317f, 1.0f}, {2.3561945f, 1.0f},
    {4.45058966f, 1.0f},         {3.92699099f, 0.333333313f}, {2.35619426f, 0.333333373f}, {1.83259559f, 1.0f},
    {4.97418833f, 1.0f},         {-0.785398006f, 0.333333373f}, {0.785398066f, 0.333333373f}, {1.30899692f, 1.0f},
    {5.497787f, 1.0f},           {-0.261799365f, 1.0f},      {0.261799395f, 1.0f}, {0.785398126f, 1.0f},
};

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
    constexpr float kStep = 0.2857143f;
    float a = -1.0f;
    for (int outer = 0; outer < 8; ++outer, a += kStep) {
        float b = -1.0f;
        for (int inner = 0; inner < 8; ++inner, b += kStep) {
            float r = 0.0f;
            float t = 0.0f;
            squareToDisk(a, b, r, t);
            if (corners != 0) {
                r *= std::pow(polygonFactor(n, t), 1.2f);
                t += 1.2f;
            }
            store(grid, std::size_t(8 * outer + inner), glm::vec2(r * std::cos(t) / w, r * std::sin(t) / h));
        }
    }

    ring.assign(DepthOfFieldRoutine::kRingVectorCount, glm::vec4(0.0f));
    for (std::size_t k = 0; k < 16; ++k) {
        float radius = 2.0f * kRing[k].radius;
        float angle = kRing[k].angle;
        if (corners != 0) {
            radius *= polygonFactor(n, kRing[k].angle);
            angle += 1.0f;
        }
        store(ring, k, glm::vec2(radius * std::cos(angle) / w, radius * std::sin(angle) / h));
    }
}

DepthOfFieldCoCRecord makeDepthOfFieldCoCRecord(glm::mat4 const& projection, glm::vec2 nearRange, glm::vec2 farRange) {
    DepthOfFieldCoCRecord record;
    record.depthUnpack[0] = -projection[3][2];
    record.depthUnpack[1] = projection[2][2];
    if (record.depthUnpack[0] * record.depthUnpack[1] < 0.0f) {
        record.depthUnpack[1] = -record.depthUnpack[1];
    }
    // Equal range ends would make the ramps infinitely steep.
    float const kn = postpass::guardedReciprocal(nearRange.y - nearRange.x);
    float const kf = postpass::guardedReciprocal(farRange.y - farRange.x);
    record.nearScale = -kn;
    record.nearOffset = (nearRange.x * kn + 1.0f) / -kn;
    record.farScale = kf;
    record.farOffset = -farRange.x;
    return record;
}

DepthOfFieldRoutine::DepthOfFieldRoutine(mwGfx::MwFormat format, unsigned int bokehCorners)
    : bokehCorners_(bokehCorners), format_(format) {}

void DepthOfFieldRoutine::setBokehCorners(unsigned int corners) {
    bokehCorners_ = corners;
    generateBokehSamplesPoints();
}

void DepthOfFieldRoutine::generateBokehSamplesPoints() {
    generateBokehSamplePoints(bokehCorners_, halfWidth_, halfHeight_, grid_, ring_);
}

void DepthOfFieldRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    utility_ = renderer_ != nullptr ? renderer_->getPostProcessUtility() : nullptr;
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;
    std::uint32_t const width = std::max(context.renderWidth, 1u);
    std::uint32_t const height = std::max(context.renderHeight, 1u);
    halfWidth_ = postpass::shiftAtLeastOne(width, 1);
    halfHeight_ = postpass::shiftAtLeastOne(height, 1);
    if (utility_ == nullptr) {
        generateBokehSamplesPoints();
        return;
    }

    std::uint32_t const cocFormat = mwGfx::MW_FORMAT_RG8_UNORM;
    std::uint32_t const colorFormat = format_;
    PostProcessUtility::PassInitializationInfo info;
    info.commandGroup = commandGroup_;
    info.formatCount = 1;
    info.parameterPool = context.resourcePool;

    info.formats = &cocFormat;
    info.width = width;
    info.height = height;
    info.parameterBufferSize = kCoCParameterSize;
    utility_->fullscreenPassInitialize(kCoCMapName, cocMap_, info, 1, false);

    cocDownsample_ = std::vector<PostProcessUtility::FullscreenPass>(cocDownsampleCount_);
    info.parameterBufferSize = 0;
    for (std::uint32_t k = 1; k <= cocDownsampleCount_; ++k) {
        info.width = postpass::shiftAtLeastOne(width, k);
        info.height = postpass::shiftAtLeastOne(height, k);
        utility_->fullscreenPassInitialize(kCoCDownsampleName, cocDownsample_[k - 1], info, 1, false);
    }

    mwGfx::MwColorBlendAttachmentState const off[2] = {postpass::blendState(false, 1, 0, 1, 0),
                                                       postpass::blendState(false, 1, 0, 1, 0)};
    info.formats = &colorFormat;
    info.width = halfWidth_;
    info.height = halfHeight_;
    utility_->fullscreenPassInitialize(kColorDownsampleName, colorDownsample_, info, 2, false);
    info.parameterBufferSize = kBlurParameterSize;
    utility_->fullscreenPassInitialize(kBlurName, blur_, info, 3, 2, off);
    info.parameterBufferSize = kFloodFillParameterSize;
    utility_->fullscreenPassInitialize(kFloodFillName, floodFill_, info, 2, 2, off);

    info.width = width;
    info.height = height;
    info.parameterBufferSize = kCompositeParameterSize;
    mwGfx::MwColorBlendAttachmentState const far = postpass::blendState(
        true, postpass::kBlendSourceAlpha, postpass::kBlendOneMinusSourceAlpha, postpass::kBlendOne, postpass::kBlendOne);
    utility_->fullscreenPassInitialize(kFarCompositeName, farComposite_, info, 3, 1, &far);
    // The near layer is premultiplied by its coverage.
    mwGfx::MwColorBlendAttachmentState const near = postpass::blendState(
        true, postpass::kBlendOne, postpass::kBlendOneMinusSourceAlpha, postpass::kBlendOne, postpass::kBlendOne);
    utility_->fullscreenPassInitialize(kNearCompositeName, nearComposite_, info, 1, 1, &near);

    mwGfx::_MwExecutionPipeline* p = executionPipeline_;
    postpass::connect(p, cocMap_.renderNode, kTarget, cocDownsample_[0].renderNode, kInput0);
    for (std::size_t k = 1; k < cocDownsample_.size(); ++k) {
        postpass::connect(p, cocDownsample_[k - 1].renderNode, kTarget, cocDownsample_[k].renderNode, kInput0);
    }
    postpass::connect(p, colorDownsample_.renderNode, kTarget, blur_.renderNode, kPairInput0);
    postpass::connect(p, cocDownsample_.front().renderNode, kTarget, blur_.renderNode, kPairInput1);
    postpass::connect(p, cocDownsample_.back().renderNode, kTarget, blur_.renderNode, kPairInput2);
    postpass::connect(p, blur_.renderNode, kNearTarget, floodFill_.renderNode, kPairInput0);
    postpass::connect(p, blur_.renderNode, kFarTarget, floodFill_.renderNode, kPairInput1);
    postpass::connect(p, cocMap_.renderNode, kTarget, colorDownsample_.renderNode, kInput1);
    postpass::connect(p, floodFill_.renderNode, kFarTarget, farComposite_.renderNode, kInput0);
    postpass::connect(p, cocDownsample_.front().renderNode, kTarget, farComposite_.renderNode, kInput1);
    postpass::connect(p, cocMap_.renderNode, kTarget, farComposite_.renderNode, kInput2);
    // The near field is drawn over the far composite, on the same image.
    postpass::connect(p, farComposite_.renderNode, kTarget, nearComposite_.renderNode, kTarget);
    postpass::connect(p, floodFill_.renderNode, kNearTarget, nearComposite_.renderNode, kInput0);

    generateBokehSamplesPoints();
}

void DepthOfFieldRoutine::postInitializeCoCMapPasses() {
    Sampler* const point = utility_->getSamplerPointClamp();
    ready_ = utility_->fullscreenPassPostInitialize(cocMap_, "DOFGenerateCoCMap", point) && ready_;
    for (PostProcessUtility::FullscreenPass& pass : cocDownsample_) {
        ready_ = utility_->fullscreenPassPostInitialize(pass, "DOFDownsampleCoCMap", point) && ready_;
    }
}

void DepthOfFieldRoutine::postInitializeDownsampleColor() {
    Sampler* const point = utility_->getSamplerPointClamp();
    RenderUtility::DescriptorSetImageUpdate const images[2] = {
        postpass::slotBinding(0, colorDownsample_.renderNode, kInput0, point),
        postpass::slotBinding(1, colorDownsample_.renderNode, kInput1, point),
    };
    colorDownsample_.effect = postpass::findEffect(renderer_, "DOFDownsampleColor");
    ready_ = utility_->fullscreenPassPostInitialize(colorDownsample_, nullptr, 0, images, 2) && ready_;
}

void DepthOfFieldRoutine::postInitializeGenerateDofPasses() {
    Sampler* const point = utility_->getSamplerPointClamp();
    Sampler* const linear = utility_->getSamplerLinearClamp();
    {
        RenderUtility::DescriptorSetBufferUpdate const buffer = postpass::uniformBinding(0, blur_.parameterBuffer);
        RenderUtility::DescriptorSetImageUpdate const images[3] = {
            postpass::slotBinding(1, blur_.renderNode, kPairInput0, point),
            postpass::slotBinding(2, blur_.renderNode, kPairInput1, point),
            postpass::slotBinding(3, blur_.renderNode, kPairInput2, linear),
        };
        blur_.effect = postpass::findEffect(renderer_, "DOFProcessNearFarLayers");
        ready_ = utility_->fullscreenPassPostInitialize(blur_, &buffer, 1, images, 3) && ready_;
    }
    {
        RenderUtility::DescriptorSetBufferUpdate const buffer = postpass::uniformBinding(2, floodFill_.parameterBuffer);
        RenderUtility::DescriptorSetImageUpdate const images[2] = {
            postpass::slotBinding(0, floodFill_.renderNode, kPairInput0, linear),
            postpass::slotBinding(1, floodFill_.renderNode, kPairInput1, linear),
        };
        floodFill_.effect = postpass::findEffect(renderer_, "DOFFloodFillBlur");
        ready_ = utility_->fullscreenPassPostInitialize(floodFill_, &buffer, 1, images, 2) && ready_;
    }
}

void DepthOfFieldRoutine::postInitializeCompositePasses() {
    Sampler* const point = utility_->getSamplerPointClamp();
    {
        RenderUtility::DescriptorSetBufferUpdate const buffer = postpass::uniformBinding(0, farComposite_.parameterBuffer);
        RenderUtility::DescriptorSetImageUpdate const images[3] = {
            postpass::slotBinding(1, farComposite_.renderNode, kInput0, point),
            postpass::slotBinding(2, farComposite_.renderNode, kInput1, point),
            postpass::slotBinding(3, farComposite_.renderNode, kInput2, point),
        };
        farComposite_.effect = postpass::findEffect(renderer_, "DOFCompositeFarField");
        ready_ = utility_->fullscreenPassPostInitialize(farComposite_, &buffer, 1, images, 3) && ready_;
    }
    {
        RenderUtility::DescriptorSetBufferUpdate const buffer =
            postpass::uniformBinding(0, nearComposite_.parameterBuffer);
        RenderUtility::DescriptorSetImageUpdate const image =
            postpass::slotBinding(1, nearComposite_.renderNode, kInput0, utility_->getSamplerLinearClamp());
        nearComposite_.effect = postpass::findEffect(renderer_, "DOFCompositeNearField");
        ready_ = utility_->fullscreenPassPostInitialize(nearComposite_, &buffer, 1, &image, 1) && ready_;
    }
}

void DepthOfFieldRoutine::postInitialize(SharedDataSink& sink) {
    (void)sink;
    ready_ = utility_ != nullptr;
    if (!ready_) {
        return;
    }
    postInitializeCoCMapPasses();
    postInitializeDownsampleColor();
    postInitializeGenerateDofPasses();
    postInitializeCompositePasses();
    if (!ready_) {
        postpass::logPassesNotReady(s_routineID);
    }
}

void DepthOfFieldRoutine::deinitialize() {
    if (utility_ != nullptr) {
        utility_->deinitializeFullscreenPass(cocMap_, commandGroup_);
        for (PostProcessUtility::FullscreenPass& pass : cocDownsample_) {
            utility_->deinitializeFullscreenPass(pass, commandGroup_);
        }
        utility_->deinitializeFullscreenPass(colorDownsample_, commandGroup_);
        utility_->deinitializeFullscreenPass(blur_, commandGroup_);
        utility_->deinitializeFullscreenPass(floodFill_, commandGroup_);
        utility_->deinitializeFullscreenPass(nearComposite_, commandGroup_);
        utility_->deinitializeFullscreenPass(farComposite_, commandGroup_);
    }
    cocDownsample_.clear();
    ready_ = false;
}

void DepthOfFieldRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                                   RenderRoutineInput const& input) {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        createEdgeOrSetImageClear(executionPipeline_, input, cocMap_.renderNode, kInput0);
        return;
    case RenderRoutineDependencySemantic::Color:
        createEdgeOrSetImageClear(executionPipeline_, input, colorDownsample_.renderNode, kInput0);
        createEdgeOrSetImageClear(executionPipeline_, input, farComposite_.renderNode, kTarget);
        return;
    default:
        logCaseNotHandled(*this, "setInput", definition);
        return;
    }
}

RenderRoutineOutput DepthOfFieldRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        return {NodeSubresource(Node(cocMap_.renderNode), kInput0, ImageSubresource{0, 0})};
    case RenderRoutineDependencySemantic::Color:
        return {NodeSubresource(Node(nearComposite_.renderNode), kTarget, ImageSubresource{0, 0})};
    default:
        logCaseNotHandled(*this, "getOutput", definition);
        return {};
    }
}

void DepthOfFieldRoutine::updateBokehSamplePoints() {
    BlurRecord blur{};
    std::copy_n(grid_.begin(), std::min<std::size_t>(grid_.size(), kGridVectorCount), blur.grid);
    blur.maxNearCoC = maxNearCoC_;
    blur.maxFarCoC = maxFarCoC_;
    blur.gridCount = kGridVectorCount;
    postpass::writeThisFrame(renderer_, blur_.parameterBuffer, &blur, sizeof(blur));
    FloodFillRecord flood{};
    std::copy_n(ring_.begin(), std::min<std::size_t>(ring_.size(), kRingVectorCount), flood.ring);
    flood.ringCount = kRingVectorCount;
    postpass::writeThisFrame(renderer_, floodFill_.parameterBuffer, &flood, sizeof(flood));
}

void DepthOfFieldRoutine::update(RenderRoutineUpdateContext const& context) {
    if (context.viewCount == 0 || context.views == nullptr || context.views[0] == nullptr) {
        return;
    }
    DepthOfFieldCoCRecord const coc = makeDepthOfFieldCoCRecord(context.views[0]->projection, nearRange_, farRange_);
    postpass::writeThisFrame(renderer_, cocMap_.parameterBuffer, &coc, sizeof(coc));
    float const w = float(halfWidth_);
    float const h = float(halfHeight_);
    float const size[4] = {w, h, 1.0f / w, 1.0f / h};
    postpass::writeThisFrame(renderer_, farComposite_.parameterBuffer, size, sizeof(size));
    postpass::writeThisFrame(renderer_, nearComposite_.parameterBuffer, size, sizeof(size));
    updateBokehSamplePoints();
}

void DepthOfFieldRoutine::execute() {
    if (!ready_) {
        return;
    }
    utility_->fullscreenPassExecute(cocMap_, true, nullptr);
    for (PostProcessUtility::FullscreenPass& pass : cocDownsample_) {
        utility_->fullscreenPassExecute(pass, true, nullptr);
    }
    utility_->fullscreenPassExecute(colorDownsample_, true, nullptr);
    utility_->fullscreenPassExecute(blur_, true, nullptr);
    utility_->fullscreenPassExecute(floodFill_, true, nullptr);
    utility_->fullscreenPassExecute(farComposite_, true, nullptr);
    utility_->fullscreenPassExecute(nearComposite_, true, nullptr);
}

} // namespace mwRenderer
