/*
 * Stateless helpers for routines that keep buffers or graph edges of their own: they join slots of
 * two nodes, describe a whole buffer for a descriptor set, fill this frame's copy of it and build
 * a blend state.
 */
#include "mwRenderer/src/renderpipeline/post/PostPassSupport.h"

#include "gfx/CommandGroup.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <cstring>

namespace mwRenderer::postpass {

void connect(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::MwRenderNode* from, std::uint64_t fromSlot,
             mwGfx::MwRenderNode* to, std::uint64_t toSlot, std::uint32_t toLayer, std::uint32_t toMip) {
    // A null node at either end drops the edge without a log entry, so the caller gets no sign
    // that the slot stays unconnected.
    if (from == nullptr || to == nullptr) {
        return;
    }
    mwCreateEdge(pipeline, getNodeSubresourceHandle(from, fromSlot, ImageSubresource{0, 0}),
                 getNodeSubresourceHandle(to, toSlot, ImageSubresource{toLayer, toMip}));
}

RenderUtility::DescriptorSetBufferUpdate uniformBinding(std::uint32_t binding,
                                                        RenderUtility::DynamicMappableBuffer const& buffer) {
    RenderUtility::DescriptorSetBufferUpdate update;
    update.binding = binding;
    update.buffer = buffer.buffer;
    update.range = buffer.size;
    update.offset = 0;
    update.descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    return update;
}

void writeThisFrame(RenderResourceManager* manager, RenderUtility::DynamicMappableBuffer const& buffer,
                    void const* data, std::size_t size) {
    // An oversized block is dropped whole, not cut short; a smaller one overwrites only its first
    // size bytes.
    if (manager == nullptr || buffer.buffer == nullptr || size > buffer.size) {
        return;
    }
    void* mapped = gfx().mwMapBufferForThisFrame(manager->getGPUResourceManager(), buffer.buffer);
    if (mapped != nullptr) {
        std::memcpy(mapped, data, size);
    }
}

mwGfx::MwColorBlendAttachmentState blendState(bool enable, std::uint32_t sourceColor, std::uint32_t destinationColor,
                                              std::uint32_t sourceAlpha, std::uint32_t destinationAlpha) {
    mwGfx::MwColorBlendAttachmentState state{};
    state.blendEnable = enable ? 1 : 0;
    state.srcColorBlendFactor = sourceColor;
    state.dstColorBlendFactor = destinationColor;
    // Operation 0 is add: source times its factor plus destination times its factor, so kBlendOne
    // for both sums the pass onto the target.
    state.colorBlendOp = 0;
    state.srcAlphaBlendFactor = sourceAlpha;
    state.dstAlphaBlendFactor = destinationAlpha;
    state.alphaBlendOp = 0;
    // 15 is 1 + 2 + 4 + 8, one bit for each colour channel.
    state.colorWriteMask = 15;
    return state;
}

} // namespace mwRenderer::postpass
