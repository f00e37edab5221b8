#pragma once

// Technique selectors: small records owned by a routine that tell its render sets where to find, for an
// effect, the technique descriptor set (set 0 of every draw), the recorder cache, the render node and the
// fixed-function state recorders are created with.
//
// RenderTechniqueDescriptorSelector answers every effect with the same store and state.
// SinglePassRenderTechniqueLightBasedSelector keeps three variants (unlit, lit, lit with shadows), picks
// one per effect from its flags and fills the technique sets of the lit variants with the light and
// shadow data of the pipeline's shared-data sink.
//
// The owning routine fills the references in its initialize and owns everything they point to.

#include "gfx/RenderNode.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"

#include <cstdint>
#include <vector>

namespace mwRenderer {

class SharedDataSink;

struct RenderTechniqueDescriptorSelector {
    RenderTechniqueDescriptorSetHelper* techniqueSets = nullptr;
    RecorderCache* recorderCache = nullptr;
    MwRenderTechniqueData techniqueData;
    mwGfx::MwRenderNode* renderNode = nullptr;

    // What the render sets ask of a selector.
    RenderTechniqueDescriptorSetHelper* getTechniqueSets(Effect const*) const { return techniqueSets; }
    MwRenderTechniqueData getTechniqueData(Effect const*) const { return techniqueData; }
    RecorderCache* getRecorderCache() const { return recorderCache; }
    mwGfx::MwRenderNode* getRenderNode() const { return renderNode; }
};

struct SinglePassRenderTechniqueLightBasedSelector {
    enum class Variant { Unlit, Lit, LitShadowed };

    // Bit 0 of the effect flags clear: unlit; bits 0 and 1: lit with shadows; bit 0 alone: lit.
    static Variant chooseVariant(std::uint32_t effectFlags);

    RenderTechniqueDescriptorSetHelper* litSets = nullptr;
    RenderTechniqueDescriptorSetHelper* litShadowedSets = nullptr;
    RenderTechniqueDescriptorSetHelper* unlitSets = nullptr;
    MwRenderTechniqueData litTechniqueData;
    MwRenderTechniqueData litShadowedTechniqueData;
    MwRenderTechniqueData unlitTechniqueData;
    std::uint32_t lightingFlags = 0; // LightingInputFlags of the routine's init context
    RecorderCache* recorderCache = nullptr;
    mwGfx::MwRenderNode* renderNode = nullptr;
    // Buffer bindings that the routine may add before postInitialize come first in every store.
    std::vector<RenderUtility::DescriptorSetBufferUpdate> bufferUpdates;
    // The additional images, then the shadow map.
    std::vector<RenderUtility::DescriptorSetImageUpdate> imageUpdates;

    // What the render sets ask of a selector; the variant follows the effect's flags.
    RenderTechniqueDescriptorSetHelper* getTechniqueSets(Effect const* effect) const;
    MwRenderTechniqueData getTechniqueData(Effect const* effect) const;
    RecorderCache* getRecorderCache() const { return recorderCache; }
    mwGfx::MwRenderNode* getRenderNode() const { return renderNode; }

    // Appends copies of the image updates; before postInitialize.
    void setAdditionalImageData(RenderUtility::DescriptorSetImageUpdate const* images, std::uint64_t count);

    // Fills the three stores: binding 0 (common technique data) for all; bindings 1 and 2 (light
    // parameters and light array) and, with lighting bit 0, binding 3 (the node's light-data buffer slot)
    // for the lit ones; with lighting bit 2 also bindings 4 and 5 (shadow indices and receiver data) and
    // image 6 (the node's shadow-map image slot with the shadow sampler) for the shadowed one. A sink
    // record that is missing is logged as an error and the stores that need it stay empty; false then.
    bool postInitialize(SharedDataSink& sink, std::uint64_t shadowMapImageSlot,
                        std::uint64_t lightDataBufferSlot);
};

} // namespace mwRenderer
