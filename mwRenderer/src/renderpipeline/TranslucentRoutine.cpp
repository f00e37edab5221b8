/*
 * Draws sorted transparent elements over the scene colour and gives their shaders a chain of ever
 * smaller, optionally blurred copies of that colour. The render node, the chain passes and the
 * edges between them are built first, then the chain and its level count are bound for the
 * shaders. Each frame, update prepares the sorted set and writes the shader constants, after which
 * execute runs the chain passes and then the sorted draws. The level count fixed during initialize
 * bounds every later loop over the passes. A failed chain and missing shared data are tracked
 * apart, because only the latter stops the draws.
 */
#include "mwRenderer/src/renderpipeline/TranslucentRoutine.h"

#include "foundation/Log.h"
#include "gfx/CommandGroup.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/renderpipeline/SceneRoutineSupport.h"

#include <cstring>

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;
constexpr char kDownsampleName[] = "Translucent downsample";
constexpr char kVerticalBlurName[] = "Translucent vertical blur";
constexpr char kHorizontalBlurName[] = "Translucent horizontal blur";
constexpr char kDownsampleEffect[] = "textureToTexture";
constexpr char kVerticalBlurEffect[] = "gaussianBlurVertical15x15";
constexpr char kHorizontalBlurEffect[] = "gaussianBlurHorizontal15x15";
// Fullscreen passes: slot 0 is the output, slot 1 the input.
constexpr std::uint64_t kPassOutputSlot = 0;
constexpr std::uint64_t kPassInputSlot = 1;

// Puts an unblurred level in front, so flag i governs level i + 1: flags {true, false} become
// levels {false, true, false}. The result has as many entries as levelCount_, which lets both be
// indexed by level.
std::vector<bool> levelBlurFromFlags(std::vector<bool> const& blurFlags) {
    std::vector<bool> levels;
    levels.reserve(blurFlags.size() + 1);
    levels.push_back(false);
    levels.insert(levels.end(), blurFlags.begin(), blurFlags.end());
    return levels;
}

// The source is always mip 0 because each chain pass writes its own image; only the destination
// mip varies, to place that image in the scene input's chain.
void connect(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::MwRenderNode* from, std::uint64_t fromSlot,
             mwGfx::MwRenderNode* to, std::uint64_t toSlot, std::uint32_t toMip) {
    mwCreateEdge(pipeline, getNodeSubresourceHandle(from, fromSlot, ImageSubresource{0, 0}),
                 getNodeSubresourceHandle(to, toSlot, ImageSubresource{0, toMip}));
}

} // namespace

char const* const TranslucentRoutine::s_routineID = "TranslucentRoutine";

// Members are initialised in declaration order, so levelCount_ has to be declared before the pass
// lists it sizes. These lists keep their full length even when initialize later uses fewer levels.
TranslucentRoutine::TranslucentRoutine(mwGfx::MwFormat colorFormat, std::vector<bool> const& blurFlags)
    : colorFormat_(colorFormat), levelCount_(blurFlags.size() + 1), levelBlur_(levelBlurFromFlags(blurFlags)),
      downsamplePasses_(levelCount_), verticalBlurPasses_(levelCount_), horizontalBlurPasses_(levelCount_) {
    sortedSet_.drawCallEstimate = 0;
}

TranslucentRoutine::~TranslucentRoutine() {
    chainSampler_.reset();
}

RenderResourceManager* TranslucentRoutine::resourceManager() const {
    return manager_;
}

std::uint32_t TranslucentRoutine::getLevelWidth(std::uint64_t level) const {
    // Level 0 is already half the render size: a width of 1920 gives 960, then 480. Shifting a
    // 32-bit value by 32 or more is undefined, so such levels report 0, which also ends the chain.
    return level + 1 < 32 ? renderWidth_ >> (level + 1) : 0;
}

std::uint32_t TranslucentRoutine::getLevelHeight(std::uint64_t level) const {
    return level + 1 < 32 ? renderHeight_ >> (level + 1) : 0;
}

// The order matters: the render node precedes the recorder cache and selector that refer to it,
// the usable level count precedes the pass loop, and all passes exist before their nodes are
// connected.
void TranslucentRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    manager_ = getRendererResourceManager(context.renderer);
    utility_ = renderer_ != nullptr ? renderer_->getPostProcessUtility() : nullptr;
    lightingFlags_ = context.lightingFlags;
    executionPipeline_ = context.executionPipeline;
    commandGroup_ = context.commandGroup;
    viewIndex_ = context.viewIndex;
    // The container picks the per-view object memory and the visibility bit by this index, so it
    // has to be set before the first prepare or update.
    sortedSet_.viewIndex = context.viewIndex;
    renderWidth_ = context.renderWidth;
    renderHeight_ = context.renderHeight;
    litSets_.setResourceManager(manager_);
    litShadowedSets_.setResourceManager(manager_);
    unlitSets_.setResourceManager(manager_);

    std::uint32_t const w = context.renderWidth;
    std::uint32_t const h = context.renderHeight;
    std::vector<mwGfx::FrameGraphResourceDefinition> slots;
    // The order of these appends fixes the slot numbers used everywhere else: depth, colour and
    // scene input take the first three, so the optional lighting inputs begin at slot 3. A slot
    // inserted earlier would shift them all.
    appendDepthAndColorTargets(slots, "Translucent Depth", "Translucent Color", colorFormat_, w, h);
    slots.push_back(mwCreateImageDefinition("Translucent scene input", mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                            mwGfx::MW_ACCESS_READ, mwGfx::MW_IMAGE_USAGE_SAMPLED,
                                            mwGfx::MW_IMAGE_TYPE_2D, mwGfx::MW_FORMAT_FROM_CONNECTED, 0, 0, 0,
                                            0, 0));
    appendLightingInputSlots(slots, lightingFlags_, "Translucent light data input",
                             "Translucent shadow map input");
    renderNode_ = mwCreateRenderNode(commandGroup_, "Translucent", slots.data(), slots.size());
    recorderCache_.setRenderNode(renderNode_);

    mwGfx::MwColorBlendAttachmentState const opaque = sourceAlphaBlendAttachment(false);
    mwGfx::MwColorBlendAttachmentState const blended = sourceAlphaBlendAttachment(true);
    RenderUtility::fillDefaultRenderTechniqueDescription(opaqueDescription_, float(w), float(h), &opaque, 1);
    RenderUtility::fillDefaultRenderTechniqueDescription(blendDescription_, float(w), float(h), &blended, 1);
    // Only the unlit technique data comes from this description. Blended surfaces leave depth
    // untouched, so one of them cannot hide another through the depth test. The change has to
    // precede the getTechniqueData call below.
    blendDescription_.depthStencil.depthWriteEnable = 0;

    selector_.litSets = &litSets_;
    selector_.litShadowedSets = &litShadowedSets_;
    selector_.unlitSets = &unlitSets_;
    selector_.litTechniqueData = opaqueDescription_.getTechniqueData();
    selector_.litShadowedTechniqueData = opaqueDescription_.getTechniqueData();
    selector_.unlitTechniqueData = blendDescription_.getTechniqueData();
    selector_.lightingFlags = lightingFlags_;
    selector_.recorderCache = &recorderCache_;
    selector_.renderNode = renderNode_;
    // With tiled light lists, light data takes slot 3 and the shadow map moves to 4. Without them
    // the shadow map itself takes slot 3, so lightDataSlot_ then names no light data input.
    shadowMapSlot_ = 3 + ((lightingFlags_ & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0 ? 1 : 0);
    lightDataSlot_ = 3;

    // The chain stops before the first level that would have no pixel.
    chainLevelCount_ = 0;
    // Both sides must stay above zero. At a render size of 8x4 the levels are 4x2 and 2x1, and the
    // third would be 1x0, so two levels are kept.
    while (chainLevelCount_ < levelCount_ && getLevelWidth(chainLevelCount_) != 0 &&
           getLevelHeight(chainLevelCount_) != 0) {
        ++chainLevelCount_;
    }
    if (chainLevelCount_ < levelCount_) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Warning, kLogLimit,
            "TranslucentRoutine: level %llu of the scene chain would be %ux%u at a render size of %ux%u; "
            "the chain keeps %llu of %llu levels.",
            static_cast<unsigned long long>(chainLevelCount_), getLevelWidth(chainLevelCount_),
            getLevelHeight(chainLevelCount_), w, h, static_cast<unsigned long long>(chainLevelCount_),
            static_cast<unsigned long long>(levelCount_));
    }

    if (utility_ == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "TranslucentRoutine: the renderer has no fullscreen-pass utility; "
            "the scene chain is not made.");
        // A count of zero empties the loops below, so the null utility is never called and no edge
        // refers to a pass that was not made.
        chainLevelCount_ = 0;
    }
    // The pass info holds a pointer to this local, so it has to outlive the initialisation calls
    // in the loop.
    std::uint32_t const format = colorFormat_;
    for (std::uint64_t i = 0; i < chainLevelCount_; ++i) {
        PostProcessUtility::PassInitializationInfo info;
        info.commandGroup = commandGroup_;
        info.formats = &format;
        info.formatCount = 1;
        info.width = getLevelWidth(i);
        info.height = getLevelHeight(i);
        info.parameterPool = context.resourcePool;
        utility_->fullscreenPassInitialize(kDownsampleName, downsamplePasses_[i], info, 1, false);
        if (levelBlur_[i]) {
            // Set only after the downsample pass has been initialised, so that just the two blur
            // passes ask for a parameter buffer; update fills it with the size of their source.
            info.parameterBufferSize = kBlurParameterSize;
            utility_->fullscreenPassInitialize(kVerticalBlurName, verticalBlurPasses_[i], info, 1, false);
            utility_->fullscreenPassInitialize(kHorizontalBlurName, horizontalBlurPasses_[i], info, 1, false);
        }
    }

    RenderUtility::requestMappableBuffer(context.resourcePool, sizeof(std::uint32_t), levelCountBuffer_,
                                         mwGfx::MW_BUFFER_USAGE_UNIFORM);

    // Connecting reads the render nodes stored in the passes, so it has to follow the loop that
    // initialises them.
    setupDownsamplePassDependencies();

    // Trilinear over the levels that exist. Compare function "always": the graphics layer makes no
    // comparing sampler of it, so the colour chain is read plainly.
    mwGfx::MwSamplerParams params{};
    params.mipMode = 2;
    params.minFilter = 1;
    params.magFilter = 1;
    params.addressModeU = 2;
    params.addressModeV = 2;
    params.addressModeW = 2;
    params.maxAnisotropy = 0.0f;
    params.minLod = 0.0f;
    params.maxLod = float(chainLevelCount_);
    params.compareFunction = 7;
    params.borderColor = 4;
    // Without a resource manager the handle stays empty, and postInitialize then binds the chain
    // with a null sampler.
    chainSampler_ = manager_ != nullptr ? manager_->createSampler(&params) : SharedPtr<Sampler>();
}

// With level 0 plain and level 1 blurred, the first downsample feeds mip 0 of the scene input and
// also the second downsample, whose result goes through the vertical and horizontal blur into mip
// 1. The input of the first downsample is left open here, since setInput connects it to the scene
// colour.
void TranslucentRoutine::setupDownsamplePassDependencies() {
    for (std::uint64_t i = 0; i < chainLevelCount_; ++i) {
        std::uint32_t const mip = static_cast<std::uint32_t>(i);
        // Each level is made from the previous level before its blur.
        if (i > 0) {
            connect(executionPipeline_, downsamplePasses_[i - 1].renderNode, kPassOutputSlot,
                    downsamplePasses_[i].renderNode, kPassInputSlot, 0);
        }
        if (levelBlur_[i]) {
            connect(executionPipeline_, downsamplePasses_[i].renderNode, kPassOutputSlot,
                    verticalBlurPasses_[i].renderNode, kPassInputSlot, 0);
            connect(executionPipeline_, verticalBlurPasses_[i].renderNode, kPassOutputSlot,
                    horizontalBlurPasses_[i].renderNode, kPassInputSlot, 0);
            connect(executionPipeline_, horizontalBlurPasses_[i].renderNode, kPassOutputSlot, renderNode_,
                    kSceneInputSlot, mip);
        } else {
            connect(executionPipeline_, downsamplePasses_[i].renderNode, kPassOutputSlot, renderNode_,
                    kSceneInputSlot, mip);
        }
    }
}

// Has to follow initialize, because it takes the image view from the render node's scene slot and
// binds the level count buffer requested there.
void TranslucentRoutine::postInitialize(SharedDataSink& sink) {
    RenderUtility::DescriptorSetImageUpdate chain;
    chain.binding = kSceneChainBinding;
    chain.arrayWord = 0;
    chain.entries.push_back(
        {renderTechniqueRecording().imageSlotDefinition(renderNode_, kSceneInputSlot).view,
         chainSampler_ ? chainSampler_->getMwSampler() : nullptr});
    selector_.setAdditionalImageData(&chain, 1);
    RenderUtility::DescriptorSetBufferUpdate levels;
    levels.binding = kLevelCountBinding;
    levels.buffer = levelCountBuffer_.buffer;
    levels.range = levelCountBuffer_.size;
    levels.offset = 0;
    levels.descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    selector_.bufferUpdates.push_back(levels);

    sharedDataMissing_ = !selector_.postInitialize(sink, shadowMapSlot_, lightDataSlot_);
    if (sharedDataMissing_) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "TranslucentRoutine: shared data of the pipeline is missing; the "
                                            "pass draws nothing.");
    }
    chainReady_ = postInitializeDownsamplePasses();
    // Either failure marks the setup as failed, but execute tests the two causes separately:
    // missing shared data stops the element draws, while an unready chain stops only the
    // fullscreen passes.
    setupFailed_ = sharedDataMissing_ || !chainReady_;
}

bool TranslucentRoutine::postInitializeDownsamplePasses() {
    if (utility_ == nullptr) {
        return false;
    }
    Sampler* const sampler = utility_->getSamplerLinearClamp();
    bool ready = true;
    for (std::uint64_t i = 0; i < chainLevelCount_; ++i) {
        // The call stands left of the operator so that it runs even after an earlier failure. With
        // the operands swapped, the first failing pass would leave all later ones without their
        // post-initialisation.
        ready =
            utility_->fullscreenPassPostInitialize(downsamplePasses_[i], kDownsampleEffect, sampler) && ready;
        if (levelBlur_[i]) {
            ready = utility_->fullscreenPassPostInitialize(verticalBlurPasses_[i], kVerticalBlurEffect,
                                                           sampler) &&
                    ready;
            ready = utility_->fullscreenPassPostInitialize(horizontalBlurPasses_[i], kHorizontalBlurEffect,
                                                           sampler) &&
                    ready;
        }
    }
    if (!ready) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "TranslucentRoutine: a pass of the scene chain has no effect; the "
            "chain is not drawn.");
    }
    return ready;
}

// Walks the same level count and blur flags as initialize, so exactly the passes made there are
// torn down. The count must therefore not change between the two calls.
void TranslucentRoutine::deinitialize() {
    litSets_.shutdown();
    litShadowedSets_.shutdown();
    unlitSets_.shutdown();
    recorderCache_.shutdown();
    renderNode_ = nullptr;
    if (utility_ != nullptr) {
        for (std::uint64_t i = 0; i < chainLevelCount_; ++i) {
            utility_->deinitializeFullscreenPass(downsamplePasses_[i], commandGroup_);
            if (levelBlur_[i]) {
                utility_->deinitializeFullscreenPass(verticalBlurPasses_[i], commandGroup_);
                utility_->deinitializeFullscreenPass(horizontalBlurPasses_[i], commandGroup_);
            }
        }
    }
    // With this cleared, execute skips the chain until postInitialize has succeeded again.
    chainReady_ = false;
    setupFailed_ = false;
}

void TranslucentRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                                  RenderRoutineInput const& input) {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kDepthSlot);
        return;
    case RenderRoutineDependencySemantic::Color:
        // The scene colour feeds the chain and is the target the translucent elements draw over.
        if (chainLevelCount_ > 0) {
            createEdgeOrSetImageClear(executionPipeline_, input, downsamplePasses_[0].renderNode,
                                      kPassInputSlot);
        }
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kColorSlot);
        return;
    case RenderRoutineDependencySemantic::LightData:
        // Without lighting bit 0 the light data is not used.
        connectLightingInput(executionPipeline_, definition.semantic, input, renderNode_, lightingFlags_,
                             lightDataSlot_, shadowMapSlot_);
        return;
    case RenderRoutineDependencySemantic::ShadowMap:
        // Without the shadow lighting input there is no slot to take it.
        if (!connectLightingInput(executionPipeline_, definition.semantic, input, renderNode_, lightingFlags_,
                                  lightDataSlot_, shadowMapSlot_)) {
            logCaseNotHandledAt(__FILE__, __LINE__);
        }
        return;
    default:
        logCaseNotHandledAt(__FILE__, __LINE__);
        return;
    }
}

// Hands out the same depth and colour slots that setInput connects, so a routine reading them gets
// the images after the translucent elements were drawn.
RenderRoutineOutput TranslucentRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    return getDepthOrColorOutput(renderNode_, definition.semantic, kDepthSlot, kColorSlot, __FILE__,
                                 __LINE__);
}

void TranslucentRoutine::update(RenderRoutineUpdateContext const& context) {
    // The pose is kept in members because execute uses it later to sort the elements by distance,
    // and execute receives no context of its own.
    readFirstViewPose(context, cameraPosition_, viewDirection_);
    sortedSet_.prepare(manager_, selector_);
    if (manager_ == nullptr) {
        return;
    }

    mwGfx::GPUResourceManager* gpu = manager_->getGPUResourceManager();
    if (levelCountBuffer_.buffer != nullptr) {
        // The mapping holds for this frame only, so the level count is written again on each
        // update although it changes only in initialize. A failed mapping just skips the write.
        void* mapped = gfx().mwMapBufferForThisFrame(gpu, levelCountBuffer_.buffer);
        if (mapped != nullptr) {
            std::uint32_t const levels = static_cast<std::uint32_t>(chainLevelCount_);
            std::memcpy(mapped, &levels, sizeof(levels));
        }
    }
    // Starts at 1 because level 0 is never blurred, which also guarantees that there is a previous
    // level to take the size from.
    for (std::uint64_t i = 1; i < chainLevelCount_; ++i) {
        if (!levelBlur_[i]) {
            continue;
        }
        // The source of the blurred level: the viewport of the previous level's downsample.
        float const width = float(renderWidth_ >> i);
        float const height = float(renderHeight_ >> i);
        // The source size and its reciprocal, the step of one texel. At 1920x1080, level 1 gets
        // 960, 540, 1/960 and 1/540. Neither division can be by zero, because a level inside the
        // chain has at least one pixel and its source is at least twice as large.
        float const block[4] = {width, height, 1.0f / width, 1.0f / height};
        for (PostProcessUtility::FullscreenPass* pass :
             {&verticalBlurPasses_[i], &horizontalBlurPasses_[i]}) {
            // Both blur directions read the same source size, but each has its own buffer, and a
            // pass without one is left out.
            if (pass->parameterBuffer.buffer == nullptr) {
                continue;
            }
            void* mapped = gfx().mwMapBufferForThisFrame(gpu, pass->parameterBuffer.buffer);
            if (mapped != nullptr) {
                std::memcpy(mapped, block, sizeof(block));
            }
        }
    }
}

void TranslucentRoutine::execute() {
    // Passes run in the order of their edges: a level's downsample comes before its blur, and
    // vertical before horizontal. When the chain is not ready the elements are still drawn below.
    if (chainReady_) {
        for (std::uint64_t i = 0; i < chainLevelCount_; ++i) {
            utility_->fullscreenPassExecute(downsamplePasses_[i], true, nullptr);
            if (levelBlur_[i]) {
                utility_->fullscreenPassExecute(verticalBlurPasses_[i], true, nullptr);
                utility_->fullscreenPassExecute(horizontalBlurPasses_[i], true, nullptr);
            }
        }
    }
    if (sharedDataMissing_) {
        return;
    }
    // The direction and position are those stored by this frame's update; the sort keys are
    // distances along that direction from that position.
    drawSortedSetIntoBundle(renderNode_, sortedSet_, selector_, viewDirection_, cameraPosition_);
}

void TranslucentRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    sortedSet_.removeRenderSets(count, sets, selector_);
}

// A new record starts without draw entries and marked for rebuilding, so an added set can draw
// only once prepare has made its descriptor sets and the container's update has filled the
// entries.
void TranslucentRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    sortedSet_.addRenderSet(manager_, count, sets, selector_);
}

} // namespace mwRenderer
