#pragma once

// The bundle and draw functions of the graphics layer through which the render sets record their draws,
// gathered in one table. By default every entry is the graphics layer's own function; CPU-only tests
// install stand-ins that capture the batches instead of resolving them against a device.
//
// Install and restore on the main thread while nothing records.

#include "gfx/RenderNode.h"

#include <cstdint>

namespace mwRenderer {

struct RenderTechniqueRecordingFunctions {
    decltype(&::mwGetTemporaryRenderCommandBundle) getTemporaryBundle = &::mwGetTemporaryRenderCommandBundle;
    decltype(&::mwGetStaticRenderCommandBundle) getStaticBundle = &::mwGetStaticRenderCommandBundle;
    decltype(&::mwDestroyStaticRenderCommandBundle) destroyStaticBundle =
        &::mwDestroyStaticRenderCommandBundle;
    decltype(&::mwFinalizeRenderCommandBundle) finalizeBundle = &::mwFinalizeRenderCommandBundle;
    decltype(&::mwSubmitRenderCommandBundle) submitBundle = &::mwSubmitRenderCommandBundle;
    decltype(&::mwSetRenderDynamicState) setDynamicState = &::mwSetRenderDynamicState;
    decltype(&::mwDrawBatch) drawBatch = &::mwDrawBatch;
    decltype(&::mwGetRenderNodeBufferSlotDefinition) bufferSlotDefinition =
        &::mwGetRenderNodeBufferSlotDefinition;
    decltype(&::mwGetRenderNodeImageSlotDefinition) imageSlotDefinition =
        &::mwGetRenderNodeImageSlotDefinition;
};

// The table in use.
RenderTechniqueRecordingFunctions const& renderTechniqueRecording();
// Replaces the table with a copy of functions; null restores the graphics layer's functions.
void setRenderTechniqueRecordingFunctions(RenderTechniqueRecordingFunctions const* functions);

} // namespace mwRenderer
