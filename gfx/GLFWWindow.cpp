/*
 * Creates and destroys GLFW windows behind a small heap-allocated handle, either windowed or full
 * screen on the primary monitor. Both creating functions return a handle even when no window could
 * be made, so failure shows as a null pointer from mwGetGLFWWindow. The caller owns the handle and
 * gives it back to mwDestroyGLFWWindow. GLFW has to be initialised before a window is created.
 */
#include "gfx/MarrowGraphics.h"

#include <GLFW/glfw3.h>

namespace mwGfx {

struct GLFWHandle {
    GLFWwindow* window = nullptr;
};

} // namespace mwGfx

mwGfx::GLFWHandle* mwCreateGLFWWindow(const char* title, int width, int height, bool resizable,
                                      bool visible) {
    auto* handle = new mwGfx::GLFWHandle();
    glfwWindowHint(GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_AUTO_ICONIFY, GLFW_FALSE);
    // Always set: a hidden window asked for earlier must not leave the hint off for this one.
    glfwWindowHint(GLFW_VISIBLE, visible ? GLFW_TRUE : GLFW_FALSE);
    handle->window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    return handle;
}

mwGfx::GLFWHandle* mwCreateGLFWWindowFullscreen(const char* title) {
    auto* handle = new mwGfx::GLFWHandle();
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
    if (mode == nullptr) {
        return handle; // no monitor to go full screen on
    }
    // Asking for the monitor's present colour depths, refresh rate and size lets GLFW keep the
    // desktop's video mode.
    glfwWindowHint(GLFW_RED_BITS, mode->redBits);
    glfwWindowHint(GLFW_GREEN_BITS, mode->greenBits);
    glfwWindowHint(GLFW_BLUE_BITS, mode->blueBits);
    glfwWindowHint(GLFW_REFRESH_RATE, mode->refreshRate);
    glfwWindowHint(GLFW_AUTO_ICONIFY, GLFW_FALSE);
    handle->window = glfwCreateWindow(mode->width, mode->height, title, monitor, nullptr);
    return handle;
}

void mwDestroyGLFWWindow(mwGfx::GLFWHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    if (handle->window != nullptr) {
        glfwDestroyWindow(handle->window);
    }
    delete handle;
}

GLFWwindow* mwGetGLFWWindow(mwGfx::GLFWHandle* handle) {
    return handle->window;
}
