// Compute dispatch with the work-group size chosen at dispatch, fences and texture clears.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/metal/metal_test_addone_comp.h"
#include "platform/metal/metal_test_fill_comp.h"
#include "support/MetalTestSupport.h"
#include "testing/LogCapture.h"

using namespace mtl;
using mtltest::device;
using mtltest::queue;

namespace {

// Makes a pipeline from the library's main0 function. A failure is recorded with the device's
// error but does not stop the test, so a caller that goes on to use the result has to assert on
// it.
Ref<ComputePipelineState> computePipeline(const Ref<Library>& lib) {
    std::string error;
    Ref<ComputePipelineState> p = device()->newComputePipelineState(lib->newFunction("main0").get(), &error);
    EXPECT_TRUE(p) << error;
    return p;
}

} // namespace

TEST(MetalCompute, WorkGroupSizeComesFromDispatch) {
    // Buffers and textures are numbered separately: binding (0, 0) reads buffer index 0 and
    // binding (0, 1) texture index 0, matching the setBuffers and setTextures calls below.
    Ref<Library> lib = mtltest::library(
        metal_test_fill_comp, ShaderStage::Compute,
        {{0, 0, DescriptorKind::StorageBuffer, 0, 0}, {0, 1, DescriptorKind::StorageImage, 0, 0}});
    Ref<ComputePipelineState> pipe = computePipeline(lib);
    ASSERT_TRUE(pipe);
    constexpr uint32_t kW = 16, kH = 8;
    TextureDescriptor td;
    td.width = kW;
    td.height = kH;
    td.usage = TextureUsageShaderWrite | TextureUsageShaderRead;
    struct Case {
        Size local;
    };
    // Each size divides the 16x8 grid evenly, so the invocations cover it exactly: 4x2 needs 4x4
    // groups, 8x8 needs 2x1, 16x1 needs 1x8 and 2x4 needs 8x2. The one pipeline made above serves
    // all four.
    for (Case c : {Case{{4, 2, 1}}, Case{{8, 8, 1}}, Case{{16, 1, 1}}, Case{{2, 4, 1}}}) {
        SCOPED_TRACE(std::to_string(c.local.width) + "x" + std::to_string(c.local.height));
        Ref<Buffer> out = device()->newBuffer(kW * kH * 4, ResourceStorageModeShared);
        Ref<Texture> img = device()->newTexture(td);
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        ComputeCommandEncoder* enc = cb->computeCommandEncoder(DispatchType::Concurrent);
        enc->setComputePipelineState(pipe.get());
        Buffer* bufs[1] = {out.get()};
        enc->setBuffers(bufs, nullptr, {0, 1});
        Texture* texs[1] = {img.get()};
        enc->setTextures(texs, {0, 1});
        enc->dispatchThreadgroups({kW / c.local.width, kH / c.local.height, 1}, c.local);
        enc->endEncoding();
        cb->commit();
        // The results are read straight from shared memory, so the GPU has to be done with it
        // first.
        cb->waitUntilCompleted();
        ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
        auto* v = static_cast<const uint32_t*>(out->contents());
        // Each word encodes the group size the shader saw: 4x2 gives 4002 and 8x8 gives 8008. A
        // size fixed when the pipeline was made would fail in at least three of the cases.
        for (uint32_t i = 0; i < kW * kH; ++i)
            ASSERT_EQ(v[i], c.local.width * 1000 + c.local.height) << i;
        std::vector<uint8_t> px = mtltest::readTexture(img.get());
        // Texel (9, 5) starts at byte (5 * 16 + 9) * 4 = 356. The shader stores x in red and y in
        // green, so swapped coordinates would show as 5 and 9.
        EXPECT_EQ(px[(5 * kW + 9) * 4 + 0], 9);
        EXPECT_EQ(px[(5 * kW + 9) * 4 + 1], 5);
    }
}

TEST(MetalCompute, OversizedWorkGroupIsRejected) {
    // dst[i] = src[i] + 1 for 16 invocations; the refused dispatch must leave its destination as it was,
    // while the same pipeline with a size the device takes writes its own.
    Ref<Library> lib = mtltest::library(
        metal_test_addone_comp, ShaderStage::Compute,
        {{0, 0, DescriptorKind::StorageBuffer, 0, 0}, {0, 1, DescriptorKind::StorageBuffer, 1, 0}});
    Ref<ComputePipelineState> pipe = computePipeline(lib);
    ASSERT_TRUE(pipe);
    // The marker lies outside 1 to 16, the values the shader can write here, so a single stray
    // write is noticed.
    constexpr uint32_t kN = 16, kUntouched = 0xDEADBEEFu;
    Ref<Buffer> src = device()->newBuffer(kN * 4, ResourceStorageModeShared),
                refused = device()->newBuffer(kN * 4, ResourceStorageModeShared),
                accepted = device()->newBuffer(kN * 4, ResourceStorageModeShared);
    for (uint32_t i = 0; i < kN; ++i) {
        static_cast<uint32_t*>(src->contents())[i] = i;
        static_cast<uint32_t*>(refused->contents())[i] = kUntouched;
        static_cast<uint32_t*>(accepted->contents())[i] = kUntouched;
    }
    // One invocation past the device's total for a group, placed entirely in the width.
    const uint32_t tooMany = device()->limits().maxThreadgroupInvocations + 1;
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(pipe.get());
    Buffer* toRefused[2] = {src.get(), refused.get()};
    enc->setBuffers(toRefused, nullptr, {0, 2});
    // The text is copied right after the refused dispatch, so nothing logged by the accepted one
    // can end up in it.
    LogCapture capture;
    enc->dispatchThreadgroups({1, 1, 1}, {tooMany, 1, 1});
    const std::string log = capture.text();
    // Only the buffers are bound again. The refusal has to leave the encoder open and its pipeline
    // set, or this second dispatch would not write.
    Buffer* toAccepted[2] = {src.get(), accepted.get()};
    enc->setBuffers(toAccepted, nullptr, {0, 2});
    enc->dispatchThreadgroups({1, 1, 1}, {kN, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    // A skipped dispatch does not count as an error of the command buffer, which still completes.
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);

    EXPECT_NE(log.find("[ERROR] Marrow: dispatch skipped: " + std::to_string(tooMany) +
                       "x1x1 threads per threadgroup exceed the "
                       "device"),
              std::string::npos)
        << log;
    // With src[i] = i the accepted buffer holds 1 to 16, while the refused one keeps the marker in
    // all 16 words.
    for (uint32_t i = 0; i < kN; ++i) {
        EXPECT_EQ(static_cast<const uint32_t*>(refused->contents())[i], kUntouched) << i;
        EXPECT_EQ(static_cast<const uint32_t*>(accepted->contents())[i], i + 1) << i;
    }
}

TEST(MetalCompute, FenceOrdersProducerBeforeConsumer) {
    // Producer: a[i] = b[i] + 1 over a large buffer; consumer in a later command buffer: c[i] = a[i] + 1.
    constexpr uint32_t kN = 1 << 16;
    Ref<Library> lib = mtltest::library(
        metal_test_addone_comp, ShaderStage::Compute,
        {{0, 0, DescriptorKind::StorageBuffer, 0, 0}, {0, 1, DescriptorKind::StorageBuffer, 1, 0}});
    Ref<ComputePipelineState> pipe = computePipeline(lib);
    Ref<Buffer> src = device()->newBuffer(kN * 4, ResourceStorageModeShared);
    HeapDescriptor hd;
    // Twice the size the device reports for one such buffer leaves room for mid whatever its
    // alignment.
    hd.size = device()->heapBufferSizeAndAlign(kN * 4, ResourceStorageModePrivate).size * 2;
    Ref<Heap> heap = device()->newHeap(hd); // untracked memory: only the fence orders it
    Ref<Buffer> mid = heap->newBuffer(kN * 4, ResourceStorageModePrivate);
    Ref<Buffer> dst = device()->newBuffer(kN * 4, ResourceStorageModeShared);
    auto* s = static_cast<uint32_t*>(src->contents());
    for (uint32_t i = 0; i < kN; ++i)
        s[i] = i;
    Ref<Fence> fence = device()->newFence();
    Ref<Fence> neverUpdated = device()->newFence();

    Ref<CommandBuffer> producer = queue()->commandBuffer();
    Ref<CommandBuffer> consumer = queue()->commandBuffer();
    // Enqueueing fixes the execution order, producer first, although the consumer is encoded and
    // committed before the producer has any commands.
    producer->enqueue();
    consumer->enqueue();
    ComputeCommandEncoder* enc = consumer->computeCommandEncoder(DispatchType::Concurrent);
    // This wait is recorded before the matching updateFence is. The fence therefore has to follow
    // the enqueue order and not the order of recording.
    enc->waitForFence(fence.get());
    enc->waitForFence(neverUpdated.get()); // must not block
    enc->setComputePipelineState(pipe.get());
    // The consumer reads mid at index 0, while the producer below writes it at index 1. Both run
    // the same shader.
    Buffer* cbufs[2] = {mid.get(), dst.get()};
    enc->setBuffers(cbufs, nullptr, {0, 2});
    // 65536 / 64 = 1024 groups of 64 invocations, one per element.
    enc->dispatchThreadgroups({kN / 64, 1, 1}, {64, 1, 1});
    enc->endEncoding();
    // The consumer stays behind the enqueued producer, so waiting for it here, before the producer
    // is committed, would never end.
    consumer->commit();
    enc = producer->computeCommandEncoder(DispatchType::Concurrent);
    enc->setComputePipelineState(pipe.get());
    Buffer* pbufs[2] = {src.get(), mid.get()};
    enc->setBuffers(pbufs, nullptr, {0, 2});
    enc->dispatchThreadgroups({kN / 64, 1, 1}, {64, 1, 1});
    // Recorded after the dispatch, so that the signal covers its writes to mid.
    enc->updateFence(fence.get());
    enc->endEncoding();
    producer->commit();
    consumer->waitUntilCompleted();
    ASSERT_EQ(consumer->status(), CommandBufferStatus::Completed);
    auto* d = static_cast<const uint32_t*>(dst->contents());
    // Element 10 goes from 10 in src to 11 in mid and 12 in dst. A consumer that ran too early
    // would read whatever mid held before.
    for (uint32_t i = 0; i < kN; ++i)
        ASSERT_EQ(d[i], i + 2) << i;
}

TEST(MetalCompute, SerialDispatchesSeeEachOther) {
    constexpr uint32_t kN = 4096;
    Ref<Library> lib = mtltest::library(
        metal_test_addone_comp, ShaderStage::Compute,
        {{0, 0, DescriptorKind::StorageBuffer, 0, 0}, {0, 1, DescriptorKind::StorageBuffer, 1, 0}});
    Ref<ComputePipelineState> pipe = computePipeline(lib);
    // Nothing fills a or b: the test counts on new shared buffers being zero.
    Ref<Buffer> a = device()->newBuffer(kN * 4, ResourceStorageModeShared);
    Ref<Buffer> b = device()->newBuffer(kN * 4, ResourceStorageModeShared);
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    // No fence or barrier stands between the dispatches below; the serial type alone makes each
    // wait for the one before. A concurrent encoder would let the passes overlap.
    ComputeCommandEncoder* enc = cb->computeCommandEncoder(DispatchType::Serial);
    enc->setComputePipelineState(pipe.get());
    // Pass 0 writes 1 to b, pass 1 writes 2 to a, pass 2 writes 3 to b and pass 3 writes 4 to a.
    // The number of passes must stay even for the result to end in a.
    for (int i = 0; i < 4; ++i) { // ping-pong: each pass reads the previous one's output
        Buffer* bufs[2] = {i % 2 ? b.get() : a.get(), i % 2 ? a.get() : b.get()};
        enc->setBuffers(bufs, nullptr, {0, 2});
        enc->dispatchThreadgroups({kN / 64, 1, 1}, {64, 1, 1});
    }
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    auto* v = static_cast<const uint32_t*>(a->contents());
    for (uint32_t i = 0; i < kN; ++i)
        ASSERT_EQ(v[i], 4u) << i;
}

TEST(MetalCompute, ClearTextureCoversEveryLevelAndOddExtent) {
    struct Case {
        PixelFormat format;
        ClearColor color;
        uint8_t expect[4];
    };
    // The expected bytes follow from the format: 0.5 * 255 = 127.5 is stored as 128, and the
    // signed -1 and -3 appear as 255 and 253 in two's complement.
    const Case cases[] = {
        {PixelFormat::RGBA8Unorm, {1, 0, 0.5, 1}, {255, 0, 128, 255}},
        {PixelFormat::RGBA8Uint, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {PixelFormat::RGBA8Sint, {-1, 2, -3, 4}, {255, 2, 253, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uint32_t(c.format));
        TextureDescriptor td;
        td.pixelFormat = c.format;
        // Halving rounds down, so the three levels are 7x5, 3x2 and 1x1. A clear that assumed even
        // sizes or whole groups would miss edge texels.
        td.width = 7;
        td.height = 5;
        td.mipmapLevelCount = 3;
        td.textureType = TextureType::Type2DArray;
        td.arrayLength = 2;
        td.usage = TextureUsageShaderRead | TextureUsageShaderWrite;
        // Where the format cannot be a storage image the texture is made for reading only, and
        // clearTexture still has to fill it.
        if (!device()->supportsTextureFormat(c.format, td.usage))
            td.usage = TextureUsageShaderRead;
        Ref<Texture> t = device()->newTexture(td);
        ASSERT_TRUE(t);
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        ComputeCommandEncoder* enc = cb->computeCommandEncoder(DispatchType::Serial);
        // The ranges are a start and a count: levels 0 to 2 and slices 0 to 1, six images in all,
        // which the loops below read back one at a time.
        enc->clearTexture(t.get(), {0, 3}, {0, 2}, c.color);
        enc->endEncoding();
        cb->commit();
        for (uint32_t level = 0; level < 3; ++level)
            for (uint32_t slice = 0; slice < 2; ++slice) {
                std::vector<uint8_t> px = mtltest::readTexture(t.get(), level, slice);
                // All three formats have four bytes per texel, so i % 4 picks the channel.
                for (size_t i = 0; i < px.size(); ++i)
                    ASSERT_EQ(px[i], c.expect[i % 4])
                        << "level " << level << " slice " << slice << " byte " << i;
            }
    }
}

// A dispatch whose shader reads a buffer or image that is not bound is skipped, rather than run over a
// descriptor that was never written; the buffers it was given stay untouched. The message comes once per
// pipeline: the same dispatch again, as the next frame would make it, is skipped without one.
TEST(MetalCompute, DispatchLeavingABindingUnwrittenIsSkipped) {
    constexpr uint32_t kN = 64;
    Ref<Library> lib = mtltest::library(
        metal_test_fill_comp, ShaderStage::Compute,
        {{0, 0, DescriptorKind::StorageBuffer, 0, 0}, {0, 1, DescriptorKind::StorageImage, 0, 0}});
    TextureDescriptor td;
    td.width = kN;
    td.height = 1;
    td.usage = TextureUsageShaderWrite | TextureUsageShaderRead;
    Ref<Texture> writable = device()->newTexture(td);
    td.usage = TextureUsageShaderRead;
    Ref<Texture> readOnly = device()->newTexture(td); // no storage view
    struct Case {
        const char* name;
        Texture* image;
        const char* message; // the logged message; empty: the dispatch runs
    };
    const Case cases[] = {
        {"no image", nullptr,
         "[ERROR] Marrow: dispatch skipped: no usable texture at index 0 for binding (0, 1)"},
        {"an image that cannot be written", readOnly.get(),
         "[ERROR] Marrow: dispatch skipped: no usable texture at index 0 for binding (0, 1)"},
        {"everything bound", writable.get(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pipeline for each case: the message comes once per pipeline, so a shared one would
        // leave the second case without its message.
        Ref<ComputePipelineState> pipe = computePipeline(lib);
        ASSERT_TRUE(pipe);
        Ref<Buffer> out = device()->newBuffer(kN * 4, ResourceStorageModeShared);
        // The last word has to start at zero, as it tells below whether the shader ran.
        std::memset(out->contents(), 0, kN * 4);
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        ComputeCommandEncoder* enc = cb->computeCommandEncoder(DispatchType::Concurrent);
        enc->setComputePipelineState(pipe.get());
        Buffer* bufs[1] = {out.get()};
        enc->setBuffers(bufs, nullptr, {0, 1});
        // In the first case this binds a null texture, which must be accepted here and be noticed
        // only at the dispatch.
        Texture* texs[1] = {c.image};
        enc->setTextures(texs, {0, 1});
        // Stays empty for the case that runs, so any message at all fails it.
        std::vector<std::string> expected;
        if (*c.message != '\0')
            expected.push_back(c.message);
        LogCapture log;
        enc->dispatchThreadgroups({kN / 8, 1, 1}, {8, 1, 1});
        EXPECT_EQ(log.messages(), expected);
        // Cleared so that the next check sees the second dispatch alone.
        log.clear();
        enc->dispatchThreadgroups({kN / 8, 1, 1}, {8, 1, 1});
        EXPECT_EQ(log.messages(), std::vector<std::string>{}) << "the second dispatch";
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
        // Groups of 8x1 write 8 * 1000 + 1 = 8001. The last of the 64 words shows that all 8
        // groups ran, or that none reached it.
        EXPECT_EQ(static_cast<const uint32_t*>(out->contents())[kN - 1], *c.message == '\0' ? 8001u : 0u);
    }
}
