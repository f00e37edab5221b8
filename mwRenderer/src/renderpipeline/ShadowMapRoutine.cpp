/*
 * Renders the shadow maps of the shadow-casting lights and publishes what lit routines need to
 * sample them. Initialisation creates the nodes and shared buffers, then one pass per frustum. In
 * a frame, the light request switches projectors on, the update computes matrices, fills mapped
 * memory on a worker pool and uploads the receiver data, and the execute step culls and draws. The
 * frustum index ties atlas tables, passes and mapped memory together, so after a new layout the
 * passes are left alone until they have been rebuilt.
 */
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"

#include "foundation/Log.h"
#include "gfx/CommandGroup.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace mwRenderer {

char const* const ShadowMapRoutine::s_routineID = "ShadowMapRoutine";

namespace {

constexpr std::uint64_t kLogLimit = 2048;

// Stands in for the common technique data when the pipeline publishes none.
CommonTechniqueData const& zeroCommonTechniqueData() {
    // A static local is constructed once even if several threads arrive together, which counts
    // here because worker chunks may call this.
    static CommonTechniqueData const data{};
    return data;
}

void put(std::uint8_t* destination, void const* source, std::size_t size) {
    std::memcpy(destination, source, size);
}

// Both components must be non-zero for a finite result.
glm::vec2 reciprocal(glm::vec2 const& v) {
    return glm::vec2(1.0f / v.x, 1.0f / v.y);
}

} // namespace

ShadowMapRoutine::ShadowMapRoutine(glm::vec2 textureSize, std::uint32_t textureCount,
                                   ShadowMapSampling sampling, bool dynamicFrustumViewports,
                                   mwGfx::MwCullMode cullMode, std::uint64_t workerCount)
    : textureWidth_(static_cast<std::uint32_t>(textureSize.x)),
      textureHeight_(static_cast<std::uint32_t>(textureSize.y)), textureCount_(textureCount),
      sampling_(sampling), dynamicFrustumViewports_(dynamicFrustumViewports), cullMode_(cullMode),
      pool_(workerCount == 0 ? 1 : workerCount) {
    // Taken from the truncated integers rather than the argument, so that crop matrices and bounds
    // use the exact size of the images: 2048.5 becomes 2048 in both places.
    textureSize_ = glm::vec2(static_cast<float>(textureWidth_), static_cast<float>(textureHeight_));
    textureSpaceSpan_ = calculateTextureSpaceSpan();
    // The sets are drawn into temporary bundles that execute fetches anew each frame, so no static
    // bundles are wanted.
    renderSets_.useStaticBundles = false;
}

// The workers are interrupted while all members still exist. The shared entry belongs to the
// routine although the sink creates it, and its sampler is let go before the entry itself. The
// pass pool is a plain pointer that deinitialize gives back, so that call has to come first.
ShadowMapRoutine::~ShadowMapRoutine() {
    pool_.interruptAll();
    if (sharedEntry_ != nullptr) {
        sharedEntry_->shadowSampler.reset();
        delete sharedEntry_;
        sharedEntry_ = nullptr;
    }
}

// Changes only the atlas tables. The passes follow in prepare, and until then rebuild_ makes
// update and execute count zero frusta, because passes_ still has the old layout. A refused layout
// leaves rebuild_ as it was, so the current shadow maps stay in use.
bool ShadowMapRoutine::setupShadowAtlas(std::uint64_t pointCount, PointLightDistribution const* points,
                                        std::uint64_t spotCount, SpotLightDistribution const* spots,
                                        std::uint64_t directionalCount,
                                        DirectionalLightDistribution const* directionals) {
    if (!atlas_.setup(pointCount, points, spotCount, spots, directionalCount, directionals)) {
        return false;
    }
    rebuild_ = true;
    return true;
}

mwGfx::MwFormat ShadowMapRoutine::getShadowMapFormat() const {
    // Two-channel shadow values are written as colour, beside a depth buffer of their own;
    // otherwise the depth image itself is what gets sampled.
    return sampling_ == TwoChannelFloat ? mwGfx::MW_FORMAT_RG32_FLOAT : mwGfx::MW_FORMAT_D32_FLOAT;
}

// The choice follows sampling_, fixed at construction; the unnamed argument has no influence. The
// parameters are reset first, so nothing the caller had put in them survives.
void ShadowMapRoutine::fillSamplerParamsForSampling(ShadowMapSampling, mwGfx::MwSamplerParams& params) const {
    params = mwGfx::MwSamplerParams{};
    bool const linear = sampling_ == TwoChannelFloat;
    params.mipMode = linear ? 2 : 1;
    params.minFilter = linear ? 1 : 0;
    params.magFilter = linear ? 1 : 0;
    params.addressModeU = 2;
    params.addressModeV = 2;
    params.addressModeW = 2;
    params.anisotropyEnable = 0;
    params.maxAnisotropy = 0.0f;
    // The shadow images have a single mip level, so the level range is pinned to 0.
    params.minLod = 0.0f;
    params.maxLod = 0.0f;
    // "Always": the lit shaders sample plainly and compare by hand.
    params.compareFunction = 7;
    params.borderColor = 4;
}

// The stored pointers come first because the later steps read manager_. Looking up the common
// technique data and building the frustum resources are left to postInitialize.
void ShadowMapRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    manager_ = getRendererResourceManager(context.renderer);
    executionPipeline_ = context.executionPipeline;
    commandGroup_ = context.commandGroup;
    viewIndex_ = context.viewIndex;
    renderSets_.viewIndex = context.viewIndex;

    if (context.sharedDataSink != nullptr) {
        // A second initialize publishes a new entry; the routine keeps only its latest.
        if (sharedEntry_ != nullptr) {
            sharedEntry_->shadowSampler.reset();
            delete sharedEntry_;
        }
        sharedEntry_ = context.sharedDataSink->createSharedDataEntry<SinkSharedShadowMapData>();
        // The entry holds the address of the member, so readers see the buffer once it has been
        // requested further down; the routine must not move while the entry is in use.
        sharedEntry_->receiverData = &receiverBuffer_;
        if (manager_ != nullptr) {
            mwGfx::MwSamplerParams params;
            fillSamplerParamsForSampling(sampling_, params);
            sharedEntry_->shadowSampler = manager_->createSampler(&params);
        }
    }

    initializeShadowMapResources(context);

    if (context.resourcePool != nullptr) {
        // Requested at the full size, with room for the largest layout the atlas accepts, so a
        // later setupShadowAtlas does not have to replace it.
        RenderUtility::requestNonMappableBuffer(context.resourcePool, kReceiverDataSize, receiverBuffer_,
                                                mwGfx::MW_BUFFER_USAGE_UNIFORM);
    }
    // Until this has run the copy is too small, and writeReceiverData returns at once.
    receiverCpu_.assign(kReceiverDataSize, 0);
}

// In both modes slot 0 is the image that gets sampled, which getOutput relies on; the two-channel
// mode adds its depth buffer as slot 1. The nodes share one list of definitions, so all shadow
// textures have the same size and format.
void ShadowMapRoutine::initializeShadowMapResources(RenderRoutineInitContext const& context) {
    std::vector<mwGfx::FrameGraphResourceDefinition> definitions;
    if (sampling_ == TwoChannelFloat) {
        definitions.push_back(mwCreateImageDefinition(
            "Shadow map atlas", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
            mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D, mwGfx::MW_FORMAT_RG32_FLOAT,
            textureWidth_, textureHeight_, 1, 1, 1));
        definitions.push_back(mwCreateImageDefinition(
            "Shadow routine depth buffer", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
            mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D,
            mwGfx::MW_FORMAT_D32_FLOAT, textureWidth_, textureHeight_, 1, 1, 1));
    } else {
        definitions.push_back(
            mwCreateImageDefinition("Shadow map", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
                                    mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D,
                                    mwGfx::MW_FORMAT_D32_FLOAT, textureWidth_, textureHeight_, 1, 1, 1));
    }

    renderNodes_.reserve(textureCount_);
    bundles_.assign(textureCount_, nullptr);
    for (std::uint32_t i = 0; i < textureCount_; ++i) {
        std::string const name = "Shadow map " + std::to_string(i);
        mwGfx::MwRenderNode* node =
            mwCreateRenderNode(context.commandGroup, name.c_str(), definitions.data(), definitions.size());
        renderNodes_.push_back(node);
        // The null entry stays in the list, so that index i still means texture i.
        if (node == nullptr) {
            continue;
        }
        // A clear value of 1 is the far end of the 0 to 1 depth range the viewports use, so texels
        // that no caster covers read as farthest away.
        if (sampling_ == TwoChannelFloat) {
            mwSetNodeResourceClear(context.executionPipeline, mwGetRenderNodeImageResourceHandle(node, 0),
                                   mwCreateColorClearFloat(1.0f, 1.0f, 1.0f, 1.0f));
            mwSetNodeResourceClear(context.executionPipeline, mwGetRenderNodeImageResourceHandle(node, 1),
                                   mwCreateDepthStencilClear(1.0f, 0));
        } else {
            mwSetNodeResourceClear(context.executionPipeline, mwGetRenderNodeImageResourceHandle(node, 0),
                                   mwCreateDepthStencilClear(1.0f, 0));
        }
    }

    // Counted only in two-channel mode; with a depth target alone the description gets zero colour
    // attachments.
    mwGfx::MwColorBlendAttachmentState attachment;
    attachment.blendEnable = 0;
    attachment.colorWriteMask = 15;
    RenderUtility::fillDefaultRenderTechniqueDescription(base_, textureSize_.x, textureSize_.y, &attachment,
                                                         sampling_ == TwoChannelFloat ? 1u : 0u);
    base_.rasterization.cullMode = cullMode_;
    // In this mode each pass supplies viewport and scissor through its dynamic state, so base_ can
    // serve every frustum as it is.
    if (dynamicFrustumViewports_) {
        base_.dynamicStates = 3;
    }
}

// Must run once the sink holds the common technique data, whose address is kept and read again
// each frame rather than copied. If the data is absent, the frustum resources are still built,
// against zeroes, so that later calls find valid pointers.
void ShadowMapRoutine::postInitialize(SharedDataSink& sink) {
    SinkSharedCommonTechniqueData const* common = sink.getSharedDataEntry<SinkSharedCommonTechniqueData>();
    techniqueDataMissing_ = common == nullptr || common->cpuData == nullptr;
    if (!techniqueDataMissing_) {
        common_ = static_cast<CommonTechniqueData const*>(common->cpuData);
    } else {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "ShadowMapRoutine: the pipeline publishes no "
                                            "SinkSharedCommonTechniqueData; the shadow maps cannot be set "
                                            "up.");
        // Keeps the per-frame steps safe until the pipeline is shut down.
        common_ = &zeroCommonTechniqueData();
    }
    setupShadowFrustumResources();
    // A layout set before this point is covered by the build above, so prepare has nothing left to
    // do for it.
    rebuild_ = false;
}

// Afterwards frustumResourcesBuilt_ is false, so prepare does not rebuild and update and execute
// see no frusta until postInitialize has run again.
void ShadowMapRoutine::deinitialize() {
    releaseFrustumResources();
    // The per-texture recorders of the dynamic-viewport mode outlive rebuilds, not the routine's use.
    for (std::unique_ptr<RecorderCache>& cache : textureRecorderCaches_) {
        cache->shutdown();
    }
    // The handles' passes hold caster memory and descriptor sets of their own.
    renderSets_.forEachHandle([this](RenderSet*, MultiViewRenderHandle* handle) {
        static_cast<void>(handle->resizePasses(manager_, 0));
    });
    frustumResourcesBuilt_ = false;
    techniqueDataMissing_ = false;
    passMemoryMissing_ = false;
    casterMemoryMissing_ = false;
}

// Each step tolerates empty lists and a null pool, which lets setupShadowFrustumResources call
// this even before the first build. Descriptor sets are shut down before the pool is destroyed,
// because they refer to technique buffers requested from it.
void ShadowMapRoutine::releaseFrustumResources() {
    for (std::unique_ptr<ShadowPassResources>& pass : passes_) {
        pass->techniqueDescriptorSets.shutdown();
    }
    for (std::unique_ptr<RecorderCache>& cache : recorderCaches_) {
        cache->shutdown();
    }
    if (passPool_ != nullptr && manager_ != nullptr) {
        manager_->destroyResourcePool(passPool_);
    }
    passPool_ = nullptr;
    passes_.clear();
    recorderCaches_.clear();
    techniqueDatas_.clear();
    descriptions_.clear();
    // The old selector held a raw pointer into passes_, which has just been cleared.
    selector_ = ShadowPassRenderTechniqueDescriptorSelector{};
}

void ShadowMapRoutine::destroyShadowFrustumResources() {
    releaseFrustumResources();
}

// Builds one pass per frustum of the current atlas layout. The per-frustum vectors get their final
// size before the main loop, because passes and descriptions keep the addresses of their elements;
// growing such a vector later would leave those pointers dangling.
void ShadowMapRoutine::setupShadowFrustumResources() {
    releaseFrustumResources();

    std::uint64_t const frustumCount = atlas_.getFrustumCount();
    passes_.reserve(frustumCount);
    for (std::uint64_t f = 0; f < frustumCount; ++f) {
        passes_.push_back(std::make_unique<ShadowPassResources>());
    }
    mappedTechniqueBuffers_.assign(frustumCount, nullptr);
    viewports_.assign(frustumCount, mwGfx::MwViewport{});
    scissors_.assign(frustumCount, mwGfx::MwRect2D{});
    cullOutputs_.assign(frustumCount, LightProjector::CullOutput{});
    taskThreads_.assign(frustumCount, std::thread::id());
    activeFrusta_.clear();
    activeFrusta_.reserve(frustumCount);

    // The dynamic mode shares one set of technique data and one recorder per texture. The other
    // mode needs a description and a recorder per frustum, because viewport and scissor are part
    // of the description.
    if (dynamicFrustumViewports_) {
        sharedTechniqueData_ = base_.getTechniqueData();
        // These recorders depend on the textures and not on the layout, so they are created once
        // and reused by later rebuilds.
        if (textureRecorderCaches_.empty()) {
            for (std::uint32_t t = 0; t < textureCount_; ++t) {
                textureRecorderCaches_.push_back(std::make_unique<RecorderCache>());
                textureRecorderCaches_.back()->setRenderNode(renderNodes_[t]);
            }
        }
    } else {
        for (std::uint64_t f = 0; f < frustumCount; ++f) {
            descriptions_.push_back(std::make_unique<RenderUtility::RenderTechniqueDescription>());
            recorderCaches_.push_back(std::make_unique<RecorderCache>());
        }
        techniqueDatas_.assign(frustumCount, MwRenderTechniqueData{});
    }

    passPool_ = manager_ != nullptr ? manager_->createResourcePool(false) : nullptr;

    for (std::uint64_t f = 0; f < frustumCount; ++f) {
        ShadowMapFrustumDistribution const& d = atlas_.distributions[f];
        ShadowPassResources& pass = *passes_[f];
        pass.techniqueDescriptorSets.setResourceManager(manager_);
        if (passPool_ != nullptr) {
            RenderUtility::requestMappableBuffer(passPool_, kTechniqueBufferSize, pass.techniqueBuffer,
                                                 mwGfx::MW_BUFFER_USAGE_UNIFORM);
            // Bound once per build; update afterwards only writes new contents into the same
            // buffer each frame.
            RenderUtility::DescriptorSetBufferUpdate const binding{
                0, pass.techniqueBuffer.buffer, kTechniqueBufferSize, 0,
                mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER};
            pass.techniqueDescriptorSets.setRenderTechniqueDataContents(1, &binding, 0, nullptr);
        }
        pass.textureIndex = d.textureIndex;
        viewports_[f] = mwGfx::MwViewport{static_cast<float>(d.x),
                                          static_cast<float>(d.y),
                                          static_cast<float>(d.width),
                                          static_cast<float>(d.height),
                                          0.0f,
                                          1.0f};
        scissors_[f] = mwGfx::MwRect2D{d.x, d.y, d.width, d.height};
        // A distribution may name a texture beyond the configured count. Such a frustum keeps its
        // index and its pass but gets no recorder, and execute leaves it out.
        bool const textureExists = d.textureIndex < renderNodes_.size();

        if (dynamicFrustumViewports_) {
            pass.dynamicState.viewports = &viewports_[f];
            pass.dynamicState.viewportCount = 1;
            pass.dynamicState.scissors = &scissors_[f];
            pass.dynamicState.scissorCount = 1;
            pass.techniqueData = &sharedTechniqueData_;
            pass.recorderCache = textureExists ? textureRecorderCaches_[d.textureIndex].get() : nullptr;
        } else {
            RenderUtility::RenderTechniqueDescription& description = *descriptions_[f];
            description.rasterization = base_.rasterization;
            description.colorBlendAttachmentStorage = base_.colorBlendAttachmentStorage;
            description.colorBlend = base_.colorBlend;
            // The copied blend state still points at the attachments stored in base_, so it is
            // redirected to the description's own copy.
            description.colorBlend.colorBlendAttachments = description.colorBlendAttachmentStorage.data();
            description.viewport = viewports_[f];
            description.scissor = scissors_[f];
            description.viewportState = MwViewportState{1, &viewports_[f]};
            description.scissorState = MwScissorState{1, &scissors_[f]};
            description.depthStencil = base_.depthStencil;
            description.multisample = base_.multisample;
            description.dynamicStates = base_.dynamicStates;
            // Collected last, when the fields it is built from have been set.
            techniqueDatas_[f] = description.getTechniqueData();
            recorderCaches_[f]->setRenderNode(textureExists ? renderNodes_[d.textureIndex] : nullptr);
            pass.techniqueData = &techniqueDatas_[f];
            pass.recorderCache = textureExists ? recorderCaches_[f].get() : nullptr;
        }
    }

    // The pool logs what it could not get; the passes' technique buffers are then unbacked.
    passMemoryMissing_ = passPool_ != nullptr && !passPool_->allocate();

    // Holds raw pointers into passes_ and renderNodes_, so it has to be made again with each
    // rebuild, and before the handles are refreshed, which take the frustum count from it.
    selector_ = ShadowPassRenderTechniqueDescriptorSelector{passes_.data(), frustumCount, renderNodes_.data(),
                                                            renderNodes_.size()};
    pool_.reserve(pool_.size()); // a frame hands at most one chunk-taking task to each worker
    refreshExistingRenderSetPerPassResources();
    frustumResourcesBuilt_ = true;
}

// Brings the handles of sets that were added before a rebuild to the new number of frusta; without
// this their passes would still match the old layout.
void ShadowMapRoutine::refreshExistingRenderSetPerPassResources() {
    std::uint64_t const frustumCount = selector_.getFrustumCount();
    renderSets_.forEachHandle([this, frustumCount](RenderSet*, MultiViewRenderHandle* handle) {
        handle->sorter.setChangedStatus(true);
        // The resize stands on the left of the || so that it runs for every handle, even when an
        // earlier one has already failed.
        casterMemoryMissing_ = !handle->resizePasses(manager_, frustumCount) || casterMemoryMissing_;
    });
}

void ShadowMapRoutine::setInput(RenderRoutineDependencyDefinition const&, RenderRoutineInput const&) {}

RenderRoutineOutput ShadowMapRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    if (definition.semantic != RenderRoutineDependencySemantic::ShadowMap) {
        logCaseNotHandled(*this, "getOutput", definition);
        return {};
    }
    // Lists one subresource per texture, in texture order, so a reader that connects them to array
    // layers finds texture i in layer i, the number writeReceiverRecord stores.
    RenderRoutineOutput out;
    out.reserve(renderNodes_.size());
    for (mwGfx::MwRenderNode* node : renderNodes_) {
        out.emplace_back(Node(node), 0, ImageSubresource{0, 0});
    }
    return out;
}

void ShadowMapRoutine::prepare() {
    // Both flags count: before postInitialize nothing has been built, and the first build belongs
    // there.
    if (rebuild_ && frustumResourcesBuilt_) {
        setupShadowFrustumResources();
        rebuild_ = false;
    }
}

// Assigns projectors by position: the i-th requested light of a type gets the i-th projector of
// that type. It has to run before update in a frame, which calculates matrices for the lights set
// here and fills memory for active frusta only. All projectors are switched off first, so one that
// is not asked for stays off.
void ShadowMapRoutine::updateShadowMapDataForLights(ShadowMapUpdateData& data) {
    for (std::uint8_t& flag : atlas_.inactive) {
        flag = 1;
    }
    std::uint64_t const pointProjectors = atlas_.pointProjectors.size();
    std::uint64_t const spotProjectors = atlas_.spotProjectors.size();
    std::uint64_t const projectorCounts[3] = {pointProjectors, spotProjectors,
                                              atlas_.cascadedProjectors.size()};
    // With two point and three spot projectors this is {0, 2, 5}, so spot projector 1 has the
    // overall index 3.
    std::uint64_t const firstProjector[3] = {0, pointProjectors, pointProjectors + spotProjectors};
    static char const* const kMessages[3] = {
        "ShadowMapRoutine got request for more shadow casting point lights than what is configured "
        "(requested %d, configured %d). May result in spurious visual artifacts (shadows disappearing and "
        "reappearing)",
        "ShadowMapRoutine got request for more shadow casting spot lights than what is configured "
        "(requested %d, configured %d). May result in spurious visual artifacts (shadows disappearing and "
        "reappearing)",
        "ShadowMapRoutine got request for more shadow casting directional lights than what is configured "
        "(requested %d, configured %d). May result in spurious visual artifacts (shadows disappearing and "
        "reappearing)",
    };

    for (std::uint32_t type = 0; type < 3; ++type) {
        std::uint64_t const count = data.counts[type];
        for (std::uint64_t i = 0; i < count; ++i) {
            ShadowMapUpdateData::ShadowMapIndices& answer = data.answers[type][i];
            // If three spot lights are requested and two are configured, the third is answered
            // with {0, 0} and logs a warning, while the first two are handled as usual.
            if (i >= projectorCounts[type]) {
                answer = {0, 0};
                mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, kLogLimit, kMessages[type],
                                                    static_cast<int>(count),
                                                    static_cast<int>(projectorCounts[type]));
                continue;
            }
            std::uint64_t const light = data.lightIndices[type][i];
            LightData const* lightData = data.lightData[type];
            bool usable = true;
            switch (type) {
            case PointProjector:
                atlas_.pointProjectors[i].setLight(lightData, light);
                usable = atlas_.pointProjectors[i].hasUsableFrustum();
                break;
            case SpotProjector:
                atlas_.spotProjectors[i].setLight(lightData, light);
                usable = atlas_.spotProjectors[i].hasUsableFrustum();
                break;
            // Directional lights have no usability test, so each one within the configured count
            // becomes active.
            default:
                atlas_.cascadedProjectors[i].setLight(lightData, light);
                break;
            }
            std::uint64_t const projector = firstProjector[type] + i;
            if (!usable) {
                // Nothing to draw and nothing to sample: the light is lit without shadow.
                answer = {0, 0};
                continue;
            }
            // Cleared only after the usability test, so the passes of a rejected light are neither
            // filled nor drawn.
            atlas_.inactive[projector] = 0;
            ShadowProjectorFrustumRange const& range = atlas_.ranges[projector];
            answer = {range.firstFrustum, range.frustumCount};
        }
    }
}

// The order matters: handles are refreshed and projectors calculated before the chunks read them,
// and the buffers are mapped here on the calling thread, so that the chunks only write through
// plain pointers.
void ShadowMapRoutine::update(RenderRoutineUpdateContext const& context) {
    // Until the frustum resources match the atlas (after a new layout, before the next prepare) there are
    // no passes to fill.
    bool const ready = frustumResourcesBuilt_ && !rebuild_;
    std::uint64_t const frustumCount = ready ? passes_.size() : 0;

    entries_.clear();
    // Fixes the order of the sets for this frame. The caster memory is indexed by a set's place in
    // entries_, and execute walks the same list.
    renderSets_.forEachHandle([this, ready](RenderSet* set, MultiViewRenderHandle* handle) {
        if (ready) {
            handle->update(manager_, set, viewIndex_, selector_);
        }
        entries_.push_back(SetEntry{set, handle});
    });

    ViewSetup const* view = context.views != nullptr && context.viewCount > 0 ? context.views[0] : nullptr;
    // Only the first view steers the shadows. Without one, the projectors keep the matrices they
    // had before. The loops cover all projectors, active or not.
    if (view != nullptr) {
        glm::vec3 const cameraPosition(view->cameraPosition);
        for (ShadowMapCascadedProjector& p : atlas_.cascadedProjectors) {
            p.calculateCascades(cameraPosition, view->view, view->cameraProjection);
        }
        for (ShadowMapSpotLightProjector& p : atlas_.spotProjectors) {
            p.calculateShadowFrustum(cameraPosition, view->view, view->cameraProjection);
        }
        for (ShadowMapPointLightProjector& p : atlas_.pointProjectors) {
            p.calculateShadowFrustums();
        }
    }

    mwGfx::GPUResourceManager* gpu = manager_ != nullptr ? manager_->getGPUResourceManager() : nullptr;
    std::uint64_t const setCount = entries_.size();
    // Laid out by frustum, then by set: with three sets, frustum 2 and set 1 use entry 7.
    mappedCasterMemory_.resize(frustumCount * setCount);
    for (std::uint64_t f = 0; f < frustumCount; ++f) {
        mwGfx::_MwBuffer* buffer = passes_[f]->techniqueBuffer.buffer;
        // A null entry is allowed and means that this frustum's technique data is not written.
        mappedTechniqueBuffers_[f] = buffer != nullptr && gpu != nullptr
                                         ? static_cast<char*>(gfx().mwMapBufferForThisFrame(gpu, buffer))
                                         : nullptr;
    }
    for (std::uint64_t e = 0; e < setCount; ++e) {
        MultiViewRenderHandle* handle = entries_[e].handle;
        for (std::uint64_t p = 0; p < frustumCount; ++p) {
            mwGfx::_MwBuffer* buffer =
                p < handle->passes.size() ? handle->passes[p].casterMemory.memory.buffer : nullptr;
            mappedCasterMemory_[p * setCount + e] =
                buffer != nullptr && gpu != nullptr
                    ? static_cast<char*>(gfx().mwMapBufferForThisFrame(gpu, buffer))
                    : nullptr;
        }
        handle->resetVisibilityOutputs();
    }

    // Share the frame's caster updates among as many threads as the amount of work pays for: every woken
    // worker costs a wake-up, which small frames cannot win back. The chunks are much smaller than a
    // thread's share, so that a worker that wakes late, or runs slower, takes fewer of them instead of
    // holding up the frame.
    activeFrusta_.clear();
    for (std::uint64_t f = 0; f < frustumCount; ++f) {
        taskThreads_[f] = std::thread::id();
        if (atlas_.isFrustumActive(f)) {
            activeFrusta_.push_back(f);
        }
    }
    // Each active frustum updates all elements, visible or not, so one number holds for all of
    // them and the total work is a plain product.
    elementsPerFrustum_ = 0;
    for (SetEntry const& entry : entries_) {
        LightProjector::SortedElements const sorted = entry.handle->getSortedElements();
        for (std::uint64_t g = 0; g < sorted.groupCount; ++g) {
            elementsPerFrustum_ += sorted.groups[g].count;
        }
    }
    std::uint64_t const updates = activeFrusta_.size() * elementsPerFrustum_;
    // The division rounds down; the clamp keeps at least one thread and at most the workers plus
    // the calling thread.
    std::uint64_t const threads =
        std::clamp<std::uint64_t>(updates / kCasterUpdatesPerThread, 1, pool_.size() + 1);
    // Active frusta without any elements give zero updates and one thread, but still one chunk,
    // which writes their technique data. With several threads there is at least one chunk for
    // each.
    chunkCount_ = activeFrusta_.empty() ? 0
                  : threads == 1        ? 1
                                        : std::max(threads, updates / kCasterUpdatesPerChunk);
    pool_.runChunks(chunkCount_, threads, [this](std::uint64_t chunk) { runChunk(chunk); });

    writeReceiverData();
}

// Does in one go for a single frustum what runChunk spreads over chunks: the caster matrices of
// all its elements, then its technique data.
void ShadowMapRoutine::updateFrustum(std::uint64_t frustum) {
    ShadowFrustumMatrices const m = atlas_.getFrustumMatrices(frustum);
    updateShadowCasterData(frustum, m.caster);
    if (char* destination = mappedTechniqueBuffers_[frustum]) {
        updateCommonTechniqueDataForShadowCasters(common_ != nullptr ? common_ : &zeroCommonTechniqueData(),
                                                  m.view, m.projection, m.caster, destination);
    }
    taskThreads_[frustum] = std::this_thread::get_id();
}

// Treats the elements of all active frusta as one line and works on the stretch that belongs to
// this chunk. With two active frusta of ten elements each and three chunks, the borders are 0, 6,
// 13 and 20, so chunk 1 takes elements 6 to 9 of the first frustum and 0 to 2 of the second.
void ShadowMapRoutine::runChunk(std::uint64_t chunk) {
    std::uint64_t const perFrustum = elementsPerFrustum_;
    std::uint64_t const total = activeFrusta_.size() * perFrustum;
    std::uint64_t const begin = total * chunk / chunkCount_;
    // The same formula gives the next chunk its begin, so rounding leaves neither a gap nor an
    // overlap, and chunks running in parallel write to separate matrices.
    std::uint64_t const end = total * (chunk + 1) / chunkCount_;
    for (std::uint64_t a = 0; a < activeFrusta_.size(); ++a) {
        std::uint64_t const frustum = activeFrusta_[a];
        std::uint64_t const start = a * perFrustum;
        // The frustum's technique data goes with the chunk holding its first caster (the first chunk
        // when there are none).
        bool const first = perFrustum == 0 ? chunk == 0 : (begin <= start && start < end);
        // The overlap of chunk and frustum; when they do not meet, from is not below to. In the
        // example above, chunk 1 also writes the second frustum's technique data, since its start,
        // 10, lies between 6 and 13.
        std::uint64_t const from = std::max(begin, start);
        std::uint64_t const to = std::min(end, start + perFrustum);
        if (!first && from >= to) {
            continue;
        }
        // Fetched after the skip, so the matrices are gathered only for frusta this chunk touches.
        ShadowFrustumMatrices const m = atlas_.getFrustumMatrices(frustum);
        if (from < to) {
            updateShadowCasterData(frustum, m.caster, from - start, to - from);
        }
        if (first) {
            if (char* destination = mappedTechniqueBuffers_[frustum]) {
                updateCommonTechniqueDataForShadowCasters(common_ != nullptr ? common_
                                                                             : &zeroCommonTechniqueData(),
                                                          m.view, m.projection, m.caster, destination);
            }
            taskThreads_[frustum] = std::this_thread::get_id();
        }
    }
}

// Spreads a range of element positions over the sets, which lie one behind another in entries_
// order. With sets of four and six elements, first 5 and count 3, the first set is skipped, first
// becomes 1, and elements 1 to 3 of the second set are written.
void ShadowMapRoutine::updateShadowCasterData(std::uint64_t frustum, glm::mat4 const& casterMatrix,
                                              std::uint64_t first, std::uint64_t count) {
    std::uint64_t const setCount = entries_.size();
    for (std::uint64_t e = 0; e < setCount && count > 0; ++e) {
        MultiViewRenderHandle const* handle = entries_[e].handle;
        LightProjector::SortedElements const sorted = handle->getSortedElements();
        std::uint64_t elements = 0;
        for (std::uint64_t g = 0; g < sorted.groupCount; ++g) {
            elements += sorted.groups[g].count;
        }
        if (first >= elements) {
            first -= elements;
            continue;
        }
        std::uint64_t const taken = std::min(count, elements - first);
        char* destination = mappedCasterMemory_[frustum * setCount + e];
        // A set without mapped memory still uses up its share of count, so the positions of the
        // sets behind it do not shift.
        if (destination != nullptr && frustum < handle->passes.size()) {
            // The qualified name picks the free function, which the member of the same name would
            // otherwise hide.
            mwRenderer::updateShadowCasterData(sorted, casterMatrix, destination,
                                               handle->passes[frustum].casterMemory.stride, first, taken);
        }
        count -= taken;
        first = 0;
    }
}

void ShadowMapRoutine::updateCommonTechniqueDataForShadowCasters(CommonTechniqueData const* common,
                                                                 glm::mat4 const& view,
                                                                 glm::mat4 const& projection,
                                                                 glm::mat4 const& casterMatrix,
                                                                 char* destination) {
    mwRenderer::updateCommonTechniqueDataForShadowCasters(common, view, projection, casterMatrix,
                                                          destination);
}

void ShadowMapRoutine::applyCropMatrixForShadowFrustum(ShadowMapFrustumDistribution const& d,
                                                       glm::mat4& M) const {
    mwRenderer::applyCropMatrixForShadowFrustum(d, textureSize_, textureSpaceSpan_, M);
}

glm::vec4 ShadowMapRoutine::calculateShadowFrustumTextureBounds(ShadowMapFrustumDistribution const& d) const {
    return mwRenderer::calculateShadowFrustumTextureBounds(d, textureSize_);
}

// The matrix comes by value because the crop changes it in place. The fields fill bytes 0 to 111
// of the record without gaps: 64 + 8 + 8 + 16 + 4 + 12. The offsets are a layout shared with the
// readers of the buffer, so both sides have to change together.
void ShadowMapRoutine::writeReceiverRecord(std::uint64_t frustum, glm::mat4 receiver, glm::vec2 const& range,
                                           glm::vec2 const& worldTexelSize, glm::vec3 const& bias) {
    ShadowMapFrustumDistribution const& d = atlas_.distributions[frustum];
    applyCropMatrixForShadowFrustum(d, receiver);
    glm::vec4 const bounds = calculateShadowFrustumTextureBounds(d);
    glm::vec2 const inverseTexel = reciprocal(worldTexelSize);
    // The texture index doubles as the array layer and is stored as a float.
    float const layer = static_cast<float>(d.textureIndex);
    std::uint8_t* record = receiverCpu_.data() + kReceiverHeaderSize + frustum * kReceiverRecordSize;
    put(record + 0, &receiver, 64);
    put(record + 64, &range, 8);
    put(record + 72, &inverseTexel, 8);
    put(record + 80, &bounds, 16);
    put(record + 96, &layer, 4);
    put(record + 100, &bias, 12);
}

// Writes a record for each frustum in the atlas, whether its projector is active or not; a light
// without a shadow was answered with a frustum count of 0 and so has no record to read.
void ShadowMapRoutine::writeReceiverData() {
    if (receiverCpu_.size() < kReceiverDataSize) {
        return;
    }
    // The size and its reciprocal, such as 2048 and 1/2048, side by side.
    float const header[4] = {textureSize_.x, textureSize_.y, 1.0f / textureSize_.x, 1.0f / textureSize_.y};
    put(receiverCpu_.data(), header, sizeof(header));

    std::uint64_t const pointCount = atlas_.pointProjectors.size();
    std::uint64_t const spotCount = atlas_.spotProjectors.size();
    // Only cascades carry a distance range; point and spot records store zeroes in its place.
    glm::vec2 const noRange(0.0f);
    for (std::uint64_t i = 0; i < pointCount; ++i) {
        ShadowMapPointLightProjector const& p = atlas_.pointProjectors[i];
        ShadowProjectorFrustumRange const& range = atlas_.ranges[i];
        for (std::uint32_t j = 0; j < range.frustumCount; ++j) {
            writeReceiverRecord(range.firstFrustum + j, p.getReceiverMatrixForFrustum(j), noRange,
                                p.getWorldTexelSize(j), p.getShadowDepthBiasParams());
        }
    }
    for (std::uint64_t k = 0; k < spotCount; ++k) {
        ShadowMapSpotLightProjector const& p = atlas_.spotProjectors[k];
        ShadowProjectorFrustumRange const& range = atlas_.ranges[pointCount + k];
        writeReceiverRecord(range.firstFrustum, p.getReceiverMatrixForFrustum(), noRange,
                            p.getWorldTexelSize(), p.getShadowDepthBiasParams());
    }
    for (std::uint64_t l = 0; l < atlas_.cascadedProjectors.size(); ++l) {
        ShadowMapCascadedProjector const& p = atlas_.cascadedProjectors[l];
        ShadowProjectorFrustumRange const& range = atlas_.ranges[pointCount + spotCount + l];
        for (std::uint32_t j = 0; j < range.frustumCount; ++j) {
            writeReceiverRecord(range.firstFrustum + j, p.getReceiverMatrixForFrustum(j),
                                p.getDistanceRange(j), p.getWorldTexelSize(j), p.getShadowDepthBiasParams(j));
        }
    }

    if (manager_ == nullptr || receiverBuffer_.buffer == nullptr) {
        return;
    }
    // Covers the header and the records in use rather than the whole buffer. The atlas refuses
    // layouts above its limit, which keeps this size within the buffer.
    std::uint64_t const size = kReceiverHeaderSize + atlas_.getFrustumCount() * kReceiverRecordSize;
    gfx().mwUploadBufferForThisFrame(manager_->getGPUResourceManager(), receiverBuffer_.buffer, 0,
                                     receiverCpu_.data(), size);
}

// Goes set by set: the active projectors first cull the set, then it is drawn for each active
// frustum. It relies on the entries and the element order that update used, because the caster
// matrices were written in that order.
void ShadowMapRoutine::execute() {
    std::uint64_t const frustumCount = frustumResourcesBuilt_ && !rebuild_ ? passes_.size() : 0;
    RenderTechniqueRecordingFunctions const& fn = renderTechniqueRecording();
    for (mwGfx::MwCommandBundle*& bundle : bundles_) {
        bundle = nullptr;
    }

    std::uint64_t const pointCount = atlas_.pointProjectors.size();
    std::uint64_t const spotCount = atlas_.spotProjectors.size();
    std::uint64_t const projectorCount = atlas_.getProjectorCount();
    for (SetEntry const& entry : entries_) {
        MultiViewRenderHandle* handle = entry.handle;
        // Such a handle lacks a pass for some frustum, so the whole set is left out of the shadow
        // maps this frame.
        if (frustumCount == 0 || handle->passes.size() < frustumCount) {
            continue;
        }
        LightProjector::SortedElements const elements = handle->getSortedElements();
        for (std::uint64_t p = 0; p < frustumCount; ++p) {
            // Filled for all frusta, so that one projector's outputs start at its firstFrustum and
            // lie side by side.
            cullOutputs_[p] = handle->getCullOutput(p);
        }
        for (std::uint64_t projector = 0; projector < projectorCount; ++projector) {
            if (!atlas_.isProjectorActive(projector)) {
                continue;
            }
            ShadowProjectorFrustumRange const& range = atlas_.ranges[projector];
            LightProjector::CullOutput const* outputs = cullOutputs_.data() + range.firstFrustum;
            // Projector indices run over all types, so the counts of the preceding types are
            // subtracted to index the list of one type.
            if (projector < pointCount) {
                atlas_.pointProjectors[projector].cullElementsToFrustums(elements, outputs,
                                                                         range.frustumCount);
            } else if (projector < pointCount + spotCount) {
                atlas_.spotProjectors[projector - pointCount].cullElementsToFrustums(elements, outputs,
                                                                                     range.frustumCount);
            } else {
                atlas_.cascadedProjectors[projector - pointCount - spotCount].cullElementsToFrustums(
                    elements, outputs, range.frustumCount);
            }
        }
        for (std::uint64_t p = 0; p < frustumCount; ++p) {
            std::uint64_t const texture = passes_[p]->textureIndex;
            if (!atlas_.isFrustumActive(p) || texture >= renderNodes_.size()) {
                continue;
            }
            // A reference into bundles_, so the bundle fetched for the first frustum of a texture
            // is kept and shared by the other frusta and sets that draw to it. If none is given,
            // this frustum is skipped and the next one asks again.
            mwGfx::MwCommandBundle*& bundle = bundles_[texture];
            if (bundle == nullptr) {
                bundle = fn.getTemporaryBundle(renderNodes_[texture]);
                if (bundle == nullptr) {
                    continue;
                }
            }
            handle->draw(entry.set, renderSets_, static_cast<unsigned>(p), selector_, bundle);
        }
    }

    // Done only after the last set, since each set may still add draws to the bundle of a texture
    // used before.
    for (std::uint64_t t = 0; t < bundles_.size(); ++t) {
        if (bundles_[t] != nullptr) {
            fn.finalizeBundle(renderNodes_[t], bundles_[t]);
            fn.submitBundle(renderNodes_[t], bundles_[t]);
            bundles_[t] = nullptr;
        }
    }
}

void ShadowMapRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    // Until the next update nothing may reach the handles that go now.
    entries_.clear();
    renderSets_.removeRenderSets(manager_, count, sets, selector_);
}

// The new set joins at the next update, when entries_ is filled again; execute does not see it
// earlier.
void ShadowMapRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    renderSets_.addRenderSet(manager_, count, sets, selector_);
}

} // namespace mwRenderer
