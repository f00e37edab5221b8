/*
 * Records compute dispatches on the CPU and replays them into a Metal compute encoder. Recording
 * through a recorder resolves descriptor sets into a bundle's flat arrays, and submitting queues
 * that bundle on its node. Within a frame the order is frameStart, which frees the slot's old
 * bundles, then recording and submitting, then realSubmit, which opens the encoder and replays the
 * queue. The node's currentFrame links these steps: it picks the bundle list, the encoder and the
 * part of a mappable buffer that is bound.
 */
#include "gfx/ComputeNode.h"

#include "foundation/Log.h"
#include "gfx/CommandGroup.h"
#include "gfx/DescriptorSets.h"
#include "gfx/GfxLog.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/Resources.h"
#include "gfx/ShaderPipeline.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace mwGfx {

namespace {

// Reads one binding from a descriptor set's per-stage tables. A set with no compute table, or one
// too short for the binding, gives a value-initialised T, which is null for the pointer tables;
// callers treat that as an unbound slot and not as a refusal.
template <class T, class Map> T lookup(Map const& tables, std::uint64_t binding) {
    auto it = tables.find(MW_SHADER_STAGE_COMPUTE);
    if (it == tables.end() || binding >= it->second.size()) {
        return T{};
    }
    return it->second[binding];
}

// The first definition with this binding number decides. A missing layout or an unlisted binding
// counts as not dynamic, so it uses up none of the caller's dynamic offsets.
bool isDynamicBinding(_MwDescriptorSetLayout const* layout, std::uint64_t binding) {
    if (layout == nullptr) {
        return false;
    }
    for (MwBindingDefinition const& definition : layout->bindings) {
        if (definition.binding == binding) {
            return definition.type == MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER ||
                   definition.type == MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER;
        }
    }
    return false;
}

// Logs the first refused dispatch of a recorder; a fault repeated every frame prints one line.
void reportRefusedDispatch(MwComputeCommandRecorder* recorder, const char* why, ...)
    __attribute__((format(printf, 2, 3)));
void reportRefusedDispatch(MwComputeCommandRecorder* recorder, const char* why, ...) {
    // Counted before the early return, so repeated refusals still add to the count although only
    // the first is logged.
    mwGfx::countRefusedWork();
    if (recorder->reportedRefusal) {
        return;
    }
    recorder->reportedRefusal = true;
    // vsnprintf cuts a longer reason at 255 characters and still terminates it.
    char reason[256];
    va_list values;
    va_start(values, why);
    std::vsnprintf(reason, sizeof reason, why, values);
    va_end(values);
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                        "Compute node '%s': a dispatch was refused: %s",
                                        recorder->node->getDebugName(), reason);
}

// Metal's array setters want plain pointers, so the references are unpacked into a scratch vector,
// one per thread and per T. The result is good only until the next call with the same T on the
// same thread, so hand it to the encoder at once and do not keep it.
template <class T> T* const* rawPointers(std::vector<mtl::Ref<T>> const& refs) {
    thread_local std::vector<T*> scratch;
    scratch.resize(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        scratch[i] = refs[i].get();
    }
    return scratch.data();
}

} // namespace

// Recorder ----------------------------------------------------------------------------------------------

MwComputeCommandRecorder::MwComputeCommandRecorder(MwComputeNode* owner,
                                                   _MwComputeShaderPipeline* shaderPipeline,
                                                   _MwDescriptorSetLayout* const*, std::uint64_t,
                                                   std::uint32_t x, std::uint32_t y, std::uint32_t z)
    : localSizeX(x), localSizeY(y), localSizeZ(z), node(owner), device(owner->getDevice()),
      pipeline(shaderPipeline) {
    // The device is null when the command queue is, and a shader pipeline may hold no function.
    // Either way pipelineState stays empty, which submitDispatch tests before it encodes anything.
    if (!device || pipeline == nullptr || !pipeline->function) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Compute node '%s': no compute pipeline state can be made.",
                                            node->getDebugName());
        return;
    }
    std::string error;
    pipelineState = device->newComputePipelineState(pipeline->function.get(), &error);
    if (!pipelineState) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Compute node '%s': compute pipeline state creation failed: %s",
                                            node->getDebugName(), error.c_str());
    }
}

void MwComputeCommandRecorder::recordDispatch(MwComputeCommandBundle* bundle, std::uint32_t x,
                                              std::uint32_t y, std::uint32_t z, _MwDescriptorSet* const* sets,
                                              std::uint64_t setCount, std::uint32_t const* dynamicOffsets,
                                              std::uint64_t dynamicOffsetCount) {
    bundle->recordDispatch(this, x, y, z, sets, setCount, dynamicOffsets, dynamicOffsetCount);
}

// Bundle ------------------------------------------------------------------------------------------------

void MwComputeCommandBundle::recordDispatch(MwComputeCommandRecorder* dispatchRecorder, std::uint32_t x,
                                            std::uint32_t y, std::uint32_t z, _MwDescriptorSet* const* sets,
                                            std::uint64_t setCount, std::uint32_t const* dynamicOffsets,
                                            std::uint64_t dynamicOffsetCount) {
    // Must be set before flattenUniforms, which reaches the shader tables, the frame slot and the
    // refusal flag through it. Sets and offsets are resolved now, not at replay, so the caller's
    // arrays need only last for this call, and descriptor changes made afterwards do not reach
    // this dispatch.
    recorder = dispatchRecorder;
    groupCountX = x;
    groupCountY = y;
    groupCountZ = z;
    if (!flattenUniforms(sets, setCount, dynamicOffsets, dynamicOffsetCount)) {
        // Nothing of the refused dispatch stays: without a recorder replay encodes nothing.
        recorder = nullptr;
        buffers.clear();
        offsets.clear();
        textures.clear();
        samplers.clear();
    }
}

// Walks the shader's buffer, texture and sampler tables in turn. An entry's set and binding choose
// the resource, and its metalIndex chooses the array slot: set 1, binding 2, metalIndex 0 puts
// binding 2 of sets[1] at index 0. An early false leaves the arrays partly filled, and
// recordDispatch then clears them.
bool MwComputeCommandBundle::flattenUniforms(_MwDescriptorSet* const* sets, std::uint64_t setCount,
                                             std::uint32_t const* dynamicOffsets,
                                             std::uint64_t dynamicOffsetCount) {
    // The shader pipeline is held by plain pointer and read at every recording, so it has to
    // outlive the recorder's use. It is not null here because newComputeCommandRecorder makes no
    // recorder without one.
    MetalShader const& shader = recorder->pipeline->shader;
    std::uint64_t const frames = recorder->node->getFramesInFlight();
    std::uint64_t const frameSlot = recorder->node->currentFrame;
    // Sized by the number of table entries and reset on each recording, so nothing of an earlier
    // dispatch in this bundle remains. A slot that no entry names stays null, with offset 0.
    buffers.assign(shader.buffers.size(), nullptr);
    offsets.assign(shader.buffers.size(), 0);
    textures.assign(shader.textures.size(), nullptr);
    samplers.assign(shader.samplers.size(), nullptr);
    // The set an entry reads, or null when the dispatch was not given it.
    auto setOf = [&](MetalShaderBindingDefinition const& e) -> _MwDescriptorSet const* {
        return sets != nullptr && e.set < setCount ? sets[e.set] : nullptr;
    };
    // Has to pass before an entry is used: the loops below dereference setOf(e) and write at
    // metalIndex without testing either again.
    auto missingSet = [&](MetalShaderBindingDefinition const& e, std::uint64_t tableSize) {
        if (setOf(e) == nullptr || e.metalIndex >= tableSize) {
            reportRefusedDispatch(recorder, "its shader reads descriptor set %llu, which it was not given",
                                  static_cast<unsigned long long>(e.set));
            return true;
        }
        return false;
    };
    // Index of the next unread dynamic offset. It runs on across sets, in shader.buffers order:
    // with a static, a dynamic and another dynamic entry and offsets {256, 512}, the second entry
    // takes 256, the third takes 512, and next ends at 2.
    std::uint64_t next = 0;
    for (MetalShaderBindingDefinition const& e : shader.buffers) {
        if (missingSet(e, buffers.size())) {
            return false;
        }
        _MwDescriptorSet const* set = setOf(e);
        _MwBuffer* buffer = lookup<_MwBuffer*>(set->buffers, e.binding);
        std::uint64_t offset = lookup<_MwBufferRange>(set->bufferRanges, e.binding).offset;
        // Asked whether or not a buffer is bound: an empty dynamic binding must still use up its
        // offset, or each later one would shift by a place.
        if (isDynamicBinding(set->layout, e.binding)) {
            if (dynamicOffsets == nullptr || next >= dynamicOffsetCount) {
                reportRefusedDispatch(recorder,
                                      "its shader takes dynamic offset %llu, which it was not given",
                                      static_cast<unsigned long long>(next));
                return false;
            }
            offset += dynamicOffsets[next++];
        }
        // A mappable buffer is split into equal parts, one per frame in flight, and the current
        // slot's part is bound. With allocatedSize 3072, 3 frames and slot 2, a part is 1024; a
        // range offset of 256 plus a dynamic offset of 64 makes 320, and adding 2 * 1024 gives
        // 2368. The slot is the one current at recording, so a bundle belongs to the frame it was
        // recorded in.
        if (buffer != nullptr && (buffer->usage & MW_BUFFER_USAGE_MAPPABLE) != 0 && frames != 0) {
            offset += frameSlot * (buffer->allocatedSize / frames);
        }
        buffers[e.metalIndex] = buffer != nullptr ? buffer->buffer : nullptr;
        offsets[e.metalIndex] = offset;
    }
    // Offsets handed beyond those read were packed for other bindings: the ones read are not theirs.
    if (dynamicOffsets != nullptr && next != dynamicOffsetCount) {
        reportRefusedDispatch(recorder, "its shader takes %llu dynamic offsets, it was given %llu",
                              static_cast<unsigned long long>(next),
                              static_cast<unsigned long long>(dynamicOffsetCount));
        return false;
    }
    for (MetalShaderBindingDefinition const& e : shader.textures) {
        if (missingSet(e, textures.size())) {
            return false;
        }
        // As with buffers, a binding without a view leaves a null texture in the slot and the
        // dispatch goes on.
        _MwImageView* view = lookup<_MwImageView*>(setOf(e)->imageViews, e.binding);
        textures[e.metalIndex] = view != nullptr ? view->texture : nullptr;
    }
    for (MetalShaderBindingDefinition const& e : shader.samplers) {
        if (missingSet(e, samplers.size())) {
            return false;
        }
        _MwSampler* sampler = lookup<_MwSampler*>(setOf(e)->samplers, e.binding);
        samplers[e.metalIndex] = sampler != nullptr ? sampler->state : nullptr;
    }
    return true;
}

void MwComputeCommandBundle::submitDispatch() {
    // A recorder without a pipeline state (logged when it was made) dispatches nothing.
    if (recorder == nullptr || !recorder->pipelineState) {
        return;
    }
    // Non-null only while realSubmit is replaying, so this must not be called from anywhere else.
    mtl::ComputeCommandEncoder* encoder = recorder->node->currentEncoder();
    encoder->setComputePipelineState(recorder->pipelineState.get());
    // Each array is bound as one range starting at index 0, so array positions are the Metal
    // argument indices. Empty arrays are skipped, since there is no range to bind.
    if (!buffers.empty()) {
        encoder->setBuffers(rawPointers(buffers), offsets.data(),
                            {0, static_cast<std::uint32_t>(buffers.size())});
    }
    if (!samplers.empty()) {
        encoder->setSamplerStates(rawPointers(samplers), {0, static_cast<std::uint32_t>(samplers.size())});
    }
    if (!textures.empty()) {
        encoder->setTextures(rawPointers(textures), {0, static_cast<std::uint32_t>(textures.size())});
    }
    // The first size is the number of threadgroups, the second the threads in each: counts {8, 8,
    // 1} with a local size of {16, 16, 1} run 128 x 128 x 1 threads.
    encoder->dispatchThreadgroups({groupCountX, groupCountY, groupCountZ},
                                  {recorder->localSizeX, recorder->localSizeY, recorder->localSizeZ});
}

// Node --------------------------------------------------------------------------------------------------

MwComputeNode::MwComputeNode(MwCommandGroup* group, FrameGraphNode* node)
    : _MetalBaseNode(node), commandGroup(group) {
    // Both lists are indexed by currentFrame without a check, so every frame slot passed to
    // frameStart must be below framesInFlight.
    frameBundles.resize(group->framesInFlight);
    computeEncoders.resize(group->framesInFlight, nullptr);
}

// The node owns its recorders and the bundles of all frame slots. Entries nulled by
// destroyRecorder are harmless to delete, and submittedBundles only borrows its pointers, so it is
// not walked.
MwComputeNode::~MwComputeNode() {
    for (MwComputeCommandRecorder* recorder : recorders) {
        delete recorder;
    }
    recorders.clear();
    for (auto& bundles : frameBundles) {
        for (MwComputeCommandBundle* bundle : bundles) {
            delete bundle;
        }
    }
    frameBundles.clear();
}

std::uint64_t MwComputeNode::getFramesInFlight() const {
    return commandGroup->framesInFlight;
}

mtl::Device* MwComputeNode::getDevice() const {
    mtl::CommandQueue* queue = commandGroup->getPipeline()->getCommandQueue();
    return queue != nullptr ? queue->device() : nullptr;
}

void MwComputeNode::setClear(std::uint64_t, MwClearValue const&) {}

MwComputeCommandRecorder* MwComputeNode::newComputeCommandRecorder(_MwComputeShaderPipeline* pipeline,
                                                                   _MwDescriptorSetLayout* const* layouts,
                                                                   std::uint64_t layoutCount, std::uint32_t x,
                                                                   std::uint32_t y, std::uint32_t z) {
    // Recording reads the shader pipeline's binding tables: a recorder without one could not record.
    if (pipeline == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Compute node '%s': no recorder is made without a shader pipeline.", getDebugName());
        countRefusedWork();
        return nullptr;
    }
    auto* recorder = new MwComputeCommandRecorder(this, pipeline, layouts, layoutCount, x, y, z);
    recorders.push_back(recorder);
    return recorder;
}

void MwComputeNode::destroyRecorder(MwComputeCommandRecorder* recorder) {
    if (recorder == nullptr) {
        return;
    }
    // Only a recorder found in this node's list is deleted; others are ignored. Its entry becomes
    // null instead of being erased, so neither a repeated call nor the destructor deletes it
    // again.
    auto it = std::find(recorders.begin(), recorders.end(), recorder);
    if (it != recorders.end()) {
        delete *it;
        *it = nullptr;
    }
}

// The bundle belongs to the current frame slot and lives until frameStart comes round to that
// slot. With 3 frames in flight, one made in slot 1 survives the starts of slots 2 and 0 and is
// deleted at the next start of slot 1.
MwComputeCommandBundle* MwComputeNode::createTemporaryCommandBundle() {
    auto* bundle = new MwComputeCommandBundle;
    bundle->temporary = 1;
    frameBundles[currentFrame].push_back(bundle);
    return bundle;
}

// Sets a flag only; submitBundle and the replay do not look at it.
void MwComputeNode::finalizeBundle(MwCommandBundle* bundle) {
    bundle->finalized = 1;
}

// Queues the pointer without taking ownership. Replay follows the order of these calls, and a
// bundle queued twice is dispatched twice.
void MwComputeNode::submitBundle(MwComputeCommandBundle* bundle) {
    submittedBundles.push_back(bundle);
}

// Must run before the frame's recording: it selects the slot that bundles are stored in, then
// deletes what the slot held from its previous use, so pointers to those bundles end here.
void MwComputeNode::frameStart(MwFrameStartParams const& params) {
    currentFrame = params.frameSlot;
    for (MwComputeCommandBundle* bundle : frameBundles[currentFrame]) {
        delete bundle;
    }
    frameBundles[currentFrame].clear();
}

void MwComputeNode::realSubmit(mtl::CommandBuffer* commandBuffer) {
    std::uint64_t const slot = currentFrame;
    mtl::ComputeCommandEncoder* encoder = commandBuffer->computeCommandEncoder(mtl::DispatchType::Concurrent);
    // Stored before the replay because submitDispatch fetches the encoder through currentEncoder.
    computeEncoders[slot] = encoder;
    encoderLabel = getDebugName() != nullptr ? getDebugName() : "";
    encoder->setLabel(encoderLabel);
    // Waits come before the dispatches and updates after them, so this node's work starts after
    // the passes it depends on and later waiters see it finished. Both happen even when no bundle
    // was submitted, so a node with no work still signals its fences.
    for (InternalMetalFence const& f : waitFences[slot]) {
        encoder->waitForFence(f.fence.get());
    }
    for (MwComputeCommandBundle* bundle : submittedBundles) {
        bundle->submitDispatch();
    }
    for (InternalMetalFence const& f : updateFences[slot]) {
        encoder->updateFence(f.fence.get());
    }
    encoder->endEncoding();
    // An ended encoder takes no more commands, so the slot is emptied. Clearing the queue keeps
    // these bundles from being replayed in the next frame, after which their slot will delete
    // them.
    computeEncoders[slot] = nullptr;
    submittedBundles.clear();
}

// Defined here because createNode constructs the node, which needs the complete MwComputeNode
// type; the group's header only declares it.
MwComputeNode* MwCommandGroup::createComputeNode(const char* name,
                                                 FrameGraphResourceDefinition const* definitions,
                                                 std::uint64_t count) {
    return createNode<MwComputeNode>(name, definitions, count);
}

} // namespace mwGfx

using namespace mwGfx;

MwComputeNode* mwCreateComputeNode(MwCommandGroup* group, const char* name,
                                   FrameGraphResourceDefinition const* definitions, std::uint64_t count) {
    return group->createComputeNode(name, definitions, count);
}
void mwSetComputeNodeClear(MwComputeNode* node, std::uint64_t slot, MwClearValue clear) {
    node->setClear(slot, clear);
}
// Buffer and image handles come from the same slot lookup, so the caller has to know which kind of
// resource the slot holds.
_MwNodeConnectionMetal mwGetComputeNodeBufferResourceHandle(MwComputeNode* node, std::uint64_t slot) {
    return node->getNodeResourceSlot(slot);
}
_MwNodeConnectionMetal mwGetComputeNodeImageResourceHandle(MwComputeNode* node, std::uint64_t slot) {
    return node->getNodeResourceSlot(slot);
}
_MwNodeConnectionMetal mwGetComputeNodeBufferSubresourceHandle(MwComputeNode* node, std::uint64_t slot,
                                                               std::uint64_t offset, std::uint64_t size) {
    return node->getNodeBufferSubResourceSlot(slot, offset, size);
}
_MwNodeConnectionMetal mwGetComputeNodeImageSubresourceHandle(MwComputeNode* node, std::uint64_t slot,
                                                              std::uint32_t baseLayer,
                                                              std::uint32_t layerCount, std::uint32_t baseMip,
                                                              std::uint32_t mipCount) {
    return node->getNodeImageSubResourceSlot(slot, baseLayer, layerCount, baseMip, mipCount);
}
MwBufferSlotResource mwGetComputeNodeBufferSlotDefinition(MwComputeNode* node, std::uint64_t slot) {
    return node->getBufferSlotDefinition(slot);
}
MwImageSlotResource mwGetComputeNodeImageSlotDefinition(MwComputeNode* node, std::uint64_t slot) {
    return node->getImageSlotDefinition(slot);
}

// The result is null without a shader pipeline. When only the pipeline state failed, it is a real
// recorder that accepts recordings, and the replay skips them.
MwComputeCommandRecorder* mwCreateComputeCommandRecorder(MwComputeNode* node,
                                                         _MwComputeShaderPipeline* pipeline,
                                                         _MwDescriptorSetLayout* const* layouts,
                                                         std::uint64_t count, std::uint32_t x,
                                                         std::uint32_t y, std::uint32_t z) {
    return node->newComputeCommandRecorder(pipeline, layouts, count, x, y, z);
}
// Pass the node that made the recorder; another node does not find it in its list and does
// nothing.
void mwDestroyComputeCommandRecorder(MwComputeNode* node, MwComputeCommandRecorder* recorder) {
    node->destroyRecorder(recorder);
}
MwComputeCommandBundle* mwGetTemporaryComputeCommandBundle(MwComputeNode* node) {
    return node->createTemporaryCommandBundle();
}
void mwFinalizeComputeCommandBundle(MwComputeNode* node, MwCommandBundle* bundle) {
    node->finalizeBundle(bundle);
}
void mwSubmitComputeCommandBundle(MwComputeNode* node, MwCommandBundle* bundle) {
    // The cast is unchecked: the bundle must be one from mwGetTemporaryComputeCommandBundle, not
    // another kind of MwCommandBundle. mwDispatchCompute relies on the same rule.
    node->submitBundle(static_cast<MwComputeCommandBundle*>(bundle));
}
void mwDispatchCompute(MwComputeCommandRecorder* recorder, MwCommandBundle* bundle, std::uint32_t x,
                       std::uint32_t y, std::uint32_t z, _MwDescriptorSet* const* sets,
                       std::uint64_t setCount, std::uint32_t const* dynamicOffsets,
                       std::uint64_t dynamicOffsetCount) {
    // Skipped dispatches do not add to the refusal count, which went up once when the recorder was
    // refused. The bundle is left as it was, so a fresh one replays as nothing.
    if (recorder == nullptr) { // refused when it was made (logged then)
        return;
    }
    recorder->recordDispatch(static_cast<MwComputeCommandBundle*>(bundle), x, y, z, sets, setCount,
                             dynamicOffsets, dynamicOffsetCount);
}
void mwUpdateBufferInPlace(MwComputeNode*, MwCommandBundle*, _MwBuffer*, std::uint64_t, std::uint64_t,
                           const void*) {}
void mwDispatchComputeWithArgs(MwComputeCommandRecorder*, MwCommandBundle*, std::uint32_t, std::uint32_t,
                               std::uint32_t) {}
void mwSetComputeKernelBufferArg(MwComputeCommandRecorder*, std::uint64_t, _MwBuffer*) {}
void mwSetComputeKernelImageArg(MwComputeCommandRecorder*, std::uint64_t, _MwImageView*) {}
void mwSetComputeKernelImageSamplerArg(MwComputeCommandRecorder*, std::uint64_t, _MwImageView*, _MwSampler*) {
}
