#include "foundation/shell/Shell.h"

// Kept apart from the shell functions so that code reaching the window model (the input
// callbacks) does not pull in the frame loop and its graphics calls.
mw::Window* s_window = nullptr;
_MwHandleMetal* g_mwHandle = nullptr;
mwGfx::GLFWHandle* g_glfwHandle = nullptr;
