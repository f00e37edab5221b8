/*
 * Forwards GLFW's input callbacks to the keyboard or mouse handler of the current window model.
 * Each forwarding callback looks the input manager up anew through s_window, so input that arrives
 * while there is no model is dropped.
 */
#include "foundation/shell/InputCallbacks.h"

#include "foundation/Input.h"
#include "foundation/shell/Shell.h"
#include "foundation/shell/Window.h"

namespace {

// marrowDeinit clears s_window before it destroys the GLFW window, so a callback can still run
// without a model; callers must check for null.
mwInput::Manager* inputManager() {
    return s_window != nullptr ? s_window->getInput().get() : nullptr;
}

} // namespace

void key_callback(GLFWwindow*, int key, int, int action, int) {
    mwInput::Manager* input = inputManager();
    const std::optional<mwInput::KeyEvent> event = mwInput::keyEventFromGlfw(key, action);
    // A key or action for which the translation yields no event is ignored.
    if (input != nullptr && event) {
        input->getKeyboardHandler()->submitKeyEvent(*event);
    }
}

void character_callback(GLFWwindow*, unsigned int codepoint) {
    if (mwInput::Manager* input = inputManager()) {
        input->getKeyboardHandler()->submitCharacterEvent(codepoint);
    }
}

void mouse_button_callback(GLFWwindow*, int button, int action, int) {
    mwInput::Manager* input = inputManager();
    const std::optional<mwInput::KeyEvent> event = mwInput::mouseEventFromGlfw(button, action);
    if (input != nullptr && event) {
        input->getMouseHandler()->submitMouseEvent(*event);
    }
}

void cursor_position_callback(GLFWwindow*, double x, double y) {
    if (mwInput::Manager* input = inputManager()) {
        input->getMouseHandler()->setPosition(glm::vec2(static_cast<float>(x), static_cast<float>(y)));
    }
}

void mouse_scroll_callback(GLFWwindow*, double, double) {}
