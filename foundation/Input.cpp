/*
 * Turns GLFW key and button codes into engine events and delivers them to registered callbacks.
 * Submitting a key or button event shows it to the listeners at once and then queues it;
 * processEvents takes the queue and offers its events to the matching actions, highest priority
 * first, until a callback returns true. Callbacks may add or remove actions and submit events
 * meanwhile, because dispatch works on copies of the lists and removed actions stay allocated
 * until the outermost dispatch ends.
 */
#include "foundation/Input.h"

#include <algorithm>

#include <GLFW/glfw3.h>

namespace mwInput {

// The arithmetic relies on GLFW numbering each of these four runs without gaps: C is GLFW_KEY_A +
// 2 and gives 3, main digit 5 gives 32, keypad 9 gives 66 and F12 gives 84.
std::optional<uint32_t> engineKeyFromGlfw(int key) {
    if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) {
        return static_cast<uint32_t>(key - GLFW_KEY_A) + 1;
    }
    if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) {
        return static_cast<uint32_t>(key - GLFW_KEY_0) + 27;
    }
    if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) {
        return static_cast<uint32_t>(key - GLFW_KEY_KP_0) + 57;
    }
    if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12) {
        return static_cast<uint32_t>(key - GLFW_KEY_F1) + 73;
    }
    switch (key) {
    case GLFW_KEY_TAB:
        return Key::Tab;
    case GLFW_KEY_ENTER:
        return Key::Enter;
    case GLFW_KEY_PAUSE:
        return Key::Pause;
    case GLFW_KEY_CAPS_LOCK:
        return Key::CapsLock;
    case GLFW_KEY_SPACE:
        return Key::Space;
    case GLFW_KEY_END:
        return Key::End;
    case GLFW_KEY_HOME:
        return Key::Home;
    case GLFW_KEY_PAGE_UP:
        return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN:
        return Key::PageDown;
    case GLFW_KEY_LEFT:
        return Key::Left;
    case GLFW_KEY_UP:
        return Key::Up;
    case GLFW_KEY_RIGHT:
        return Key::Right;
    case GLFW_KEY_DOWN:
        return Key::Down;
    case GLFW_KEY_BACKSPACE:
        return Key::Backspace;
    case GLFW_KEY_DELETE:
        return Key::Delete;
    case GLFW_KEY_ESCAPE:
        return Key::Escape;
    // Left and right modifiers share one code, so actions cannot tell them apart, and letting go
    // of one Control gives a release even while the other is held.
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
        return Key::Control;
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
        return Key::Shift;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
        return Key::Alt;
    case GLFW_KEY_KP_MULTIPLY:
        return Key::KeypadMultiply;
    case GLFW_KEY_KP_ADD:
        return Key::KeypadAdd;
    case GLFW_KEY_KP_SUBTRACT:
        return Key::KeypadSubtract;
    case GLFW_KEY_KP_DIVIDE:
        return Key::KeypadDivide;
    case GLFW_KEY_KP_DECIMAL:
        return Key::KeypadDecimal;
    case GLFW_KEY_KP_ENTER:
        return Key::KeypadEnter;
    default:
        return std::nullopt;
    }
}

std::optional<uint32_t> engineButtonFromGlfw(int button) {
    switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT:
        return MouseButton::Left;
    case GLFW_MOUSE_BUTTON_RIGHT:
        return MouseButton::Right;
    case GLFW_MOUSE_BUTTON_MIDDLE:
        return MouseButton::Middle;
    default:
        return std::nullopt;
    }
}

std::optional<KeyEvent> keyEventFromGlfw(int key, int action) {
    if (action != GLFW_PRESS && action != GLFW_RELEASE) {
        return std::nullopt; // repeats never reach the handlers
    }
    const std::optional<uint32_t> code = engineKeyFromGlfw(key);
    if (!code) {
        return std::nullopt;
    }
    return KeyEvent{action == GLFW_PRESS ? State::Pressed : State::Released, *code};
}

std::optional<KeyEvent> mouseEventFromGlfw(int button, int action) {
    const std::optional<uint32_t> code = engineButtonFromGlfw(button);
    if (!code) {
        return std::nullopt;
    }
    return KeyEvent{action == GLFW_RELEASE ? State::Released : State::Pressed, *code};
}

namespace {

// Calls listeners in registration order until one returns true. Works on a copy so that a
// listener may unregister itself; one unregistered by an earlier listener during this call is
// skipped, since its user may be gone.
void notifyListeners(const std::vector<KeyEventListener>& listeners, const KeyEvent& event) {
    const std::vector<KeyEventListener> snapshot = listeners;
    for (const KeyEventListener& listener : snapshot) {
        // The parameter refers to the handler's own vector, so this check sees removals made by
        // earlier callbacks. A listener added during the call is not in the snapshot and waits for
        // a later event.
        const bool stillRegistered = std::any_of(listeners.begin(), listeners.end(), [&](const KeyEventListener& l) {
            return l.callback == listener.callback && l.user == listener.user;
        });
        if (!stillRegistered) {
            continue;
        }
        if (listener.callback != nullptr && listener.callback(listener.user, &event)) {
            break;
        }
    }
}

// Callback and user together identify a listener, so one function can serve several users; of
// duplicates, one is removed per call.
bool eraseListener(std::vector<KeyEventListener>& listeners, const KeyEventListener& listener) {
    auto it = std::find_if(listeners.begin(), listeners.end(), [&](const KeyEventListener& l) {
        return l.callback == listener.callback && l.user == listener.user;
    });
    if (it == listeners.end()) {
        return false;
    }
    listeners.erase(it);
    return true;
}

template <typename T> void insertSorted(std::vector<T*>& actions, T* action) {
    actions.push_back(action);
    // The stable sort keeps equal priorities in the order they were added: a new 5 joining 5, 1
    // lands between them.
    std::stable_sort(actions.begin(), actions.end(), ActionComparator());
}

template <typename T> bool eraseAction(std::vector<T*>& actions, const Action* action) {
    auto it = std::find(actions.begin(), actions.end(), action);
    if (it == actions.end()) {
        return false;
    }
    actions.erase(it);
    return true;
}

template <typename T> void deleteAll(std::vector<T*>& actions) {
    for (T* action : actions) {
        delete action;
    }
    actions.clear();
}

bool contains(const std::vector<Action*>& list, const Action* action) {
    return std::find(list.begin(), list.end(), action) != list.end();
}

} // namespace

// ---- Handler ----

Handler::~Handler() {
    // Derived destructors free the actions still registered. This list holds those already taken
    // out of their lists, so no action is deleted twice.
    deleteAll(removedDuringDispatch_);
}

void Handler::retire(Action* action) {
    if (dispatchDepth_ > 0) {
        removedDuringDispatch_.push_back(action);
    } else {
        delete action;
    }
}

// Comparing addresses is reliable because a removed action stays allocated during the dispatch, so
// no new action can be given its address.
bool Handler::wasRemoved(const Action* action) const {
    return contains(removedDuringDispatch_, action);
}

void Handler::endDispatch() {
    // Dispatches nest when a callback calls triggerEvent. The inner one takes the depth from 2 to
    // 1 and frees nothing, as the outer loop still holds the pointers.
    if (--dispatchDepth_ == 0) {
        deleteAll(removedDuringDispatch_);
    }
}

// ---- KeyboardHandler ----

KeyboardHandler::~KeyboardHandler() {
    deleteAll(keyActions_);
    deleteAll(characterActions_);
}

bool KeyboardHandler::addInputAction(Action* action) {
    // The cast gives null for a null pointer as well as for another action type, so both are
    // refused here.
    auto* keyAction = dynamic_cast<KeyAction*>(action);
    if (keyAction == nullptr) {
        return false;
    }
    insertSorted(keyActions_, keyAction);
    return true;
}

bool KeyboardHandler::addCharacterInputAction(CharacterAction* action) {
    if (action == nullptr) {
        return false;
    }
    insertSorted(characterActions_, action);
    return true;
}

bool KeyboardHandler::removeInputAction(Action* action) {
    // The lists are searched by address without reading the action, and it must leave its list
    // before retire may delete it.
    if (action == nullptr || (!eraseAction(keyActions_, action) && !eraseAction(characterActions_, action))) {
        return false;
    }
    retire(action);
    return true;
}

void KeyboardHandler::registerKeyboardEventListener(const KeyEventListener& listener) {
    listeners_.push_back(listener);
}

bool KeyboardHandler::unregisterKeyboardEventListener(const KeyEventListener& listener) {
    return eraseListener(listeners_, listener);
}

void KeyboardHandler::submitKeyEvent(const KeyEvent& event) {
    // A listener that returns true only silences later listeners; the event is still queued for
    // the actions.
    notifyListeners(listeners_, event);
    pendingKeys_.push_back(event);
}

void KeyboardHandler::submitCharacterEvent(unsigned codepoint) {
    pendingCharacters_.push_back(codepoint);
}

void KeyboardHandler::processEvents() {
    if (pendingKeys_.empty() && pendingCharacters_.empty()) {
        return;
    }
    // Take the queues first: callbacks may submit events for the next frame.
    std::vector<KeyEvent> keys;
    std::vector<unsigned> characters;
    keys.swap(pendingKeys_);
    characters.swap(pendingCharacters_);

    beginDispatch();
    bool characterAccepted = false;
    if (!characters.empty()) {
        const std::vector<CharacterAction*> actions = characterActions_;
        for (unsigned codepoint : characters) {
            for (CharacterAction* action : actions) {
                if (wasRemoved(action) || action->callback == nullptr) {
                    continue;
                }
                // Accepting ends the search for this character only; the remaining characters are
                // still offered.
                if (action->callback(action->user, codepoint)) {
                    characterAccepted = true;
                    break;
                }
            }
        }
    }

    // One accepted character holds back all key events of the batch. If A (code 1) is pressed and
    // its character accepted, 1 is stored; when the release comes in a later batch without an
    // accepted character, it is dropped and the 1 erased, so the next such press of A is
    // dispatched again.
    if (characterAccepted) {
        for (const KeyEvent& event : keys) {
            skippedCodes_.insert(event.code);
        }
    } else if (!keys.empty()) {
        // Copied after the character callbacks have run, so key actions they added take part in
        // this batch and those they removed do not.
        const std::vector<KeyAction*> actions = keyActions_;
        for (const KeyEvent& event : keys) {
            if (skippedCodes_.erase(event.code) > 0) {
                continue;
            }
            for (KeyAction* action : actions) {
                if (wasRemoved(action) || action->state != event.state || action->code != event.code ||
                    action->callback == nullptr) {
                    continue;
                }
                if (action->callback(action->user)) {
                    break;
                }
            }
        }
    }
    endDispatch();
}

// ---- MouseHandler ----

MouseHandler::~MouseHandler() {
    deleteAll(mouseActions_);
}

bool MouseHandler::addInputAction(Action* action) {
    auto* mouseAction = dynamic_cast<MouseAction*>(action);
    if (mouseAction == nullptr) {
        return false;
    }
    insertSorted(mouseActions_, mouseAction);
    return true;
}

bool MouseHandler::removeInputAction(Action* action) {
    if (action == nullptr || !eraseAction(mouseActions_, action)) {
        return false;
    }
    retire(action);
    return true;
}

void MouseHandler::registerMouseEventListener(const KeyEventListener& listener) {
    listeners_.push_back(listener);
}

bool MouseHandler::unregisterMouseEventListener(const KeyEventListener& listener) {
    return eraseListener(listeners_, listener);
}

void MouseHandler::submitMouseEvent(const KeyEvent& event) {
    notifyListeners(listeners_, event);
    pendingButtons_.push_back(event);
}

void MouseHandler::setPosition(const glm::vec2& position) {
    // The delta must be taken before position_ is overwritten. It covers the latest call only:
    // moving from (10, 10) to (15, 10) and then to (15, 12) leaves (0, 2).
    delta_ = position - position_;
    position_ = position;
}

// Callbacks get the position and delta held at dispatch time, so a button queued before
// setPosition reports the newer position. Callers must wrap this in beginDispatch and endDispatch,
// or a removed action would be deleted while the loop still uses it.
void MouseHandler::dispatch(const KeyEvent& event, const std::vector<MouseAction*>& actions) {
    for (MouseAction* action : actions) {
        if (wasRemoved(action) || action->state != event.state || action->code != event.code ||
            action->callback == nullptr) {
            continue;
        }
        if (action->callback(action->user, position_, delta_)) {
            break;
        }
    }
}

void MouseHandler::triggerEvent(uint32_t code, State state) {
    beginDispatch();
    const std::vector<MouseAction*> actions = mouseActions_;
    dispatch(KeyEvent{state, code}, actions);
    endDispatch();
}

void MouseHandler::processEvents() {
    if (pendingButtons_.empty()) {
        return;
    }
    std::vector<KeyEvent> buttons;
    buttons.swap(pendingButtons_);
    beginDispatch();
    // One copy serves the whole batch: an action added by the first event's callback is not
    // offered the second, while a removed one is skipped from then on.
    const std::vector<MouseAction*> actions = mouseActions_;
    for (const KeyEvent& event : buttons) {
        dispatch(event, actions);
    }
    endDispatch();
}

// ---- Manager ----

void Manager::processEvents() {
    // Mouse events submitted by a keyboard callback are dispatched within this same call; key
    // events submitted by a mouse callback wait for the next one.
    keyboard_.processEvents();
    mouse_.processEvents();
}

} // namespace mwInput
