#pragma once

// Steps shared by the scene routines: slots, blending and lighting inputs of the lit routines (opaque,
// transparent, translucent), and the view and drawing steps of those that draw their render sets far to
// near through a SortedRenderSet (transparent, translucent and debug-draw routines).

#include "gfx/ExecutionPipeline.h"
#include "gfx/RenderNode.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"

#include <glm/vec3.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

// The fragment-stage slots every such routine starts with: a written 32-bit float depth target and a
// written colour target, both 2D at the render size with one layer and one mip.
void appendDepthAndColorTargets(std::vector<mwGfx::FrameGraphResourceDefinition>& slots,
                                char const* depthName, char const* colorName, mwGfx::MwFormat colorFormat,
                                std::uint32_t width, std::uint32_t height);
// The lit routines' input slots the lighting-input flags call for, in this order: the light-data storage
// buffer (bit 0) and the shadow-map 2D array (bit 2), both read and sized by what is connected.
void appendLightingInputSlots(std::vector<mwGfx::FrameGraphResourceDefinition>& slots,
                              std::uint32_t lightingFlags, char const* lightDataName,
                              char const* shadowMapName);

// setInput of a lit routine for LightData and ShadowMap: the light-data slot takes a buffer edge (or
// clear) when lighting bit 0 is set, the shadow-map slot one edge per incoming subresource into its array
// layers when bit 2 is set. False, with nothing connected, when the routine has no slot for the semantic
// (or the semantic is neither of the two).
bool connectLightingInput(mwGfx::_MwExecutionPipeline* pipeline, RenderRoutineDependencySemantic semantic,
                          RenderRoutineInput const& input, mwGfx::MwRenderNode* node,
                          std::uint32_t lightingFlags, std::uint64_t lightDataSlot,
                          std::uint64_t shadowMapSlot);

// colour = source * source alpha + destination * (1 - source alpha); alpha = source alpha; all channels
// written. enable false keeps the factors with blending off.
mwGfx::MwColorBlendAttachmentState sourceAlphaBlendAttachment(bool enable);

// The camera position and world-space forward axis of the context's first view; both stay as they are
// when the context has no view.
void readFirstViewPose(RenderRoutineUpdateContext const& context, glm::vec3& cameraPosition,
                       glm::vec3& viewDirection);

// getOutput of a routine that offers its depth and colour targets: the whole slot (layer 0, mip 0) for
// Depth and Color; for any other semantic the "Case not handled" line naming file and line, and nothing.
RenderRoutineOutput getDepthOrColorOutput(mwGfx::MwRenderNode* node, RenderRoutineDependencySemantic semantic,
                                          std::uint64_t depthSlot, std::uint64_t colorSlot, char const* file,
                                          int line);

// One frame's bundle of the node: the set's records sorted for the pose and drawn, then the bundle
// finalised and submitted. Nothing when the node gives no bundle.
template <class Set, class Selector>
void drawSortedSetIntoBundle(mwGfx::MwRenderNode* node, Set& set, Selector& selector,
                             glm::vec3 const& viewDirection, glm::vec3 const& cameraPosition) {
    RenderTechniqueRecordingFunctions const& fn = renderTechniqueRecording();
    mwGfx::MwCommandBundle* bundle = fn.getTemporaryBundle(node);
    if (bundle == nullptr) {
        return;
    }
    set.update(viewDirection, cameraPosition);
    set.drawSet(bundle, selector);
    fn.finalizeBundle(node, bundle);
    fn.submitBundle(node, bundle);
}

} // namespace mwRenderer
