// Compute nodes on the device (lavapipe, validation on): a dispatch whose work-group size is chosen when
// its recorder is made, through a dynamic storage-buffer offset, read back; recorders replaced and
// destroyed; bundles kept until their frame slot comes round again.

#include "gfx/ComputeNode.h"
#include "gfx/RenderNode.h"

#include "node_test_support.h"

#include <cstring>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

using namespace mwGfx;
using gfxtest::LogCapture;
using gfxtest::Watchdog;
using nodetest::NodeGpuTest;

// The output slot holds 256 uint values. The dispatch writes 4 groups * 8 threads = 32 of them,
// bytes 256 to 383, so most of the slot stays unwritten and only that window is compared.
constexpr std::uint64_t kOutputBytes = 1024;
// In bytes, because that is what the dispatch takes. The check divides by 4, so the shader's
// values[0] is element 64 of the data read back.
constexpr std::uint32_t kDynamicOffset = 256;
constexpr std::uint32_t kGroups = 4;

// The local size comes from specialization constants 0, 1 and 2, so the source alone fixes no
// work-group size. Each value carries that size in its thousands: with base 7 and a width of 8,
// invocation 3 writes 7 + 8000 + 3 = 8010, while a width of 4 would give 4010.
const char* const kComputeSource = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(set = 0, binding = 0) uniform Params { uint base; } params;
layout(set = 0, binding = 1) buffer Out { uint values[]; } result;
void main() {
    uint i = gl_GlobalInvocationID.x;
    result.values[i] = params.base + 1000u * gl_WorkGroupSize.x + i;
}
)";

// Handed to recordDispatch as a bare void pointer, so it has to stay alive and in place until the
// last frame is recorded. The callback appends to liveBundles, and the test reads that list only
// after all slots have been waited for.
struct DispatchScene {
    MwComputeNode* node = nullptr;
    MwComputeCommandRecorder* recorder = nullptr;
    _MwDescriptorSet* set = nullptr;
    std::vector<std::size_t> liveBundles; // bundles of the slot's list before each frame's new one
};

void recordDispatch(void* data) {
    auto* scene = static_cast<DispatchScene*>(data);
    // The size is taken before a bundle is requested; taken afterwards, it would count this
    // frame's own bundle too and each entry would be one higher.
    scene->liveBundles.push_back(scene->node->frameBundles[scene->node->currentFrame].size());
    MwComputeCommandBundle* bundle = mwGetTemporaryComputeCommandBundle(scene->node);
    std::uint32_t const offset = kDynamicOffset;
    // The set has one dynamic binding, so exactly one offset goes with it. It is added to the
    // offset already stored in the descriptor, which moves the write without touching the set.
    mwDispatchCompute(scene->recorder, bundle, kGroups, 1, 1, &scene->set, 1, &offset, 1);
    // This path finalizes the bundle explicitly before submitting it, whereas recordField submits
    // straight after its dispatch.
    mwFinalizeComputeCommandBundle(scene->node, bundle);
    mwSubmitComputeCommandBundle(scene->node, bundle);
}

class ComputeNodeGpu : public NodeGpuTest {};

TEST_F(ComputeNodeGpu, DispatchesWithTheRecordersWorkGroupSize) {
    Watchdog watchdog("compute dispatch");
    LogCapture log;
    _MwBuffer* params = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_UNIFORM, 256);
    place();
    std::uint32_t const base = 7;
    // The uniform data is uploaded once, before the first frame, and all five frames read the same
    // base.
    ASSERT_TRUE(manager->uploadBuffer(params, 0, sizeof(base), &base));

    // No work-group size is passed here. The size arrives with each recorder, which is why this
    // one shader can serve both the 4-wide and the 8-wide recorder below.
    _MwComputeShaderPipeline* shader = newComputePipeline(kComputeSource);
    ASSERT_NE(shader, nullptr);
    ASSERT_TRUE(shader->function);

    MwCommandGroup* group = mwCreateCommandGroup(pipeline.get(), "compute");
    FrameGraphResourceDefinition const slots[] = {createBufferDefinition(
        "out", MW_SHADER_STAGE_COMPUTE, MW_ACCESS_WRITE, MW_BUFFER_USAGE_STORAGE, kOutputBytes)};
    MwComputeNode* node = mwCreateComputeNode(group, "dispatch", slots, 1);
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));

    // Queried after the execution pipeline is compiled. The slot may start anywhere inside its
    // buffer, so both the descriptor and the final readback have to add out.offset.
    MwBufferSlotResource const out = mwGetComputeNodeBufferSlotDefinition(node, 0);
    _MwDescriptorSet* set =
        newSet({{MW_DESCRIPTOR_UNIFORM_BUFFER, MW_SHADER_STAGE_COMPUTE, 1, 0, 1},
                {MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER, MW_SHADER_STAGE_COMPUTE, 1, 1, 3}});
    // These are named variables because the updates keep pointers to them, so they must outlive
    // setDescriptorBindings. The 512-byte range plus the dynamic offset of 256 ends at byte 768,
    // inside the 1024-byte slot.
    std::uint64_t const zero = 0, paramSize = 256, outOffset = out.offset, outSize = 512;
    MwDescriptorUpdate updates[2];
    updates[0].buffers = &params;
    updates[0].descriptorCount = 1;
    updates[0].binding = 0;
    updates[0].offsets = &zero;
    updates[0].sizes = &paramSize;
    _MwBuffer* outBuffer = out.buffer;
    updates[1].buffers = &outBuffer;
    updates[1].descriptorCount = 1;
    updates[1].binding = 1;
    updates[1].offsets = &outOffset;
    updates[1].sizes = &outSize;
    setDescriptorBindings(set, 2, updates);

    // A first recorder of another size, destroyed again: it leaves a null entry and later recorders keep
    // their places; destroying it twice, or a recorder of no node, changes nothing.
    MwComputeCommandRecorder* replaced = mwCreateComputeCommandRecorder(node, shader, nullptr, 0, 4, 1, 1);
    mwDestroyComputeCommandRecorder(node, replaced);
    mwDestroyComputeCommandRecorder(node, replaced);
    // This recorder's width of 8 is the one the expected values rely on; the destroyed one had 4,
    // so picking up the wrong pipeline state would show as 4007 instead of 8007 in the first
    // value.
    MwComputeCommandRecorder* recorder = mwCreateComputeCommandRecorder(node, shader, nullptr, 0, 8, 1, 1);
    ASSERT_TRUE(recorder->pipelineState);
    // Two entries, not one: destroying a recorder clears its place without shrinking the list, so
    // the new recorder is appended at index 1.
    ASSERT_EQ(node->recorders.size(), 2u);
    EXPECT_EQ(node->recorders[0], nullptr);
    EXPECT_EQ(node->recorders[1], recorder);

    DispatchScene scene{node, recorder, set, {}};
    mwSetCommandGroupCallback(group, recordDispatch, &scene);
    // Five frames over three slots run as 0, 1, 2, 0, 1, so slots 0 and 1 come round a second time
    // and slot 2 does not.
    for (int f = 0; f < 5; ++f) {
        runFrame();
    }
    waitForAllSlots();
    // A slot's bundle lives until that slot's next frame start: frames 0-2 find their slot empty, frames
    // 3 and 4 find it emptied again by frameStart.
    EXPECT_EQ(scene.liveBundles, (std::vector<std::size_t>{0, 0, 0, 0, 0}));
    // Five bundles were made, and the second start of slots 0 and 1 dropped one each, which leaves
    // one per slot, three in total.
    EXPECT_EQ(node->frameBundles[0].size() + node->frameBundles[1].size() + node->frameBundles[2].size(),
              5u - 2u);

    std::vector<std::uint8_t> const bytes =
        gfxtest::readBuffer(device.get(), out.buffer->buffer, out.offset, kOutputBytes);
    std::vector<std::uint32_t> values(kOutputBytes / 4);
    std::memcpy(values.data(), bytes.data(), kOutputBytes);
    // Groups times the recorder's width; y and z are 1, so gl_GlobalInvocationID.x runs from 0 to
    // 31 without gaps.
    std::uint32_t const threads = kGroups * 8;
    for (std::uint32_t i = 0; i < threads; ++i) {
        // With base 7 the first value, at element 64, is 8007 and the last, at element 95, is
        // 8038. A dynamic offset that was ignored would have put them at element 0.
        ASSERT_EQ(values[kDynamicOffset / 4 + i], base + 8000u + i) << "value " << i;
    }
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));
    // Correct output is not enough: an error logged at any point since the capture began also
    // fails the test.
    EXPECT_FALSE(log.contains("[ERROR]"));
}

// Each texel stores its own coordinates. Dividing by 255 cancels the scaling of an 8-bit
// normalized format, so x = 3 is stored as exactly 96, and the largest coordinate, 7, gives 224,
// which still fits in a byte.
const char* const kFieldSource = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(set = 0, binding = 0, rgba8) uniform writeonly image2D field;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    imageStore(field, p, vec4(float(p.x) * 32.0 / 255.0, float(p.y) * 32.0 / 255.0, 1.0, 1.0));
}
)";

// One oversized triangle with corners (-1, -1), (3, -1) and (-1, 3) covers the whole clip square.
// The corners come from the vertex index alone, so no vertex buffer is needed, but the index
// buffer must hold 0, 1, 2.
const char* const kFullscreenVertex = R"(#version 450
void main() {
    vec2 corner = vec2(gl_VertexIndex == 1 ? 3.0 : -1.0, gl_VertexIndex == 2 ? 3.0 : -1.0);
    gl_Position = vec4(corner, 0.5, 1.0);
}
)";

// texelFetch addresses the texel by whole pixel coordinates, so the copy is one to one and the
// sampler's filtering has no influence on the result. The binding number 1 must match the layout
// and the update of renderSet.
const char* const kCopyFragment = R"(#version 450
layout(set = 0, binding = 1) uniform sampler2D field;
layout(location = 0) out vec4 colour;
void main() { colour = texelFetch(field, ivec2(gl_FragCoord.xy), 0); }
)";

// A compute node filling a storage image and a render node of another command group copying it into
// its colour attachment in the same frame.
struct ChainScene {
    MwComputeNode* compute = nullptr;
    MwComputeCommandRecorder* computeRecorder = nullptr;
    _MwDescriptorSet* computeSet = nullptr;
    MwRenderNode* render = nullptr;
    MwRenderCommandRecorder* renderRecorder = nullptr;
    _MwDescriptorSet* renderSet = nullptr;
    _MwBuffer* indexBuffer = nullptr;
    // Guards the two thread lists and overlappingFrames, which both recording callbacks change.
    std::mutex mutex;
    std::condition_variable started;
    // Each callback appends one entry per frame, so entry n of both lists belongs to frame n, and
    // the list lengths tell how far each side has come.
    std::vector<std::thread::id> computeThreads, renderThreads;
    // Frames in which each recording saw the other one start while it was itself still recording.
    int overlappingFrames = 0;
};

// Records which thread runs the callback, then waits (bounded) until the other group's callback of the
// same frame has started too: both record at the same time only when they run on different workers.
void meetTheOtherRecording(ChainScene* scene, std::vector<std::thread::id>& mine,
                           std::vector<std::thread::id> const& other) {
    std::unique_lock<std::mutex> lock(scene->mutex);
    // The own entry is added and announced before waiting. If each side waited first, neither
    // would ever see the other arrive.
    mine.push_back(std::this_thread::get_id());
    scene->started.notify_all();
    // In the second frame mine has 2 entries, so the wait ends once other has 2 as well. The wait
    // releases the mutex, which lets the other callback add its entry. If both callbacks share one
    // worker, the first one runs into the two-second limit and goes on.
    bool const met =
        scene->started.wait_for(lock, std::chrono::seconds(2), [&] { return other.size() >= mine.size(); });
    // Only the compute side counts, otherwise a frame in which both sides met would be counted
    // twice.
    if (met && &mine == &scene->computeThreads) {
        ++scene->overlappingFrames;
    }
}

void recordField(void* data) {
    auto* scene = static_cast<ChainScene*>(data);
    meetTheOtherRecording(scene, scene->computeThreads, scene->renderThreads);
    MwComputeCommandBundle* bundle = mwGetTemporaryComputeCommandBundle(scene->compute);
    // 2 x 2 groups of the recorder's 4 x 4 threads cover the 8 x 8 image exactly once. The set has
    // no dynamic binding, hence the null offsets and the count of 0.
    mwDispatchCompute(scene->computeRecorder, bundle, 2, 2, 1, &scene->computeSet, 1, nullptr, 0);
    mwSubmitComputeCommandBundle(scene->compute, bundle);
}

void recordCopy(void* data) {
    auto* scene = static_cast<ChainScene*>(data);
    meetTheOtherRecording(scene, scene->renderThreads, scene->computeThreads);
    std::uint32_t const count = 3, first = 0, base = 0;
    MwRenderCommandBundle* bundle = mwGetTemporaryRenderCommandBundle(scene->render);
    // A single batch of three indices draws the covering triangle; the vertex positions come from
    // the shader, so only the index buffer is passed.
    mwDrawBatch(scene->renderRecorder, bundle, &count, nullptr, nullptr, &scene->indexBuffer,
                &scene->renderSet, nullptr, &first, &base, 1, 1, 0);
    mwSubmitRenderCommandBundle(scene->render, bundle);
}

TEST_F(ComputeNodeGpu, StorageImageWrittenByComputeIsReadByALaterRenderNode) {
    Watchdog watchdog("compute then render");
    LogCapture log;
    _MwBuffer* indices = newBuffer(MW_BUFFER_USAGE_UPLOAD | MW_BUFFER_USAGE_INDEX, 16);
    place();
    std::uint32_t const indexBytes[3] = {0, 1, 2};
    ASSERT_TRUE(manager->uploadBuffer(indices, 0, sizeof(indexBytes), indexBytes));

    // Both callbacks receive a pointer to this object and its mutex, so it must not move or go out
    // of scope while frames are being recorded.
    ChainScene scene;
    scene.indexBuffer = indices;
    MwCommandGroup* computeGroup = mwCreateCommandGroup(pipeline.get(), "compute");
    MwCommandGroup* renderGroup = mwCreateCommandGroup(pipeline.get(), "render");
    FrameGraphResourceDefinition const computeSlots[] = {
        createImageDefinition("field", MW_SHADER_STAGE_COMPUTE, MW_ACCESS_WRITE, MW_IMAGE_USAGE_STORAGE,
                              MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1, 1, 8, 8, 1)};
    scene.compute = mwCreateComputeNode(computeGroup, "field", computeSlots, 1);
    // The read slot leaves its type, format and sizes open and takes them from the slot it is
    // connected to. The colour slot has no source, so it states its own 8 x 8 size.
    FrameGraphResourceDefinition const renderSlots[] = {
        createImageDefinition("field", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_READ, MW_IMAGE_USAGE_SAMPLED,
                              MW_IMAGE_TYPE_NOT_GIVEN, MW_FORMAT_FROM_CONNECTED, 0, 0, 0, 0, 0),
        createImageDefinition("colour", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE,
                              MW_IMAGE_USAGE_COLOR_ATTACHMENT, MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1, 1,
                              8, 8, 1)};
    scene.render = mwCreateRenderNode(renderGroup, "copy", renderSlots, 2);
    // The edge has to exist before the pipeline is compiled, since the read slot has no format or
    // size of its own. It also carries the dependency that puts the copy after the compute write,
    // although the two are recorded in parallel.
    mwCreateEdge(pipeline.get(), mwGetComputeNodeImageResourceHandle(scene.compute, 0),
                 mwGetRenderNodeImageResourceHandle(scene.render, 0));
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));

    _MwComputeShaderPipeline* fieldShader = newComputePipeline(kFieldSource);
    _MwGraphicsShaderPipeline* copyShaders = newGraphicsPipeline(kFullscreenVertex, kCopyFragment);
    ASSERT_NE(fieldShader, nullptr);
    ASSERT_NE(copyShaders, nullptr);
    scene.computeSet = newSet({{MW_DESCRIPTOR_STORAGE_IMAGE, MW_SHADER_STAGE_COMPUTE, 1, 0, 2}});
    // The view is fetched after compilation, and the update takes its address, so it needs a
    // variable of its own.
    _MwImageView* fieldView = mwGetComputeNodeImageSlotDefinition(scene.compute, 0).view;
    MwDescriptorUpdate write;
    write.imageViews = &fieldView;
    write.descriptorCount = 1;
    write.binding = 0;
    setDescriptorBindings(scene.computeSet, 1, &write);
    scene.renderSet = newSet({{MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, MW_SHADER_STAGE_FRAGMENT, 1, 1, 1}});
    _MwImageView* readView = mwGetRenderNodeImageSlotDefinition(scene.render, 0).view;
    _MwSampler* sampler = newSampler();
    MwDescriptorUpdate read;
    read.imageViews = &readView;
    read.samplers = &sampler;
    read.descriptorCount = 1;
    read.binding = 1;
    setDescriptorBindings(scene.renderSet, 1, &read);

    scene.computeRecorder = mwCreateComputeCommandRecorder(scene.compute, fieldShader, nullptr, 0, 4, 4, 1);
    MwViewportState viewport;
    MwScissorState scissor;
    MwRasterizationState raster;
    MwMultisampleState multisample;
    MwDepthStencilState depthStencil;
    MwColorBlendAttachmentState blendAttachment;
    MwColorBlendState blend;
    // The blend state only points at the attachment state, so both must live until the recorder is
    // created. One entry matches the node's single colour attachment.
    blend.colorBlendAttachments = &blendAttachment;
    std::uint32_t const dynamicStates = 0;
    MwRenderTechniqueData const technique{&viewport,     &scissor, &raster,       &multisample,
                                          &depthStencil, &blend,   &dynamicStates};
    MwCommandRecorderVertexLayout const noBuffers{nullptr, 0, MW_PRIMITIVE_TOPOLOGY_TRIANGLES};
    scene.renderRecorder =
        mwCreateRenderCommandRecorder(scene.render, technique, nullptr, 0, copyShaders, noBuffers);
    ASSERT_TRUE(scene.renderRecorder->metalPipelineState);
    mwSetCommandGroupCallback(computeGroup, recordField, &scene);
    mwSetCommandGroupCallback(renderGroup, recordCopy, &scene);

    for (int f = 0; f < 3; ++f) {
        runFrame();
    }
    waitForAllSlots();
    // The sizes are asserted first because the loop below indexes both lists; a callback that was
    // skipped would otherwise lead to a read past the end.
    ASSERT_EQ(scene.computeThreads.size(), 3u);
    ASSERT_EQ(scene.renderThreads.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(scene.computeThreads[i], std::this_thread::get_id());
        EXPECT_NE(scene.renderThreads[i], std::this_thread::get_id());
    }
    // The two command groups are two submit groups, so with two or more workers their recordings run at
    // the same time, each on its own worker.
    if (pipeline->getWorkerCount() >= 2) {
        EXPECT_EQ(scene.overlappingFrames, 3);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NE(scene.computeThreads[i], scene.renderThreads[i]) << "frame " << i;
        }
    }
    // Slot 1 of the render node is the colour attachment, so this checks the end of the chain and
    // not the compute image itself.
    std::vector<std::uint8_t> const pixels = gfxtest::readTexture(
        device.get(), mwGetRenderNodeImageSlotDefinition(scene.render, 1).view->texture.get(), 0, 0);
    ASSERT_EQ(pixels.size(), 8u * 8u * 4u);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            std::uint8_t const* p = &pixels[(y * 8 + x) * 4];
            // Pixel (3, 5) must read 96, 160, 255. Red and green differ for most pixels, so
            // swapped axes or a shifted copy would be noticed.
            ASSERT_EQ(p[0], 32 * x) << "pixel (" << x << ", " << y << ")";
            ASSERT_EQ(p[1], 32 * y) << "pixel (" << x << ", " << y << ")";
            ASSERT_EQ(p[2], 255u);
        }
    }
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));
    EXPECT_FALSE(log.contains("[ERROR]"));
}

} // namespace
