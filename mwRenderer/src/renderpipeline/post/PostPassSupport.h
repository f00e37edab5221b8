#pragma once

// Small pieces the heavier post-processing routines share: frame-graph edges between pass slots, this
// frame's copy of a mappable buffer, pass sizes that never reach zero, and divisions by parameter
// differences that never give inf or NaN.

#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include <cstdint>
#include <cstring>

namespace mwRenderer {

class Effect;
class Renderer;

namespace postpass {

// An edge from layer 0, mip 0 of one slot to a layer and mip of another.
void connect(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::MwRenderNode* from, std::uint64_t fromSlot,
             mwGfx::MwRenderNode* to, std::uint64_t toSlot, std::uint32_t toLayer = 0, std::uint32_t toMip = 0);

// Copies bytes into this frame's copy of the buffer; false when there is no buffer or it does not map.
bool writeThisFrame(Renderer* renderer, RenderUtility::DynamicMappableBuffer const& buffer, void const* data,
                    std::size_t size);

// A dimension halved, never below one pixel.
constexpr std::uint32_t halveAtLeastOne(std::uint32_t size) {
    return size < 2 ? 1u : size / 2;
}
// A dimension shifted right, never below one pixel.
constexpr std::uint32_t shiftAtLeastOne(std::uint32_t size, std::uint32_t shift) {
    return shift >= 32 || (size >> shift) == 0 ? 1u : size >> shift;
}

// 1 / d with |d| kept at least epsilon (its sign kept; 0 counts as positive).
float guardedReciprocal(float d, float epsilon = 1e-4f);

// A render-target slot definition of a pass, written by the fragment stage.
mwGfx::FrameGraphResourceDefinition colorTarget(char const* name, std::uint32_t format, std::uint32_t width,
                                                std::uint32_t height);
// An input slot that takes format and size from what is connected.
mwGfx::FrameGraphResourceDefinition connectedInput(char const* name);

// The buffer as a dynamic uniform buffer binding over the whole buffer.
RenderUtility::DescriptorSetBufferUpdate uniformBinding(std::uint32_t binding,
                                                        RenderUtility::DynamicMappableBuffer const& buffer);
// The image of a node slot at a binding, with a sampler (null for storage images).
RenderUtility::DescriptorSetImageUpdate slotBinding(std::uint32_t binding, mwGfx::MwRenderNode* node,
                                                    std::uint64_t slot, Sampler* sampler);

// Blend factors of the graphics layer.
constexpr std::uint32_t kBlendZero = 0;
constexpr std::uint32_t kBlendOne = 1;
constexpr std::uint32_t kBlendSourceColor = 2;
constexpr std::uint32_t kBlendSourceAlpha = 6;
constexpr std::uint32_t kBlendOneMinusSourceAlpha = 7;
// An enabled blend (add for colour and alpha) writing all four channels; disabled with enable false.
mwGfx::MwColorBlendAttachmentState blendState(bool enable, std::uint32_t sourceColor, std::uint32_t destinationColor,
                                              std::uint32_t sourceAlpha, std::uint32_t destinationAlpha);

// The effect of that name in the renderer's resource manager, null (logged as an error) when missing.
Effect const* findEffect(Renderer* renderer, char const* name);
// The error line of a routine whose passes could not all be bound; it then draws nothing.
void logPassesNotReady(char const* routine);

} // namespace postpass
} // namespace mwRenderer
