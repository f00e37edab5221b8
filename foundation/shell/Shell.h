#pragma once

// The process shell: start-up of the application's window model into a GLFW window and a
// device handle, the warm-up, the frame loop and the shut-down. Main thread only.

struct GLFWwindow;
struct _MwHandleMetal;

namespace mw {
class Window;
} // namespace mw

namespace mwGfx {
struct GLFWHandle;
} // namespace mwGfx

// The application's entry, defined by whoever links the shell. Returns the window model with
// its callbacks installed, or null when the application's start-up failed.
mw::Window* MainEntry(int argc, char** argv);

// The window model returned by MainEntry; the frame loop and the GLFW callbacks use it.
extern mw::Window* s_window;
// The device handle; null before start-up and after shut-down.
extern _MwHandleMetal* g_mwHandle;
// The GLFW window wrapper; null before start-up and after shut-down.
extern mwGfx::GLFWHandle* g_glfwHandle;

// The whole process: start-up, warm-up, frame loop, shut-down. 0 after a run, -1 when
// start-up fails or the window has no update callback.
int marrowMain(int argc, char** argv);

// MainEntry, GLFW window, device and the create callback; false when any of them fails.
bool marrowInit(int argc, char** argv);
// GLFW start-up, window and device; false (with a log line, nothing left open) on failure.
bool setupWindowAndCreateMWHandle(mw::Window* window);
// Full-screen or windowed GLFW window, user pointer and callbacks; false when there is no
// window.
bool createWindowWithGLFW(mw::Window* window);
// Opens the device from "VerticalSync" and "GpuIndex"; false when there is no device.
bool initializeMarrowEngine(mw::Window* window);
// One frame: poll, keyboard, mouse, pre-frame callback, begin, update callback, execute.
void marrowRender(mw::Window* window);
// Waits for the GPU, runs the destroy callback, deletes the window model, shuts the device
// down, destroys the GLFW window and terminates GLFW.
void marrowDeinit(mw::Window* window);

// Error callback, glfwInit and the hint for no client API; false when glfwInit fails.
bool initializeGLFW();
void wait_seconds(int seconds);
void emptyFunc();

void window_error_callback(int error, const char* description);
// Asks the window model to quit and keeps the GLFW window open until shut-down.
void window_close_callback(GLFWwindow* window);
void window_size_callback(GLFWwindow* window, int width, int height);
