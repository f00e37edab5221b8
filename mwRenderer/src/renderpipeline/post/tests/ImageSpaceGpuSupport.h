#pragma once

// Shared frame of the image-space routines' device tests: a renderer with the effects of a test data
// folder, the test's pipeline set up on it, shapes of the unit cube drawn with one opaque material, the
// frames run, and the image the pipeline names read back; everything is released before it returns. An
// error or warning in the log fails the test.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace imagespacegputest {

// A box of the unit cube centred at the point and scaled per axis.
inline glm::mat4 box(glm::vec3 centre, glm::vec3 scale) {
    return glm::scale(glm::translate(glm::mat4(1.0f), centre), scale);
}

struct Frame {
    char const* dataFolder;
    char const* material; // an OPAQUE effect of the data folder
    std::vector<glm::mat4> shapes;
    mwRenderer::ViewSetup view;
    int frames = 4;
};

// Renders the frame through the pipeline; image reads the result back and afterwards runs while the
// pipeline's routines still exist. False (with the test failed) when the set-up failed.
template <class Pipeline>
bool renderFrame(mwGfx::GPUResourceManager* manager, std::uint64_t framesInFlight,
                 mtl::Ref<mtl::CommandQueue> queue, std::filesystem::path const& cache, Pipeline& pipeline,
                 Frame const& frame, std::function<void()> const& afterwards) {
    gfxtest::LogCapture log;
    pipelinegputest::PipelineRenderer gpu(manager, framesInFlight, queue);
    bool const ready = gpu.createEffects(frame.dataFolder, cache) && gpu.setupPipeline(pipeline);
    EXPECT_TRUE(ready) << log.text();
    if (ready) {
        mwRenderer::SharedPtr<mwRenderer::Material> material = gpu.material(frame.material, "OPAQUE");
        mwRenderer::SharedPtr<mwRenderer::Mesh> cube =
            gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
        std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> materials = {material};
        mwRenderer::StaticRenderChunk* chunk =
            gpu.renderer->allocateStaticRenderChunk(frame.shapes.size(), 0);
        for (std::size_t i = 0; i < frame.shapes.size(); ++i) {
            mwRenderer::RenderPrimitive& primitive = chunk->getPrimitives()[i];
            primitive.setMesh(cube);
            primitive.setMaterials(materials.data(), materials.size());
            primitive.setTransform(frame.shapes[i]);
            primitive.setVisibility(true);
        }
        mwRenderer::UpdateContext context{&frame.view, 1, 0.0f, 1.0f / 60.0f};
        gpu.runFrames(context, frame.frames);
        afterwards();
        pipelinegputest::expectNoErrors(log);
        EXPECT_FALSE(log.contains("[WARNING]")) << log.text();
        gpu.renderer->deallocateRenderChunk(chunk);
        materials.clear();
        cube.reset();
        material.reset();
    }
    gpu.renderer->shutdown();
    gpu.release();
    return ready;
}

// The image of a node slot, read back as RGBA8.
inline pipelinegputest::Image readSlot(mtl::Device* device, mwGfx::MwRenderNode* node, std::uint64_t slot,
                                       std::uint32_t width, std::uint32_t height) {
    return pipelinegputest::readImage(
        device, mwGetRenderNodeImageSlotDefinition(node, slot).view->texture.get(), width, height);
}

} // namespace imagespacegputest
