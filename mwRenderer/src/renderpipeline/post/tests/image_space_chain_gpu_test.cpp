// The four image-space routines chained as the high-end pipeline orders them (ambient occlusion, light
// rays, depth of field, anti-aliasing) behind an opaque routine, in the high-end configuration and with
// the other presets and variants, at render sizes down to one pixel, on
// the device with the validation layer: every pass keeps at least one pixel, the depth passes through
// the routines that hand it on, and the frames run without an error or a validation message.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/tests/ImageSpaceGpuSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

// The high-end configuration, or the other variants: the lowest occlusion preset on the colour itself,
// one light-ray step, R8 anti-aliasing edges.
struct Variant {
    // The name goes only into the failure trace. The other fields are handed to the routine
    // constructors when the pipeline is initialised.
    char const* name;
    mwRenderer::ASSAOQualityPreset preset;
    bool indirectLighting;
    unsigned long raySteps;
    bool r8Edges;
};

// Builds the whole graph in initializePipelineImpl from the variant it was given. The test keeps
// the object alive across renderFrame and reads the routine pointers from inside the callback.
class ChainPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    ChainPipeline(std::uint32_t w, std::uint32_t h, Variant const& variant)
        : DefaultRenderPipelineBase(w, h), variant_(variant) {}

    // Creates the routines, registers a stage group for each, then wires them. The dependencies
    // carry the data: opaque feeds ao, ao feeds rays, rays feeds dof and dof feeds aa, so adding a
    // routine in between means rewiring both its neighbours.
    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 0;
        auto* opaque = new mwRenderer::OpaqueRoutine(
            MW_FORMAT_RGBA8_UNORM, mwRenderer::OpaqueRoutine::DepthColorNormalsIndirect, false);
        ao = new mwRenderer::AdaptiveScreenSpaceAmbientOcclusionRoutine(
            MW_FORMAT_RGBA8_UNORM, variant_.indirectLighting, variant_.preset);
        // Each step halves the image the rays are drawn in, with a floor of one pixel per side:
        // three steps take a width of 40 to 5, while a 1x1 image stays 1x1.
        rays = new mwRenderer::ScreenSpaceLightRaysRoutine(MW_FORMAT_RGBA8_UNORM, variant_.raySteps);
        // The vector is the direction the light travels in. Travelling along +z towards a camera
        // that looks down -z puts the light straight ahead, at the middle of the screen, so the
        // rays get a non-zero exposure. With the sign flipped the exposure would be 0 and the pass
        // would add nothing.
        rays->setLightInfo({0.0f, 0.0f, 1.0f}, true);
        dof = new mwRenderer::DepthOfFieldRoutine(MW_FORMAT_RGBA8_UNORM, 5);
        aa = new mwRenderer::ConservativeMorphologicalAARoutine(MW_FORMAT_RGBA8_UNORM, variant_.r8Edges);
        addPipelineStageGroup("Opaque routine", opaque);
        addPipelineStageGroup("SSAO Routine", ao);
        addPipelineStageGroup("Light Rays Routine", rays);
        addPipelineStageGroup("Depth of Field Routine", dof);
        addPipelineStageGroup("AA Routine", aa);
        addRenderSetHandler(opaque, "OPAQUE");
        // The opaque routine has no predecessor, so its four attachments start from clears. Depth
        // starts at 1, the far plane.
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
        defineDependency(mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 1.0f), opaque, Sem::Color, 0);
        defineDependency(mwCreateColorClearFloat(0.5f, 0.5f, 1.0f, 1.0f), opaque, Sem::Normals, 0);
        defineDependency(mwCreateColorClearFloat(1.0f, 1.0f, 1.0f, 1.0f), opaque, Sem::IndirectLighting, 0);
        defineDependency(opaque, Sem::Depth, ao, Sem::Depth);
        defineDependency(opaque, Sem::Normals, ao, Sem::Normals);
        defineDependency(opaque, Sem::Color, ao, Sem::Color);
        // Wired in every variant, also where the occlusion routine is built with indirectLighting
        // false.
        defineDependency(opaque, Sem::IndirectLighting, ao, Sem::IndirectLighting);
        // From here on depth is taken from the routine just before, not from opaque, so this chain
        // works only while ao and rays hand their depth on.
        defineDependency(ao, Sem::Depth, rays, Sem::Depth);
        // One occlusion colour output feeds both colour inputs of the light-ray routine, index 0
        // and index 1.
        defineDependency(ao, Sem::Color, 0, rays, Sem::Color, 0);
        defineDependency(ao, Sem::Color, 0, rays, Sem::Color, 1);
        defineDependency(rays, Sem::Depth, dof, Sem::Depth);
        defineDependency(rays, Sem::Color, dof, Sem::Color);
        defineDependency(dof, Sem::Color, aa, Sem::Color);
    }

    // Null until initializePipelineImpl has run. This class never deletes the routines.
    mwRenderer::AdaptiveScreenSpaceAmbientOcclusionRoutine* ao = nullptr;
    mwRenderer::ScreenSpaceLightRaysRoutine* rays = nullptr;
    mwRenderer::DepthOfFieldRoutine* dof = nullptr;
    mwRenderer::ConservativeMorphologicalAARoutine* aa = nullptr;

private:
    // A copy, so the pipeline does not depend on the lifetime of the caller's variant.
    Variant variant_;
};

// The device, queue, manager and cache used in the test body come from the base fixture.
class ImageSpaceChainGpu : public renderertest::ShaderCacheGpuTest {
protected:
    ImageSpaceChainGpu() : ShaderCacheGpuTest("mw_image_space_chain_gpu_") {}
};

// Runs three variants at four sizes, twelve pipelines in all, each built from scratch so that no
// image of one size is carried over to the next.
TEST_F(ImageSpaceChainGpu, RunsAtRenderSizesDownToOnePixel) {
    gfxtest::Watchdog watchdog("image-space routines at tiny render sizes");
    struct Size {
        std::uint32_t width, height;
    };
    // Between them the rows cover three occlusion presets, indirect lighting on and off, three ray
    // steps and one, and both edge formats.
    Variant const variants[] = {
        {"high end", mwRenderer::ASSAO_QUALITY_HIGH, true, 3, false},
        {"lowest occlusion, R8 edges", mwRenderer::ASSAO_QUALITY_LOWEST, false, 1, true},
        {"medium occlusion", mwRenderer::ASSAO_QUALITY_MEDIUM, false, 1, false},
    };
    for (Variant const& variant : variants)
        for (Size size : {Size{1, 1}, Size{3, 2}, Size{17, 9}, Size{40, 33}}) {
            // The assertions below are shared by all combinations, so the trace is what tells
            // which variant and size failed.
            SCOPED_TRACE(std::string(variant.name) + ", " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            ChainPipeline pipeline(size.width, size.height, variant);
            imagespacegputest::Frame frame{
                "post2_bench",
                "indirectWithNormals",
                {imagespacegputest::box({0.0f, -0.5f, -10.0f}, glm::vec3(40.0f, 1.0f, 40.0f))},
                {},
                3};
            // The sizes are cast before dividing: 3x2 gives an aspect of 1.5, where integer
            // division would give 1.
            glm::mat4 const projection =
                glm::perspective(glm::radians(60.0f), float(size.width) / float(size.height), 0.1f, 100.0f);
            // The near and far distances repeat those of the projection above and have to change
            // together with it.
            frame.view =
                pipelinegputest::cameraView(projection, glm::mat4(1.0f), glm::vec3(0.0f), 0.1f, 100.0f);
            // A failed frame ends the whole test, so the remaining sizes and variants are not run.
            ASSERT_TRUE(
                imagespacegputest::renderFrame(manager.get(), kFrames, queue, cache, pipeline, frame, [&] {
                    EXPECT_TRUE(pipeline.ao->isReady() && pipeline.rays->isReady() &&
                                pipeline.dof->isReady() && pipeline.aa->isReady());
                    // Slot 1 of the process pass holds the image the anti-aliasing leaves behind,
                    // which is the end of the chain.
                    mtl::Texture* output =
                        mwGetRenderNodeImageSlotDefinition(pipeline.aa->getProcessPass().renderNode, 1)
                            .view->texture.get();
                    // Inside the lambda a fatal assertion leaves only the lambda. It still keeps
                    // the null pointer from being used below.
                    ASSERT_NE(output, nullptr);
                    EXPECT_EQ(output->width(), size.width);
                    EXPECT_EQ(output->height(), size.height);
                    // RGBA8 takes four bytes per pixel, so 3x2 must read back as 24 bytes. Only
                    // the size is checked, not the colours.
                    EXPECT_EQ(gfxtest::readTexture(device.get(), output, 0, 0).size(),
                              std::size_t(size.width) * size.height * 4);
                }));
        }
}

} // namespace
