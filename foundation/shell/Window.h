#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Input.h"

struct GLFWwindow;
struct _MwHandleMetal;

namespace mw {

// The window model: size and flags of the application's window, the application's callbacks
// and the input manager. The application creates it with new and hands it to the shell, which
// deletes it at shut-down; deleting it does not destroy the GLFW window.
class Window {
public:
    enum SCREEN_ORIENTATION { SCREEN_ORIENTATION_LANDSCAPE = 0, SCREEN_ORIENTATION_PORTRAIT = 1 };

    using CreateCallback = bool (*)(_MwHandleMetal*);
    using VoidCallback = void (*)();

    Window(unsigned long width, unsigned long height, bool fullscreen);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    unsigned long getWidth() const { return width_; }
    void setWidth(unsigned long width) { width_ = width; }
    unsigned long getHeight() const { return height_; }
    void setHeight(unsigned long height) { height_ = height; }
    bool isResizable() const { return resizable_; }
    void setResizable(bool resizable) { resizable_ = resizable; }
    bool isFullscreen() const { return fullscreen_; }
    void setFullscreen(bool fullscreen) { fullscreen_ = fullscreen; }
    bool isRunning() const { return running_; }
    void setRunning(bool running) { running_ = running; }
    // Ends the frame loop after the current frame.
    void forceQuit() { running_ = false; }

    std::shared_ptr<mwInput::Manager> getInput() const { return input_; }

    void onCreate(CreateCallback callback) { createCallback = callback; }
    void onDestroy(VoidCallback callback) { destroyCallback = callback; }
    void onUpdate(VoidCallback callback) { updateCallback = callback; }
    void onSizeChange(VoidCallback callback) { sizeChangeCallback = callback; }

    void appVersionString(char* text) { appVersionString_ = text != nullptr ? text : ""; }
    const char* getAppVersionString() const { return appVersionString_.c_str(); }
    void setApplicationVersion(const char* text) { applicationVersion_ = text != nullptr ? text : ""; }
    const char* getApplicationVersion() const { return applicationVersion_.c_str(); }

    void setNativeWindow(GLFWwindow* window) { nativeWindow_ = window; }
    GLFWwindow* getNativeWindow() const { return nativeWindow_; }

    // No effect.
    void forceScreenOrientation(SCREEN_ORIENTATION const& orientation);

private:
    bool running_ = true;
    bool fullscreen_;
    bool resizable_ = false;
    uint64_t width_;
    uint64_t height_;
    std::string appVersionString_;
    std::string applicationVersion_;
    std::shared_ptr<mwInput::Manager> input_;

public:
    // Called once by the shell after the device exists; false fails start-up.
    std::function<bool(_MwHandleMetal*)> createCallback;
    // Called once at shut-down, after the GPU is idle and before the device goes.
    std::function<void()> destroyCallback;
    // Called once a frame between the frame's begin and execute.
    std::function<void()> updateCallback;
    // Stored only.
    std::function<void()> sizeChangeCallback;
    // Called once a frame after input dispatch, when set.
    std::function<void()> preFrameCallback;

private:
    GLFWwindow* nativeWindow_ = nullptr;
};

} // namespace mw
