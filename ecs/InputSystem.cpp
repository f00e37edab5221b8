/*
 * Queues key and mouse events as they are submitted and acts on them when update is called. For
 * each event the stored key state is brought up to date, then matching actions are called in
 * sorted order until one returns true. Handlers run after that, with or without events, and the
 * queues are emptied last. The listeners carry this object's address, so the destructor has to
 * take them back.
 */
#include "ecs/InputSystem.h"

#include <algorithm>

namespace mwScene {

void InputKeyStateManager::updateKeyState(const mwInput::KeyEvent& event) {
    // Codes from c_keyCount up are dropped; a state other than Pressed stores false.
    if (event.code < c_keyCount) {
        keys[event.code] = event.state == mwInput::State::Pressed;
    }
}

void InputKeyStateManager::updateMouseState(const mwInput::KeyEvent& event) {
    if (event.code < c_buttonCount) {
        buttons[event.code] = event.state == mwInput::State::Pressed;
    }
}

InputSystem::~InputSystem() {
    const mwInput::KeyEventListener keyboard{&keyboardEventCallback, this};
    const mwInput::KeyEventListener mouse{&mouseEventCallback, this};
    // One call per registration, since the register methods may run more than once. For a device
    // that was absent the count is 0 and its null handler is not touched.
    for (; keyboardRegistrations > 0; --keyboardRegistrations) {
        keyboardHandler->unregisterKeyboardEventListener(keyboard);
    }
    for (; mouseRegistrations > 0; --mouseRegistrations) {
        mouseHandler->unregisterMouseEventListener(mouse);
    }
    // Registered actions are owned and deleted here, so none may be registered twice. Handlers are
    // not deleted.
    for (auto it = mouseActions.rbegin(); it != mouseActions.rend(); ++it) {
        delete *it;
    }
    for (auto it = keyActions.rbegin(); it != keyActions.rend(); ++it) {
        delete *it;
    }
}

void InputSystem::registerInputs(mwInput::Manager* manager) {
    keyboardHandler = manager->getKeyboardHandler();
    mouseHandler = manager->getMouseHandler();
    if (keyboardHandler != nullptr) {
        registerKeyboardEventSubmitListener();
    }
    if (mouseHandler != nullptr) {
        registerMouseEventSubmitListener();
    }
}

void InputSystem::registerKeyboardEventSubmitListener() {
    keyboardHandler->registerKeyboardEventListener(mwInput::KeyEventListener{&keyboardEventCallback, this});
    ++keyboardRegistrations;
}

void InputSystem::registerMouseEventSubmitListener() {
    mouseHandler->registerMouseEventListener(mwInput::KeyEventListener{&mouseEventCallback, this});
    ++mouseRegistrations;
}

bool InputSystem::keyboardEventCallback(void* user, const mwInput::KeyEvent* event) {
    // Stored by value, so the event need only live for the duration of the call.
    static_cast<InputSystem*>(user)->keyEvents.push_back(*event);
    return false;
}

bool InputSystem::mouseEventCallback(void* user, const mwInput::KeyEvent* event) {
    static_cast<InputSystem*>(user)->mouseEvents.push_back(*event);
    return false;
}

void InputSystem::registerKeyboardKeyAction(mwInput::KeyAction* action) {
    keyActions.push_back(action);
    // The order decides which action is asked first. std::sort is not stable, so actions that the
    // comparator ranks equal have no fixed order.
    std::sort(keyActions.begin(), keyActions.end(), mwInput::ActionComparator());
}

void InputSystem::registerMouseAction(mwInput::MouseAction* action) {
    mouseActions.push_back(action);
    std::sort(mouseActions.begin(), mouseActions.end(), mwInput::ActionComparator());
}

void InputSystem::registerHandler(InputHandler* handler) { handlers.push_back(handler); }

void InputSystem::unregisterHandler(InputHandler* handler) {
    auto it = std::find(handlers.begin(), handlers.end(), handler);
    if (it != handlers.end()) {
        *it = handlers.back();
        handlers.pop_back();
    }
}

// Indexed loops throughout: a callback may submit events, register actions or drop a handler.
void InputSystem::triggerActions() {
    for (size_t e = 0; e < keyEvents.size(); ++e) {
        // A copy, since a callback that submits an event may move the vector's storage.
        const mwInput::KeyEvent event = keyEvents[e];
        keyStates.updateKeyState(event);
        for (size_t a = 0; a < keyActions.size(); ++a) {
            mwInput::KeyAction* action = keyActions[a];
            // With two actions on one key and state, the second is called only if the first
            // returns false.
            if (action->state == event.state && action->code == event.code && action->callback(action->user)) {
                break;
            }
        }
    }
    if (mouseHandler != nullptr && !mouseEvents.empty()) {
        // Read once, so the mouse events of one update all come with the same position and delta.
        const glm::vec2 position = mouseHandler->getPosition();
        const glm::vec2 delta = mouseHandler->getDelta();
        for (size_t e = 0; e < mouseEvents.size(); ++e) {
            const mwInput::KeyEvent event = mouseEvents[e];
            keyStates.updateMouseState(event);
            for (size_t a = 0; a < mouseActions.size(); ++a) {
                mwInput::MouseAction* action = mouseActions[a];
                if (action->state == event.state && action->code == event.code &&
                    action->callback(action->user, position, delta)) {
                    break;
                }
            }
        }
    }
}

void InputSystem::updateHandlers(float dt) {
    if (keyboardHandler != nullptr) {
        for (size_t i = 0; i < handlers.size(); ++i) {
            handlers[i]->updateKeyboard(dt);
        }
    }
    if (mouseHandler != nullptr) {
        const glm::vec2 position = mouseHandler->getPosition();
        const glm::vec2 delta = mouseHandler->getDelta();
        for (size_t i = 0; i < handlers.size(); ++i) {
            handlers[i]->updateMouse(position, delta, dt);
        }
    }
}

void InputSystem::update(float dt, float) {
    // Actions go first, so the key states are current by the time handlers run. Clearing the
    // queues afterwards keeps an event from firing again in the next update.
    triggerActions();
    updateHandlers(dt);
    keyEvents.clear();
    mouseEvents.clear();
}

} // namespace mwScene
