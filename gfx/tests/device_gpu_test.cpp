// Device handle, frame entry points and the scheduler on the device (lavapipe, validation on).

#include "gfx/Device.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/Scheduler.h"

#include "gpu_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using gfxtest::LogCapture;

// Records the calls the scheduler makes.
class FakePipeline : public mwGfx::MwFramePipeline {
public:
    // Kept in call order with the slot number in the text, so one comparison checks order, slots
    // and the absence of extra calls.
    std::vector<std::string> calls;
    void frameStart(uint64_t slot) override { calls.push_back("start " + std::to_string(slot)); }
    void execute() override { calls.push_back("execute"); }
    void waitUntilCompleted(uint64_t slot) override { calls.push_back("wait " + std::to_string(slot)); }
};

// Any non-null value stands in for the window; the device handle never dereferences it.
int g_windowStandIn = 0;

TEST(Device, OpensWithThreeFencesSharedWithTheResourceManager) {
    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, &g_windowStandIn);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->framesInFlight, 3u);
    ASSERT_EQ(handle->fences.size(), 3u);
    // Each slot needs its own fence; a shared one would make waiting for one slot depend on
    // another.
    EXPECT_NE(handle->fences[0].get(), handle->fences[1].get());
    EXPECT_NE(handle->fences[1].get(), handle->fences[2].get());
    EXPECT_NE(handle->fences[0].get(), handle->fences[2].get());

    mwGfx::GPUResourceManager* rm = mwGetResourceManager(handle);
    mwGfx::MwScheduler* scheduler = mwGetScheduler(handle);
    ASSERT_NE(rm, nullptr);
    ASSERT_NE(scheduler, nullptr);
    ASSERT_EQ(rm->getFences().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Compares addresses, not values: the handle and the resource manager must hold the same
        // fence objects, or one would wait on a fence that the other never signals.
        EXPECT_EQ(rm->getFences()[i].get(), handle->fences[i].get()) << "slot " << i;
    }
    EXPECT_EQ(rm->getCommandQueue(), handle->commandQueue.get());
    EXPECT_EQ(scheduler->getCommandQueue(), handle->commandQueue.get());
    EXPECT_EQ(scheduler->getResourceManager(), rm);
    EXPECT_EQ(scheduler->getFramesInFlight(), 3u);
    EXPECT_EQ(mwGetMetalDevice(handle), handle->device.get());
    EXPECT_EQ(rm->getMetalDevice(), handle->device.get());
    EXPECT_FALSE(mwGetMetalDevice(handle)->name().empty());

    // The global points at the handle's own window member, so it is valid only while the handle
    // lives, and shutdown has to clear it.
    EXPECT_EQ(g_metalGlobal, &handle->window);
    EXPECT_EQ(*g_metalGlobal, static_cast<void*>(&g_windowStandIn));
    // Nothing has been queued yet, so this must return, and it must not advance the frame counter.
    mwWaitForDownloadsCompletion(handle);
    EXPECT_EQ(rm->getFrameCounter(), 0u);

    mwShutdown(handle);
    EXPECT_EQ(g_metalGlobal, nullptr);
}

TEST(Device, ShutdownOfNullOnlyClearsTheWindowPointer) {
    _MwHandleMetal* handle = mwInitializeWithMetal(true, 0, &g_windowStandIn);
    ASSERT_NE(handle, nullptr);
    // The window pointer is global, so even a null shutdown clears it while this handle is still
    // open. The handle itself stays usable and needs its own shutdown afterwards.
    mwShutdown(nullptr);
    EXPECT_EQ(g_metalGlobal, nullptr);
    EXPECT_NE(mwGetResourceManager(handle), nullptr);
    mwShutdown(handle);
    EXPECT_EQ(g_metalGlobal, nullptr);
}

TEST(Device, GpuIndexThatNamesNoDeviceFailsWithAnError) {
    LogCapture log;
    // One index just out of reach and the largest one that fits, which would turn into -1 if it
    // were treated as signed.
    for (uint32_t index : {7u, 0xFFFFFFFFu}) {
        log.clear();
        EXPECT_EQ(mwInitializeWithMetal(false, index, &g_windowStandIn), nullptr) << index;
        EXPECT_EQ(g_metalGlobal, nullptr);
        // The log is cleared for each index, so this demands exactly one error that names the
        // index, not merely some error.
        EXPECT_EQ(log.count("[ERROR] GpuIndex " + std::to_string(index)), 1u) << index;
    }
}

TEST(Device, SupportedFeaturesReportTheDeviceLimits) {
    // No window is passed, and the device still opens.
    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    const mtl::DeviceLimits& limits = handle->device->limits();
    const mwGfx::MwSupportedFeatures f = mwGetSupportedFeatures(mwGetResourceManager(handle));
    EXPECT_EQ(f.maxSamplerAnisotropy, 16.0f);
    EXPECT_EQ(f.maxComputeWorkGroupCountX, limits.maxThreadgroupCount.width);
    EXPECT_EQ(f.maxComputeWorkGroupCountY, limits.maxThreadgroupCount.height);
    EXPECT_EQ(f.maxComputeWorkGroupCountZ, limits.maxThreadgroupCount.depth);
    // The reported count must lie below the largest signed 32-bit value, so it stays positive when
    // stored in an int.
    EXPECT_LT(f.maxComputeWorkGroupCountX, 2147483647u);
    EXPECT_EQ(f.maxComputeWorkGroupSizeX, limits.maxThreadsPerThreadgroup.width);
    EXPECT_EQ(f.maxComputeWorkGroupSizeY, limits.maxThreadsPerThreadgroup.height);
    EXPECT_EQ(f.maxComputeWorkGroupSizeZ, limits.maxThreadsPerThreadgroup.depth);
    EXPECT_EQ(f.maxComputeWorkGroupInvocations, limits.maxThreadgroupInvocations);
    mwShutdown(handle);
}

class DeviceFrames : public ::testing::Test {
protected:
    void SetUp() override {
        handle = mwInitializeWithMetal(false, 0, nullptr);
        ASSERT_NE(handle, nullptr);
        rm = mwGetResourceManager(handle);
        scheduler = mwGetScheduler(handle);
    }
    void TearDown() override {
        // The test's FakePipeline is a local variable and is already destroyed when TearDown runs,
        // so the scheduler must drop its pointer before shutdown can use it. A test that shuts
        // down by itself sets scheduler and handle to null to skip this.
        if (scheduler != nullptr) {
            scheduler->setActivePipeline(nullptr);
        }
        mwShutdown(handle);
    }
    void frame() {
        mwBeginFrame(handle);
        mwExecuteFrame(handle);
    }

    _MwHandleMetal* handle = nullptr;
    mwGfx::GPUResourceManager* rm = nullptr;
    mwGfx::MwScheduler* scheduler = nullptr;
};

TEST_F(DeviceFrames, FramesCycleThroughThreeSlotsAndWaitForTheNextOne) {
    FakePipeline pipeline;
    scheduler->setActivePipeline(&pipeline);
    std::vector<uint64_t> transferSlots;
    for (int f = 0; f < 5; ++f) {
        mwBeginFrame(handle);
        // Read between begin and execute, because executing the frame moves on to the next slot.
        transferSlots.push_back(rm->getFrameIndex());
        mwExecuteFrame(handle);
    }
    EXPECT_EQ(transferSlots, (std::vector<uint64_t>{0, 1, 2, 0, 1}));
    // Each frame starts its own slot, executes, and then waits for the slot that comes next, since
    // the following frame will reuse that slot's resources. In the third frame this reads start 2,
    // execute, wait 0.
    EXPECT_EQ(pipeline.calls,
              (std::vector<std::string>{"start 0", "execute", "wait 1", "start 1", "execute", "wait 2",
                                        "start 2", "execute", "wait 0", "start 0", "execute", "wait 1",
                                        "start 1", "execute", "wait 2"}));
    EXPECT_EQ(rm->getFrameCounter(), 5u);
    EXPECT_EQ(scheduler->getCurrentFrame(), rm->getFrameIndex());
}

TEST_F(DeviceFrames, SchedulerSlotStaysInStepWithTheTransferSlotWithoutAPipeline) {
    // Two frames before any pipeline exists, as while loading.
    frame();
    frame();
    // The scheduler advances even when it has no pipeline to run. If it stood still, the first
    // pipeline would start in slot 0 while the transfers were using slot 2.
    EXPECT_EQ(scheduler->getCurrentFrame(), 2u);
    EXPECT_EQ(rm->getFrameIndex(), 2u);

    FakePipeline pipeline;
    scheduler->setActivePipeline(&pipeline);
    mwBeginFrame(handle);
    const uint64_t transferSlot = rm->getFrameIndex();
    mwExecuteFrame(handle);
    ASSERT_FALSE(pipeline.calls.empty());
    EXPECT_EQ(pipeline.calls.front(), "start " + std::to_string(transferSlot));

    // A stray mwExecute between frames does not shift the next frame's slot.
    mwExecute(scheduler);
    // Cleared after the extra call, so that front() is the start of the next real frame.
    pipeline.calls.clear();
    mwBeginFrame(handle);
    const uint64_t nextSlot = rm->getFrameIndex();
    mwExecuteFrame(handle);
    ASSERT_FALSE(pipeline.calls.empty());
    EXPECT_EQ(pipeline.calls.front(), "start " + std::to_string(nextSlot));
}

TEST(Scheduler, WaitsForEverySlotFromTheCurrentOne) {
    // No command queue and no resource manager: the order of starts and waits depends only on the
    // slot count and the pipeline.
    mwGfx::MwScheduler scheduler(nullptr, 3, nullptr);
    mwWaitForPipelineCompletion(&scheduler); // no pipeline: returns at once
    scheduler.waitForUntilFrameCompleted(1);

    FakePipeline pipeline;
    scheduler.setActivePipeline(&pipeline);
    mwExecute(&scheduler);
    EXPECT_EQ(pipeline.calls, (std::vector<std::string>{"start 0", "execute", "wait 1"}));
    pipeline.calls.clear();
    mwWaitForPipelineCompletion(&scheduler);
    // After one execution the current slot is 1, so the wait goes round from there and ends with
    // slot 0, the one used last.
    EXPECT_EQ(pipeline.calls, (std::vector<std::string>{"wait 1", "wait 2", "wait 0"}));
    pipeline.calls.clear();
    scheduler.waitForUntilFrameCompleted(2);
    EXPECT_EQ(pipeline.calls, (std::vector<std::string>{"wait 2"}));
}

TEST_F(DeviceFrames, TransferCommandBufferIsEnqueuedAtBeginAndCommittedAtExecute) {
    mwBeginFrame(handle);
    // Holds a reference of its own, so the status can still be read after the frame has ended and
    // the slot has moved on.
    mtl::Ref<mtl::CommandBuffer> transfer(rm->getTransferCommandBuffer());
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->label(), "ResourceManager");
    // Enqueued reserves the buffer's place in the queue while it is still being recorded, so work
    // committed later runs after the transfers.
    EXPECT_EQ(transfer->status(), mtl::CommandBufferStatus::Enqueued);
    mwExecuteFrame(handle);
    transfer->waitUntilCompleted();
    EXPECT_EQ(transfer->status(), mtl::CommandBufferStatus::Completed);
    // Three more frames reuse the slot: its earlier command buffer is waited for, not leaked open.
    for (int f = 0; f < 3; ++f) {
        frame();
    }
    // Four frames have been executed in all, and 4 modulo 3 is 1.
    EXPECT_EQ(rm->getFrameIndex(), 1u);
}

TEST_F(DeviceFrames, ShutdownWithAnOpenFrameClosesIt) {
    frame();
    mwBeginFrame(handle);
    mtl::Ref<mtl::CommandBuffer> open(rm->getTransferCommandBuffer());
    ASSERT_TRUE(open);
    ASSERT_EQ(open->status(), mtl::CommandBufferStatus::Enqueued);
    // Committed after the open frame's command buffer, so it runs only once that one is committed.
    mtl::Ref<mtl::CommandBuffer> behind = handle->commandQueue->commandBuffer();
    behind->commit();
    // Already committed but held up by the open buffer ahead of it, which shows that the frame
    // really was open before shutdown.
    EXPECT_NE(behind->status(), mtl::CommandBufferStatus::Completed);

    mwShutdown(handle);
    // Cleared so that TearDown neither touches the destroyed scheduler nor shuts the handle down a
    // second time.
    handle = nullptr;
    scheduler = nullptr;
    // The open frame was committed and waited for, so the work queued behind it runs as well.
    EXPECT_EQ(open->status(), mtl::CommandBufferStatus::Completed);
    // Shutdown waits only for the open frame's buffer, so the one behind it may need a little
    // longer. It is polled for up to ten seconds, which turns a stuck queue into a failed check
    // instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (behind->status() != mtl::CommandBufferStatus::Completed &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(behind->status(), mtl::CommandBufferStatus::Completed);
}

} // namespace
