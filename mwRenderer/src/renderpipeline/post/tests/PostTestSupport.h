#pragma once

// Shared set-up of the post-processing routine tests that run without a device: fullscreen passes on real
// frame-graph nodes of the recording graphics fake, with recorder and draw stand-ins that note every
// drawn pass by its node name; fullscreen effects on the fake resource manager; and this frame's copy of a
// parameter block.

#include "gfx/RenderNode.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/tests/RoutineTestSupport.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace posttest {

// The names of the nodes whose passes were drawn, in order.
inline std::vector<std::string>& drawnPasses() {
    static std::vector<std::string> names;
    return names;
}

inline mwGfx::_MwImageView* const kSlotView = routinetest::kFullscreenSlotView;

// The routines' explicit bindings read slot images through the recording functions, which give the same
// view here.
struct ScopedFullscreenFunctions : routinetest::ScopedFullscreenStandIns {
    ScopedFullscreenFunctions()
        : ScopedFullscreenStandIns(
              [](mwGfx::MwRenderNode* node) { drawnPasses().push_back(node->getDebugName()); }) {
        drawnPasses().clear();
        mwRenderer::RenderTechniqueRecordingFunctions r;
        r.imageSlotDefinition = [](mwGfx::MwRenderNode*, std::uint64_t) {
            mwGfx::MwImageSlotResource slot;
            slot.view = kSlotView;
            return slot;
        };
        mwRenderer::setRenderTechniqueRecordingFunctions(&r);
    }
    ~ScopedFullscreenFunctions() { mwRenderer::setRenderTechniqueRecordingFunctions(nullptr); }
};

// A fullscreen effect drawing the position-and-texture-coordinate triangle, whose set 0 holds 2D images
// at the first `images` bindings and a dynamic uniform block at each further one.
inline mwRenderer::SharedPtr<mwRenderer::Effect> fullscreenEffect(mwRenderer::RenderResourceManager& manager,
                                                                  char const* name, std::uint32_t images,
                                                                  std::uint32_t blocks) {
    std::vector<mwGfx::MwBindingDefinition> set0;
    for (std::uint32_t b = 0; b < images + blocks; ++b) {
        set0.push_back({b < images ? mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER
                                   : mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER,
                        16, 1, b, 1});
    }
    static const mwRenderer::Effect::VertexShaderInput inputs[2] = {
        {mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0), 0},
        {mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_TEXCOORD, 0), 1}};
    std::uint64_t counts[1] = {set0.size()};
    mwGfx::MwBindingDefinition const* sets[1] = {set0.data()};
    // A vertex module, so that the effect has a graphics pipeline to draw with; without one it is an
    // effect whose shader failed to translate.
    static const std::uint32_t words[2] = {0x07230203u, 0u};
    mwRenderer::ShaderPipelineDefinition definition;
    definition.stages[0] = {manager.createShaderModule(std::string(name) + ".vert", words, sizeof(words)), "main"};
    mwRenderer::SharedPtr<mwRenderer::Effect> effect = manager.createEffect(name);
    effect->initialize(definition, 1, counts, sets, inputs, 2, 0);
    return effect;
}

// This frame's copy of a parameter block, as 32-bit words.
inline std::vector<float> blockFloats(mwRenderer::PostProcessUtility::FullscreenPass const& pass,
                                      std::size_t count) {
    std::vector<float> values(count);
    std::memcpy(values.data(),
                fakegfx::state().mapSlot(pass.parameterBuffer.buffer, fakegfx::state().frameCounter % 3),
                count * sizeof(float));
    return values;
}

// The width and height of a pass's render target.
inline std::pair<std::uint32_t, std::uint32_t>
targetSize(mwRenderer::PostProcessUtility::FullscreenPass const& pass) {
    mwGfx::FrameGraphResourceDefinition const& d = routinetest::slot(pass.renderNode, 0);
    return {d.width, d.height};
}

} // namespace posttest
