// GPU timing of an execution pipeline's command groups (lavapipe, validation on): off by default with no
// query pool; when on, each group's time is the sum of its nodes' work between the timestamps around them.

#include "node_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;

// A node that copies one buffer into another: the amount of work is the copy's size.
class CopyNode : public _MetalBaseNode {
public:
    CopyNode(MwCommandGroup*, FrameGraphNode* node) : _MetalBaseNode(node) {}
    std::uint32_t getType() const override { return kComputeNodeType; }
    void frameStart(MwFrameStartParams const&) override {}
    void realSubmit(mtl::CommandBuffer* commandBuffer) override {
        mtl::BlitCommandEncoder* blit = commandBuffer->blitCommandEncoder();
        blit->copyFromBuffer(source, 0, target, 0, bytes);
        blit->endEncoding();
    }
    mtl::Buffer* source = nullptr;
    mtl::Buffer* target = nullptr;
    std::uint64_t bytes = 0;
};

class GpuTimingGpu : public nodetest::NodeGpuTest {};

TEST_F(GpuTimingGpu, CommandGroupTimesFollowTheirNodesWork) {
    gfxtest::Watchdog watchdog("GPU timing", std::chrono::seconds(120));
    constexpr std::uint64_t kLarge = 48ull << 20;
    mtl::Ref<mtl::Buffer> source = device->newBuffer(kLarge, mtl::ResourceStorageModePrivate);
    mtl::Ref<mtl::Buffer> target = device->newBuffer(kLarge, mtl::ResourceStorageModePrivate);
    ASSERT_TRUE(source && target);

    // Per group, the copies of its nodes. "idle" has no node; "heavy" has two large copies against one
    // small one in "light".
    struct Group {
        const char* name;
        std::vector<std::uint64_t> copies;
    };
    const Group groups[] = {{"light", {256ull << 10}}, {"heavy", {kLarge, kLarge}}, {"idle", {}}};
    for (const Group& g : groups) {
        MwCommandGroup* group = mwCreateCommandGroup(pipeline.get(), g.name);
        for (std::uint64_t bytes : g.copies) {
            CopyNode* node = group->createNode<CopyNode>(g.name, nullptr, 0);
            node->source = source.get();
            node->target = target.get();
            node->bytes = bytes;
        }
    }
    ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));

    // Off: frames run without any query pool and there are no times.
    std::uint64_t const poolsBefore = mtl::liveQueryPoolCount();
    EXPECT_EQ(poolsBefore, 0u);
    std::vector<MwCommandGroupGpuTime> times;
    runFrame();
    waitForAllSlots();
    EXPECT_EQ(mtl::liveQueryPoolCount(), poolsBefore);
    EXPECT_FALSE(pipeline->isGpuTimingEnabled());
    EXPECT_FALSE(pipeline->getCommandGroupGpuTimes(pipeline->getCurrentFrame(), times));

    ASSERT_TRUE(pipeline->setGpuTiming(true));
    std::vector<double> light, heavy;
    EXPECT_EQ(mtl::liveQueryPoolCount(), poolsBefore + kFrames * pipeline->getSubmitGroups().size());
    for (int frame = 0; frame < 2 * int(kFrames); ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        auto const start = std::chrono::steady_clock::now();
        runFrame();
        waitForAllSlots();
        double const wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(pipeline->getCommandGroupGpuTimes(pipeline->getCurrentFrame(), times));
        ASSERT_EQ(times.size(), std::size(groups));
        double sum = 0.0;
        for (std::size_t g = 0; g < times.size(); ++g) {
            EXPECT_EQ(times[g].group->name, groups[g].name);
            sum += times[g].milliseconds;
        }
        EXPECT_GT(times[0].milliseconds, 0.0);
        EXPECT_EQ(times[2].milliseconds, 0.0);
        EXPECT_LE(sum, wallMs);
        light.push_back(times[0].milliseconds);
        heavy.push_back(times[1].milliseconds);
    }
    // The shortest frames, so that a frame stretched by the machine's other work does not decide.
    EXPECT_GT(*std::min_element(heavy.begin(), heavy.end()),
              4.0 * *std::min_element(light.begin(), light.end()));
    // The slot's timestamps were consumed by the read.
    EXPECT_FALSE(pipeline->getCommandGroupGpuTimes(pipeline->getCurrentFrame(), times));

    ASSERT_TRUE(pipeline->setGpuTiming(false));
    waitForAllSlots();
    device->waitIdle();
    EXPECT_EQ(mtl::liveQueryPoolCount(), poolsBefore);
    EXPECT_FALSE(pipeline->getCommandGroupGpuTimes(pipeline->getCurrentFrame(), times));
}

// Timing needs a compiled pipeline: asked before, it is refused and stays off.
TEST_F(GpuTimingGpu, RefusedBeforeCompilation) {
    gfxtest::LogCapture log;
    mwCreateCommandGroup(pipeline.get(), "group");
    EXPECT_FALSE(pipeline->setGpuTiming(true));
    EXPECT_FALSE(pipeline->isGpuTimingEnabled());
    EXPECT_EQ(log.count("GPU timing needs a compiled pipeline"), 1u);
}

} // namespace
