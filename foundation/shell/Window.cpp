/*
 * Sets up the window model with its own input manager, and ignores requests for a screen
 * orientation.
 */
#include "foundation/shell/Window.h"

namespace mw {

Window::Window(unsigned long width, unsigned long height, bool fullscreen)
    : fullscreen_(fullscreen), width_(width), height_(height), input_(std::make_shared<mwInput::Manager>()) {}

Window::~Window() = default;

void Window::forceScreenOrientation(SCREEN_ORIENTATION const&) {}

} // namespace mw
