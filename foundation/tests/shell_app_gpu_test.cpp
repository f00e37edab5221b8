// The shell with the real graphics layer: a small application opens a 320x240 window on the
// Vulkan device, runs 100 frames through the frame loop and shuts down cleanly.

#include "foundation/shell/Shell.h"
#include "foundation/shell/Window.h"
#include "gfx/MarrowGraphics.h"
#include "platform/metal/Foundation.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr int kFrames = 100;

struct AppRecord {
    int creates = 0;
    int destroys = 0;
    int preFrames = 0;
    int updates = 0;
    // Stays false unless the handle, its scheduler and its resource manager all exist by the time
    // the create callback runs.
    bool deviceAtCreate = false;
} g_app;

bool onAppCreate(_MwHandleMetal* handle) {
    ++g_app.creates;
    g_app.deviceAtCreate = handle != nullptr && mwGetScheduler(handle) != nullptr &&
                           mwGetResourceManager(handle) != nullptr;
    return true;
}

void onAppUpdate() {
    // The hundredth update asks to quit. The pre-frame count must also end at 100, so no further
    // frame may start afterwards.
    if (++g_app.updates == kFrames) {
        s_window->forceQuit();
    }
}

void onAppDestroy() { ++g_app.destroys; }

} // namespace

mw::Window* MainEntry(int, char**) {
    // Not deleted here: the shell takes the window over, and the test expects s_window to be null
    // once marrowMain returns.
    auto* window = new mw::Window(320, 240, false);
    window->onCreate(onAppCreate);
    window->onUpdate(onAppUpdate);
    window->onDestroy(onAppDestroy);
    window->preFrameCallback = [] { ++g_app.preFrames; };
    return window;
}

TEST(ShellWithDevice, RunsOneHundredFramesAndShutsDownCleanly) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display: run the tests under xvfb-run";
    // The final 0 keeps a value the environment already has. This must come before marrowMain,
    // which opens the device.
    setenv("MW_VULKAN_VALIDATION", "1", 0);
    // Comparing against this starting count keeps messages from earlier tests in the same process
    // out of the result.
    const uint64_t validationBefore = mtl::validationMessageCount();

    char name[] = "shell_app";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(marrowMain(1, argv), 0);

    EXPECT_EQ(g_app.creates, 1);
    EXPECT_TRUE(g_app.deviceAtCreate);
    EXPECT_EQ(g_app.preFrames, kFrames);
    EXPECT_EQ(g_app.updates, kFrames);
    EXPECT_EQ(g_app.destroys, 1);
    EXPECT_EQ(s_window, nullptr);
    EXPECT_EQ(g_mwHandle, nullptr);
    EXPECT_EQ(g_glfwHandle, nullptr);
    EXPECT_EQ(mtl::validationMessageCount() - validationBefore, 0u);
}
