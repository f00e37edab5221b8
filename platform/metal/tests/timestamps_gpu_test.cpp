// GPU timestamps: counter sample buffers written by encoders, resolved in nanoseconds after completion.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/MetalTestSupport.h"

using namespace mtl;
using mtltest::device;
using mtltest::queue;

namespace {

Ref<CounterSampleBuffer> sampleBuffer(uint32_t count) {
    CounterSampleBufferDescriptor desc;
    desc.sampleCount = count;
    desc.label = "timestamps";
    std::string error;
    Ref<CounterSampleBuffer> b = device()->newCounterSampleBuffer(desc, &error);
    EXPECT_TRUE(b) << error;
    return b;
}

// Wall time of commit and wait, in nanoseconds.
uint64_t runTimed(CommandBuffer* cb) {
    auto const start = std::chrono::steady_clock::now();
    cb->commit();
    cb->waitUntilCompleted();
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

} // namespace

// Copies of growing size, each in its own command buffer sampled before and after the copy: the GPU time
// grows with the work, never exceeds the wall time of the command buffer, and the queue runs the
// command buffers one after the other.
TEST(MetalTimestamps, CommandBufferWithMoreWorkTakesLonger) {
    struct Case {
        uint64_t bytes;
    };
    const Case cases[] = {{64ull << 10}, {8ull << 20}, {96ull << 20}};
    Ref<Buffer> src = device()->newBuffer(96ull << 20, ResourceStorageModePrivate);
    Ref<Buffer> dst = device()->newBuffer(96ull << 20, ResourceStorageModePrivate);
    ASSERT_TRUE(src && dst);
    Ref<CounterSampleBuffer> samples = sampleBuffer(2);
    ASSERT_TRUE(samples);
    uint64_t previousDuration = 0, previousEnd = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        // The shortest of five runs: a run stretched by the machine's other work does not count.
        uint64_t shortest = ~0ull;
        for (int run = 0; run < 5; ++run) {
            Ref<CommandBuffer> cb = queue()->commandBuffer();
            BlitCommandEncoder* blit = cb->blitCommandEncoder();
            blit->sampleCountersInBuffer(samples.get(), 0, true);
            blit->copyFromBuffer(src.get(), 0, dst.get(), 0, c.bytes);
            blit->sampleCountersInBuffer(samples.get(), 1, true);
            blit->endEncoding();
            uint64_t const wall = runTimed(cb.get());
            ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
            std::vector<uint64_t> t = samples->resolveCounterRange({0, 2});
            ASSERT_EQ(t.size(), 2u);
            ASSERT_NE(t[0], kCounterErrorValue);
            ASSERT_NE(t[1], kCounterErrorValue);
            EXPECT_LE(t[0], t[1]);
            EXPECT_GE(t[0], previousEnd);
            EXPECT_LE(t[1] - t[0], wall);
            shortest = std::min(shortest, t[1] - t[0]);
            previousEnd = t[1];
        }
        EXPECT_GT(shortest, previousDuration);
        previousDuration = shortest;
    }
}

// Samples at the boundaries of a blit, a compute and a render encoder of one command buffer come out in
// recording order; a sample nobody wrote reports the error value. After a resolve the same samples are
// written again (later times), and a sample written twice before its resolve is reset in between: the
// validation layer checks both.
TEST(MetalTimestamps, EncoderBoundariesInOrderAndSamplesReused) {
    Ref<Buffer> src = device()->newBuffer(4ull << 20, ResourceStorageModePrivate);
    Ref<Buffer> dst = device()->newBuffer(4ull << 20, ResourceStorageModePrivate);
    Ref<Texture> target = mtltest::renderTarget(256, 256);
    TextureDescriptor td;
    td.width = 512;
    td.height = 512;
    td.usage = TextureUsageShaderWrite | TextureUsageShaderRead;
    Ref<Texture> storage = device()->newTexture(td);
    ASSERT_TRUE(src && dst && target && storage);
    constexpr uint32_t kWritten = 6;
    Ref<CounterSampleBuffer> samples = sampleBuffer(kWritten + 1);
    ASSERT_TRUE(samples);
    auto record = [&](CommandBuffer* cb) {
        BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->sampleCountersInBuffer(samples.get(), 0, true);
        blit->copyFromBuffer(src.get(), 0, dst.get(), 0, 4ull << 20);
        blit->sampleCountersInBuffer(samples.get(), 1, true);
        blit->endEncoding();
        ComputeCommandEncoder* compute = cb->computeCommandEncoder();
        compute->sampleCountersInBuffer(samples.get(), 2, true);
        compute->clearTexture(storage.get(), {0, 1}, {0, 1}, {0.5, 0.25, 1.0, 1.0});
        compute->sampleCountersInBuffer(samples.get(), 3, true);
        compute->endEncoding();
        RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = target;
        pass.colorAttachments[0].loadAction = LoadAction::Clear;
        RenderCommandEncoder* render = cb->renderCommandEncoder(pass);
        render->sampleCountersInBuffer(samples.get(), 4, true);
        render->sampleCountersInBuffer(samples.get(), 5, true);
        render->endEncoding();
    };
    uint64_t previousLast = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        record(cb.get());
        cb->commit();
        cb->waitUntilCompleted();
        ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
        std::vector<uint64_t> t = samples->resolveCounterRange({0, kWritten + 1});
        ASSERT_EQ(t.size(), size_t(kWritten + 1));
        for (uint32_t i = 0; i < kWritten; ++i) {
            ASSERT_NE(t[i], kCounterErrorValue) << i;
            if (i > 0) {
                EXPECT_LE(t[i - 1], t[i]) << i;
            }
        }
        EXPECT_EQ(t[kWritten], kCounterErrorValue);
        EXPECT_GE(t[0], previousLast);
        previousLast = t[kWritten - 1];
    }
    // Two command buffers write samples 0 and 1 before one resolve: the second one's times are read.
    Ref<CommandBuffer> first = queue()->commandBuffer();
    Ref<CommandBuffer> second = queue()->commandBuffer();
    for (CommandBuffer* cb : {first.get(), second.get()}) {
        BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->sampleCountersInBuffer(samples.get(), 0, true);
        blit->copyFromBuffer(src.get(), 0, dst.get(), 0, 4ull << 20);
        blit->sampleCountersInBuffer(samples.get(), 1, true);
        blit->endEncoding();
        cb->commit();
    }
    second->waitUntilCompleted();
    std::vector<uint64_t> t = samples->resolveCounterRange({0, 2});
    ASSERT_EQ(t.size(), 2u);
    ASSERT_NE(t[0], kCounterErrorValue);
    EXPECT_LE(t[0], t[1]);
    EXPECT_GE(t[0], previousLast);
}

// Nothing is timed unless asked: ordinary work makes no query pool; a sample buffer has one until its
// last reference (the command buffer that sampled it) goes. Refused requests say why.
TEST(MetalTimestamps, OffMeansNoQueryPool) {
    Ref<Texture> target = mtltest::renderTarget(64, 64);
    auto work = [&](CounterSampleBuffer* samples) {
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = target;
        pass.colorAttachments[0].loadAction = LoadAction::Clear;
        RenderCommandEncoder* render = cb->renderCommandEncoder(pass);
        if (samples)
            render->sampleCountersInBuffer(samples, 0, true);
        render->endEncoding();
        cb->commit();
        return cb;
    };
    // No other test of this program keeps a sample buffer: the device itself has no pool.
    uint64_t const before = liveQueryPoolCount();
    EXPECT_EQ(before, 0u);
    work(nullptr)->waitUntilCompleted();
    EXPECT_EQ(liveQueryPoolCount(), before);

    Ref<CounterSampleBuffer> samples = sampleBuffer(1);
    ASSERT_TRUE(samples);
    EXPECT_EQ(liveQueryPoolCount(), before + 1);
    Ref<CommandBuffer> cb = work(samples.get());
    samples = nullptr;
    cb->waitUntilCompleted();
    cb = nullptr;
    device()->waitIdle();
    EXPECT_EQ(liveQueryPoolCount(), before);

    struct Refusal {
        uint32_t sampleCount;
        bool made;
    };
    for (Refusal r : {Refusal{0, false}, Refusal{1, true}, Refusal{4096, true}}) {
        SCOPED_TRACE(r.sampleCount);
        CounterSampleBufferDescriptor desc;
        desc.sampleCount = r.sampleCount;
        std::string error;
        Ref<CounterSampleBuffer> b = device()->newCounterSampleBuffer(desc, &error);
        EXPECT_EQ(bool(b), r.made);
        EXPECT_EQ(error.empty(), r.made) << error;
        if (b) {
            EXPECT_EQ(b->sampleCount(), r.sampleCount);
            // Resolving past the end gives nothing; a range running over the end is clamped.
            EXPECT_TRUE(b->resolveCounterRange({r.sampleCount, 1}).empty());
            EXPECT_EQ(b->resolveCounterRange({r.sampleCount - 1, 5}),
                      std::vector<uint64_t>{kCounterErrorValue});
        }
    }
}
