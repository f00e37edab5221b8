// Execution pipelines on the device (lavapipe, validation on): a render clear, a compute pass reading the
// cleared image and an auxiliary read-back of the compute output run frame after frame with three frames
// in flight; failed allocation; an auxiliary node without callbacks.

#include "gfx/AuxiliaryNode.h"
#include "gfx/BaseNode.h"
#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/Resources.h"
#include "gfx/shadertools/GlslTools.h"

#include "gpu_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mwGfx;
using gfxtest::LogCapture;
using gfxtest::Watchdog;

// The resource manager, every pipeline and the scheduler are built with this same count, and the
// per-slot vectors below are indexed by frame slots 0 to 2, so all of them must agree.
constexpr std::uint64_t kFrames = 3;
// The shader source spells this width as a literal 8 in its index arithmetic, so changing the
// value here means changing the shader too.
constexpr std::uint32_t kSize = 8; // image width and height
// One 32-bit value per pixel: 8 * 8 * 4 = 256 bytes.
constexpr std::uint64_t kOutputBytes = kSize * kSize * 4;
// Well above the three slots, so every slot is reused several times and a result left over from an
// earlier frame would be noticed.
constexpr int kFrameCount = 20;

// The red byte the render node clears to in frame f; distinct for every frame of the run.
std::uint32_t redOfFrame(int f) {
    // 17 is odd, so multiplying by it modulo 256 never maps two of the first 256 frames to the
    // same byte. Frame 0 gives 3, frame 1 gives 20, and frame 15 wraps from 258 to 2.
    return static_cast<std::uint32_t>(17 * f + 3) & 255u;
}

// What the compute pass writes for pixel (x, y) of a frame.
std::uint32_t expectedValue(int frame, std::uint32_t x, std::uint32_t y) {
    // The red byte fills the low 8 bits and the pixel index sits above it, so a wrong value shows
    // whether the frame or the position is off. Frame 1 at (2, 1) gives 20 + 256 * 10 = 2580.
    return redOfFrame(frame) + 256u * (y * kSize + x);
}

// The work group size comes from specialization constants 0 to 2 instead of being fixed here.
// imageLoad returns the byte divided by 255, so the shader multiplies and rounds to recover the
// exact integer; plain truncation could land one too low.
const char* const kComputeSource = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(set = 0, binding = 0, rgba8) uniform readonly image2D source;
layout(set = 0, binding = 1) buffer Out { uint values[]; } result;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    uint red = uint(round(imageLoad(source, p).r * 255.0));
    result.values[p.y * 8 + p.x] = red + 256u * uint(p.y * 8 + p.x);
}
)";

// Failures are reported with EXPECT because ASSERT macros cannot be used in a function that
// returns a value. The caller therefore has to check for an empty result before it builds a
// library from the words.
std::vector<std::uint32_t> compileCompute() {
    glslang::TShader shader(EShLangCompute);
    auto includer = mwShaderTools::getDefaultIncluder({});
    std::vector<std::uint32_t> words;
    EXPECT_TRUE(mwShaderTools::preProcessShaderCode(kComputeSource, *includer, nullptr, 0, nullptr, 0, shader,
                                                    false));
    EXPECT_TRUE(mwShaderTools::generateSpirv(shader, words));
    return words;
}

// Which threads recorded what, per frame.
struct ThreadLog {
    // The command groups are recorded by separate tasks, so note() can be entered from several
    // threads at once and changes the map under this lock.
    std::mutex mutex;
    // One id is appended per call, so a vector's size is also the number of times that step ran.
    // Both command groups log under "callback", which therefore grows by two per frame.
    std::map<std::string, std::vector<std::thread::id>> threads;
    void note(std::string const& what) {
        std::lock_guard<std::mutex> lock(mutex);
        threads[what].push_back(std::this_thread::get_id());
    }
};

// Waiting at the vertex stage holds back the fragment work as well, since that comes later in the
// pass. The waits are encoded before anything else in the encoder.
void encodeWaits(mtl::RenderCommandEncoder* encoder, std::vector<InternalMetalFence> const& fences) {
    for (InternalMetalFence const& f : fences) {
        encoder->waitForFence(f.fence.get(), mtl::RenderStageVertex);
    }
}

// A minimal render node: clears its one colour slot to this frame's red.
class ClearNode : public _MetalBaseNode {
public:
    ClearNode(MwCommandGroup*, FrameGraphNode* node) : _MetalBaseNode(node) {}
    std::uint32_t getType() const override { return kRenderNodeType; }
    // Fixes the slot and colour that realSubmit later reads. The node counts frames itself, so
    // this must run exactly once per executed frame; otherwise its red would drift away from the
    // frame number that the read-back compares against.
    void frameStart(MwFrameStartParams const& params) override {
        slot = params.frameSlot;
        red = redOfFrame(frame++);
    }
    // Nothing is drawn: the load action does the clearing, and the store action keeps the result
    // in memory for the compute pass to read.
    void realSubmit(mtl::CommandBuffer* commandBuffer) override {
        log->note("clear");
        mtl::RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = getImageSlotDefinition(0).view->texture;
        pass.colorAttachments[0].loadAction = mtl::LoadAction::Clear;
        pass.colorAttachments[0].storeAction = mtl::StoreAction::Store;
        // Dividing by 255 makes the unorm conversion give back the same byte: red 20 becomes 20 /
        // 255 and is stored as 20.
        pass.colorAttachments[0].clearColor = {red / 255.0, 0.0, 0.0, 1.0};
        mtl::RenderCommandEncoder* encoder = commandBuffer->renderCommandEncoder(pass);
        encodeWaits(encoder, waitFences[slot]);
        // Signalled after the fragment stage, when the colour output has been written, so a
        // waiting reader cannot start on a half-finished image.
        for (InternalMetalFence const& f : updateFences[slot]) {
            encoder->updateFence(f.fence.get(), mtl::RenderStageFragment);
        }
        encoder->endEncoding();
    }

    // Set by the test after createNode and before the first frame, because realSubmit dereferences
    // it unconditionally.
    ThreadLog* log = nullptr;
    std::uint64_t slot = 0;
    int frame = 0;
    std::uint32_t red = 0;
};

// A minimal compute node: runs the pass above over its image slot (0) into its buffer slot (1).
class ComputeNode : public _MetalBaseNode {
public:
    ComputeNode(MwCommandGroup*, FrameGraphNode* node) : _MetalBaseNode(node) {}
    std::uint32_t getType() const override { return kComputeNodeType; }
    void frameStart(MwFrameStartParams const& params) override { slot = params.frameSlot; }
    // Order matters here: waits first, so the dispatch cannot read the image before the clear is
    // finished, and updates last, so the read-back copy cannot start before the values are
    // written.
    void realSubmit(mtl::CommandBuffer* commandBuffer) override {
        log->note("compute");
        mtl::ComputeCommandEncoder* encoder = commandBuffer->computeCommandEncoder();
        for (InternalMetalFence const& f : waitFences[slot]) {
            encoder->waitForFence(f.fence.get());
        }
        encoder->setComputePipelineState(state);
        mtl::Texture* textures[1] = {getImageSlotDefinition(0).view->texture.get()};
        encoder->setTextures(textures, {0, 1});
        // The slot may be only a part of a larger buffer, so its offset has to be bound along with
        // it.
        MwBufferSlotResource const out = getBufferSlotDefinition(1);
        mtl::Buffer* buffers[1] = {out.buffer->buffer};
        std::uint64_t const offsets[1] = {out.offset};
        // Textures and buffers are bound through separate index spaces, which is why the buffer
        // goes to index 0 here although the shader declares it at binding 1.
        encoder->setBuffers(buffers, offsets, {0, 1});
        // A single thread group of 8 x 8 x 1 threads covers all 64 pixels, one invocation each.
        encoder->dispatchThreadgroups({1, 1, 1}, {kSize, kSize, 1});
        for (InternalMetalFence const& f : updateFences[slot]) {
            encoder->updateFence(f.fence.get());
        }
        encoder->endEncoding();
    }

    ThreadLog* log = nullptr;
    // Not owned; the fixture's state member keeps it alive for as long as the pipeline can record.
    mtl::ComputePipelineState* state = nullptr;
    std::uint64_t slot = 0;
};

void recordCallback(void* data) {
    static_cast<ThreadLog*>(data)->note("callback");
}

// The application side of the read-back auxiliary node: copies the compute output into a host buffer of
// the frame slot and checks it when the pipeline waits for that slot.
struct Readback {
    mtl::Device* device = nullptr;
    _MwExecutionPipeline* pipeline = nullptr;
    AuxiliaryNodeMetal* node = nullptr;
    // Kept so that the fence handed to the auxiliary node can be compared with the one this node
    // signals.
    ComputeNode* producer = nullptr;
    std::vector<mtl::Ref<mtl::Buffer>> host;                  // per frame slot
    std::vector<mtl::Ref<mtl::CommandBuffer>> commandBuffers; // per frame slot, last handed out
    // -1 marks a slot with no copy waiting to be checked. All slots start that way, and
    // readbackWait returns early for them.
    std::vector<int> pendingFrame = std::vector<int>(kFrames, -1);
    int frame = 0; // the frame being executed
    // Counts every frame-end call, including those that return early, while checked counts only
    // frames whose 64 values all matched. Both must reach 20 at the end.
    int handedOut = 0;
    int checked = 0;
    // Stored at frame start and used at frame end to pick the slot's host buffer and fences.
    std::uint64_t currentSlot = 0;
    bool compiled = false;
    // The callbacks collect messages here, and the test body turns each one into a failure after
    // the last frame.
    std::vector<std::string> problems;

    // Follows the auxiliary node's slot 0 through the graph to the pipeline's own buffer table. It
    // is called only at frame end, when compilation has already created the buffers. The offset is
    // relative to the returned buffer.
    mtl::Buffer* graphBuffer(std::uint64_t* offset) const {
        BufferSubresource const* sub = node->frameGraphNode->getBufferSubresource(0);
        *offset = sub->offset;
        return pipeline->getBuffers()[sub->resource]->buffer;
    }
};

// Runs during compilation and prepares one host buffer and one command buffer entry per slot, so a
// copy still in flight is not overwritten by the next frame.
void readbackCompiled(MwAuxiliaryCompiledParams params, void* data) {
    auto* r = static_cast<Readback*>(data);
    r->compiled = params.device.get() == r->device && params.framesInFlight == kFrames && params.commandQueue;
    for (std::uint64_t k = 0; k < params.framesInFlight; ++k) {
        // Shared storage lets the CPU fill and read the contents through a plain pointer, without
        // another copy.
        r->host.push_back(params.device->newBuffer(kOutputBytes, mtl::ResourceStorageModeShared));
    }
    r->commandBuffers.resize(params.framesInFlight);
}

void readbackFrameStart(MwFrameStartParams params, void* data) {
    static_cast<Readback*>(data)->currentSlot = params.frameSlot;
}

// Encodes the copy for the current slot. The return value says who commits: true when this
// function already did, false when it is left to the pipeline.
bool readbackFrameEnd(MwAuxiliaryFrameEndParams params, void* data) {
    auto* r = static_cast<Readback*>(data);
    std::uint64_t const k = r->currentSlot;
    ++r->handedOut;
    // An enqueued buffer already has its place in the queue, so the execution order is the same
    // whether the node or the pipeline commits it.
    if (!params.commandBuffer || params.commandBuffer->status() != mtl::CommandBufferStatus::Enqueued) {
        r->problems.push_back("frame " + std::to_string(r->frame) + ": no enqueued command buffer");
        return false;
    }
    // One wait fence (the compute node's output edge of this slot), no update fence.
    if (params.waitFenceCount != 1 || params.updateFenceCount != 0 ||
        !(params.waitFences[0].fence == r->producer->getUpdateFences(k)[0].fence) ||
        params.waitFences[0].kind != kEdgeFenceKind) {
        // Only recorded; the copy still goes ahead, so a fence problem does not hide the result of
        // the pixel check.
        r->problems.push_back("frame " + std::to_string(r->frame) + ": unexpected fences");
    }
    // Overwrites the values of the slot's previous frame, so a copy that never happens cannot
    // pass. The largest expected value is 255 + 256 * 63 = 16383, far below 0xEEEEEEEE. This
    // relies on readbackWait having finished with the slot's earlier copy.
    std::memset(r->host[k]->contents(), 0xEE, kOutputBytes);
    std::uint64_t offset = 0;
    mtl::Buffer* source = r->graphBuffer(&offset);
    mtl::BlitCommandEncoder* blit = params.commandBuffer->blitCommandEncoder();
    for (std::uint64_t i = 0; i < params.waitFenceCount; ++i) {
        blit->waitForFence(params.waitFences[i].fence.get());
    }
    blit->copyFromBuffer(source, offset, r->host[k].get(), 0, kOutputBytes);
    blit->endEncoding();
    // Kept so that readbackWait can block on exactly this copy.
    r->commandBuffers[k] = params.commandBuffer;
    r->pendingFrame[k] = r->frame;
    // Every other frame the node commits by itself.
    if (r->frame % 2 == 1) {
        params.commandBuffer->commit();
        return true;
    }
    return false;
}

// Called when the pipeline waits for a slot. With three slots, frame 2 waits for the slot of frame
// 0, which frame 3 then reuses; during frames 0 and 1 the slot asked for is still empty.
void readbackWait(std::uint64_t slot, void* data) {
    auto* r = static_cast<Readback*>(data);
    int const f = r->pendingFrame[slot];
    if (f < 0) {
        return;
    }
    // The slot about to be reused holds the frame two before the one just executed (or the last frames
    // when the pipeline drains).
    if (f != r->frame - 2 && r->frame < kFrameCount) {
        r->problems.push_back("slot " + std::to_string(slot) + " waited for frame " + std::to_string(f) +
                              " while frame " + std::to_string(r->frame) + " ran");
    }
    // The host memory holds the copied values only once the GPU has finished, so this has to come
    // before the first read.
    r->commandBuffers[slot]->waitUntilCompleted();
    auto const* values = static_cast<std::uint32_t const*>(r->host[slot]->contents());
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            if (values[y * kSize + x] != expectedValue(f, x, y)) {
                r->problems.push_back("frame " + std::to_string(f) + " pixel (" + std::to_string(x) + ", " +
                                      std::to_string(y) + "): " + std::to_string(values[y * kSize + x]));
                // The first mismatch ends the check, giving one message per bad frame instead of
                // up to 64, and the frame is not counted as checked.
                return;
            }
        }
    }
    ++r->checked;
    // Marks the slot as dealt with, so waiting for it again before it is refilled does not count
    // the frame twice.
    r->pendingFrame[slot] = -1;
}

class ExecutionGpu : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        device = mtl::Device::create(0, &error);
        // A fatal failure here skips the test body but still runs TearDown, which therefore has to
        // cope with members that are null.
        ASSERT_TRUE(device) << error;
        queue = device->newCommandQueue();
        std::vector<mtl::Ref<mtl::Fence>> fences;
        for (std::uint64_t k = 0; k < kFrames; ++k) {
            fences.push_back(device->newFence());
        }
        resourceManager = std::make_unique<GPUResourceManager>(kFrames, device, fences, queue);
    }
    void TearDown() override {
        // The scheduler is detached first so that it does not keep a pointer to a destroyed
        // pipeline. The resource manager goes last because the pipeline and the scheduler were
        // both built with a raw pointer to it. There is no scheduler if the test never ran a
        // frame.
        if (scheduler) {
            mwSetActivePipeline(scheduler.get(), nullptr);
        }
        pipeline.reset();
        scheduler.reset();
        resourceManager.reset();
    }

    // One frame as the shell runs it: transfer work of the slot, then the active pipeline through the
    // scheduler.
    void runFrame() {
        // Created on the first frame, which is also the only time the pipeline is made active. A
        // test must therefore have its pipeline in place before the first call.
        if (!scheduler) {
            scheduler = std::make_unique<MwScheduler>(resourceManager.get(), kFrames, queue);
            mwSetActivePipeline(scheduler.get(), pipeline.get());
        }
        resourceManager->frameStart();
        resourceManager->frameEnd();
        scheduler->execute();
    }

    // Needs at least one earlier runFrame(), since that is what creates the scheduler.
    void waitForAllSlots() { mwWaitForPipelineCompletion(scheduler.get()); }

    // The format is plain unorm rather than sRGB, so the cleared red byte is stored without a
    // transfer curve and can be compared exactly.
    static FrameGraphResourceDefinition colorTarget() {
        return createImageDefinition("color", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE,
                                     MW_IMAGE_USAGE_COLOR_ATTACHMENT, MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM,
                                     1, 1, kSize, kSize, 1);
    }

    mtl::Ref<mtl::Device> device;
    mtl::Ref<mtl::CommandQueue> queue;
    std::unique_ptr<GPUResourceManager> resourceManager;
    // What the nodes point at outlives the pipeline, which TearDown destroys first.
    mtl::Ref<mtl::ComputePipelineState> state;
    ThreadLog threads;
    AuxiliaryNodeMetal aux;
    Readback readback;
    std::unique_ptr<_MwExecutionPipeline> pipeline;
    std::unique_ptr<MwScheduler> scheduler;
};

TEST_F(ExecutionGpu, ClearComputeReadbackOverTwentyFrames) {
    Watchdog watchdog("twenty frames", std::chrono::seconds(120));
    LogCapture log;
    std::vector<std::uint32_t> const spirv = compileCompute();
    // compileCompute only reports its failures, so the test has to stop here when there is no code
    // to load.
    ASSERT_FALSE(spirv.empty());
    mtl::LibrarySource source;
    source.stage = mtl::ShaderStage::Compute;
    source.spirv = spirv;
    // The two entries mirror the shader's set 0: the storage image at binding 0 and the storage
    // buffer at binding 1.
    source.bindings = {{0, 0, mtl::DescriptorKind::StorageImage, 0, 0},
                       {0, 1, mtl::DescriptorKind::StorageBuffer, 0, 0}};
    std::string error;
    mtl::Ref<mtl::Library> library = device->newLibrary(source, &error);
    ASSERT_TRUE(library) << error;
    state = device->newComputePipelineState(library->newFunction("main").get(), &error);
    ASSERT_TRUE(state) << error;

    pipeline = std::make_unique<_MwExecutionPipeline>(resourceManager.get(), 0, kFrames, nullptr);
    MwCommandGroup* renderGroup = mwCreateCommandGroup(pipeline.get(), "render");
    MwCommandGroup* computeGroup = mwCreateCommandGroup(pipeline.get(), "compute");
    mwSetCommandGroupCallback(renderGroup, recordCallback, &threads);
    mwSetCommandGroupCallback(computeGroup, recordCallback, &threads);

    FrameGraphResourceDefinition const clearSlots[] = {colorTarget()};
    ClearNode* clear = renderGroup->createNode<ClearNode>("clear", clearSlots, 1);
    // The image slot names neither type, format nor size; these come from the clear node's target
    // through the edge made below. The buffer slot has no producer, so it states its own size.
    FrameGraphResourceDefinition const computeSlots[] = {
        createImageDefinition("source", MW_SHADER_STAGE_COMPUTE, MW_ACCESS_READ, MW_IMAGE_USAGE_STORAGE,
                              MW_IMAGE_TYPE_NOT_GIVEN, MW_FORMAT_FROM_CONNECTED, 0, 0, 0, 0, 0),
        createBufferDefinition("result", MW_SHADER_STAGE_COMPUTE, MW_ACCESS_WRITE, MW_BUFFER_USAGE_STORAGE,
                               kOutputBytes),
    };
    ComputeNode* compute = computeGroup->createNode<ComputeNode>("compute", computeSlots, 2);
    clear->log = &threads;
    compute->log = &threads;
    compute->state = state.get();

    // Size 0, because the buffer is the one the compute node writes. The slot has to exist before
    // its handle is requested for the edge.
    aux.getRequiredResources().push_back(createBufferDefinition("readback", MW_SHADER_STAGE_TRANSFER,
                                                                MW_ACCESS_READ, MW_BUFFER_USAGE_READBACK, 0));
    readback.device = device.get();
    readback.pipeline = pipeline.get();
    readback.node = &aux;
    readback.producer = compute;
    aux.pipelineCompiledCallback = readbackCompiled;
    aux.pipelineCompiledUserData = &readback;
    aux.frameStartCallback = readbackFrameStart;
    aux.frameStartUserData = &readback;
    aux.frameEndCallback = readbackFrameEnd;
    aux.frameEndUserData = &readback;
    aux.waitUntilCompletedCallback = readbackWait;
    aux.waitUntilCompletedUserData = &readback;
    mwRegisterAuxiliaryNodeForPipeline(pipeline.get(), &aux);

    // These two edges set the order clear, compute, read-back, and the fences checked below follow
    // from them.
    mwCreateEdge(pipeline.get(), clear->getNodeResourceSlot(0), compute->getNodeResourceSlot(0));
    mwCreateEdge(pipeline.get(), compute->getNodeResourceSlot(1),
                 mwGetAuxiliaryNodeBufferResourceHandle(&aux, 0));
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));
    EXPECT_TRUE(readback.compiled);
    // Disjoint command groups: two submit groups, each recorded by its own task.
    ASSERT_EQ(pipeline->getSubmitGroups().size(), 2u);
    for (std::uint64_t k = 0; k < kFrames; ++k) {
        // An edge is one fence per slot, shared by both ends: what the clear signals is what the
        // compute node waits for. The clear has no incoming edge, yet it still waits for one
        // fence, which is of the transfer kind.
        ASSERT_EQ(clear->getUpdateFences(k).size(), 1u);
        ASSERT_EQ(compute->getWaitFences(k).size(), 1u);
        EXPECT_TRUE(clear->getUpdateFences(k)[0].fence == compute->getWaitFences(k)[0].fence);
        ASSERT_EQ(clear->getWaitFences(k).size(), 1u);
        EXPECT_EQ(clear->getWaitFences(k)[0].kind, kTransferFenceKind);
    }

    std::thread::id const mainThread = std::this_thread::get_id();
    for (int f = 0; f < kFrameCount; ++f) {
        // Set before the frame runs, because the callbacks take the frame number from here.
        readback.frame = f;
        runFrame();
    }
    // The value 20 switches off the order check in readbackWait. Frame 19 already waited for frame
    // 17, so the drain still has frames 18 and 19 to check, and neither would fit the
    // two-frames-back rule.
    readback.frame = kFrameCount;
    waitForAllSlots();

    for (std::string const& p : readback.problems) {
        ADD_FAILURE() << p;
    }
    EXPECT_EQ(readback.handedOut, kFrameCount);
    EXPECT_EQ(readback.checked, kFrameCount);
    // Recording runs on the pool's workers: each group's callback and its node's encoding on one worker.
    ASSERT_EQ(threads.threads["callback"].size(), 2u * kFrameCount);
    ASSERT_EQ(threads.threads["clear"].size(), std::size_t(kFrameCount));
    ASSERT_EQ(threads.threads["compute"].size(), std::size_t(kFrameCount));
    for (const char* what : {"callback", "clear", "compute"}) {
        for (std::thread::id id : threads.threads[what]) {
            EXPECT_NE(id, mainThread) << what << " ran on the main thread";
        }
    }
    EXPECT_GE(pipeline->getWorkerCount(), 1u);
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));
    EXPECT_EQ(log.count("encountered error"), 0u);
    EXPECT_EQ(log.count("failed on the GPU"), 0u);
}

TEST_F(ExecutionGpu, FailedAllocationFailsCompilation) {
    LogCapture log;
    // Set before compilation, which is when the image is allocated. Its pixels alone take 8 * 8 *
    // 4 = 256 bytes.
    resourceManager->setHeapSizeLimit(16); // below the 8x8 image's size
    pipeline = std::make_unique<_MwExecutionPipeline>(resourceManager.get(), 0, kFrames, nullptr);
    FrameGraphResourceDefinition const slots[] = {colorTarget()};
    ClearNode* clear = mwCreateCommandGroup(pipeline.get(), "g")->createNode<ClearNode>("clear", slots, 1);
    // Set although the node should not run, so that an unexpected recording would show up in the
    // log instead of dereferencing null.
    clear->log = &threads;
    EXPECT_FALSE(mwCompileExecutionPipeline(pipeline.get()));
    EXPECT_EQ(log.count("could not be allocated"), 1u);
    EXPECT_FALSE(pipeline->isCompiled());
    // A pipeline that failed to compile runs no work.
    runFrame();
    EXPECT_TRUE(threads.threads.empty());
}

TEST_F(ExecutionGpu, AuxiliaryNodeWithoutCallbacksSeesTheConnectedImage) {
    Watchdog watchdog("auxiliary node without callbacks");
    LogCapture log;
    pipeline = std::make_unique<_MwExecutionPipeline>(resourceManager.get(), 0, kFrames, nullptr);
    FrameGraphResourceDefinition const slots[] = {colorTarget()};
    ClearNode* clear = mwCreateCommandGroup(pipeline.get(), "g")->createNode<ClearNode>("clear", slots, 1);
    clear->log = &threads;
    // Shaped like the output node's slot: everything but the kind taken from the connected image.
    aux.getRequiredResources().push_back(createImageDefinition("aux", 128, MW_ACCESS_READ,
                                                               MW_IMAGE_USAGE_SAMPLED, MW_IMAGE_TYPE_2D,
                                                               MW_FORMAT_FROM_CONNECTED, 1, 1, 0, 0, 1));
    mwRegisterAuxiliaryNodeForPipeline(pipeline.get(), &aux);
    mwCreateEdge(pipeline.get(), clear->getNodeResourceSlot(0),
                 mwGetAuxiliaryNodeImageResourceHandle(&aux, 0));
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));

    MwImageSlotResource const target = mwGetAuxiliaryNodeImageSlotDefinition(&aux, 0);
    ASSERT_NE(target.view, nullptr);
    // The same view pointer, so the auxiliary node sees the clear's image itself and not a copy.
    EXPECT_EQ(target.view, clear->getImageSlotDefinition(0).view);
    EXPECT_EQ(target.width, kSize);
    EXPECT_EQ(target.height, kSize);
    // Slot 0 holds an image, so asking for it as a buffer yields a null buffer.
    EXPECT_EQ(mwGetAuxiliaryNodeBufferSlotDefinition(&aux, 0).buffer, nullptr);

    // The pipeline commits the node's empty command buffer each frame and waits for it.
    for (int f = 0; f < 5; ++f) {
        // Five frames over three slots, so the first two slots are used a second time.
        runFrame();
    }
    waitForAllSlots();
    EXPECT_EQ(threads.threads["clear"].size(), 5u);
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));
}

} // namespace
