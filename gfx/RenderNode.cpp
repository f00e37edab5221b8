/*
 * Builds and encodes the render passes of a frame graph: a node turns its image slots into one
 * render pass, and its recorders turn technique and shader data into pipeline and depth-stencil
 * states. Clears are set first, prepare then binds the views and fills the pass descriptor, and
 * recorders made after that can read the slot formats and add storage clears. A frame runs
 * frameStart, bundle creation, drawBatch, submitBundle and finally realSubmit, which encodes the
 * submitted bundles in order. The node owns its recorders and temporary bundles; the flat mw
 * functions at the end forward to these classes.
 */
#include "gfx/RenderNode.h"

#include "foundation/Log.h"
#include "gfx/CommandGroup.h"
#include "gfx/DescriptorSets.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/Formats.h"
#include "gfx/GfxLog.h"
#include "gfx/MetalFormatMapping.h"
#include "gfx/Resources.h"
#include "gfx/ShaderPipeline.h"

#include <algorithm>
#include <string>

namespace mwGfx {

namespace {

// Looks the attribute format up by position, so the table must follow MwFormat entry for entry
// from 0 to 53. For example 51, RG32 float, gives Float2. The 8-bit sRGB codes 16 to 19 and 21
// give Invalid, as does a code from 54 up, which the range check stops before the table is read.
mtl::VertexFormat vertexFormat(std::uint32_t format) {
    using V = mtl::VertexFormat;
    static constexpr V table[54] = {
        V::UCharNormalized,
        V::UChar2Normalized,
        V::UChar3Normalized,
        V::UChar4Normalized,
        V::CharNormalized,
        V::Char2Normalized,
        V::Char3Normalized,
        V::Char4Normalized,
        V::UChar,
        V::UChar2,
        V::UChar3,
        V::UChar4,
        V::Char,
        V::Char2,
        V::Char3,
        V::Char4,
        V::Invalid,
        V::Invalid,
        V::Invalid,
        V::Invalid,
        V::Char4,
        V::Invalid,
        V::UShortNormalized,
        V::UShort2Normalized,
        V::UShort3Normalized,
        V::UShort4Normalized,
        V::ShortNormalized,
        V::Short2Normalized,
        V::Short3Normalized,
        V::Short4Normalized,
        V::UShort,
        V::UShort2,
        V::UShort3,
        V::UShort4,
        V::Short,
        V::Short2,
        V::Short3,
        V::Short4,
        V::Half,
        V::Half2,
        V::Half3,
        V::Half4,
        V::UInt,
        V::UInt2,
        V::UInt3,
        V::UInt4,
        V::Int,
        V::Int2,
        V::Int3,
        V::Int4,
        V::Float,
        V::Float2,
        V::Float3,
        V::Float4,
    };
    return format < 54 ? table[format] : V::Invalid;
}

// The table is indexed by the technique's blend factor number, so entries must keep their places:
// 6 gives SourceAlpha, 7 gives OneMinusSourceAlpha. A number from 19 up counts as Zero.
mtl::BlendFactor blendFactor(std::uint32_t factor) {
    using B = mtl::BlendFactor;
    static constexpr B table[19] = {
        B::Zero,
        B::One,
        B::SourceColor,
        B::OneMinusSourceColor,
        B::DestinationColor,
        B::OneMinusDestinationColor,
        B::SourceAlpha,
        B::OneMinusSourceAlpha,
        B::DestinationAlpha,
        B::OneMinusDestinationAlpha,
        B::BlendColor,
        B::OneMinusBlendColor,
        B::BlendAlpha,
        B::OneMinusBlendAlpha,
        B::SourceAlphaSaturated,
        B::Source1Color,
        B::OneMinusSource1Color,
        B::Source1Alpha,
        B::OneMinusSource1Alpha,
    };
    return factor < 19 ? table[factor] : B::Zero;
}

// The cast works only while both sides number the five operations 0 to 4 alike; a change to either
// numbering needs a table here. Larger numbers become Add.
mtl::BlendOperation blendOperation(std::uint32_t op) {
    return op <= 4 ? static_cast<mtl::BlendOperation>(op) : mtl::BlendOperation::Add;
}

// Relies on equal numbering from 0 to 7 on both sides. An unknown number becomes Never, so a test
// with it passes nothing.
mtl::CompareFunction compareFunction(std::uint32_t op) {
    return op <= 7 ? static_cast<mtl::CompareFunction>(op) : mtl::CompareFunction::Never;
}

// Also a cast between equal numberings; an unknown number becomes Keep, which leaves the stencil
// value as it is.
mtl::StencilOperation stencilOperation(std::uint32_t op) {
    return op <= 7 ? static_cast<mtl::StencilOperation>(op) : mtl::StencilOperation::Keep;
}

// Moves the channel bits one at a time, so the two masks may order them differently. Bits 0 to 3
// mean red, green, blue and alpha here: 5 selects red and blue. Higher bits are dropped.
std::uint32_t writeMask(std::uint32_t mask) {
    std::uint32_t out = 0;
    out |= (mask & 1) != 0 ? std::uint32_t(mtl::ColorWriteMaskRed) : 0u;
    out |= (mask & 2) != 0 ? std::uint32_t(mtl::ColorWriteMaskGreen) : 0u;
    out |= (mask & 4) != 0 ? std::uint32_t(mtl::ColorWriteMaskBlue) : 0u;
    out |= (mask & 8) != 0 ? std::uint32_t(mtl::ColorWriteMaskAlpha) : 0u;
    return out;
}

// Returns a power of two from 1 to 64 unchanged and turns other counts into 0. As 0 differs from
// 1, initializePipelineState refuses such a count just as it refuses 2 or 4.
std::uint32_t sampleCount(std::uint32_t samples) {
    switch (samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
        return samples;
    default:
        return 0;
    }
}

mtl::PrimitiveTopologyClass topologyClass(std::uint32_t topology) {
    switch (topology) {
    case MW_PRIMITIVE_TOPOLOGY_POINTS:
        return mtl::PrimitiveTopologyClass::Point;
    case MW_PRIMITIVE_TOPOLOGY_LINES:
        return mtl::PrimitiveTopologyClass::Line;
    case MW_PRIMITIVE_TOPOLOGY_TRIANGLES:
        return mtl::PrimitiveTopologyClass::Triangle;
    default:
        return mtl::PrimitiveTopologyClass::Unspecified;
    }
}

// Compares the whole usage value, not single bits: 16 or 32 alone makes an attachment, while 16
// combined with 4, which is 20, does not.
bool isAttachmentUsage(std::uint32_t usage) {
    return usage == MW_IMAGE_USAGE_COLOR_ATTACHMENT || usage == MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT;
}

} // namespace

// Asks the same table that initializePipelineState uses for its attributes, so the answer stays in
// step with what a recorder can map.
bool isVertexAttributeFormat(std::uint32_t format) {
    return vertexFormat(format) != mtl::VertexFormat::Invalid;
}

// Reads the colour by its component kind: 1 is signed, 2 is unsigned, and other kinds count as
// float. A double holds each 32-bit integer exactly, so 4294967295 arrives unrounded. The float
// branch also serves storage clears that were normalized and marked with kind 0.
mtl::ClearColor makeClearColor(MwClearValue const& value) {
    auto const& c = value.color;
    switch (c.componentType) {
    case 1:
        return {double(c.int32[0]), double(c.int32[1]), double(c.int32[2]), double(c.int32[3])};
    case 2:
        return {double(c.uint32[0]), double(c.uint32[1]), double(c.uint32[2]), double(c.uint32[3])};
    default:
        return {double(c.float32[0]), double(c.float32[1]), double(c.float32[2]), double(c.float32[3])};
    }
}

// Render node -------------------------------------------------------------------------------------------

MwRenderNode::MwRenderNode(MwCommandGroup* group, FrameGraphNode* node)
    : _MetalBaseNode(node), commandGroup(group) {
    // Temporary bundles and encoders are kept per frame slot, and currentFrame indexes both lists,
    // so frameStart must be given a slot below framesInFlight.
    frameBundles.resize(group->framesInFlight);
    renderEncoders.resize(group->framesInFlight, nullptr);
}

// Frees what the node made itself: its recorders and the temporary bundles of every frame slot.
// Entries emptied by destroyRecorder are null, and deleting null does nothing. Recorder pointers
// still held by callers are dead after this.
MwRenderNode::~MwRenderNode() {
    for (MwRenderCommandRecorder* recorder : recorders) {
        delete recorder;
    }
    recorders.clear();
    for (auto& bundles : frameBundles) {
        for (MwRenderCommandBundle* bundle : bundles) {
            delete bundle;
        }
    }
    frameBundles.clear();
    storageClearFences.clear();
}

std::uint64_t MwRenderNode::getFramesInFlight() const {
    return commandGroup->framesInFlight;
}

// The device is reached through the pipeline's command queue, so the result is null while there is
// no queue. A recorder made then gets neither a pipeline state nor a depth-stencil state.
mtl::Device* MwRenderNode::getDevice() const {
    mtl::CommandQueue* queue = commandGroup->getPipeline()->getCommandQueue();
    return queue != nullptr ? queue->device() : nullptr;
}

// Keeps one value per slot; a second call for the same slot replaces the first. The value must be
// in place before it is read: prepare reads it for attachments, and the making of a recorder reads
// it for storage images.
void MwRenderNode::setClear(std::uint64_t slot, MwClearValue const& value) {
    if (slot >= frameGraphNode->getResourceCount()) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Render node '%s': it has no slot %llu to clear; the clear is ignored.", getDebugName(),
            static_cast<unsigned long long>(slot));
        return;
    }
    clears[slot] = value;
}

bool MwRenderNode::isAttachmentSlot(std::uint64_t slot) const {
    FrameGraphResourceDefinition const& d = frameGraphNode->getResourceDefinition(slot);
    return d.resourceType == kFrameGraphImageSlot && isAttachmentUsage(d.imageUsage);
}

// Prefers the format of the bound image, recorded by prepare, to the one declared for the slot. A
// recorded 0 counts as nothing recorded, and the declared format is the answer.
std::uint32_t MwRenderNode::attachmentFormat(std::uint64_t slot) const {
    if (slot < slotFormats.size() && slotFormats[slot] != 0) {
        return slotFormats[slot];
    }
    return frameGraphNode->getResourceDefinition(slot).format;
}

// Binds the resources to the node and rebuilds the render pass from them. Derived state is reset
// first, so a repeated call keeps no formats or attachments of earlier resources. Colour
// attachments are numbered in slot order and depth takes no number: slots colour, depth, colour
// give colour 0, depth and colour 1. initializePipelineState counts the same way, and the two must
// stay in step.
void MwRenderNode::prepare(std::vector<_MwBuffer*> const& buffers, std::vector<_MwImageView*> const& views) {
    _MetalBaseNode::prepare(buffers, views);
    std::uint64_t const slots = frameGraphNode->getResourceCount();
    slotFormats.assign(slots, 0);
    renderPassDescriptor = mtl::RenderPassDescriptor{};
    renderTargets.clear();
    std::uint32_t colour = 0;
    for (std::uint64_t i = 0; i < slots; ++i) {
        if (frameGraphNode->getResourceType(i) != kFrameGraphImageSlot) {
            continue;
        }
        _MwImageView* view = imageSlots[slotIndex[i]].view;
        // The image's own format: a slot may have declared another one than the resource it joined.
        if (view != nullptr && view->image != nullptr) {
            slotFormats[i] = view->image->format;
        }
        // The format is stored before this test, so storage slots have theirs too: storage clears
        // look it up later to choose a divisor.
        if (!isAttachmentSlot(i)) {
            continue;
        }
        renderTargets.push_back(view);
        auto const clear = clears.find(i);
        // The format decides here, not the declared usage: D32 float goes to the depth attachment,
        // and an attachment slot with another format becomes a colour attachment.
        if (attachmentFormat(i) == MW_FORMAT_D32_FLOAT) {
            mtl::RenderPassDepthAttachmentDescriptor& depth = renderPassDescriptor.depthAttachment;
            depth.texture = view->texture;
            depth.level = static_cast<std::uint32_t>(view->firstMip);
            depth.slice = static_cast<std::uint32_t>(view->firstLayer);
            depth.storeAction = mtl::StoreAction::Store;
            if (clear != clears.end()) {
                depth.loadAction = mtl::LoadAction::Clear;
                depth.clearDepth = static_cast<double>(clear->second.depthStencil.depth);
            } else {
                // Without a clear value the pass keeps what was written to the image before; the
                // colour branch below does the same.
                depth.loadAction = mtl::LoadAction::Load;
            }
            continue;
        }
        // Surplus attachments are logged and left out of the pass. The check stands before
        // colour++ so that the index stays inside colorAttachments.
        if (colour >= mtl::kMaxColorAttachments) {
            logError("Render node '%s' has more colour attachments than the device supports.",
                     getDebugName());
            continue;
        }
        mtl::RenderPassColorAttachmentDescriptor& attachment =
            renderPassDescriptor.colorAttachments[colour++];
        attachment.texture = view->texture;
        attachment.level = static_cast<std::uint32_t>(view->firstMip);
        attachment.slice = static_cast<std::uint32_t>(view->firstLayer);
        attachment.storeAction = mtl::StoreAction::Store;
        if (clear != clears.end()) {
            attachment.loadAction = mtl::LoadAction::Clear;
            attachment.clearColor = makeClearColor(clear->second);
        } else {
            attachment.loadAction = mtl::LoadAction::Load;
        }
    }
}

// Makes a recorder that the node owns until destroyRecorder or its own destructor. The constructor
// builds the pipeline state at once; a failure there is logged but still yields a recorder, so a
// non-null result does not prove that it can draw.
MwRenderCommandRecorder*
MwRenderNode::createCommandRecorder(MwRenderTechniqueData technique, std::uint32_t layoutCount,
                                    MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                                    _MwGraphicsShaderPipeline* pipeline,
                                    MwCommandRecorderVertexLayout vertexLayout) {
    // Recording reads the shader pipeline's binding tables: a recorder without one could not record.
    if (pipeline == nullptr) {
        logError("Render node '%s': no recorder is made without a shader pipeline.", getDebugName());
        countRefusedWork();
        return nullptr;
    }
    auto* recorder =
        new MwRenderCommandRecorder(this, technique, layoutCount, layouts, pipeline, vertexLayout);
    recorders.push_back(recorder);
    return recorder;
}

// Deletes a recorder of this node; null, or a pointer that is not in the list, is ignored.
void MwRenderNode::destroyRecorder(MwRenderCommandRecorder* recorder) {
    if (recorder == nullptr) {
        return;
    }
    auto it = std::find(recorders.begin(), recorders.end(), recorder);
    if (it != recorders.end()) {
        // The entry is set to null rather than erased, so the destructor's later delete of it has
        // no effect.
        delete *it;
        *it = nullptr;
    }
}

// The bundle belongs to the frame slot of the last frameStart and lives until frameStart is called
// for that slot again, or until the node is destroyed. Callers must not delete it or keep it
// beyond that.
MwRenderCommandBundle* MwRenderNode::createTemporaryCommandBundle() {
    auto* bundle = new MwRenderCommandBundle;
    bundle->temporary = 1;
    frameBundles[currentFrame].push_back(bundle);
    return bundle;
}

void MwRenderNode::finalizeBundle(MwCommandBundle* bundle) {
    bundle->finalized = 1;
}

// Queues the bundle for the next realSubmit, which encodes bundles in the order of these calls.
// Only the pointer is kept, so the bundle has to live until then; one submitted twice is encoded
// twice.
void MwRenderNode::submitBundle(MwRenderCommandBundle* bundle) {
    submittedBundles.push_back(bundle);
}

// Switches to the given frame slot and frees the temporary bundles left from its previous use.
// With three slots used in turn, bundles made in frame 0 are freed at the start of frame 3. It
// must run before the frame's bundles are made, or they land in the old slot.
void MwRenderNode::frameStart(MwFrameStartParams const& params) {
    currentFrame = params.frameSlot;
    for (MwRenderCommandBundle* bundle : frameBundles[currentFrame]) {
        delete bundle;
    }
    frameBundles[currentFrame].clear();
}

// Encodes the node's work for the current slot: storage clears, if there are any, in a compute
// pass, then the render pass with the submitted bundles. Fences order the node against the rest of
// the graph: the waits come before its work, and the render pass signals the node's own fences at
// its end.
void MwRenderNode::realSubmit(mtl::CommandBuffer* commandBuffer) {
    std::uint64_t const slot = currentFrame;
    std::vector<InternalMetalFence> const& waits = waitFences[slot];
    std::vector<InternalMetalFence> const& updates = updateFences[slot];

    if (!storageClears.empty()) {
        // Load actions reach only attachments, so other images are cleared in a pass of their own
        // before a draw can touch them. This pass also takes on the node's waits, because it is
        // the first to write.
        storageClearEncoder = commandBuffer->computeCommandEncoder(mtl::DispatchType::Serial);
        for (InternalMetalFence const& f : waits) {
            storageClearEncoder->waitForFence(f.fence.get());
        }
        for (_MwMetalStorageClear const& clear : storageClears) {
            _MwImageView const* view = clear.imageView;
            // Clears just the mips and layers of the view, each range given as first and count:
            // firstMip 2 with mipCount 3 covers mips 2, 3 and 4.
            storageClearEncoder->clearTexture(
                view->texture.get(),
                {static_cast<std::uint32_t>(view->firstMip), static_cast<std::uint32_t>(view->mipCount)},
                {static_cast<std::uint32_t>(view->firstLayer), static_cast<std::uint32_t>(view->layerCount)},
                clear.color);
        }
        if (!storageClearFences.empty()) {
            storageClearEncoder->updateFence(storageClearFences[slot].get());
        }
        // Metal allows one open encoder at a time on a command buffer, so this one ends before the
        // render encoder is made.
        storageClearEncoder->endEncoding();
        storageClearEncoder = nullptr;
    }

    // The pass is opened even when no bundle was submitted: its load actions are what clears the
    // attachments.
    mtl::RenderCommandEncoder* encoder = commandBuffer->renderCommandEncoder(renderPassDescriptor);
    renderEncoders[slot] = encoder;
    encoderLabel = std::string(getDebugName()) + std::to_string(frameGraphNode->index);
    encoder->setLabel(encoderLabel);
    // Vertex shaders read uploads and producer output as much as fragment shaders do: every wait is
    // placed before the vertex stage.
    if (!storageClearFences.empty()) {
        // One wait is enough here: the clear pass has already waited for the producers, and it
        // signals this fence after its clears.
        encoder->waitForFence(storageClearFences[slot].get(), mtl::RenderStageVertex);
    } else {
        for (InternalMetalFence const& f : waits) {
            encoder->waitForFence(f.fence.get(), mtl::RenderStageVertex);
        }
    }
    for (MwRenderCommandBundle* bundle : submittedBundles) {
        bundle->submitBatches();
    }
    for (InternalMetalFence const& f : updates) {
        // A transfer fence is signalled after the vertex stage. Other fences wait for the fragment
        // stage, so that work waiting on them sees finished attachments.
        encoder->updateFence(f.fence.get(), f.kind == kTransferFenceKind ? mtl::RenderStageVertex
                                                                         : mtl::RenderStageFragment);
    }
    encoder->endEncoding();
    renderEncoders[slot] = nullptr;
    // Without this the next frame would encode the same bundles again, and temporary ones could be
    // freed by then.
    submittedBundles.clear();
}

// Recorder ----------------------------------------------------------------------------------------------

MwRenderCommandRecorder::MwRenderCommandRecorder(MwRenderNode* owner, MwRenderTechniqueData techniqueData,
                                                 std::uint32_t layoutCount,
                                                 MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                                                 _MwGraphicsShaderPipeline* shaderPipeline,
                                                 MwCommandRecorderVertexLayout layout)
    : node(owner) {
    dynamicStateArray = nullptr;
    // This call has to come first: it stores the device, technique, vertex layout and shader
    // pipeline that the three steps after it read.
    record(techniqueData, layoutCount, layouts, shaderPipeline, layout);
    initializeRenderPassDescriptor();
    initializePipelineState();
    initializeDepthStencilState();
}

// Stores the inputs and drops any earlier pipeline state. The descriptor layouts are copied, so
// the caller's array is no longer needed afterwards, while the state pointers inside the technique
// still lead to the caller's data. dynamicStates must point to at least one value: a first value
// of 0 means that the recorder takes no dynamic state.
void MwRenderCommandRecorder::record(MwRenderTechniqueData techniqueData, std::uint32_t layoutCount,
                                     MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                                     _MwGraphicsShaderPipeline* shaderPipeline,
                                     MwCommandRecorderVertexLayout layout) {
    acceptsDynamicState = *techniqueData.dynamicStates != 0;
    metalPipelineState = nullptr;
    technique = techniqueData;
    vertexLayout = layout;
    descriptorLayouts.assign(layouts, layouts + layoutCount);
    device = node->getDevice();
    pipeline = shaderPipeline;
}

// Collects the node's clears for images that are not attachments; the render pass descriptor
// itself is filled by prepare. The results go into the node's storageClears, which realSubmit runs
// before the render pass.
void MwRenderCommandRecorder::initializeRenderPassDescriptor() {
    FrameGraphNode const* graphNode = node->frameGraphNode;
    for (auto const& [slot, value] : node->clears) {
        // setClear keeps only the node's slots; the slot tables exist once the node is prepared.
        if (slot >= graphNode->getResourceCount() || slot >= node->slotIndex.size()) {
            logError(
                "Render node '%s': a recorder made before the pipeline was compiled adds no storage clears.",
                node->getDebugName());
            break;
        }
        FrameGraphResourceDefinition const& definition = graphNode->getResourceDefinition(slot);
        // Buffers are left out, and so are attachments, because the load action set by prepare
        // clears those.
        if (definition.resourceType != kFrameGraphImageSlot ||
            (definition.imageUsage &
             (MW_IMAGE_USAGE_COLOR_ATTACHMENT | MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT)) != 0) {
            continue;
        }
        // The fences are made once per node, one for each frame slot, when the first storage clear
        // turns up; later recorders find the list filled and reuse it.
        if (node->storageClearFences.empty() && !node->waitFences.empty() && device) {
            for (std::uint64_t k = 0; k < node->waitFences.size(); ++k) {
                node->storageClearFences.push_back(device->newFence());
            }
        }
        MwClearValue clear = value;
        // A positive divisor means that the integer words must reach the texture as normalized
        // floats. With a divisor of 255, the word 51 becomes 0.2. The loop reads each word before
        // it writes the same component, and kind 0 then sends makeClearColor to its float branch.
        double const divisor = getNormalizedClearDivisor(node->attachmentFormat(slot));
        if (divisor > 0.0) {
            for (int c = 0; c < 4; ++c) {
                clear.color.float32[c] =
                    static_cast<float>(static_cast<double>(clear.color.uint32[c]) / divisor);
            }
            clear.color.componentType = 0;
        }
        // makeClearColor would read an unknown kind as float, so such a value is stopped here.
        if (clear.color.componentType > 2) {
            logError("Render node '%s': a storage clear of an unknown component kind is skipped.",
                     node->getDebugName());
            continue;
        }
        node->storageClears.push_back({node->imageSlots[node->slotIndex[slot]].view, makeClearColor(clear)});
    }
}

// Fills the pipeline descriptor from the vertex layout, the shader functions, the node's
// attachments and the technique, then creates the state. An early return leaves metalPipelineState
// null, as record set it, and the recorder exists without a pipeline.
void MwRenderCommandRecorder::initializePipelineState() {
    vertexBufferCount = vertexLayout.bufferCount;
    // Vertex buffers take the indices after the vertex shader's own buffers. With 3 shader
    // buffers, layout entries 0 and 1 get indices 3 and 4.
    std::uint64_t const firstVertexBuffer = pipeline != nullptr ? pipeline->vertex.shader.buffers.size() : 0;
    const char* name = node->getDebugName();

    mtl::RenderPipelineDescriptor desc;
    bool valid = true;
    for (std::uint32_t i = 0; i < vertexLayout.bufferCount; ++i) {
        MwRecorderVertexBufferLayout const& buffer = vertexLayout.buffers[i];
        std::uint64_t const index = firstVertexBuffer + i;
        if (index >= mtl::kMaxBufferIndex) {
            logError("Render node '%s': a vertex buffer index passes the device's buffer slots.", name);
            valid = false;
            // The index only grows, so the remaining buffers would fail as well. A bad attribute
            // location below concerns one attribute, and that loop goes on to report others.
            break;
        }
        for (std::uint32_t j = 0; j < buffer.attributeCount; ++j) {
            if (buffer.locations[j] >= mtl::kMaxVertexAttributes) {
                logError("Render node '%s': a vertex attribute location passes the device's limit.", name);
                valid = false;
                continue;
            }
            mtl::VertexAttributeDescriptor& attribute = desc.vertexDescriptor.attributes[buffer.locations[j]];
            attribute.bufferIndex = static_cast<std::uint32_t>(index);
            attribute.offset = buffer.offsets[j];
            attribute.format = vertexFormat(buffer.formats[j]);
        }
        mtl::VertexBufferLayoutDescriptor& layout = desc.vertexDescriptor.layouts[index];
        layout.stepFunction =
            buffer.inputRate == 0 ? mtl::VertexStepFunction::PerVertex : mtl::VertexStepFunction::PerInstance;
        layout.stepRate = 1;
        layout.stride = buffer.stride;
        vertexStrides.push_back(layout.stride);
    }

    // A vertex function is required. The fragment function is copied below without a test, since a
    // pass that writes only depth can do without one.
    if (pipeline == nullptr || !pipeline->vertex.function) {
        logError("Render node '%s': a recorder was made without a vertex function.", name);
        return;
    }
    if (pipeline->tessellationEvaluation.function) {
        logError("Render node '%s': tessellation is not supported; the recorder has no pipeline state.",
                 name);
        return;
    }
    desc.vertexFunction = pipeline->vertex.function;
    desc.fragmentFunction = pipeline->fragment.function;

    MwColorBlendState const* blend = technique.colorBlendState;
    std::uint32_t colour = 0;
    bool hasDepth = false;
    FrameGraphNode const* graphNode = node->frameGraphNode;
    // Walks the slots in the order prepare used, so colour attachment n describes the same image
    // here as in the render pass. Metal requires the pixel formats of the two to match, which is
    // why attachmentFormat prefers the bound image's format.
    for (std::uint64_t slot = 0; slot < graphNode->getResourceCount(); ++slot) {
        if (!node->isAttachmentSlot(slot)) {
            continue;
        }
        std::uint32_t const format = node->attachmentFormat(slot);
        if (format == MW_FORMAT_D32_FLOAT) {
            hasDepth = true;
            continue;
        }
        if (colour >= mtl::kMaxColorAttachments) {
            // Skipped without a message, as prepare logs surplus attachments.
            continue;
        }
        mtl::RenderPipelineColorAttachmentDescriptor& attachment = desc.colorAttachments[colour];
        attachment.pixelFormat = toMtlPixelFormat(convertToMetalFormat(format));
        if (blend != nullptr && blend->colorBlendAttachments != nullptr) {
            // The blend array is indexed by colour attachment, not by slot, and needs an entry for
            // each one. If slot 0 is depth, the colour image in slot 1 uses entry 0.
            MwColorBlendAttachmentState const& state = blend->colorBlendAttachments[colour];
            attachment.writeMask = writeMask(state.colorWriteMask);
            attachment.blendingEnabled = (state.blendEnable & 1) != 0;
            attachment.alphaBlendOperation = blendOperation(state.alphaBlendOp);
            attachment.rgbBlendOperation = blendOperation(state.colorBlendOp);
            attachment.destinationAlphaBlendFactor = blendFactor(state.dstAlphaBlendFactor);
            attachment.destinationRGBBlendFactor = blendFactor(state.dstColorBlendFactor);
            attachment.sourceAlphaBlendFactor = blendFactor(state.srcAlphaBlendFactor);
            attachment.sourceRGBBlendFactor = blendFactor(state.srcColorBlendFactor);
        }
        ++colour;
    }
    desc.depthAttachmentPixelFormat = hasDepth ? mtl::PixelFormat::Depth32Float : mtl::PixelFormat::Invalid;

    MwMultisampleState const* multisample = technique.multisampleState;
    // A technique without multisample state counts as one sample; a count such as 3 becomes 0 and
    // is refused below.
    std::uint32_t const samples = multisample != nullptr ? sampleCount(multisample->rasterizationSamples) : 1;
    desc.rasterSampleCount = samples;
    desc.alphaToCoverageEnabled = multisample != nullptr && multisample->alphaToCoverageEnable != 0;
    desc.alphaToOneEnabled = multisample != nullptr && multisample->alphaToOneEnable != 0;
    desc.rasterizationEnabled = true;
    desc.inputPrimitiveTopology = topologyClass(vertexLayout.topology);
    desc.label = name != nullptr ? name : "";

    // The attachments are single-sampled: any other sample count gives a pipeline that cannot draw
    // into them.
    if (samples != 1) {
        // multisample cannot be null in this branch, because without it samples would be 1.
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Render node '%s': sample count %u is not supported (only 1); "
                                            "the recorder draws nothing.",
                                            name, multisample->rasterizationSamples);
        return;
    }
    // The vertex layout errors were logged above; stopping only now lets the checks in between
    // report their problems too.
    if (!valid) {
        return;
    }
    if (!device) {
        logError("Render node '%s': no device to build a pipeline state on.", name);
        return;
    }
    std::string error;
    metalPipelineState = device->newRenderPipelineState(desc, &error);
    if (!metalPipelineState) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Render node '%s': render pipeline state creation failed: %s",
                                            name, error.c_str());
    }
}

// Builds the depth-stencil object only when the depth test is on and there is a device. Otherwise
// the member is null, whatever the stencil fields hold.
void MwRenderCommandRecorder::initializeDepthStencilState() {
    MwDepthStencilState const* state = technique.depthStencilState;
    if (state == nullptr || state->depthTestEnable == 0 || !device) {
        metalDepthStencilState = nullptr;
        return;
    }
    mtl::DepthStencilDescriptor desc;
    desc.depthCompareFunction = compareFunction(state->depthCompareOp);
    desc.depthWriteEnabled = state->depthWriteEnable != 0;
    desc.stencilEnabled = true;
    auto stencil = [](MwStencilOpState const& s) {
        mtl::StencilDescriptor d;
        d.stencilFailureOperation = stencilOperation(s.failOp);
        d.depthFailureOperation = stencilOperation(s.depthFailOp);
        d.depthStencilPassOperation = stencilOperation(s.passOp);
        d.stencilCompareFunction = compareFunction(s.compareOp);
        d.readMask = s.compareMask;
        d.writeMask = s.writeMask;
        return d;
    };
    desc.frontFaceStencil = stencil(state->front);
    desc.backFaceStencil = stencil(state->back);
    metalDepthStencilState = device->newDepthStencilState(desc);
}

// Keeps the pointer, not a copy: each later drawBatch passes it on until another call replaces it,
// so the array has to stay valid for those calls. A recorder whose technique names no dynamic
// state ignores the call, and its pointer stays null.
void MwRenderCommandRecorder::setDynamicStateData(MwDynamicStateData* array) {
    if (acceptsDynamicState) {
        dynamicStateArray = array;
    }
}

// Hands the draws to the bundle together with the current dynamic state, which recordBatch takes
// just before the two counts. The cast is unchecked, so the bundle must really be an
// MwRenderCommandBundle.
void MwRenderCommandRecorder::drawBatch(MwCommandBundle* bundle, std::uint64_t drawCount,
                                        std::uint32_t const* indexCounts, _MwBuffer* const* vertexBuffers,
                                        std::uint32_t const* vertexOffsets, _MwBuffer* const* indexBuffers,
                                        _MwDescriptorSet* const* descriptorSets,
                                        std::uint32_t const* dynamicOffsets,
                                        std::uint32_t const* firstIndices, std::uint32_t const* baseVertices,
                                        std::uint64_t descriptorSetCount, std::uint64_t dynamicOffsetCount) {
    static_cast<MwRenderCommandBundle*>(bundle)->recordBatch(
        this, drawCount, indexCounts, vertexBuffers, vertexOffsets, indexBuffers, descriptorSets,
        dynamicOffsets, firstIndices, baseVertices, dynamicStateArray, descriptorSetCount,
        dynamicOffsetCount);
}

// Replaces the occurrences of from in place, left to right. An empty from would match at every
// position and keep the loop going, hence the early return. The search resumes behind the inserted
// text, so a replacement that contains from is not replaced again: a to aa turns aba into aabaa.
void replace(std::string& text, std::string const& from, std::string const& to) {
    if (from.empty()) {
        return;
    }
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

MwRenderNode* MwCommandGroup::createRenderNode(const char* name,
                                               FrameGraphResourceDefinition const* definitions,
                                               std::uint64_t count) {
    return createNode<MwRenderNode>(name, definitions, count);
}

} // namespace mwGfx

using namespace mwGfx;

MwRenderNode* mwCreateRenderNode(MwCommandGroup* group, const char* name,
                                 FrameGraphResourceDefinition const* definitions, std::uint64_t count) {
    return group->createRenderNode(name, definitions, count);
}
void mwSetRenderNodeClear(MwRenderNode* node, std::uint64_t slot, MwClearValue clear) {
    node->setClear(slot, clear);
}
_MwNodeConnectionMetal mwGetRenderNodeBufferResourceHandle(MwRenderNode* node, std::uint64_t slot) {
    return node->getNodeResourceSlot(slot);
}
// Makes the same lookup as the buffer function above; the kind of the slot is not tested here.
_MwNodeConnectionMetal mwGetRenderNodeImageResourceHandle(MwRenderNode* node, std::uint64_t slot) {
    return node->getNodeResourceSlot(slot);
}
_MwNodeConnectionMetal mwGetRenderNodeBufferSubresourceHandle(MwRenderNode* node, std::uint64_t slot,
                                                              std::uint64_t offset, std::uint64_t size) {
    return node->getNodeBufferSubResourceSlot(slot, offset, size);
}
_MwNodeConnectionMetal mwGetRenderNodeImageSubresourceHandle(MwRenderNode* node, std::uint64_t slot,
                                                             std::uint32_t baseLayer,
                                                             std::uint32_t layerCount, std::uint32_t baseMip,
                                                             std::uint32_t mipCount) {
    return node->getNodeImageSubResourceSlot(slot, baseLayer, layerCount, baseMip, mipCount);
}
MwBufferSlotResource mwGetRenderNodeBufferSlotDefinition(MwRenderNode* node, std::uint64_t slot) {
    return node->getBufferSlotDefinition(slot);
}
MwImageSlotResource mwGetRenderNodeImageSlotDefinition(MwRenderNode* node, std::uint64_t slot) {
    return node->getImageSlotDefinition(slot);
}

MwRenderCommandRecorder*
mwCreateRenderCommandRecorder(MwRenderNode* node, MwRenderTechniqueData technique,
                              MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                              std::uint64_t layoutCount, _MwGraphicsShaderPipeline* pipeline,
                              MwCommandRecorderVertexLayout vertexLayout) {
    // The count and the layouts swap places on the way to the node, and the count is narrowed to
    // 32 bits, so larger counts would be cut off.
    return node->createCommandRecorder(technique, static_cast<std::uint32_t>(layoutCount), layouts, pipeline,
                                       vertexLayout);
}
void mwDestroyRenderCommandRecorder(MwRenderNode* node, MwRenderCommandRecorder* recorder) {
    node->destroyRecorder(recorder);
}
MwRenderCommandBundle* mwGetTemporaryRenderCommandBundle(MwRenderNode* node) {
    return node->createTemporaryCommandBundle();
}
MwRenderCommandBundle* mwGetStaticRenderCommandBundle(MwRenderNode*) {
    return nullptr;
}
void mwDestroyStaticRenderCommandBundle(MwRenderNode*, MwCommandBundle*) {}
void mwSubmitRenderCommandBundle(MwRenderNode* node, MwCommandBundle* bundle) {
    node->submitBundle(static_cast<MwRenderCommandBundle*>(bundle));
}
void mwFinalizeRenderCommandBundle(MwRenderNode* node, MwCommandBundle* bundle) {
    node->finalizeBundle(bundle);
}
void mwDrawBatch(MwRenderCommandRecorder* recorder, MwCommandBundle* bundle, std::uint32_t const* indexCounts,
                 _MwBuffer* const* vertexBuffers, std::uint32_t const* vertexOffsets,
                 _MwBuffer* const* indexBuffers, _MwDescriptorSet* const* descriptorSets,
                 std::uint32_t const* dynamicOffsets, std::uint32_t const* firstIndices,
                 std::uint32_t const* baseVertices, std::uint64_t drawCount, std::uint64_t descriptorSetCount,
                 std::uint64_t dynamicOffsetCount) {
    if (recorder == nullptr) { // refused when it was made (logged then)
        return;
    }
    // drawCount moves up from behind baseVertices to second place; the order has to be kept by
    // hand, since several neighbouring arguments share a type and a swap would still compile.
    recorder->drawBatch(bundle, drawCount, indexCounts, vertexBuffers, vertexOffsets, indexBuffers,
                        descriptorSets, dynamicOffsets, firstIndices, baseVertices, descriptorSetCount,
                        dynamicOffsetCount);
}
void mwSetRenderDynamicState(MwRenderCommandRecorder* recorder, MwDynamicStateData* array) {
    // A refused recorder is null, so callers may go on using it: its draws and state calls are
    // dropped, and the refusal was counted once when it was made.
    if (recorder == nullptr) {
        return;
    }
    recorder->setDynamicStateData(array);
}
