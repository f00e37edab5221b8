/*
 * Builds per-tile light lists for the screen: in each frame the visible lights go from the light
 * culler into CPU staging vectors, from there into GPU buffers, and one compute dispatch turns
 * them into the tile buffer. initialize sizes the tile grid and requests the buffers;
 * postInitialize must follow once the execution pipeline is compiled, because the descriptor set
 * binds the compiled tile buffer. After that, update has to run before execute. The staging
 * vectors, the record counters and the parameter block are the state that fillStaging writes and
 * upload reads.
 */
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"

#include "foundation/Log.h"
#include "gfx/ComputeNode.h"
#include "gfx/DescriptorSets.h"
#include "gfx/GfxTypes.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueLookup.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;
constexpr char kStorageEffectName[] = "ClusteredLightCullingComputeStorageBounds";
constexpr char kUniformEffectName[] = "ClusteredLightCullingComputeUboBounds";
constexpr char kNodeName[] = "Clustered Light Culler";
constexpr char kTileSlotName[] = "Light Tile Data";

// Rounds up so that a partly covered tile still counts: 1080 pixels in tiles of 32 give 1111 / 32
// = 34, while 1920 give exactly 60. The divisor must not be zero, and value + divisor - 1 must
// stay within 32 bits.
std::uint32_t ceilDiv(std::uint32_t value, std::uint32_t divisor) {
    return (value + divisor - 1) / divisor;
}

// The %llu format needs exactly unsigned long long, and std::uint64_t is unsigned long on some
// platforms; variadic arguments are not converted to fit.
unsigned long long ull(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The slot tables of a node exist once the execution pipeline was compiled.
bool hasCompiledBufferSlot(mwGfx::MwComputeNode const* node, std::uint64_t slot) {
    // The lookup takes two steps: slotIndex maps the slot to a position in bufferSlots. The first
    // test guards the read in the second.
    return slot < node->slotIndex.size() && node->slotIndex[slot] < node->bufferSlots.size();
}

ViewSetup identityView() {
    ViewSetup view;
    view.projection = glm::mat4(1.0f);
    view.cameraProjection = glm::mat4(1.0f);
    view.view = glm::mat4(1.0f);
    view.cameraPosition = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    return view;
}

} // namespace

char const* const ClusteredLightCullerRoutine::s_routineID = "ClusteredLightCullerRoutine";

// lightCapacity_ is computed from the constructor argument and not from uniformBufferVariant_,
// because that member is declared later and so is not yet initialised at this point.
ClusteredLightCullerRoutine::ClusteredLightCullerRoutine(LightManager* lights, ShadowMapProvider* shadows,
                                                         bool uniformBufferVariant, std::uint64_t maxLights)
    : view_(identityView()), lightCuller_(lights, shadows),
      lightCapacity_(uniformBufferVariant ? kUniformBufferLightCapacity : maxLights),
      uniformBufferVariant_(uniformBufferVariant) {
    // The culler drops what the buffers cannot hold, so that every list it hands out fits.
    lightCuller_.setCapacities(lightCapacity_, kShadowIndexPairCapacity);
}

ClusteredLightCullerRoutine::~ClusteredLightCullerRoutine() {
    // The record points at buffer members of this object, so it must not outlive them. It is null
    // when initialize got no sink, and deleting null does nothing.
    delete sharedRecord_;
}

// The first factor is widened so that the whole product is computed in 64 bits. A grid of 60 x 34
// x 1 tiles takes 2040 * 1040 = 2121600 bytes; before initialize the size is 0.
std::uint64_t ClusteredLightCullerRoutine::getLightTileBufferSize() const {
    return std::uint64_t(tiles_[0]) * tiles_[1] * tiles_[2] * kTileRecordSize;
}

// Rounds up so that the last tiles get a group too: 2040 tiles at 64 threads a group are 31.875,
// hence 32 groups, the last of which has 8 threads without a tile. Only the x size enters, since
// the tiles are spread along x alone.
std::uint32_t ClusteredLightCullerRoutine::getDispatchGroupCount() const {
    float const tiles = float(std::uint64_t(tiles_[0]) * tiles_[1] * tiles_[2]);
    return static_cast<std::uint32_t>(std::ceil(tiles / float(workGroupSize_[0])));
}

void ClusteredLightCullerRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    commandGroup_ = context.commandGroup;
    renderSize_[0] = context.renderWidth;
    renderSize_[1] = context.renderHeight;

    // A render size of 1920 x 1080 gives 60 x 34 tiles, and the bottom row reaches 8 pixels past
    // the image. The grid has a single layer in depth.
    tiles_[0] = ceilDiv(context.renderWidth, kTileSize);
    tiles_[1] = ceilDiv(context.renderHeight, kTileSize);
    tiles_[2] = 1;
    std::memset(&parameters_, 0, sizeof(parameters_));
    // fillStaging resets only elements 0 to 2 of the count arrays, so the render size kept in
    // element 3 holds until the next initialize.
    parameters_.plainCounts[3] = renderSize_[0];
    parameters_.shadowCounts[3] = renderSize_[1];
    parameters_.tiles[0] = tiles_[0];
    parameters_.tiles[1] = tiles_[1];
    parameters_.tiles[2] = 1;
    // These strides flatten tile (x, y, z) into x + y * tilesX + z * tilesX * tilesY: in a grid of
    // 60 x 34, tile (5, 2, 0) has the index 125.
    parameters_.tileStrides[0] = 1;
    parameters_.tileStrides[1] = tiles_[0];
    parameters_.tileStrides[2] = tiles_[0] * tiles_[1];

    // Used for the light array and the cull data alike. The descriptor type of binding 2 in
    // postInitialize is chosen by the same flag and has to agree with this usage.
    std::uint32_t const arrayUsage =
        mwGfx::MW_BUFFER_USAGE_UPLOAD |
        (uniformBufferVariant_ ? mwGfx::MW_BUFFER_USAGE_UNIFORM : mwGfx::MW_BUFFER_USAGE_STORAGE);
    RenderUtility::requestMappableBuffer(context.resourcePool, kLightParametersSize, lightParameters_,
                                         mwGfx::MW_BUFFER_USAGE_UNIFORM);
    RenderUtility::requestNonMappableBuffer(context.resourcePool, lightCapacity_ * kLightRecordSize,
                                            lightArray_, arrayUsage);
    RenderUtility::requestNonMappableBuffer(context.resourcePool, lightCapacity_ * kLightCullRecordSize,
                                            cullData_, arrayUsage);
    // The shadow indices stay a uniform buffer in both variants, since their size is fixed and
    // does not grow with the light capacity.
    RenderUtility::requestNonMappableBuffer(context.resourcePool, kShadowIndexBufferSize, shadowIndices_,
                                            mwGfx::MW_BUFFER_USAGE_UPLOAD | mwGfx::MW_BUFFER_USAGE_UNIFORM);
    // The staging vectors get their full size here, so fillStaging can write by index and never
    // has to grow them. With a capacity of 0 the first two are empty, which the later steps test
    // for.
    lightStaging_.assign(lightCapacity_, GpuLightRecord{});
    cullStaging_.assign(lightCapacity_, GpuLightCullRecord{});
    shadowIndexStaging_.assign(kShadowIndexRows, GpuShadowIndexRow{});

    // The tile buffer is a slot of the compute node and not a request to the pool, so it can be
    // bound only after the pipeline is compiled. Being the only slot, it has index 0, which
    // kLightTileSlot must match.
    mwGfx::FrameGraphResourceDefinition const slot =
        mwCreateBufferDefinition(kTileSlotName, mwGfx::MW_SHADER_STAGE_COMPUTE, mwGfx::MW_ACCESS_WRITE,
                                 mwGfx::MW_BUFFER_USAGE_STORAGE, getLightTileBufferSize());
    computeNode_ = mwCreateComputeNode(commandGroup_, kNodeName, &slot, 1);

    // A repeated initialize replaces the earlier record; without a sink the pointer stays null.
    delete sharedRecord_;
    sharedRecord_ = nullptr;
    if (context.sharedDataSink != nullptr) {
        sharedRecord_ = context.sharedDataSink->createSharedDataEntry<SinkSharedCommonLightData>();
        sharedRecord_->lightParameters = &lightParameters_;
        sharedRecord_->lightArray = &lightArray_;
        sharedRecord_->shadowIndices = &shadowIndices_;
        sharedRecord_->lightArrayIsUniformBuffer = uniformBufferVariant_;
    }
}

// The work-group size is fixed in the recorder when it is made, so both postInitialize and
// setLocalWorkGroupSize come through here. computeNode_ and effect_ must be set, and an old
// recorder must be destroyed first, because its pointer is overwritten.
void ClusteredLightCullerRoutine::createRecorder() {
    mwGfx::_MwDescriptorSetLayout* const layout = effect_->getDescriptorSetLayoutHandle(0);
    recorder_ = mwCreateComputeCommandRecorder(computeNode_, effect_->getComputeShaderPipeline(), &layout, 1,
                                               workGroupSize_[0], workGroupSize_[1], workGroupSize_[2]);
}

void ClusteredLightCullerRoutine::postInitialize(SharedDataSink& sink) {
    mwCommon::Logger& log = mwCommon::Logger::getInstance();
    // Failure is assumed from the start, so that each early return leaves it set; only the last
    // line of this method clears it.
    setupFailed_ = true;
    if (computeNode_ == nullptr) {
        log.Log(mwCommon::Logger::Error, kLogLimit,
                "ClusteredLightCullerRoutine: postInitialize before initialize; no light tiles are built.");
        return;
    }
    RenderResourceManager* manager = getRendererResourceManager(renderer_);
    char const* const effectName = uniformBufferVariant_ ? kUniformEffectName : kStorageEffectName;
    SharedPtr<Effect> effect = findEffectForRoutine(manager, s_routineID, effectName);
    SinkSharedCommonTechniqueData* technique = sink.getSharedDataEntry<SinkSharedCommonTechniqueData>();
    if (technique == nullptr || technique->buffer == nullptr) {
        log.Log(mwCommon::Logger::Error, kLogLimit,
                "ClusteredLightCullerRoutine: the pipeline has no common technique data; no light tiles are "
                "built.");
    }
    bool const tilesBuilt = hasCompiledBufferSlot(computeNode_, kLightTileSlot);
    if (!tilesBuilt) {
        log.Log(mwCommon::Logger::Error, kLogLimit,
                "ClusteredLightCullerRoutine: the light tile buffer does not exist (the execution pipeline "
                "was not compiled); no light tiles are built.");
    }
    // Tested after both messages above, so that one run can report missing technique data and a
    // missing tile buffer together.
    if (!effect || technique == nullptr || technique->buffer == nullptr || !tilesBuilt) {
        return;
    }
    effect_ = effect.get();
    createRecorder();

    descriptorSet_ = RenderUtility::getDescriptorSet(0, effect_);
    // The slot comes with an offset into its buffer, so binding 3 passes that offset as well as
    // the size.
    mwGfx::MwBufferSlotResource const tiles =
        mwGetComputeNodeBufferSlotDefinition(computeNode_, kLightTileSlot);

    // Bindings 0 and 1 are dynamic uniform buffers and each takes one offset at dispatch time,
    // which is why execute passes two. Changing the type of either one changes that count.
    RenderUtility::DescriptorSetBufferUpdate writes[4];
    writes[0].binding = 0;
    writes[0].buffer = technique->buffer->buffer;
    writes[0].range = technique->buffer->size;
    writes[0].descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    writes[1].binding = 1;
    writes[1].buffer = lightParameters_.buffer;
    writes[1].range = lightParameters_.size;
    writes[1].descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    writes[2].binding = 2;
    writes[2].buffer = cullData_.buffer;
    writes[2].range = cullData_.size;
    writes[2].descriptorType =
        uniformBufferVariant_ ? mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER : mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER;
    writes[3].binding = 3;
    writes[3].buffer = tiles.buffer;
    writes[3].range = tiles.size;
    writes[3].offset = tiles.offset;
    writes[3].descriptorType = mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER;
    // A missing set only skips the write here; the test below reports it and leaves the set-up
    // failed.
    if (descriptorSet_ != nullptr) {
        RenderUtility::updateDescriptorSet(manager, descriptorSet_, 4, writes, 0, nullptr);
    }
    dynamicOffsets_[0] = 0;
    dynamicOffsets_[1] = 0;
    // A recorder can exist without a pipeline state, so both are tested. If the descriptor set is
    // missing too, the message names the set.
    if (recorder_ == nullptr || !recorder_->pipelineState || descriptorSet_ == nullptr) {
        log.Log(mwCommon::Logger::Error, kLogLimit,
                "ClusteredLightCullerRoutine: no compute %s can be made of the effect \"%s\"; no light "
                "tiles are built.",
                descriptorSet_ == nullptr ? "descriptor set" : "pipeline", effectName);
        return;
    }
    setupFailed_ = false;
}

// A null node means that initialize has not run or that this method already did, so a second call
// does nothing. The recorder goes first because destroying it needs the node, and the descriptor
// set is freed while effect_ is still known.
void ClusteredLightCullerRoutine::deinitialize() {
    if (computeNode_ == nullptr) {
        return;
    }
    if (recorder_ != nullptr) {
        mwDestroyComputeCommandRecorder(computeNode_, recorder_);
        recorder_ = nullptr;
    }
    if (descriptorSet_ != nullptr && effect_ != nullptr) {
        RenderUtility::freeDescriptorSet(0, effect_, descriptorSet_);
    }
    descriptorSet_ = nullptr;
    effect_ = nullptr;
    computeNode_ = nullptr;
    setupFailed_ = false;
}

void ClusteredLightCullerRoutine::setInput(RenderRoutineDependencyDefinition const&,
                                           RenderRoutineInput const&) {}

RenderRoutineOutput
ClusteredLightCullerRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    // The range is computed from the tile grid and not read from the node's slot tables, so it is
    // available before the pipeline is compiled.
    if (definition.semantic == RenderRoutineDependencySemantic::LightData) {
        return {
            NodeSubresource(Node(computeNode_), kLightTileSlot, BufferRange{0, getLightTileBufferSize()})};
    }
    logCaseNotHandled(*this, "getOutput", definition);
    return {};
}

void ClusteredLightCullerRoutine::update(RenderRoutineUpdateContext const& context) {
    bool const haveView = context.viewCount != 0 && context.views != nullptr && context.views[0] != nullptr;
    if (haveView) {
        view_ = *context.views[0];
        lightCuller_.update(view_);
    }
    // This runs without a view too: the counts then go up as zero, so the shader does not work on
    // the lights of an earlier frame.
    fillStaging(haveView);
    upload();
}

// Writes the lights group by group, back to back, so the start of a group is the sum of the counts
// before it. With 3 point, 2 spot and 1 directional light that cast no shadow, the shadow-casting
// point lights begin at record 6.
void ClusteredLightCullerRoutine::fillStaging(bool haveView) {
    std::uint32_t* const plain = parameters_.plainCounts;
    std::uint32_t* const shadow = parameters_.shadowCounts;
    for (int t = 0; t < 3; ++t) {
        plain[t] = 0;
        shadow[t] = 0;
    }
    lightRecordCount_ = 0;
    cullRecordCount_ = 0;
    shadowPairCount_ = 0;
    // With an odd number of pairs the last uploaded row is half used; the clear keeps a pair from
    // an earlier frame out of the other half.
    std::memset(shadowIndexStaging_.data(), 0, shadowIndexStaging_.size() * sizeof(GpuShadowIndexRow));

    std::uint64_t offered = 0;
    auto appendGroup = [&](Light::LightType type, bool shadowCasting) {
        std::uint64_t* indices = nullptr;
        LightData const* data = nullptr;
        std::uint64_t count = 0;
        if (shadowCasting) {
            lightCuller_.getVisibleShadowCastingLights(type, indices, data, count);
        } else {
            lightCuller_.getVisibleLights(type, indices, data, count);
        }
        if (data == nullptr) {
            return;
        }
        offered += count;
        ShadowMapUpdateData::ShadowMapIndices* answers = nullptr;
        std::uint64_t answerCount = 0;
        if (shadowCasting) {
            lightCuller_.getShadowMapIndices(type, answers, answerCount);
        }
        // Directional lights have no place in the tile lists and get no cull record, so the two
        // arrays drift apart: after 3 point, 2 spot and 1 directional light, the next point light
        // is light record 6 but cull record 5.
        bool const culled = type != Light::Directional;
        for (std::uint64_t i = 0; i < count; ++i) {
            // The pair limit stops shadow-casting lights only. Cull records need no test of their
            // own, because there are never more of them than light records.
            if (lightRecordCount_ >= lightCapacity_ ||
                (shadowCasting && shadowPairCount_ >= kShadowIndexPairCapacity)) {
                break;
            }
            std::uint64_t const index = indices[i];
            lightStaging_[lightRecordCount_++] = makeLightRecord(*data, index);
            if (culled) {
                glm::vec4 const& p = data->positionAndRadius[index];
                // The w of 1 makes the translation of the view matrix apply. The radius is passed
                // on unchanged, which is right as long as that matrix does not scale.
                glm::vec4 const v = view_.view * glm::vec4(p.x, p.y, p.z, 1.0f);
                cullStaging_[cullRecordCount_++] = GpuLightCullRecord{{v.x, v.y, v.z}, p.w};
            }
            if (shadowCasting) {
                // Answers run parallel to the visible list, so they are read with i while the
                // light data is read with index. A light without an answer still takes a default
                // pair, which keeps later pairs in step with their lights.
                ShadowMapUpdateData::ShadowMapIndices const pair =
                    i < answerCount ? answers[i] : ShadowMapUpdateData::ShadowMapIndices{};
                storeShadowIndexPair(shadowIndexStaging_.data(), shadowPairCount_++, pair);
                // The light type itself is the array index, so Point, Spot and Directional must
                // stay within 0 to 2.
                ++shadow[type];
            } else {
                ++plain[type];
            }
        }
    };
    if (haveView) {
        // All lights without shadows come first, so the pair number of a shadow-casting light is
        // its record index less their total: after 6 such lights, record 8 uses pair 2.
        for (bool shadowCasting : {false, true}) {
            appendGroup(Light::Point, shadowCasting);
            appendGroup(Light::Spot, shadowCasting);
            appendGroup(Light::Directional, shadowCasting);
        }
    }

    // This cannot go below zero, since each record comes from an offered light. The warning
    // appears when the number changes, and a frame without excess resets it, so a later overflow
    // is reported again.
    std::uint64_t const excess = offered - lightRecordCount_;
    if (excess != reportedUploadExcess_ && excess != 0) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Warning, kLogLimit,
            "ClusteredLightCullerRoutine: %llu lights do not fit the light buffers (%llu lights, %u "
            "shadow-casting); %llu left out.",
            ull(offered), ull(lightCapacity_), unsigned(kShadowIndexPairCapacity), ull(excess));
    }
    reportedUploadExcess_ = excess;

    // The empty test covers a capacity of 0, where element 0 does not exist.
    if (lightRecordCount_ == 0 && !lightStaging_.empty()) {
        // The buffers still get one record each; the counts say there is no light.
        lightStaging_[0] = GpuLightRecord{};
    }
    if (cullRecordCount_ == 0 && !cullStaging_.empty()) {
        cullStaging_[0] = GpuLightCullRecord{};
    }
}

void ClusteredLightCullerRoutine::upload() {
    RenderResourceManager* manager = getRendererResourceManager(renderer_);
    if (manager == nullptr || lightParameters_.buffer == nullptr) {
        return;
    }
    mwGfx::GPUResourceManager* gpu = manager->getGPUResourceManager();
    // If the mapping fails, only the parameters are skipped for this frame; the uploads below
    // still run.
    if (void* mapped = gfx().mwMapBufferForThisFrame(gpu, lightParameters_.buffer)) {
        std::memcpy(mapped, &parameters_, sizeof(parameters_));
    }
    // With no capacity the staging vectors are empty, and the minimum of one record below would
    // read past them.
    if (lightCapacity_ == 0) {
        return;
    }
    std::uint64_t const records = std::max<std::uint64_t>(lightRecordCount_, 1);
    gfx().mwUploadBufferForThisFrame(gpu, lightArray_.buffer, 0, lightStaging_.data(),
                                     records * kLightRecordSize);
    std::uint64_t const cullRecords = std::max<std::uint64_t>(cullRecordCount_, 1);
    gfx().mwUploadBufferForThisFrame(gpu, cullData_.buffer, 0, cullStaging_.data(),
                                     cullRecords * kLightCullRecordSize);
    if (shadowPairCount_ != 0) {
        // A row holds two pairs, so the count is rounded up: 5 pairs need 3 rows.
        std::uint64_t const rows = (shadowPairCount_ + 1) / 2;
        gfx().mwUploadBufferForThisFrame(gpu, shadowIndices_.buffer, 0, shadowIndexStaging_.data(),
                                         rows * sizeof(GpuShadowIndexRow));
    }
}

void ClusteredLightCullerRoutine::execute() {
    // A recorder without a pipeline state (logged when it was made) would dispatch nothing.
    if (computeNode_ == nullptr || recorder_ == nullptr || !recorder_->pipelineState ||
        descriptorSet_ == nullptr) {
        return;
    }
    mwGfx::MwComputeCommandBundle* bundle = mwGetTemporaryComputeCommandBundle(computeNode_);
    mwGfx::_MwDescriptorSet* const sets[1] = {descriptorSet_};
    mwDispatchCompute(recorder_, bundle, getDispatchGroupCount(), 1, 1, sets, 1, dynamicOffsets_, 2);
    mwFinalizeComputeCommandBundle(computeNode_, bundle);
    mwSubmitComputeCommandBundle(computeNode_, bundle);
}

void ClusteredLightCullerRoutine::setLocalWorkGroupSize(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    if (x == 0 || y == 0 || z == 0) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "ClusteredLightCullerRoutine: work-group size (%llu, %llu, %llu) refused; it stays (%u, %u, %u).",
            ull(x), ull(y), ull(z), workGroupSize_[0], workGroupSize_[1], workGroupSize_[2]);
        return;
    }
    if (x == workGroupSize_[0] && y == workGroupSize_[1] && z == workGroupSize_[2]) {
        return;
    }
    workGroupSize_[0] = static_cast<std::uint32_t>(x);
    workGroupSize_[1] = static_cast<std::uint32_t>(y);
    workGroupSize_[2] = static_cast<std::uint32_t>(z);
    // Before postInitialize there is no recorder, and the new size is simply kept for
    // createRecorder. Afterwards the recorder must be remade together with the size, because
    // getDispatchGroupCount uses the new x at once and the two have to agree.
    if (recorder_ != nullptr) {
        mwDestroyComputeCommandRecorder(computeNode_, recorder_);
        recorder_ = nullptr;
        createRecorder();
    }
}

} // namespace mwRenderer
