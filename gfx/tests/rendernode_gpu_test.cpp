// Render nodes on the device (lavapipe, validation on): an indexed, textured mesh drawn through a recorder
// and a bundle recorded on a pipeline worker, with a dynamic uniform offset and per-draw viewport and
// scissor, read back per pixel; storage and integer attachment clears; a recorder with an unsupported
// sample count draws nothing.

#include "gfx/RenderNode.h"

#include "node_test_support.h"

#include <array>
#include <cstring>
#include <thread>

namespace {

using namespace mwGfx;
using gfxtest::LogCapture;
using gfxtest::Watchdog;
using nodetest::NodeGpuTest;

// Side of the square target in pixels. The expected images split it into halves and quarters (8
// and 12 of 16), so it should stay a multiple of 4.
constexpr std::uint32_t kSize = 16;

// Positions are already in clip space. The fixed depth of 0.5 passes the "less" test against a
// depth clear of 1.0. The tint comes from the uniform record that the draw's dynamic offset
// selects.
const char* const kTexturedVertex = R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(set = 0, binding = 0) uniform Draw { vec4 tint; } draw;
layout(location = 0) out vec2 vUv;
layout(location = 1) out vec4 vTint;
void main() {
    vUv = uv;
    vTint = draw.tint;
    gl_Position = vec4(position, 0.5, 1.0);
}
)";

const char* const kTexturedFragment = R"(#version 450
layout(set = 0, binding = 1) uniform sampler2D image;
layout(location = 0) in vec2 vUv;
layout(location = 1) in vec4 vTint;
layout(location = 0) out vec4 colour;
void main() { colour = texture(image, vUv) * vTint; }
)";

// Takes no vertex attributes, so it works with a recorder whose vertex layout has no buffers.
const char* const kPlainVertex = R"(#version 450
void main() { gl_Position = vec4(float(gl_VertexIndex), 0.0, 0.5, 1.0); }
)";

// The output is unsigned because the attachment it is paired with is RGBA8_UINT; an integer
// attachment needs a shader output of the same kind.
const char* const kUintFragment = R"(#version 450
layout(location = 0) out uvec4 colour;
void main() { colour = uvec4(9u); }
)";

// The fixed-function records of a technique; they outlive every recorder made from them.
struct Technique {
    MwViewportState viewport;
    MwScissorState scissor;
    MwRasterizationState raster;
    MwMultisampleState multisample;
    MwDepthStencilState depthStencil;
    MwColorBlendAttachmentState blendAttachment;
    MwColorBlendState blend;
    // Mask of the states read per draw from MwDynamicStateData instead of from the records above;
    // 0 leaves everything fixed.
    std::uint32_t dynamicStates = 0;

    // The result points into this object, so the Technique has to stay in place while the result
    // is in use. The blend record is wired to its attachment on each call, which keeps a copied
    // Technique from pointing at the original's attachment. One blend attachment matches the
    // single colour attachment of the nodes here.
    MwRenderTechniqueData data() {
        blend.colorBlendAttachmentCount = 1;
        blend.colorBlendAttachments = &blendAttachment;
        return {&viewport, &scissor, &raster, &multisample, &depthStencil, &blend, &dynamicStates};
    }
};

struct Rgba {
    std::uint8_t r, g, b, a;
};

// What the draw callback records every frame.
struct DrawScene {
    // Handed to the callback as its void pointer, so it has to outlive the last frame that
    // records.
    MwRenderNode* node = nullptr;
    MwRenderCommandRecorder* recorder = nullptr;
    _MwBuffer* vertexBuffer = nullptr;
    _MwBuffer* indexBuffer = nullptr;
    _MwDescriptorSet* set = nullptr;
    // Kept here because the per-draw states point at these elements.
    std::array<MwViewport, 2> viewports{};
    std::array<MwRect2D, 2> scissors{};
    // One entry per callback run, added without a lock. The main thread reads it only after
    // waiting for all slots.
    std::vector<std::thread::id> threads;
};

// Runs on a pipeline worker once per frame. Entry i of every array below belongs to draw i.
void recordDraws(void* data) {
    auto* scene = static_cast<DrawScene*>(data);
    scene->threads.push_back(std::this_thread::get_id());
    // Draw 0: the first quad over the whole target, kept to the left half by its scissor. Draw 1: the
    // second quad (indices from 6, vertices from 4) in a viewport over the bottom half, kept to the right
    // half, tinted by the uniform record 256 bytes in.
    MwDynamicStateData states[2];
    states[0].viewports = &scene->viewports[0];
    states[0].viewportCount = 1;
    states[0].scissors = &scene->scissors[0];
    states[0].scissorCount = 1;
    states[1].viewports = &scene->viewports[1];
    states[1].viewportCount = 1;
    states[1].scissors = &scene->scissors[1];
    states[1].scissorCount = 1;
    // Six indices make one quad of two triangles.
    std::uint32_t const indexCounts[2] = {6, 6};
    _MwBuffer* const vertexBuffers[2] = {scene->vertexBuffer, scene->vertexBuffer};
    std::uint32_t const vertexOffsets[2] = {0, 0};
    _MwBuffer* const indexBuffers[2] = {scene->indexBuffer, scene->indexBuffer};
    _MwDescriptorSet* const sets[2] = {scene->set, scene->set};
    // Each draw's set has one dynamic uniform buffer, so there is one offset per draw. Draw 0
    // reads the white tint at byte 0, draw 1 the half tint at byte 256.
    std::uint32_t const dynamicOffsets[2] = {0, 256};
    // The index values repeat 0 to 3 for both quads, and the base vertex tells them apart: index
    // entry 8 holds 2, and 2 + 4 selects vertex 6, the third corner of the second quad.
    std::uint32_t const firstIndices[2] = {0, 6};
    std::uint32_t const baseVertices[2] = {0, 4};

    MwRenderCommandBundle* bundle = mwGetTemporaryRenderCommandBundle(scene->node);
    // Set on the recorder before the batch, so that the draws recorded next pick up states[0] and
    // states[1].
    mwSetRenderDynamicState(scene->recorder, states);
    mwDrawBatch(scene->recorder, bundle, indexCounts, vertexBuffers, vertexOffsets, indexBuffers, sets,
                dynamicOffsets, firstIndices, baseVertices, 2, std::size(sets), std::size(dynamicOffsets));
    // Finalized explicitly before submission here, while the other callbacks submit directly, so
    // the tests go through both routes.
    mwFinalizeRenderCommandBundle(scene->node, bundle);
    mwSubmitRenderCommandBundle(scene->node, bundle);
}

// One step of tolerance covers rounding: a tint of 0.5 gives 127.5 of 255, which may be stored as
// 127 or 128.
bool near(std::uint8_t a, int b) {
    return std::abs(int(a) - b) <= 1;
}

// A render node with a kSize x kSize RGBA8 colour attachment (slot 0) and a D32 depth attachment (slot 1).
MwRenderNode* newColourDepthNode(MwCommandGroup* group, char const* name) {
    // The order fixes the slot numbers used for clears and render target look-ups. Depth is
    // READ_WRITE because the depth test reads what earlier draws wrote.
    FrameGraphResourceDefinition const slots[] = {
        createImageDefinition("colour", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE,
                              MW_IMAGE_USAGE_COLOR_ATTACHMENT, MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1, 1,
                              kSize, kSize, 1),
        createImageDefinition("depth", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_READ_WRITE,
                              MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT, MW_IMAGE_TYPE_2D, MW_FORMAT_D32_FLOAT,
                              1, 1, kSize, kSize, 1),
    };
    return mwCreateRenderNode(group, name, slots, 2);
}

class RenderNodeGpu : public NodeGpuTest {};

// Checks the whole path from upload to pixel. Each of the two draws is confined to its own half of
// the target, so a wrong offset, viewport, scissor, base vertex or first index shows up as a wrong
// colour in a known region.
TEST_F(RenderNodeGpu, DrawsAnIndexedTexturedMeshWithDynamicOffsetsViewportsAndScissors) {
    Watchdog watchdog("textured draw");
    // Starts before any resource is made, so an error logged during set-up also fails the check at
    // the end.
    LogCapture log;

    // Resources: a 2x2 texture (red, green / blue, white), two uniform records, two quads, twelve indices.
    _MwImage* texture = newImage(MW_IMAGE_USAGE_UPLOAD | MW_IMAGE_USAGE_SAMPLED, MW_FORMAT_RGBA8_UNORM, 2, 2);
    // Two records 256 bytes apart, though the shader reads only 16 bytes of each. Dynamic uniform
    // offsets must be aligned, and 256 is the largest alignment Vulkan lets a device require.
    _MwBuffer* uniforms = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_UNIFORM, 512);
    _MwBuffer* vertices = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_VERTEX, 8 * 16);
    _MwBuffer* indices = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_INDEX, 12 * 4);
    // The uploads below need memory behind the resources, so placing comes first.
    place();
    std::uint8_t const texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    TexelData const level(texels, sizeof(texels), 2, 2, MW_FORMAT_RGBA8_UNORM);
    TexelData const* levels[1] = {&level};
    ASSERT_TRUE(manager->uploadImageArray(texture, 1, 1, levels));
    // 128 floats are 512 bytes, so element 64 is byte 256, the start of the second record.
    std::vector<float> uniformBytes(128, 0.0f);
    float const white[4] = {1, 1, 1, 1};
    float const half[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    std::memcpy(&uniformBytes[0], white, sizeof(white));
    std::memcpy(&uniformBytes[64], half, sizeof(half));
    ASSERT_TRUE(manager->uploadBuffer(uniforms, 0, 512, uniformBytes.data()));
    // position x, y, uv u, v; NDC +y up, v down.
    float const quad[16] = {-1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
    // Sized in floats: four per vertex and eight vertices. The second quad starts at float 16,
    // which is vertex 4.
    float vertexBytes[32];
    std::memcpy(vertexBytes, quad, sizeof(quad));
    std::memcpy(vertexBytes + 16, quad, sizeof(quad));
    ASSERT_TRUE(manager->uploadBuffer(vertices, 0, sizeof(vertexBytes), vertexBytes));
    // Corners run bottom left, bottom right, top right, top left, so both triangles of a quad turn
    // counter-clockwise with y up and survive back-face culling.
    std::uint32_t const indexBytes[12] = {0, 1, 2, 0, 2, 3, 0, 1, 2, 0, 2, 3};
    ASSERT_TRUE(manager->uploadBuffer(indices, 0, sizeof(indexBytes), indexBytes));

    _MwDescriptorSet* set =
        newSet({{MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_VERTEX, 1, 0, 1},
                {MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, MW_SHADER_STAGE_FRAGMENT, 1, 1, 1}});
    _MwImageView* view = newView(texture);
    _MwSampler* sampler = newSampler();
    // The range is one record, not the whole buffer, because the dynamic offset is added to it: at
    // offset 256 it ends exactly at byte 512, the end of the buffer.
    std::uint64_t const zero = 0, size = 256;
    // The updates hold pointers to locals, which must stay alive until setDescriptorBindings has
    // run.
    MwDescriptorUpdate updates[2];
    updates[0].buffers = &uniforms;
    updates[0].descriptorCount = 1;
    updates[0].binding = 0;
    updates[0].offsets = &zero;
    updates[0].sizes = &size;
    updates[1].imageViews = &view;
    updates[1].samplers = &sampler;
    updates[1].descriptorCount = 1;
    updates[1].binding = 1;
    setDescriptorBindings(set, 2, updates);

    _MwGraphicsShaderPipeline* shaders = newGraphicsPipeline(kTexturedVertex, kTexturedFragment);
    ASSERT_NE(shaders, nullptr);
    // The vertex stage's uniform buffer takes Metal buffer 0, so the vertex buffer is buffer 1.
    ASSERT_EQ(shaders->vertex.shader.buffers.size(), 1u);

    MwCommandGroup* group = mwCreateCommandGroup(pipeline.get(), "scene");
    MwRenderNode* node = newColourDepthNode(group, "scene");
    MwClearValue colourClear{};
    // Kind 0 selects the colour value and kind 1 the depth value; component type 0 selects the
    // float32 members. Blue 0.25 is 63.75 of 255 and is expected as 64.
    colourClear.kind = 0;
    colourClear.color.componentType = 0;
    colourClear.color.float32[0] = 0.0f;
    colourClear.color.float32[1] = 0.0f;
    colourClear.color.float32[2] = 0.25f;
    colourClear.color.float32[3] = 1.0f;
    // The colour clear is set through the pipeline by resource handle and the depth clear through
    // the node by slot number, so both ways are tested. Both come before compilation.
    mwSetNodeResourceClear(pipeline.get(), mwGetRenderNodeImageResourceHandle(node, 0), colourClear);
    MwClearValue depthClear{};
    depthClear.kind = 1;
    depthClear.depthStencil.depth = 1.0f;
    mwSetRenderNodeClear(node, 1, depthClear);
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));
    // One render target for each of the two slots. The recorder is made only after this, against
    // the compiled node.
    ASSERT_EQ(node->renderTargets.size(), 2u);

    Technique technique;
    technique.depthStencil.depthTestEnable = 1;
    technique.depthStencil.depthWriteEnable = 1;
    technique.depthStencil.depthCompareOp = 1;     // less
    technique.raster.cullMode = MW_CULL_MODE_BACK; // the quads wind counter-clockwise: front faces
    technique.dynamicStates = MW_DYNAMIC_STATE_VIEWPORT | MW_DYNAMIC_STATE_SCISSOR;
    // Two attributes of 8 bytes each, position at byte 0 and uv at byte 8, which gives the stride
    // of 16 passed below.
    std::uint32_t const formats[2] = {MW_FORMAT_RG32_FLOAT, MW_FORMAT_RG32_FLOAT};
    std::uint32_t const locations[2] = {0, 1};
    std::uint32_t const offsets[2] = {0, 8};
    MwRecorderVertexBufferLayout const vertexBuffer{formats, locations, offsets, 2, 0, 16};
    MwCommandRecorderVertexLayout const vertexLayout{&vertexBuffer, 1, MW_PRIMITIVE_TOPOLOGY_TRIANGLES};
    MwCommandRecorderDescriptorLayoutDefinition const layoutDefinition{set->layout, 0};
    MwRenderCommandRecorder* recorder =
        mwCreateRenderCommandRecorder(node, technique.data(), &layoutDefinition, 1, shaders, vertexLayout);
    ASSERT_TRUE(recorder->metalPipelineState);
    ASSERT_TRUE(recorder->metalDepthStencilState);
    EXPECT_EQ(recorder->vertexStrides, std::vector<std::uint64_t>{16});

    DrawScene scene;
    scene.node = node;
    scene.recorder = recorder;
    scene.vertexBuffer = vertices;
    scene.indexBuffer = indices;
    scene.set = set;
    scene.viewports[0] = {0, 0, float(kSize), float(kSize), 0, 1};
    // The second viewport starts at row 8 and is 8 rows high, so the full quad and its texture are
    // squeezed into the bottom half.
    scene.viewports[1] = {0, float(kSize / 2), float(kSize), float(kSize / 2), 0, 1};
    scene.scissors[0] = {0, 0, kSize / 2, kSize};
    scene.scissors[1] = {int(kSize / 2), 0, kSize / 2, kSize};
    // The group is given the address of a local, so all frames have to be finished before the test
    // body returns.
    mwSetCommandGroupCallback(group, recordDraws, &scene);

    // Four frames against three slots, so one slot is used a second time.
    for (int f = 0; f < 4; ++f) {
        runFrame();
    }
    waitForAllSlots();

    // gtest runs this body on the main thread, so a matching id would mean that the callback was
    // run in place.
    for (std::thread::id id : scene.threads) {
        EXPECT_NE(id, std::this_thread::get_id()) << "bundles were recorded on the main thread";
    }
    ASSERT_EQ(scene.threads.size(), 4u);
    // The result is read only after the wait above, because readTexture submits on a queue of its
    // own.
    std::vector<std::uint8_t> const pixels =
        gfxtest::readTexture(device.get(), node->getRenderTargetResource(0)->texture.get(), 0, 0);
    ASSERT_EQ(pixels.size(), kSize * kSize * 4u);
    int wrong = 0;
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            Rgba expected{0, 0, 64, 255}; // the clear, right half above the second viewport
            if (x < kSize / 2) {
                // Draw 0 stretches the texture over the full target and keeps the left half, so
                // the left texels show: red above row 8, blue below. Draw 1 shows the right texels
                // in rows 8 to 15: green up to row 11, then white, both halved by the tint to 128.
                expected = y < kSize / 2 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
            } else if (y >= kSize / 2) {
                expected = y < kSize * 3 / 4 ? Rgba{0, 128, 0, 255} : Rgba{128, 128, 128, 255};
            }
            std::uint8_t const* p = &pixels[(y * kSize + x) * 4];
            if (!(near(p[0], expected.r) && near(p[1], expected.g) && near(p[2], expected.b) &&
                  near(p[3], expected.a))) {
                // Every wrong pixel is counted but only the first eight are printed, which keeps a
                // fully wrong image readable.
                if (++wrong <= 8) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << int(p[0]) << " " << int(p[1])
                                  << " " << int(p[2]) << " " << int(p[3]) << ", expected " << int(expected.r)
                                  << " " << int(expected.g) << " " << int(expected.b) << " "
                                  << int(expected.a);
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));
    EXPECT_FALSE(log.contains("[ERROR]"));
}

// The corners are (-1, -1), (3, -1) and (-1, 3): one oversized triangle that covers the whole
// target, so the scissor alone decides which pixels a draw touches.
const char* const kTriangleVertex = R"(#version 450
void main() {
    vec2 corner = vec2(gl_VertexIndex == 1 ? 3.0 : -1.0, gl_VertexIndex == 2 ? 3.0 : -1.0);
    gl_Position = vec4(corner, 0.5, 1.0);
}
)";

const char* const kWhiteFragment = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0); }
)";

// The states are filled once by the test and reused unchanged by every frame; each points at its
// own element of scissors, so the object must not be moved.
struct BiasScene {
    MwRenderNode* node = nullptr;
    MwRenderCommandRecorder* recorder = nullptr;
    _MwBuffer* indexBuffer = nullptr;
    _MwDescriptorSet* set = nullptr;
    MwRect2D scissors[3] = {};
    MwDynamicStateData states[3];
};

// Three identical draws of the same triangle, so differences in the image come from the dynamic
// states. Vertex buffers and their offsets are null because the shader takes no attributes, and
// dynamic offsets are null with a count of 0.
void recordBiasedDraws(void* data) {
    auto* scene = static_cast<BiasScene*>(data);
    std::uint32_t const counts[3] = {3, 3, 3}, firsts[3] = {0, 0, 0}, bases[3] = {0, 0, 0};
    _MwBuffer* const indexBuffers[3] = {scene->indexBuffer, scene->indexBuffer, scene->indexBuffer};
    _MwDescriptorSet* const sets[3] = {scene->set, scene->set, scene->set};
    MwRenderCommandBundle* bundle = mwGetTemporaryRenderCommandBundle(scene->node);
    mwSetRenderDynamicState(scene->recorder, scene->states);
    mwDrawBatch(scene->recorder, bundle, counts, nullptr, nullptr, indexBuffers, sets, nullptr, firsts, bases,
                3, std::size(sets), 0);
    mwSubmitRenderCommandBundle(scene->node, bundle);
}

TEST_F(RenderNodeGpu, PerDrawDepthBiasBlendColourAndStencilReferences) {
    Watchdog watchdog("dynamic state");
    LogCapture log;
    _MwBuffer* indices = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_INDEX, 16);
    place();
    std::uint32_t const indexBytes[3] = {0, 1, 2};
    ASSERT_TRUE(manager->uploadBuffer(indices, 0, sizeof(indexBytes), indexBytes));

    MwCommandGroup* group = mwCreateCommandGroup(pipeline.get(), "bias");
    MwRenderNode* node = newColourDepthNode(group, "bias");
    // Kind and component type stay 0, a float colour. Only alpha is set, so undrawn pixels are
    // opaque black.
    MwClearValue colourClear{};
    colourClear.color.float32[3] = 1.0f;
    mwSetRenderNodeClear(node, 0, colourClear);
    MwClearValue depthClear{};
    depthClear.kind = 1;
    depthClear.depthStencil.depth = 0.5f; // the triangle's own depth: it passes "less" only when biased
    mwSetRenderNodeClear(node, 1, depthClear);
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));

    _MwGraphicsShaderPipeline* shaders = newGraphicsPipeline(kTriangleVertex, kWhiteFragment);
    ASSERT_NE(shaders, nullptr);
    Technique technique;
    technique.depthStencil.depthTestEnable = 1;
    technique.depthStencil.depthCompareOp = 1; // less
    // The fragment's colour is replaced by the blend colour.
    technique.blendAttachment.blendEnable = 1;
    // Source times constant plus destination times zero: the shader's white becomes exactly the
    // constant, so draw 0 writes (0, 0, 1).
    technique.blendAttachment.srcColorBlendFactor = 10; // constant colour
    technique.blendAttachment.dstColorBlendFactor = 0;
    technique.blendAttachment.srcAlphaBlendFactor = 1;
    // The viewport is not in the mask, so the states leave their viewport fields alone and the
    // technique's record applies.
    technique.dynamicStates = MW_DYNAMIC_STATE_SCISSOR | MW_DYNAMIC_STATE_DEPTH_BIAS |
                              MW_DYNAMIC_STATE_BLEND_CONSTANTS | MW_DYNAMIC_STATE_STENCIL_REFERENCE;
    MwCommandRecorderVertexLayout const noBuffers{nullptr, 0, MW_PRIMITIVE_TOPOLOGY_TRIANGLES};
    BiasScene scene;
    scene.node = node;
    scene.recorder = mwCreateRenderCommandRecorder(node, technique.data(), nullptr, 0, shaders, noBuffers);
    ASSERT_TRUE(scene.recorder->metalPipelineState);
    scene.indexBuffer = indices;
    scene.set = newSet({});
    // Left half biased towards the viewer in blue; right half unbiased (hidden); bottom right biased in
    // red.
    scene.scissors[0] = {0, 0, kSize / 2, kSize};
    scene.scissors[1] = {int(kSize / 2), 0, kSize / 2, kSize};
    scene.scissors[2] = {int(kSize / 2), int(kSize / 2), kSize / 2, kSize / 2};
    float const colours[3][4] = {{0, 0, 1, 1}, {0, 1, 0, 1}, {1, 0, 0, 1}};
    // Negative values move the triangle towards the viewer. For a float depth buffer Vulkan's bias
    // unit at depth 0.5 is 2 to the power -24, so -1000 shifts the depth by about 0.00006, enough
    // to pass "less" against 0.5.
    float const bias[3] = {-1000.0f, 0.0f, -1000.0f};
    for (int i = 0; i < 3; ++i) {
        MwDynamicStateData& state = scene.states[i];
        state.scissors = &scene.scissors[i];
        state.scissorCount = 1;
        state.depthBiasConstant = bias[i];
        std::copy(colours[i], colours[i] + 4, state.blendConstants);
        // A D32 depth attachment has no stencil part, so these values cannot change a pixel; they
        // exercise the setting of two different references under validation.
        state.frontStencilReference = 3;
        state.backStencilReference = 4;
    }
    mwSetCommandGroupCallback(group, recordBiasedDraws, &scene);
    for (int f = 0; f < 2; ++f) {
        runFrame();
    }
    waitForAllSlots();

    std::vector<std::uint8_t> const pixels =
        gfxtest::readTexture(device.get(), node->getRenderTargetResource(0)->texture.get(), 0, 0);
    int wrong = 0;
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            // Blue on the left from draw 0, the black clear at the upper right where draw 1 fails
            // the depth test, and red at the lower right from draw 2. Alpha is not compared.
            Rgba expected = x < kSize / 2   ? Rgba{0, 0, 255, 255}
                            : y < kSize / 2 ? Rgba{0, 0, 0, 255}
                                            : Rgba{255, 0, 0, 255};
            std::uint8_t const* p = &pixels[(y * kSize + x) * 4];
            if (!(near(p[0], expected.r) && near(p[1], expected.g) && near(p[2], expected.b))) {
                if (++wrong <= 8) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << int(p[0]) << " " << int(p[1])
                                  << " " << int(p[2]);
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(log.contains("[ERROR]"));
}

// One render node with an unsigned-integer colour attachment and two storage images, one of odd extent
// with two mips.
struct ClearScene {
    // The test fills this struct by position, so the order of the members matters.
    MwRenderNode* node = nullptr;
    MwRenderCommandRecorder* recorder = nullptr;
    _MwBuffer* indexBuffer = nullptr;
    _MwDescriptorSet* set = nullptr;
};

// Records through a recorder that has no pipeline state. The bundle is still submitted, so the
// frame has to cope with one whose draw was skipped.
void recordRejectedDraw(void* data) {
    auto* scene = static_cast<ClearScene*>(data);
    std::uint32_t const count = 3, first = 0, base = 0, dynamicOffset = 0;
    _MwDescriptorSet* const sets[1] = {scene->set};
    MwRenderCommandBundle* bundle = mwGetTemporaryRenderCommandBundle(scene->node);
    mwDrawBatch(scene->recorder, bundle, &count, nullptr, nullptr, &scene->indexBuffer, sets, &dynamicOffset,
                &first, &base, 1, std::size(sets), 1);
    mwSubmitRenderCommandBundle(scene->node, bundle);
}

TEST_F(RenderNodeGpu, ClearsStorageImagesWholeAndIntegerAttachmentsInTheirOwnKind) {
    Watchdog watchdog("clears");
    LogCapture log;
    _MwBuffer* indices = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_INDEX, 16);
    place();
    std::uint32_t const indexBytes[4] = {0, 1, 2, 0};
    ASSERT_TRUE(manager->uploadBuffer(indices, 0, sizeof(indexBytes), indexBytes));

    MwCommandGroup* group = mwCreateCommandGroup(pipeline.get(), "clears");
    // Slot 0 is cleared as an attachment, slots 1 and 2 as storage images. "odd" has 7 x 5 texels
    // and two mips, so its second level rounds down to 3 x 2.
    FrameGraphResourceDefinition const slots[] = {
        createImageDefinition("ids", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE,
                              MW_IMAGE_USAGE_COLOR_ATTACHMENT, MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UINT, 1, 1,
                              4, 4, 1),
        createImageDefinition("odd", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE, MW_IMAGE_USAGE_STORAGE,
                              MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1, 2, 7, 5, 1),
        createImageDefinition("counts", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE, MW_IMAGE_USAGE_STORAGE,
                              MW_IMAGE_TYPE_2D, MW_FORMAT_R32_UINT, 1, 1, 3, 3, 1),
    };
    MwRenderNode* node = mwCreateRenderNode(group, "clears", slots, 3);
    MwClearValue ids{};
    // Component type 2 selects the uint32 members, as an unsigned attachment needs. Four different
    // values also reveal swapped channels.
    ids.color.componentType = 2;
    ids.color.uint32[0] = 1;
    ids.color.uint32[1] = 2;
    ids.color.uint32[2] = 3;
    ids.color.uint32[3] = 200;
    mwSetRenderNodeClear(node, 0, ids);
    // An 8-bit normalised storage image given unsigned components: 255, 128, 0, 255 of 255.
    MwClearValue odd{};
    odd.color.componentType = 2;
    odd.color.uint32[0] = 255;
    odd.color.uint32[1] = 128;
    odd.color.uint32[2] = 0;
    odd.color.uint32[3] = 255;
    mwSetRenderNodeClear(node, 1, odd);
    MwClearValue counts{};
    counts.color.componentType = 2;
    // Larger than 65535, so a clear that kept only 16 bits would read back as 4464.
    counts.color.uint32[0] = 70000;
    mwSetRenderNodeClear(node, 2, counts);
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));

    _MwGraphicsShaderPipeline* shaders = newGraphicsPipeline(kPlainVertex, kUintFragment);
    ASSERT_NE(shaders, nullptr);
    _MwDescriptorSet* set = newSet({});
    Technique technique;
    technique.multisample.rasterizationSamples = 4;
    technique.scissor.scissorCount = 0;
    MwCommandRecorderVertexLayout const noBuffers{nullptr, 0, MW_PRIMITIVE_TOPOLOGY_TRIANGLES};
    // Four samples on single-sampled attachments: refused with a log line; its draws are skipped.
    MwRenderCommandRecorder* recorder =
        mwCreateRenderCommandRecorder(node, technique.data(), nullptr, 0, shaders, noBuffers);
    // Creation still returns a recorder, just one without a pipeline state, so the callback can
    // use it.
    EXPECT_FALSE(recorder->metalPipelineState);
    EXPECT_TRUE(log.contains("sample count 4"));
    // Every recorder adds the node's storage clears; the attachment is cleared by the render pass.
    EXPECT_EQ(node->storageClears.size(), 2u);

    ClearScene scene{node, recorder, indices, set};
    mwSetCommandGroupCallback(group, recordRejectedDraw, &scene);
    for (int f = 0; f < 2; ++f) {
        runFrame();
    }
    waitForAllSlots();
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));

    std::vector<std::uint8_t> const attachment =
        gfxtest::readTexture(device.get(), node->getImageSlotDefinition(0).view->texture.get(), 0, 0);
    // Four bytes per texel. ASSERT ends the test at the first wrong texel instead of counting
    // them.
    for (std::size_t i = 0; i < attachment.size(); i += 4) {
        ASSERT_EQ(attachment[i], 1u) << "texel " << i / 4; // not 9: nothing was drawn
        ASSERT_EQ(attachment[i + 1], 2u);
        ASSERT_EQ(attachment[i + 2], 3u);
        ASSERT_EQ(attachment[i + 3], 200u);
    }
    mtl::Texture* oddTexture = node->getImageSlotDefinition(1).view->texture.get();
    // Both levels are read, because a clear that reached only the first would leave the second
    // untouched. The expected sizes are 140 and 24 bytes.
    for (std::uint32_t mip = 0; mip < 2; ++mip) {
        std::vector<std::uint8_t> const texels = gfxtest::readTexture(device.get(), oddTexture, mip, 0);
        ASSERT_EQ(texels.size(), (mip == 0 ? 7u * 5u : 3u * 2u) * 4u);
        for (std::size_t i = 0; i < texels.size(); i += 4) {
            ASSERT_EQ(texels[i], 255u) << "mip " << mip << " texel " << i / 4;
            ASSERT_EQ(texels[i + 1], 128u) << "mip " << mip << " texel " << i / 4;
            ASSERT_EQ(texels[i + 2], 0u);
            ASSERT_EQ(texels[i + 3], 255u);
        }
    }
    std::vector<std::uint8_t> const countTexels =
        gfxtest::readTexture(device.get(), node->getImageSlotDefinition(2).view->texture.get(), 0, 0);
    for (std::size_t i = 0; i < countTexels.size(); i += 4) {
        // Copied out because the read-back is a byte vector; one R32 texel is four of its bytes.
        std::uint32_t value = 0;
        std::memcpy(&value, &countTexels[i], 4);
        ASSERT_EQ(value, 70000u) << "texel " << i / 4;
    }
}

} // namespace
