#pragma once

#include "foundation/Input.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <vector>

namespace mwScene {

// Held keys and mouse buttons: true while the last event of the code was a press.
class InputKeyStateManager {
public:
    static constexpr uint32_t c_keyCount = 85;
    static constexpr uint32_t c_buttonCount = 10;

    // Codes beyond the tables read as not pressed and are not recorded.
    bool isKeyPressed(uint32_t code) const { return code < c_keyCount && keys[code]; }
    bool isMouseButtonPressed(uint32_t code) const { return code < c_buttonCount && buttons[code]; }
    void updateKeyState(const mwInput::KeyEvent& event);
    void updateMouseState(const mwInput::KeyEvent& event);

private:
    bool keys[c_keyCount] = {};
    bool buttons[c_buttonCount] = {};
};

// A per-frame input consumer.
class InputHandler {
public:
    virtual ~InputHandler() = default;
    virtual void updateKeyboard(float dt) = 0;
    virtual void updateMouse(const glm::vec2& position, const glm::vec2& delta, float dt) = 0;
};

// Queues the key and button events the engine's handlers receive during a frame and, on update,
// records held state, dispatches them to its prioritised actions and updates its handlers.
class InputSystem {
public:
    InputSystem() = default;
    // Unregisters from the engine's handlers, so later events cannot reach a destroyed system.
    virtual ~InputSystem();
    InputSystem(const InputSystem&) = delete;
    InputSystem& operator=(const InputSystem&) = delete;

    void registerInputs(mwInput::Manager* manager);
    void registerKeyboardEventSubmitListener();
    void registerMouseEventSubmitListener();
    static bool keyboardEventCallback(void* user, const mwInput::KeyEvent* event);
    static bool mouseEventCallback(void* user, const mwInput::KeyEvent* event);

    // Take ownership.
    void registerKeyboardKeyAction(mwInput::KeyAction* action);
    void registerMouseAction(mwInput::MouseAction* action);
    void registerHandler(InputHandler* handler);
    void unregisterHandler(InputHandler* handler);

    InputKeyStateManager* getKeyStateManager() { return &keyStates; }

    void triggerActions();
    void updateHandlers(float dt);
    void update(float dt, float totalTime);

private:
    mwInput::KeyboardHandler* keyboardHandler = nullptr;
    mwInput::MouseHandler* mouseHandler = nullptr;
    std::vector<InputHandler*> handlers;
    InputKeyStateManager keyStates;
    std::vector<mwInput::KeyEvent> keyEvents;
    std::vector<mwInput::KeyEvent> mouseEvents;
    std::vector<mwInput::KeyAction*> keyActions;
    std::vector<mwInput::MouseAction*> mouseActions;
    int keyboardRegistrations = 0;
    int mouseRegistrations = 0;
};

} // namespace mwScene
