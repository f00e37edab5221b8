// The renderer on the device (lavapipe, validation on): a pipeline of the test's own is set up by the
// renderer in its execution pipeline, draws the renderer's built-in unit cube through a recorder cache on
// the worker that records its node, and the drawn pixels are read back.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;

// Side of the square target in pixels. Being a multiple of 4, it puts the cube's edges on pixel
// borders: clip x -0.5 lands at (-0.5 + 1) / 2 * 16 = 4 and 0.5 at 12, so columns and rows 4 to 11
// are covered.
constexpr std::uint32_t kSize = 16;

// A pipeline with one render node. The renderer calls initialize once during set-up, and from then
// on the node's recording calls record, which draws the cube. The test must fill in effect and set
// before the set-up, because record uses both unchecked. The object has to stay at one address:
// the callback and the technique hold pointers into it.
class CubePipeline final : public mwRenderer::RenderPipeline {
public:
    void initialize(mwRenderer::RenderPipelineInitializeContext const& context) override {
        renderer = context.renderer;
        group = mwCreateCommandGroup(context.executionPipeline, "cube");
        FrameGraphResourceDefinition const slots[] = {
            createImageDefinition("colour", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE,
                                  MW_IMAGE_USAGE_COLOR_ATTACHMENT, MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1,
                                  1, kSize, kSize, 1),
        };
        node = mwCreateRenderNode(group, "cube", slots, 1);
        MwClearValue clear{};
        // Opaque blue; the components not set here stay zero, so an untouched pixel reads back as
        // 0 0 255 255.
        clear.color.float32[2] = 1.0f;
        clear.color.float32[3] = 1.0f;
        mwSetRenderNodeClear(node, 0, clear);
        mwSetCommandGroupCallback(group, &CubePipeline::record, this);
        cache.setRenderNode(node);
        // Without culling, the square is filled whichever way the cube's triangles wind.
        raster.cullMode = MW_CULL_MODE_NONE;
        blend.colorBlendAttachmentCount = 1;
        blend.colorBlendAttachments = &blendAttachment;
        // The technique stores addresses of the members, not copies, so these states must live as
        // long as recorders are requested with it.
        technique = {&viewport, &scissor, &raster, &multisample, &depthStencil, &blend, &dynamicStates};
        ++initialized;
    }
    void postInitialize() override { ++postInitialized; }
    void deinitialize() override { cache.shutdown(); }
    void prepare() override {}
    void updateRenderSets(RenderSetUpdate const&) override {}
    void update(mwRenderer::UpdateContext const&) override { ++updates; }

    // Runs on the worker that records the node.
    static void record(void* data) {
        auto* self = static_cast<CubePipeline*>(data);
        mwRenderer::Mesh const* cube = self->renderer->getRenderResourceManager()
                                           ->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE)
                                           .get();
        // Effect, mesh and technique are the same in every frame, so later frames get the first
        // frame's recorder back instead of adding another.
        mwRenderer::RecorderCache::RecorderCacheResult result =
            self->cache.getOrCreateRecorder(self->effect, cube, self->technique);
        std::vector<_MwBuffer*> vertexBuffers;
        std::vector<std::uint32_t> vertexOffsets;
        // The result lists which of the mesh's vertex buffers to bind and in what order; the two
        // vectors stay parallel, with one zero offset per buffer.
        for (std::uint64_t k = 0; k < result.vertexBufferIndexCount; ++k) {
            vertexBuffers.push_back(cube->getVertexBuffer(result.vertexBufferIndices[k])->getMwBuffer());
            vertexOffsets.push_back(0);
        }
        _MwBuffer* indexBuffer = cube->getIndexBuffer()->getMwBuffer();
        // 6 faces * 2 triangles * 3 corners = 36 indices. These are named variables because the
        // draw call takes their addresses.
        std::uint32_t const indexCount = 36, firstIndex = 0, baseVertex = 0, dynamicOffset = 0;
        MwRenderCommandBundle* bundle = mwGetTemporaryRenderCommandBundle(self->node);
        mwDrawBatch(result.recorder, bundle, &indexCount, vertexBuffers.data(), vertexOffsets.data(),
                    &indexBuffer, &self->set, &dynamicOffset, &firstIndex, &baseVertex, 1, 1, 1);
        mwFinalizeRenderCommandBundle(self->node, bundle);
        mwSubmitRenderCommandBundle(self->node, bundle);
    }

    mwRenderer::Renderer* renderer = nullptr;
    // Borrowed from the test, which keeps the effect alive until the renderer has shut down.
    mwRenderer::Effect const* effect = nullptr;
    _MwDescriptorSet* set = nullptr;
    MwCommandGroup* group = nullptr;
    MwRenderNode* node = nullptr;
    mwRenderer::RecorderCache cache;
    MwViewportState viewport;
    MwScissorState scissor;
    MwRasterizationState raster;
    MwMultisampleState multisample;
    MwDepthStencilState depthStencil;
    MwColorBlendAttachmentState blendAttachment;
    MwColorBlendState blend;
    std::uint32_t dynamicStates = 0;
    MwRenderTechniqueData technique;
    int initialized = 0;
    int postInitialized = 0;
    int updates = 0;
};

class RendererGpu : public renderertest::ShaderCacheGpuTest {
protected:
    RendererGpu() : ShaderCacheGpuTest("mw_renderer_gpu_") {}
};

TEST_F(RendererGpu, DrawsTheBuiltInCubeThroughItsPipeline) {
    gfxtest::Watchdog watchdog("renderer draws the built-in cube");
    gfxtest::LogCapture log;

    auto frameScheduler = std::make_unique<MwScheduler>(manager.get(), kFrames, queue);
    auto resources = std::make_unique<mwRenderer::RenderResourceManager>(manager.get());
    auto renderer = std::make_unique<mwRenderer::Renderer>(frameScheduler.get(), resources.get());
    renderer->init(nullptr, 0);
    // The record callback dereferences this mesh without a check, so a missing cube has to end the
    // test here.
    ASSERT_NE(resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE).get(), nullptr);

    std::vector<mwRenderer::SharedPtr<mwRenderer::ShaderModule>> modules;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Effect>> effects;
    const std::string file = std::string(MW_TEST_SOURCE_DIR) + "/data/effectcreation/draw.json";
    ASSERT_TRUE(mwRenderer::createEffects(*resources, {file}, modules, effects, cache.string() + "/"))
        << log.text();
    mwRenderer::Effect* effect = effects[0].get();

    // The effect's colour record (a dynamic uniform buffer at set 0, binding 0): green.
    _MwBuffer* uniforms = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_UNIFORM, 256);
    place();
    // 64 floats of 4 bytes fill the 256-byte buffer exactly; the first four become (0, 1, 0, 1),
    // opaque green.
    std::vector<float> colour(64, 0.0f);
    colour[1] = 1.0f;
    colour[3] = 1.0f;
    ASSERT_TRUE(manager->uploadBuffer(uniforms, 0, 256, colour.data()));
    CubePipeline cube;
    cube.effect = effect;
    effect->allocateDescriptorSets(0, &cube.set, 1);
    // The binding covers just the first 16 bytes, the four floats of the colour; the rest of the
    // buffer is padding.
    std::uint64_t const zero = 0, size = 16;
    MwDescriptorUpdate update;
    update.buffers = &uniforms;
    update.descriptorCount = 1;
    update.binding = 0;
    update.offsets = &zero;
    update.sizes = &size;
    mwSetDescriptorBindings(manager.get(), cube.set, &update, 1);

    mwRenderer::RenderPipeline* pipelines[] = {&cube};
    ASSERT_TRUE(renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0)) << log.text();
    EXPECT_EQ(cube.initialized, 1);
    EXPECT_EQ(cube.postInitialized, 1);

    mwRenderer::ViewSetup view;
    view.projection = view.cameraProjection = view.view = glm::mat4(1.0f);
    view.cameraPosition = glm::vec4(0, 0, 0, 1);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 0.016f};
    // Several frames rather than one, so that the recorder count below can show reuse across
    // frames.
    for (int f = 0; f < 4; ++f) {
        manager->frameStart();
        renderer->prepare();
        renderer->update(context);
        manager->frameEnd();
        frameScheduler->execute();
    }
    // Recording happens on a worker, so the recorder count and the pixels may be read only after
    // this wait.
    mwWaitForPipelineCompletion(frameScheduler.get());
    EXPECT_EQ(cube.updates, 4);
    EXPECT_EQ(cube.cache.getRecorderCount(), 1u);

    // Slot 0 is the node's single colour image. It is read before the shutdown, which takes the
    // execution pipeline away.
    std::vector<std::uint8_t> const pixels =
        gfxtest::readTexture(device.get(), cube.node->getRenderTargetResource(0)->texture.get(), 0, 0);
    // 16 * 16 * 4 = 1024 bytes. The loop below indexes without bounds checks, so a different size
    // must stop the test.
    ASSERT_EQ(pixels.size(), kSize * kSize * 4u);
    int wrong = 0;
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            // The cube spans [-0.5, 0.5] in x and y: green in the middle half, the blue clear outside.
            const bool inside = x >= kSize / 4 && x < 3 * kSize / 4 && y >= kSize / 4 && y < 3 * kSize / 4;
            std::uint8_t const expected[4] = {0, std::uint8_t(inside ? 255 : 0),
                                              std::uint8_t(inside ? 0 : 255), 255};
            // The counter rises only on a mismatch, and only the first four are printed: ten bad
            // pixels give four messages and a final count of 10.
            if (std::memcmp(&pixels[(y * kSize + x) * 4], expected, 4) != 0 && ++wrong <= 4) {
                const std::uint8_t* p = &pixels[(y * kSize + x) * 4];
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << int(p[0]) << " " << int(p[1]) << " "
                              << int(p[2]) << " " << int(p[3]);
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(log.contains("[ERROR]"));

    // Ends the pipeline while cube still exists, and its deinitialize shuts the recorder cache
    // down. Only then can the descriptor set go back to the effect, which in turn must happen
    // before the effects are released.
    renderer->shutdown();
    EXPECT_EQ(renderer->getExecutionPipeline(), nullptr);
    effect->deallocateDescriptorSets(0, &cube.set, 1);
    effects.clear();
    modules.clear();
    // Reverse order of creation: the renderer was given raw pointers to the other two, so it goes
    // first.
    renderer.reset();
    resources.reset();
    frameScheduler.reset();
}

} // namespace
