#pragma once

// Front door of the graphics layer: the device handle, the two frame functions that bracket
// every frame of the shell's loop, the scheduler functions and the GLFW window functions.
//
// Conventions of the flat mw* API: the first argument is the object that owns or performs the
// operation; objects are opaque handles; no function returns an error code; handles are not
// checked, except that mwShutdown and mwDestroyGLFWWindow accept null. Everything here runs on
// the main thread.
//
// The other families of the flat API are declared next to their records:
// gfx/framegraph/FrameGraph.h (frame graph records), gfx/DescriptorSets.h (descriptors).

#include <cstdint>

struct GLFWwindow;

namespace mtl {
class Device;
} // namespace mtl

// The graphics device handle; owns the GPU resource manager and the scheduler.
struct _MwHandleMetal;

namespace mwGfx {
class GPUResourceManager;
class MwScheduler;
class _MwExecutionPipeline;

// Wrapper around the GLFW window that the window functions create; the window is null when
// GLFW could not create it.
struct GLFWHandle;
} // namespace mwGfx

// Device and frame.

// Opens the device at position gpuIndex of the machine's device list. window is the
// GLFWwindow* of the window that frames are presented to. The vertical-sync flag is not used
// by the graphics layer.
extern "C" _MwHandleMetal* mwInitializeWithMetal(bool vsync, uint32_t gpuIndex, void* window);
// Releases the handle and everything it owns; null only clears the global window pointer.
void mwShutdown(_MwHandleMetal* handle);
// Opens the frame's transfer work.
void mwBeginFrame(_MwHandleMetal* handle);
// Commits the frame's uploads, then runs the active execution pipeline.
void mwExecuteFrame(_MwHandleMetal* handle);
mwGfx::MwScheduler* mwGetScheduler(_MwHandleMetal* handle);
mwGfx::GPUResourceManager* mwGetResourceManager(_MwHandleMetal* handle);
// The handle's device; it stays owned by the handle.
extern "C" mtl::Device* mwGetMetalDevice(_MwHandleMetal* handle);
// No effect.
void mwWaitForDownloadsCompletion(_MwHandleMetal* handle);

// Scheduler.

void mwSetActivePipeline(mwGfx::MwScheduler* scheduler, mwGfx::_MwExecutionPipeline* pipeline);
// Returns once the GPU work of every frame in flight has completed.
void mwWaitForPipelineCompletion(mwGfx::MwScheduler* scheduler);
void mwExecute(mwGfx::MwScheduler* scheduler);

// Window. The caller sets the GLFW hint for no client API before creating a window.

// A windowed GLFW window. Sets the resizable, auto-iconify (off) and visible hints.
mwGfx::GLFWHandle* mwCreateGLFWWindow(const char* title, int width, int height, bool resizable, bool visible);
// A full-screen window on the primary monitor at its current video mode.
mwGfx::GLFWHandle* mwCreateGLFWWindowFullscreen(const char* title);
// Destroys the window, if any, and the wrapper; null has no effect.
void mwDestroyGLFWWindow(mwGfx::GLFWHandle* handle);
GLFWwindow* mwGetGLFWWindow(mwGfx::GLFWHandle* handle);
