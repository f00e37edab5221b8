/*
 * Runs the application from start to finish. marrowInit obtains the window model from MainEntry,
 * creates the GLFW window, opens the graphics device on it and calls the application's
 * createCallback. marrowMain then calls marrowRender once per frame while the model is running,
 * and marrowDeinit takes everything down. The steps share the globals s_window, g_glfwHandle and
 * g_mwHandle, so their order matters.
 */
#include "foundation/shell/Shell.h"

#include <chrono>
#include <thread>

#include <GLFW/glfw3.h>

#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "foundation/shell/InputCallbacks.h"
#include "foundation/shell/Window.h"
#include "gfx/MarrowGraphics.h"

namespace {

constexpr const char* kWindowTitle = "Norvane GPU";
constexpr int kWarmUpPolls = 16;

void log(mwCommon::Logger::Severity severity, const char* message) {
    // The message is passed as an argument, not as the format, so a percent sign in it is printed
    // as it stands.
    mwCommon::Logger::getInstance().Log(severity, 2048, "%s", message);
}

} // namespace

int marrowMain(int argc, char** argv) {
    if (!marrowInit(argc, argv)) {
        return -1;
    }

    // With a 1 ms sleep after each poll, the warm-up takes at least 16 ms. Input arriving
    // meanwhile stays queued until the first marrowRender dispatches it.
    for (int i = 0; i < kWarmUpPolls; ++i) {
        glfwPollEvents();
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000000));
    }
    log(mwCommon::Logger::Debug, "Entering Rendering loop");

    if (!s_window->updateCallback) {
        log(mwCommon::Logger::Debug, "Window has no renderMethod.");
        return -1;
    }
    while (s_window->isRunning()) {
        marrowRender(s_window);
    }

    log(mwCommon::Logger::Debug, "Shutting down.");
    // This deletes the model, so s_window must not be used afterwards.
    marrowDeinit(s_window);
    return 0;
}

bool marrowInit(int argc, char** argv) {
    s_window = MainEntry(argc, argv);
    if (s_window == nullptr) {
        log(mwCommon::Logger::FatalError, "No Support for a window application on this platform yet.\n");
        return false;
    }
    if (!setupWindowAndCreateMWHandle(s_window)) {
        return false;
    }
    // The callback runs once the device is open, because it receives g_mwHandle. A model without
    // one counts as initialized.
    if (s_window->createCallback && !s_window->createCallback(g_mwHandle)) {
        log(mwCommon::Logger::Error, "Application initialization failure.\n");
        // The device, the window and the driver's objects for them go as after a run, not with the process.
        marrowDeinit(s_window);
        return false;
    }
    s_window->setRunning(true);
    return true;
}

// A step that fails undoes the earlier ones in reverse order: a window failure ends GLFW, a device
// failure first destroys the window as well.
bool setupWindowAndCreateMWHandle(mw::Window* window) {
    if (!initializeGLFW()) {
        log(mwCommon::Logger::FatalError, "GLFW initialization failed.");
        return false;
    }
    if (!createWindowWithGLFW(window)) {
        glfwTerminate();
        return false;
    }
    if (!initializeMarrowEngine(window)) {
        // Cleared before the window is destroyed, so the model does not keep a pointer to a dead
        // window.
        window->setNativeWindow(nullptr);
        mwDestroyGLFWWindow(g_glfwHandle);
        g_glfwHandle = nullptr;
        glfwTerminate();
        return false;
    }
    return true;
}

bool createWindowWithGLFW(mw::Window* window) {
    // The settings object is dereferenced here, so it must exist by the time MainEntry returns. A
    // missing "Fullscreen" setting means a normal window.
    const auto* fullscreen = mwGfx::MarrowGlobalObject::singleton->get<mw::CVarBool>("Fullscreen");
    window->setFullscreen(fullscreen != nullptr && fullscreen->value);

    mwGfx::GLFWHandle* handle = nullptr;
    if (window->isFullscreen()) {
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
        if (mode == nullptr) {
            log(mwCommon::Logger::FatalError, "No monitor for a full-screen window.");
            return false;
        }
        // The model takes over the monitor's current size, replacing the size it was given, since
        // the full-screen call takes none.
        window->setWidth(static_cast<unsigned long>(mode->width));
        window->setHeight(static_cast<unsigned long>(mode->height));
        handle = mwCreateGLFWWindowFullscreen(kWindowTitle);
    } else {
        handle = mwCreateGLFWWindow(kWindowTitle, static_cast<int>(window->getWidth()),
                                    static_cast<int>(window->getHeight()), window->isResizable(), true);
    }

    GLFWwindow* native = mwGetGLFWWindow(handle);
    if (native == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048,
                                            "Could not create the %lux%lu window.", window->getWidth(),
                                            window->getHeight());
        mwDestroyGLFWWindow(handle);
        return false;
    }
    // The global is set just on success; on the failure paths above, the caller finds no window to
    // destroy.
    g_glfwHandle = handle;
    window->setNativeWindow(native);
    // window_close_callback gets the model back through this pointer, so it is set before the
    // callbacks are installed.
    glfwSetWindowUserPointer(native, window);

    glfwSetWindowCloseCallback(native, window_close_callback);
    glfwSetMouseButtonCallback(native, mouse_button_callback);
    glfwSetScrollCallback(native, mouse_scroll_callback);
    glfwSetKeyCallback(native, key_callback);
    glfwSetCharCallback(native, character_callback);
    glfwSetCursorPosCallback(native, cursor_position_callback);
    glfwSetWindowSizeCallback(native, window_size_callback);
    return true;
}

bool initializeMarrowEngine(mw::Window* window) {
    const mw::CVars* settings = mwGfx::MarrowGlobalObject::singleton;
    const auto* verticalSync = settings->get<mw::CVarBool>("VerticalSync");
    const auto* gpuIndexVar = settings->get<mw::CVarUInt>("GpuIndex");
    // Missing settings fall back to vertical sync on and device 0.
    const bool vsync = verticalSync == nullptr || verticalSync->value;
    const uint32_t gpuIndex = gpuIndexVar != nullptr ? gpuIndexVar->value : 0;

    g_mwHandle = mwInitializeWithMetal(vsync, gpuIndex, window->getNativeWindow());
    if (g_mwHandle == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048,
                                            "Could not open graphics device %u.", gpuIndex);
        return false;
    }
    return true;
}

void marrowRender(mw::Window* window) {
    // Polling runs the input callbacks, which queue events; the two processEvents calls then
    // dispatch them, so the frame callbacks below already see this frame's input.
    glfwPollEvents();

    // The local copy of the shared pointer keeps the manager alive while its handlers dispatch
    // events.
    const std::shared_ptr<mwInput::Manager> input = window->getInput();
    input->getKeyboardHandler()->processEvents();
    input->getMouseHandler()->processEvents();

    // Runs before mwBeginFrame, thus outside the frame, whereas updateCallback runs between its
    // begin and its execution.
    if (window->preFrameCallback) {
        window->preFrameCallback();
    }
    mwBeginFrame(g_mwHandle);
    if (window->updateCallback) {
        window->updateCallback();
    }
    mwExecuteFrame(g_mwHandle);
}

void marrowDeinit(mw::Window* window) {
    // Waits for submitted work first, so that destroyCallback does not release objects the device
    // is still using.
    mwWaitForPipelineCompletion(mwGetScheduler(g_mwHandle));
    if (window->destroyCallback) {
        window->destroyCallback();
    }
    // Cleared before the delete, so the input callbacks find null and not a dangling model.
    if (s_window == window) {
        s_window = nullptr;
    }
    delete window;

    // The device was opened on the native window, so it is shut down while that window still
    // exists.
    mwShutdown(g_mwHandle);
    g_mwHandle = nullptr;

    wait_seconds(1);

    mwDestroyGLFWWindow(g_glfwHandle);
    g_glfwHandle = nullptr;
    glfwTerminate();
}

bool initializeGLFW() {
    // GLFW accepts an error callback before glfwInit, so errors of the initialization itself are
    // reported too.
    glfwSetErrorCallback(window_error_callback);
    if (glfwInit() != GLFW_TRUE) {
        return false;
    }
    // Rendering goes through Metal, so GLFW must not create an OpenGL context for the window.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    return true;
}

void wait_seconds(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void emptyFunc() {}

void window_error_callback(int, const char* description) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Debug, 2048, "Window error %s", description);
}

void window_close_callback(GLFWwindow* window) {
    auto* model = static_cast<mw::Window*>(glfwGetWindowUserPointer(window));
    log(mwCommon::Logger::Debug, "Closing window");
    if (model != nullptr) {
        model->forceQuit();
    }
    // The main loop asks the model, not GLFW, whether to go on, so GLFW's own close flag is taken
    // back.
    glfwSetWindowShouldClose(window, GLFW_FALSE);
}

void window_size_callback(GLFWwindow*, int, int) {}
