// The process shell against a real GLFW window (under Xvfb) with doubles for the application
// entry and the device and frame functions of the graphics layer. The doubles record every
// call in one event list, so start-up, frame and shut-down order can be checked as a whole.

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "foundation/CVars.h"
#include "foundation/shell/InputCallbacks.h"
#include "foundation/shell/Shell.h"
#include "foundation/shell/Window.h"
#include "gfx/MarrowGraphics.h"
#include "testing/LogCapture.h"

namespace {

using Events = std::vector<std::string>;

// Doubles and test callbacks append to this one list, so the position of a name shows what ran
// before it. SetUp empties it for each case.
Events g_events;

// What the fake device reports and sees.
alignas(16) unsigned char g_deviceStorage[16];
alignas(16) unsigned char g_schedulerStorage[16];
// The storage only supplies distinct non-null addresses. The doubles compare these pointers to
// check that the shell passes on the handle it was given, and never read through them.
_MwHandleMetal* const kDevice = reinterpret_cast<_MwHandleMetal*>(g_deviceStorage);
mwGfx::MwScheduler* const kScheduler = reinterpret_cast<mwGfx::MwScheduler*>(g_schedulerStorage);
bool g_deviceFails = false;
bool g_vsync = false;
// No case expects 99, so this value is still here if the device function was not called, and the
// comparison with 0 or 2 then fails.
uint32_t g_gpuIndex = 99;
void* g_deviceWindow = nullptr;
// Runs inside mwInitializeWithMetal, after its arguments are recorded, so a test can inspect the
// window and model exactly as they are when the device opens.
std::function<void()> g_onDeviceOpen;
// Runs inside mwShutdown, which lets a test check what has already been deleted and what must
// still exist at that moment.
std::function<void()> g_onShutdown;

// The application's entry.
std::function<mw::Window*()> g_mainEntry;
int g_argc = -1;
char** g_argv = nullptr;

int count(const Events& events, const std::string& name) {
    return static_cast<int>(std::count(events.begin(), events.end(), name));
}

Events repeated(const std::string& name, int times) {
    return Events(static_cast<size_t>(times), name);
}

// Joins the parts in order into one flat list, so literal names and repeated runs can be mixed:
// {{"device"}, repeated("poll", 2)} becomes device, poll, poll.
Events concat(std::initializer_list<Events> parts) {
    Events all;
    for (const Events& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Matches a substring of a single message, so a test can name just the fixed start of a text, such
// as "[DEBUG] Window error ", and leave the varying rest out.
bool logged(const LogCapture& log, const std::string& text) {
    for (const std::string& message : log.messages()) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

mw::Window* MainEntry(int argc, char** argv) {
    g_events.push_back("MainEntry");
    g_argc = argc;
    g_argv = argv;
    // Without an installed entry the shell receives no model, which is how the "no window model"
    // case is produced.
    return g_mainEntry ? g_mainEntry() : nullptr;
}

extern "C" _MwHandleMetal* mwInitializeWithMetal(bool vsync, uint32_t gpuIndex, void* window) {
    g_events.push_back("device");
    g_vsync = vsync;
    g_gpuIndex = gpuIndex;
    g_deviceWindow = window;
    // The event and the arguments are stored first, so the hook can already compare them, as the
    // wiring test does with g_deviceWindow.
    if (g_onDeviceOpen) {
        g_onDeviceOpen();
    }
    // Failure is reported by a null handle only after the call was recorded, so a failed opening
    // still leaves "device" in the event list.
    return g_deviceFails ? nullptr : kDevice;
}

void mwShutdown(_MwHandleMetal* handle) {
    g_events.push_back("shutdown");
    EXPECT_EQ(handle, kDevice);
    if (g_onShutdown) {
        g_onShutdown();
    }
}

void mwBeginFrame(_MwHandleMetal* handle) {
    g_events.push_back("begin");
    EXPECT_EQ(handle, kDevice);
}

void mwExecuteFrame(_MwHandleMetal* handle) {
    g_events.push_back("execute");
    EXPECT_EQ(handle, kDevice);
}

mwGfx::MwScheduler* mwGetScheduler(_MwHandleMetal* handle) {
    EXPECT_EQ(handle, kDevice);
    return kScheduler;
}

void mwWaitForPipelineCompletion(mwGfx::MwScheduler* scheduler) {
    g_events.push_back("wait");
    EXPECT_EQ(scheduler, kScheduler);
}

// Counts the shell's event polls and forwards them to GLFW.
void glfwPollEvents(void) {
    // Recorded before forwarding, so "poll" precedes whatever GLFW's own callbacks add during the
    // real call.
    g_events.push_back("poll");
    using PollFn = void (*)();
    // This definition hides GLFW's function of the same name, and calling it by name would recurse
    // forever. RTLD_NEXT finds the following definition in the library search order; the static
    // keeps the result, so the lookup happens once.
    static const auto real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "glfwPollEvents"));
    ASSERT_NE(real, nullptr);
    real();
}

namespace {

// The X server resets when its last client disconnects, and a connection attempted during the
// reset fails. Every glfwTerminate drops GLFW's connection, so one extra connection is held for
// the whole test run.
class XServerKeepAlive : public ::testing::Environment {
public:
    void SetUp() override {
        // Xlib is loaded at run time and its functions are fetched by name, so the test needs no
        // X11 headers. The display is therefore handled as a plain void pointer.
        library_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr);
        using OpenFn = void* (*)(const char*);
        const auto open = reinterpret_cast<OpenFn>(dlsym(library_, "XOpenDisplay"));
        ASSERT_NE(open, nullptr);
        // A null name makes Xlib use the DISPLAY variable. FailsWhenGlfwCannotStart removes that
        // variable for a while, but this connection is already open by then.
        display_ = open(nullptr);
        ASSERT_NE(display_, nullptr) << "no X display; run under xvfb-run";
    }

    void TearDown() override {
        // A non-null display implies that the library was loaded, so library_ can be used for the
        // second lookup without another check.
        if (display_ != nullptr) {
            using CloseFn = int (*)(void*);
            reinterpret_cast<CloseFn>(dlsym(library_, "XCloseDisplay"))(display_);
        }
    }

private:
    void* library_ = nullptr;
    void* display_ = nullptr;
};

// Registration happens while globals are initialised, before the tests are run. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may do so.
const auto* const g_keepAlive = ::testing::AddGlobalTestEnvironment(new XServerKeepAlive);

// MainEntry hands out a 320x240 windowed model that `configure` can adjust.
void useModel(std::function<void(mw::Window&)> configure) {
    // The function is copied into the stored entry and outlives this call. What it captures by
    // reference must still exist when runMain calls the entry, and for as long as callbacks
    // installed on the window can run.
    g_mainEntry = [configure] {
        auto* window = new mw::Window(320, 240, false);
        configure(*window);
        return window;
    };
}

// Tests that loop over a table call SetUp and TearDown themselves for each case, in addition to
// GoogleTest's own calls. Both must therefore work when run twice in a row, which is why TearDown
// nulls each global it has released.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        g_deviceFails = false;
        g_vsync = false;
        g_gpuIndex = 99;
        g_deviceWindow = nullptr;
        g_onDeviceOpen = nullptr;
        g_onShutdown = nullptr;
        g_mainEntry = nullptr;
        // The settings live in a process-wide object, so an entry left by one case would change
        // the window mode or device chosen in the next.
        settings()->clear();
    }

    void TearDown() override {
        // A start-up that fails before the create callback leaves the model to the caller.
        delete s_window;
        s_window = nullptr;
        // The window has to go before glfwTerminate, because destroying it needs an initialised
        // GLFW. After a complete shut-down the handle is already null, which this function
        // accepts.
        mwDestroyGLFWWindow(g_glfwHandle);
        g_glfwHandle = nullptr;
        g_mwHandle = nullptr;
        glfwTerminate();
        settings()->clear();
    }

    static mw::CVars* settings() { return mwGfx::MarrowGlobalObject::singleton; }

    int runMain() {
        char arg0[] = "norvane";
        char arg1[] = "-GpuIndex";
        char* argv[] = {arg0, arg1, nullptr};
        // Keeps the address so a test can check that MainEntry received the same array. The array
        // is local to this call, so afterwards the pointer may be compared but not read through.
        argv_ = argv;
        return marrowMain(2, argv);
    }

    char** argv_ = nullptr;
};

TEST_F(ShellTest, RunsCallbacksAndGraphicsCallsInOrder) {
    // A weak pointer does not keep the input manager alive. Its expiry therefore shows when the
    // model was deleted, without touching the deleted object.
    std::weak_ptr<mwInput::Manager> input;
    _MwHandleMetal* createdWith = nullptr;
    int updates = 0;
    useModel([&](mw::Window& window) {
        input = window.getInput();
        window.createCallback = [&](_MwHandleMetal* handle) {
            g_events.push_back("create");
            createdWith = handle;
            return true;
        };
        window.preFrameCallback = [] { g_events.push_back("preFrame"); };
        window.updateCallback = [&] {
            g_events.push_back("update");
            ++updates;
            if (updates == 1) {
                // Queued now, dispatched by the next frame right after its poll.
                s_window->getInput()->getKeyboardHandler()->submitKeyEvent(
                    {mwInput::State::Released, mwInput::Key::Escape});
                s_window->getInput()->getMouseHandler()->submitMouseEvent(
                    {mwInput::State::Pressed, mwInput::MouseButton::Left});
            }
            // Quitting on the third update leaves a plain frame on each side of the one with
            // input, so the list also shows that each event is dispatched once and not again.
            if (updates == 3) {
                s_window->forceQuit();
            }
        };
        window.destroyCallback = [&] {
            g_events.push_back("destroy");
            EXPECT_FALSE(input.expired()) << "the model is deleted after the destroy callback";
        };
        auto* keyboard = window.getInput()->getKeyboardHandler();
        // State and key equal those of the event submitted in the first update. The recorded "key"
        // then marks where in the frame the shell dispatches it.
        keyboard->addInputAction(
            new mwInput::KeyAction(mwInput::State::Released, mwInput::Key::Escape, nullptr, 0, [](void*) {
                g_events.push_back("key");
                return true;
            }));
        auto* mouse = window.getInput()->getMouseHandler();
        mouse->addInputAction(new mwInput::MouseAction(mwInput::State::Pressed, mwInput::MouseButton::Left,
                                                       nullptr, 0, [](void*, glm::vec2, glm::vec2) {
                                                           g_events.push_back("mouse");
                                                           return true;
                                                       }));
    });
    // Shut-down order matters here: the model goes first, then the device, and the native window
    // last, since the device was opened on that window.
    g_onShutdown = [&] {
        EXPECT_TRUE(input.expired()) << "the model is deleted before the device is shut down";
        ASSERT_NE(g_glfwHandle, nullptr);
        EXPECT_NE(mwGetGLFWWindow(g_glfwHandle), nullptr) << "the GLFW window outlives the device";
    };

    ASSERT_EQ(runMain(), 0);

    EXPECT_EQ(g_argc, 2);
    EXPECT_EQ(g_argv, argv_);
    EXPECT_EQ(createdWith, kDevice);
    const Events frame = {"poll", "preFrame", "begin", "update", "execute"};
    const Events frameWithInput = {"poll", "key", "mouse", "preFrame", "begin", "update", "execute"};
    // Sixteen warm-up polls come between the create callback and the first frame. Input queued in
    // update 1 appears in frame 2, after its poll and before preFrame. With 3 start-up events, 16
    // polls, frames of 5, 7 and 5 events and 3 closing events, the list holds 39 entries.
    EXPECT_EQ(g_events, concat({{"MainEntry", "device", "create"},
                                repeated("poll", 16),
                                frame,
                                frameWithInput,
                                frame,
                                {"wait", "destroy", "shutdown"}}));
    EXPECT_EQ(s_window, nullptr);
    EXPECT_EQ(g_mwHandle, nullptr);
    EXPECT_EQ(g_glfwHandle, nullptr);
}

TEST_F(ShellTest, LoopEndsAfterTheFrameThatAsksToQuit) {
    struct Case {
        const char* name;
        bool closeWindow; // through GLFW's close callback, else forceQuit
        int quitOnFrame;
    };
    const Case cases[] = {
        {"forceQuit on the first update", false, 1},
        {"window closed during the second frame", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the shared state left by the previous case. It must precede useModel and the
        // hooks, which it would otherwise clear again.
        SetUp();
        LogCapture log;
        int updates = 0;
        GLFWwindow* native = nullptr;
        useModel([&](mw::Window& window) {
            window.createCallback = [](_MwHandleMetal*) { return true; };
            window.updateCallback = [&] {
                // With quitOnFrame 2, the first update returns here and the second one asks to
                // quit. That frame still has to be executed, so two "execute" events are expected.
                if (++updates != c.quitOnFrame) {
                    return;
                }
                // Remembered here because the model is already gone when the shutdown hook needs
                // the native window for its checks.
                native = s_window->getNativeWindow();
                if (c.closeWindow) {
                    // What GLFW does on a close request from the window system.
                    glfwSetWindowShouldClose(native, GLFW_TRUE);
                    window_close_callback(native);
                } else {
                    s_window->forceQuit();
                }
            };
        });
        // In the close case the flag was set to true by hand, so reading false here shows that it
        // was cleared again. The window must survive until the device has been shut down.
        g_onShutdown = [&] {
            ASSERT_NE(native, nullptr);
            EXPECT_EQ(glfwWindowShouldClose(native), GLFW_FALSE) << "closing leaves the window open";
            EXPECT_EQ(mwGetGLFWWindow(g_glfwHandle), native);
        };

        ASSERT_EQ(runMain(), 0);

        EXPECT_EQ(updates, c.quitOnFrame);
        EXPECT_EQ(count(g_events, "execute"), c.quitOnFrame);
        EXPECT_EQ(count(g_events, "destroy"), 0) << "no destroy callback installed";
        EXPECT_EQ(count(g_events, "shutdown"), 1);
        // Only the close callback leads to this message; forceQuit ends the loop without it.
        EXPECT_EQ(logged(log, "Closing window"), c.closeWindow);
        EXPECT_TRUE(logged(log, "Shutting down."));
        TearDown();
    }
}

// The expected events show how far each start-up got and what it had to undo. A failing create
// callback comes after the device was opened, so "wait" and "shutdown" must follow; when no device
// was opened, neither may appear.
TEST_F(ShellTest, FailedStartUpStopsBeforeWarmUp) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Events events;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"no window model",
         [] { g_mainEntry = nullptr; },
         {"MainEntry"},
         {"[FATAL ERROR] No Support for a window application on this platform yet.\n"}},
        {"create callback fails",
         [] {
             useModel([](mw::Window& window) {
                 window.createCallback = [](_MwHandleMetal*) {
                     g_events.push_back("create");
                     return false;
                 };
                 // Never expected to run: it records "update" so that a shell that carried on
                 // after the failed create callback would break the comparison.
                 window.updateCallback = [] { g_events.push_back("update"); };
             });
         },
         {"MainEntry", "device", "create", "wait", "shutdown"},
         {"[ERROR] Application initialization failure.\n"}},
        {"no device",
         [] {
             g_deviceFails = true;
             useModel([](mw::Window& window) {
                 window.createCallback = [](_MwHandleMetal*) {
                     g_events.push_back("create");
                     return true;
                 };
             });
         },
         {"MainEntry", "device"},
         {"[FATAL ERROR] Could not open graphics device 0."}},
        {"window cannot be created",
         [] { useModel([](mw::Window& window) { window.setWidth(0); }); },
         {"MainEntry"},
         {"[DEBUG] Window error ", "[FATAL ERROR] Could not create the 0x240 window."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        LogCapture log;
        // Has to follow SetUp, which would otherwise reset g_deviceFails and g_mainEntry to their
        // defaults.
        c.arrange();

        EXPECT_EQ(runMain(), -1);

        // The whole list is compared, so a single warm-up "poll" after the failure would already
        // fail the case.
        EXPECT_EQ(g_events, c.events);
        for (const std::string& message : c.messages) {
            EXPECT_TRUE(logged(log, message)) << message;
        }
        EXPECT_FALSE(logged(log, "Entering Rendering loop"));
        EXPECT_EQ(g_glfwHandle, nullptr) << "a failed start-up leaves no window open";
        EXPECT_EQ(g_mwHandle, nullptr) << "a failed start-up leaves no device open";
        TearDown();
    }
}

TEST_F(ShellTest, FailsWhenGlfwCannotStart) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under xvfb-run";
    // Copied because the pointer from getenv may become invalid once the variable is removed.
    const std::string saved = display;
    LogCapture log;
    useModel([](mw::Window&) {});
    unsetenv("DISPLAY");
    const int result = runMain();
    // Restored before the first expectation, so later tests find the display again whatever the
    // outcome here.
    setenv("DISPLAY", saved.c_str(), 1);

    EXPECT_EQ(result, -1);
    // The model is requested before GLFW is started, so the entry call is recorded even though no
    // window could be opened.
    EXPECT_EQ(g_events, Events{"MainEntry"});
    EXPECT_TRUE(logged(log, "[DEBUG] Window error "));
    EXPECT_TRUE(logged(log, "[FATAL ERROR] GLFW initialization failed."));
}

TEST_F(ShellTest, WindowWithoutUpdateCallbackEndsAfterWarmUp) {
    LogCapture log;
    useModel([](mw::Window& window) {
        window.createCallback = [](_MwHandleMetal*) { return true; };
        window.destroyCallback = [] { g_events.push_back("destroy"); };
    });

    EXPECT_EQ(runMain(), -1);

    // This create callback records nothing, so the polls directly follow "device". The destroy
    // callback does record, and its absence shows that it was not called.
    EXPECT_EQ(g_events, concat({{"MainEntry", "device"}, repeated("poll", 16)}));
    EXPECT_TRUE(logged(log, "[DEBUG] Window has no renderMethod."));
}

TEST_F(ShellTest, WindowIsWiredToTheModelBeforeTheDeviceOpens) {
    // The model starts as full screen while the setting below says otherwise, so the final flag
    // shows which of the two wins. It lives on the stack because the test calls the set-up
    // function directly and keeps ownership.
    mw::Window model(320, 240, true);
    model.setResizable(true);
    settings()->set("Fullscreen", new mw::CVarBool(false));
    // These checks run from within the device function. Making them after set-up returned would
    // not show that the window was ready before the device opened.
    g_onDeviceOpen = [&] {
        GLFWwindow* native = model.getNativeWindow();
        ASSERT_NE(native, nullptr);
        EXPECT_EQ(g_deviceWindow, native);
        EXPECT_EQ(glfwGetWindowUserPointer(native), &model);
        // Vulkan presents through its own surface, so the window must be created without an OpenGL
        // context.
        EXPECT_EQ(glfwGetWindowAttrib(native, GLFW_CLIENT_API), GLFW_NO_API);
        EXPECT_EQ(glfwGetWindowAttrib(native, GLFW_RESIZABLE), GLFW_TRUE);
        EXPECT_EQ(glfwGetWindowAttrib(native, GLFW_VISIBLE), GLFW_TRUE);
        EXPECT_EQ(glfwGetWindowMonitor(native), nullptr);
        int width = 0;
        int height = 0;
        glfwGetWindowSize(native, &width, &height);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        // Each setter hands back what was installed; put it back afterwards.
        EXPECT_EQ(glfwSetWindowCloseCallback(native, nullptr), &window_close_callback);
        EXPECT_EQ(glfwSetMouseButtonCallback(native, nullptr), &mouse_button_callback);
        EXPECT_EQ(glfwSetScrollCallback(native, nullptr), &mouse_scroll_callback);
        EXPECT_EQ(glfwSetKeyCallback(native, nullptr), &key_callback);
        EXPECT_EQ(glfwSetCharCallback(native, nullptr), &character_callback);
        EXPECT_EQ(glfwSetCursorPosCallback(native, nullptr), &cursor_position_callback);
        EXPECT_EQ(glfwSetWindowSizeCallback(native, nullptr), &window_size_callback);
    };

    // Called without marrowMain, so there is no warm-up, frame loop or shut-down, and the results
    // stay in the globals for the checks below.
    ASSERT_TRUE(setupWindowAndCreateMWHandle(&model));

    EXPECT_FALSE(model.isFullscreen()) << "the setting overrides the constructor's flag";
    EXPECT_EQ(g_mwHandle, kDevice);
    ASSERT_NE(g_glfwHandle, nullptr);
    EXPECT_EQ(mwGetGLFWWindow(g_glfwHandle), model.getNativeWindow());
}

TEST_F(ShellTest, SettingsChooseWindowModeAndDevice) {
    struct Case {
        const char* name;
        std::function<void(mw::CVars&)> settings;
        bool fullscreen;
        bool vsync;
        uint32_t gpuIndex;
    };
    // Differently cased names such as "GPUINDEX" must still be found. A value of the wrong type
    // falls back to the default: an Int of 3 for GpuIndex gives device 0, and an Int of 0 for
    // VerticalSync leaves it on.
    const Case cases[] = {
        {"no settings", [](mw::CVars&) {}, false, true, 0},
        {"typed settings",
         [](mw::CVars& s) {
             s.set("fullscreen", new mw::CVarBool(false));
             s.set("VerticalSync", new mw::CVarBool(false));
             s.set("GPUINDEX", new mw::CVarUInt(2));
         },
         false, false, 2},
        {"settings of another type count as absent",
         [](mw::CVars& s) {
             s.set("Fullscreen", new mw::CVarInt(1));
             s.set("VerticalSync", new mw::CVarInt(0));
             s.set("GpuIndex", new mw::CVarInt(3));
         },
         false, true, 0},
        {"full screen", [](mw::CVars& s) { s.set("Fullscreen", new mw::CVarBool(true)); }, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.settings(*settings());
        // Starts in the opposite mode to the expected one, so the check passes only if set-up
        // writes the flag. Without settings, a full-screen model has to become windowed.
        mw::Window model(320, 240, !c.fullscreen);
        unsigned long widthAtOpen = 0;
        unsigned long heightAtOpen = 0;
        // The size is captured at this point because the model must already hold its final
        // dimensions when the device opens.
        g_onDeviceOpen = [&] {
            widthAtOpen = model.getWidth();
            heightAtOpen = model.getHeight();
        };

        ASSERT_TRUE(setupWindowAndCreateMWHandle(&model));

        EXPECT_EQ(model.isFullscreen(), c.fullscreen);
        EXPECT_EQ(g_vsync, c.vsync);
        EXPECT_EQ(g_gpuIndex, c.gpuIndex);
        GLFWwindow* native = model.getNativeWindow();
        ASSERT_NE(native, nullptr);
        // A full-screen model takes over the primary monitor's current size in place of the
        // 320x240 it was built with.
        if (c.fullscreen) {
            GLFWmonitor* primary = glfwGetPrimaryMonitor();
            ASSERT_NE(primary, nullptr);
            const GLFWvidmode* mode = glfwGetVideoMode(primary);
            ASSERT_NE(mode, nullptr);
            EXPECT_EQ(widthAtOpen, static_cast<unsigned long>(mode->width));
            EXPECT_EQ(heightAtOpen, static_cast<unsigned long>(mode->height));
            EXPECT_EQ(glfwGetWindowMonitor(native), primary);
        } else {
            EXPECT_EQ(widthAtOpen, 320u);
            EXPECT_EQ(heightAtOpen, 240u);
            EXPECT_EQ(glfwGetWindowMonitor(native), nullptr);
        }
        TearDown();
    }
}

// Exercises the window functions directly, without the shell, a model or the doubles for the
// device. GLFW is started and stopped around each test.
class GlfwWindowFunctionsTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no window function runs on an
    // uninitialised GLFW.
    void SetUp() override { ASSERT_TRUE(initializeGLFW()); }
    void TearDown() override { glfwTerminate(); }
};

TEST_F(GlfwWindowFunctionsTest, WindowedHints) {
    struct Case {
        bool resizable;
        bool visible;
    };
    // The visible window right after a hidden one must not inherit its hint.
    const Case cases[] = {{false, true}, {true, false}, {false, true}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "resizable " << c.resizable << ", visible " << c.visible);
        // GLFW window hints persist between creations. In the second case the window is hidden and
        // in the third it must be visible again, which works only if the hint is set each time.
        mwGfx::GLFWHandle* handle = mwCreateGLFWWindow("Norvane GPU", 320, 240, c.resizable, c.visible);
        ASSERT_NE(handle, nullptr);
        GLFWwindow* window = mwGetGLFWWindow(handle);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_RESIZABLE), c.resizable ? GLFW_TRUE : GLFW_FALSE);
        EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_VISIBLE), c.visible ? GLFW_TRUE : GLFW_FALSE);
        EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_AUTO_ICONIFY), GLFW_FALSE);
        EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_CLIENT_API), GLFW_NO_API);
        EXPECT_EQ(glfwGetWindowMonitor(window), nullptr);
        int width = 0;
        int height = 0;
        glfwGetWindowSize(window, &width, &height);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        mwDestroyGLFWWindow(handle);
    }
}

TEST_F(GlfwWindowFunctionsTest, FullscreenUsesPrimaryMonitorMode) {
    GLFWmonitor* primary = glfwGetPrimaryMonitor();
    ASSERT_NE(primary, nullptr);
    // GLFW owns this structure and frees it on termination, so it must not be released here and is
    // valid only until TearDown.
    const GLFWvidmode* mode = glfwGetVideoMode(primary);
    ASSERT_NE(mode, nullptr);

    mwGfx::GLFWHandle* handle = mwCreateGLFWWindowFullscreen("Norvane GPU");
    GLFWwindow* window = mwGetGLFWWindow(handle);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(glfwGetWindowMonitor(window), primary);
    EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_AUTO_ICONIFY), GLFW_FALSE);
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window, &width, &height);
    // No size was passed in, so matching the video mode shows that the function asked the primary
    // monitor itself.
    EXPECT_EQ(width, mode->width);
    EXPECT_EQ(height, mode->height);
    mwDestroyGLFWWindow(handle);
}

TEST_F(GlfwWindowFunctionsTest, FailedCreationGivesEmptyWrapper) {
    // GLFW refuses a window of zero size. The wrapper is still allocated, so callers must test the
    // window inside it, not just the handle.
    mwGfx::GLFWHandle* handle = mwCreateGLFWWindow("Norvane GPU", 0, 0, false, true);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(mwGetGLFWWindow(handle), nullptr);
    mwDestroyGLFWWindow(handle);
    // Destroying a null handle must do nothing; the shell fixture's TearDown relies on this when
    // no window is left.
    mwDestroyGLFWWindow(nullptr);
}

} // namespace
