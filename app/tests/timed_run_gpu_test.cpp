// A frame the graphics layer drew without some of its work, one recorded without some of it, or one after a
// fatal error, ends the timed run
// as a failed command buffer does: the error line, no report, a failure status.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/Controller.h"
#include "app/ReportFile.h"
#include "app/Settings.h"
#include "app/TimedRun.h"
#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "foundation/shell/Window.h"
#include "gfx/GfxLog.h"
#include "platform/metal/Metal.h"
#include "support/FakeStageScene.h"
#include "support/TempFolder.h"
#include "testing/LogCapture.h"

namespace {

// Encodes one draw that the layer skips (no pipeline state is set), on a real device.
void encodeSkippedDraw(mtl::Device* device, mtl::CommandQueue* queue) {
    // A small render target is enough, since the draw never reaches it; the pass exists only to
    // have an encoder to issue the draw on.
    mtl::TextureDescriptor td;
    td.width = td.height = 4;
    td.usage = mtl::TextureUsageRenderTarget;
    mtl::Ref<mtl::Texture> target = device->newTexture(td);
    // Room for the three 32-bit indices of the draw, 12 of the 16 bytes. Their contents are not
    // set, as a skipped draw does not read them.
    mtl::Ref<mtl::Buffer> indices = device->newBuffer(16, mtl::ResourceStorageModeShared);
    // A fatal assertion returns from this helper only, and the test goes on without the draw.
    ASSERT_TRUE(target && indices);
    mtl::Ref<mtl::CommandBuffer> cb = queue->commandBuffer();
    mtl::RenderPassDescriptor rp;
    rp.colorAttachments[0].texture = target;
    rp.colorAttachments[0].loadAction = mtl::LoadAction::Clear;
    mtl::RenderCommandEncoder* enc = cb->renderCommandEncoder(rp);
    ASSERT_NE(enc, nullptr);
    enc->drawIndexedPrimitives(mtl::PrimitiveType::Triangle, 3, mtl::IndexType::UInt32, indices.get(), 0);
    enc->endEncoding();
    cb->commit();
    // Waits so that no GPU work of this helper is still under way when the run's update continues.
    cb->waitUntilCompleted();
}

} // namespace

// Each case drives a new run with a fixed clock and causes its trouble from inside an update,
// through the clock hook. The run must notice it in that same update.
TEST(TimedRunGpu, ASkippedDrawOrAFatalErrorEndsTheRunWithoutResult) {
    std::string error;
    mtl::Ref<mtl::Device> device = mtl::Device::create(0, &error);
    ASSERT_TRUE(device) << error;
    mtl::Ref<mtl::CommandQueue> queue = device->newCommandQueue();
    struct Case {
        const char* what;
        std::function<void()> atUpdate;
        const char* line;
    };
    // The harmless case comes last, so it also shows that the trouble of the earlier cases does
    // not carry over into a new run.
    const Case cases[] = {
        {"a draw the layer skipped", [&] { encodeSkippedDraw(device.get(), queue.get()); },
         "The graphics layer skipped 1 draws or dispatches (the log names the first): the run ends without a "
         "result."},
        {"a draw the engine refused to record", [] { mwGfx::countRefusedWork(); },
         "The engine refused to record 1 draws, batches or dispatches (the log names the first): the run "
         "ends without a result."},
        {"a fatal error",
         [] {
             mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048,
                                                 "Failed to map mesh and effect semantics!");
         },
         "A fatal error was logged during the run: the run ends without a result."},
        {"neither", [] {}, ""},
    };
    // Counted in completed updates: eight succeed, the ninth call finds updates at 8 and runs the
    // action. That call returns false, so updates is still 8 after the loop.
    constexpr int kActionAt = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure is kept outside the run object, where finalExitStatus reads it. Without
        // clearing it, one failed case would make the next look failed too.
        clearTimedRunFailure();
        TempFolder folder;
        ASSERT_FALSE(folder.path().empty());
        mw::CVars settings;
        registerBenchmarkSettings(settings);
        // Report and storage share the temporary folder, so listing it later shows whether a
        // report was written.
        settings.get<mw::CVarString>("ReportPath")->value = folder.path("report.json");
        settings.get<mw::CVarString>("StoragePath")->value = folder.path();
        mw::Window window{160, 90, false};
        BenchmarkController controller;
        controller.setWindow(&window);
        FakeStageScene scene(20);
        controller.setStageScene(&scene);
        int updates = 0;
        TimedRunHooks hooks;
        hooks.resetClock = [&] {
            if (updates == kActionAt) {
                c.atUpdate();
            }
            return uint64_t(16'000'000);
        };
        // A fixed answer keeps the report independent of the machine.
        hooks.hardware = [] { return mwCommon::JsonObject{{"os", "test"}}; };
        // Reports no failed command buffer, so the case's own action is the only thing that can
        // fail the run.
        hooks.gpuFailure = [](BenchmarkController*, bool, std::string*) { return false; };
        BenchmarkRun run(settings, hooks);
        LogCapture log;
        // The bound ends the loop even when a run never finishes by itself.
        while (updates < 1000 && run.update(&controller)) {
            ++updates;
        }
        // An empty expected line marks the case without trouble: the run must end normally, leave
        // the exit status at 0 and write exactly one file.
        if (*c.line == '\0') {
            EXPECT_FALSE(run.hasFailed()) << log.text();
            EXPECT_EQ(finalExitStatus(0), 0);
            EXPECT_EQ(filesIn(folder.path()).size(), 1u) << "the report";
            continue;
        }
        EXPECT_EQ(updates, kActionAt) << "the frame that found it ends the run";
        EXPECT_TRUE(run.hasFailed());
        EXPECT_EQ(finalExitStatus(0), 1) << "the process must not exit with success";
        EXPECT_TRUE(log.contains(c.line, "[ERROR] ")) << log.text();
        EXPECT_TRUE(filesIn(folder.path()).empty()) << "no report";
    }
    // Clears the last case's state for other tests in the same process.
    clearTimedRunFailure();
}
