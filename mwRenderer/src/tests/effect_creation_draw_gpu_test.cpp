// An effect made from reflection draws on the device (lavapipe, validation on): the description file's
// shaders go through the shader cache, the effect's deduced layout (with its dynamic uniform buffer) and
// vertex input drive a render command recorder, and the drawn pixels are read back.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;

// Draws a quad with an effect built from a description file and compares each pixel of a small
// square target with the expected colour. The effect supplies the shaders, the descriptor layout
// and the vertex input location, from which the test builds a render command recorder; a callback
// then records the draw when frames run. The left half has to show the second colour record of the
// uniform buffer, and the right half the clear colour. Objects are released at the end in an order
// that keeps owners alive longer than what they made.
constexpr std::uint32_t kSize = 16;

// Carries what the draw callback needs through its untyped pointer. It owns nothing, and both it
// and the objects it points to must stay alive while frames run.
struct DrawScene {
    MwRenderNode* node = nullptr;
    MwRenderCommandRecorder* recorder = nullptr;
    _MwBuffer* vertexBuffer = nullptr;
    _MwBuffer* indexBuffer = nullptr;
    _MwDescriptorSet* set = nullptr;
};

// The pointer must be the DrawScene given to mwSetCommandGroupCallback, as the cast is unchecked.
// The draw goes into a temporary bundle, which is finalised before it is submitted.
void recordDraw(void* data) {
    auto* scene = static_cast<DrawScene*>(data);
    std::uint32_t const indexCount = 6, vertexOffset = 0, firstIndex = 0, baseVertex = 0;
    // 256 bytes are 64 floats, which is where the test writes green. The offset is added to the
    // base offset of 0 in the descriptor, so the 16 bytes read end at 272, inside the 512-byte
    // buffer.
    std::uint32_t const dynamicOffset = 256; // the second colour record
    MwRenderCommandBundle* bundle = mwGetTemporaryRenderCommandBundle(scene->node);
    mwDrawBatch(scene->recorder, bundle, &indexCount, &scene->vertexBuffer, &vertexOffset,
                &scene->indexBuffer, &scene->set, &dynamicOffset, &firstIndex, &baseVertex, 1, 1, 1);
    mwFinalizeRenderCommandBundle(scene->node, bundle);
    mwSubmitRenderCommandBundle(scene->node, bundle);
}

class EffectCreationDrawGpu : public renderertest::ShaderCacheGpuTest {
protected:
    EffectCreationDrawGpu() : ShaderCacheGpuTest("mw_effect_creation_draw_") {}
};

TEST_F(EffectCreationDrawGpu, DrawsWithTheDeducedLayoutAndInputs) {
    gfxtest::Watchdog watchdog("effect from reflection draws");
    // Started before anything is created, so that the check for errors at the end covers the whole
    // test.
    gfxtest::LogCapture log;

    auto renderer = std::make_unique<mwRenderer::RenderResourceManager>(manager.get());
    std::vector<mwRenderer::SharedPtr<mwRenderer::ShaderModule>> modules;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Effect>> effects;
    const std::string file = std::string(MW_TEST_SOURCE_DIR) + "/data/effectcreation/draw.json";
    ASSERT_TRUE(mwRenderer::createEffects(*renderer, {file}, modules, effects, cache.string() + "/"))
        << log.text();
    ASSERT_EQ(effects.size(), 1u);
    mwRenderer::Effect* effect = effects[0].get();
    ASSERT_NE(effect->getGraphicsShaderPipeline(), nullptr);
    ASSERT_EQ(effect->getDescriptorSetCount(), 1u);
    const mwRenderer::Effect::VertexShaderInput* inputs = nullptr;
    std::uint64_t inputCount = 0;
    effect->getVertexInputLayout(inputs, inputCount);
    // The vertex layout below has room for a single attribute, so the test stops here if the
    // shader reads more or fewer inputs.
    ASSERT_EQ(inputCount, 1u);
    EXPECT_EQ(inputs[0].semantic, 0u); // position

    // Two colour records 256 bytes apart; the draw picks the second through its dynamic offset. A quad over
    // the left half of the target.
    _MwBuffer* uniforms = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_UNIFORM, 512);
    _MwBuffer* vertices = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_VERTEX, 4 * 8);
    _MwBuffer* indices = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_INDEX, 6 * 4);
    place();
    std::vector<float> colours(128, 0.0f);
    // Red sits in the first record as the wrong answer: if the dynamic offset were ignored, the
    // left half would come out red instead of green.
    float const red[4] = {1, 0, 0, 1};
    float const green[4] = {0, 1, 0, 1};
    std::memcpy(&colours[0], red, sizeof(red));
    std::memcpy(&colours[64], green, sizeof(green));
    ASSERT_TRUE(manager->uploadBuffer(uniforms, 0, 512, colours.data()));
    // Four corners of two floats each. In clip space x runs from -1 to 0, which covers columns 0
    // to 7 of 16, and y covers the full height.
    float const quad[8] = {-1, -1, 0, -1, 0, 1, -1, 1};
    ASSERT_TRUE(manager->uploadBuffer(vertices, 0, sizeof(quad), quad));
    std::uint32_t const quadIndices[6] = {0, 1, 2, 0, 2, 3};
    ASSERT_TRUE(manager->uploadBuffer(indices, 0, sizeof(quadIndices), quadIndices));

    _MwDescriptorSet* set = nullptr;
    effect->allocateDescriptorSets(0, &set, 1);
    ASSERT_NE(set, nullptr);
    // The descriptor spans one record of four floats and starts at the beginning of the buffer;
    // choosing the record is left to the dynamic offset of the draw.
    std::uint64_t const zero = 0, size = 16;
    MwDescriptorUpdate update;
    update.buffers = &uniforms;
    update.descriptorCount = 1;
    update.binding = 0;
    update.offsets = &zero;
    update.sizes = &size;
    mwSetDescriptorBindings(manager.get(), set, &update, 1);

    MwCommandGroup* group = mwCreateCommandGroup(pipeline.get(), "scene");
    FrameGraphResourceDefinition const slots[] = {
        createImageDefinition("colour", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE,
                              MW_IMAGE_USAGE_COLOR_ATTACHMENT, MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1, 1,
                              kSize, kSize, 1),
    };
    MwRenderNode* node = mwCreateRenderNode(group, "scene", slots, 1);
    MwClearValue clear{};
    // Blue and alpha are set to 1 while the braces above left red and green at 0, so untouched
    // pixels differ from both colour records.
    clear.color.float32[2] = 1.0f;
    clear.color.float32[3] = 1.0f;
    mwSetRenderNodeClear(node, 0, clear);
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));

    MwViewportState viewport;
    MwScissorState scissor;
    MwRasterizationState raster;
    // With culling off, the winding of the two triangles cannot make the quad disappear.
    raster.cullMode = MW_CULL_MODE_NONE;
    MwMultisampleState multisample;
    MwDepthStencilState depthStencil;
    MwColorBlendAttachmentState blendAttachment;
    MwColorBlendState blend;
    blend.colorBlendAttachmentCount = 1;
    blend.colorBlendAttachments = &blendAttachment;
    std::uint32_t dynamicStates = 0;
    MwRenderTechniqueData const technique{&viewport,     &scissor, &raster,       &multisample,
                                          &depthStencil, &blend,   &dynamicStates};
    // The vertex layout follows the effect's inputs: one two-float attribute per input location.
    std::uint32_t const formats[1] = {MW_FORMAT_RG32_FLOAT};
    // The location comes from the reflected input and is not written out here, so the vertex
    // layout keeps matching the shader.
    std::uint32_t const locations[1] = {inputs[0].location};
    std::uint32_t const offsets[1] = {0};
    MwRecorderVertexBufferLayout const vertexBuffer{formats, locations, offsets, 1, 0, 8};
    MwCommandRecorderVertexLayout const vertexLayout{&vertexBuffer, 1, MW_PRIMITIVE_TOPOLOGY_TRIANGLES};
    // This is the layout of the effect's set 0, the same index the descriptor set was allocated
    // from, so the set fits the recorder.
    MwCommandRecorderDescriptorLayoutDefinition const layout{effect->getDescriptorSetLayoutHandle(0), 0};
    MwRenderCommandRecorder* recorder = mwCreateRenderCommandRecorder(
        node, technique, &layout, 1, effect->getGraphicsShaderPipeline(), vertexLayout);
    ASSERT_NE(recorder, nullptr);
    // A recorder can exist without a usable pipeline state, so this is checked on its own before
    // any frame is drawn.
    ASSERT_TRUE(recorder->metalPipelineState);

    DrawScene scene{node, recorder, vertices, indices, set};
    mwSetCommandGroupCallback(group, recordDraw, &scene);
    for (int f = 0; f < 3; ++f) {
        runFrame();
    }
    // The device may still be working on the last frames, so the texture is read only after they
    // have finished.
    waitForAllSlots();

    std::vector<std::uint8_t> const pixels =
        gfxtest::readTexture(device.get(), node->getRenderTargetResource(0)->texture.get(), 0, 0);
    ASSERT_EQ(pixels.size(), kSize * kSize * 4u);
    int wrong = 0;
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            // Green from the dynamic offset on the left, the blue clear on the right.
            std::uint8_t const expected[4] = {0, std::uint8_t(x < kSize / 2 ? 255 : 0),
                                              std::uint8_t(x < kSize / 2 ? 0 : 255), 255};
            // The comparison is exact. Each mismatch is counted because the increment comes before
            // the limit is tested, but only the first four are printed.
            if (std::memcmp(&pixels[(y * kSize + x) * 4], expected, 4) != 0 && ++wrong <= 4) {
                const std::uint8_t* p = &pixels[(y * kSize + x) * 4];
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << int(p[0]) << " " << int(p[1]) << " "
                              << int(p[2]) << " " << int(p[3]);
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));
    EXPECT_FALSE(log.contains("[ERROR]"));

    // The scheduler lets go of the pipeline before it is destroyed. The descriptor set then goes
    // back while its effect still exists, and the renderer goes last, after the effects and
    // modules created through it.
    mwSetActivePipeline(scheduler.get(), nullptr);
    pipeline.reset();
    effect->deallocateDescriptorSets(0, &set, 1);
    effects.clear();
    modules.clear();
    renderer.reset();
}

} // namespace
