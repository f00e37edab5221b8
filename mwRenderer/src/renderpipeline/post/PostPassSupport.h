#pragma once

// Small pieces the heavier post-processing routines share beyond PostProcessRoutine: edges into a layer
// or mip of a slot, pass sizes that never reach zero, and blend states.

#include "gfx/RenderNode.h"
#include "mwRenderer/src/RenderUtility.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include <cstdint>

namespace mwRenderer {
class RenderResourceManager;
}

namespace mwRenderer::postpass {

// An edge from layer 0, mip 0 of one slot to a layer and mip of another.
void connect(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::MwRenderNode* from, std::uint64_t fromSlot,
             mwGfx::MwRenderNode* to, std::uint64_t toSlot, std::uint32_t toLayer, std::uint32_t toMip);

// A routine's own buffer (not a pass's parameter block) as a dynamic uniform buffer over all of it.
RenderUtility::DescriptorSetBufferUpdate uniformBinding(std::uint32_t binding,
                                                        RenderUtility::DynamicMappableBuffer const& buffer);

// Copies size bytes into this frame's copy of such a buffer; nothing when it is missing or smaller.
void writeThisFrame(RenderResourceManager* manager, RenderUtility::DynamicMappableBuffer const& buffer,
                    void const* data, std::size_t size);

// A dimension halved, never below one pixel.
constexpr std::uint32_t halveAtLeastOne(std::uint32_t size) {
    return size < 2 ? 1u : size / 2;
}
// A dimension shifted right, never below one pixel.
constexpr std::uint32_t shiftAtLeastOne(std::uint32_t size, std::uint32_t shift) {
    return shift >= 32 || (size >> shift) == 0 ? 1u : size >> shift;
}

// Blend factors of the graphics layer.
constexpr std::uint32_t kBlendZero = 0;
constexpr std::uint32_t kBlendOne = 1;
constexpr std::uint32_t kBlendSourceColor = 2;
constexpr std::uint32_t kBlendSourceAlpha = 6;
constexpr std::uint32_t kBlendOneMinusSourceAlpha = 7;
// An enabled blend (add for colour and alpha) writing all four channels; disabled with enable false.
mwGfx::MwColorBlendAttachmentState blendState(bool enable, std::uint32_t sourceColor, std::uint32_t destinationColor,
                                              std::uint32_t sourceAlpha, std::uint32_t destinationAlpha);

} // namespace mwRenderer::postpass
