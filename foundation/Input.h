#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include <glm/vec2.hpp>

namespace mwInput {

// Engine key codes: letters A-Z 1-26, main digits 0-9 27-36, named keys 37-56, keypad
// 57-72, F1-F12 73-84. Mouse buttons: right 0, left 1, middle 2.
namespace Key {
constexpr uint32_t A = 1;
constexpr uint32_t Z = 26;
constexpr uint32_t Digit0 = 27;
constexpr uint32_t Tab = 37;
constexpr uint32_t Enter = 38;
constexpr uint32_t Pause = 39;
constexpr uint32_t CapsLock = 40;
constexpr uint32_t Space = 41;
constexpr uint32_t End = 42;
constexpr uint32_t Home = 43;
constexpr uint32_t PageUp = 44;
constexpr uint32_t PageDown = 45;
constexpr uint32_t Left = 46;
constexpr uint32_t Up = 47;
constexpr uint32_t Right = 48;
constexpr uint32_t Down = 49;
constexpr uint32_t Backspace = 51;
constexpr uint32_t Delete = 52;
constexpr uint32_t Escape = 53;
constexpr uint32_t Control = 54;
constexpr uint32_t Shift = 55;
constexpr uint32_t Alt = 56;
constexpr uint32_t Keypad0 = 57;
constexpr uint32_t KeypadMultiply = 67;
constexpr uint32_t KeypadAdd = 68;
constexpr uint32_t KeypadSubtract = 69;
constexpr uint32_t KeypadDivide = 70;
constexpr uint32_t KeypadDecimal = 71;
constexpr uint32_t KeypadEnter = 72;
constexpr uint32_t F1 = 73;
constexpr uint32_t F12 = 84;
} // namespace Key

namespace MouseButton {
constexpr uint32_t Right = 0;
constexpr uint32_t Left = 1;
constexpr uint32_t Middle = 2;
} // namespace MouseButton

enum class State : uint32_t { Pressed = 0, Released = 1 };

struct KeyEvent {
    State state = State::Pressed;
    uint32_t code = 0; // engine key code or mouse button code
};

// GLFW key value to engine key code; empty for keys without a code.
std::optional<uint32_t> engineKeyFromGlfw(int glfwKey);
// GLFW mouse button to engine button code (GLFW 0, 1, 2 give 1, 0, 2); empty for others.
std::optional<uint32_t> engineButtonFromGlfw(int glfwButton);
// The event of a GLFW key callback: repeats and keys without a code give none; press is
// state 0, release state 1.
std::optional<KeyEvent> keyEventFromGlfw(int glfwKey, int glfwAction);
// The event of a GLFW mouse-button callback: release is state 1, anything else state 0.
std::optional<KeyEvent> mouseEventFromGlfw(int glfwButton, int glfwAction);

// An action record, owned by the handler it is registered with.
struct Action {
    Action(State s, uint32_t c, void* u, uint32_t p) : state(s), code(c), user(u), priority(p) {}
    virtual ~Action() = default;

    State state;
    uint32_t code;
    void* user;
    uint32_t priority; // larger runs first
};

struct KeyAction : Action {
    using Callback = bool (*)(void* user);
    KeyAction(State s, uint32_t c, void* u, uint32_t p, Callback cb) : Action(s, c, u, p), callback(cb) {}
    Callback callback;
};

struct CharacterAction : Action {
    using Callback = bool (*)(void* user, unsigned codepoint);
    CharacterAction(void* u, uint32_t p, Callback cb) : Action(State::Pressed, 0, u, p), callback(cb) {}
    Callback callback;
};

struct MouseAction : Action {
    using Callback = bool (*)(void* user, glm::vec2 position, glm::vec2 delta);
    MouseAction(State s, uint32_t c, void* u, uint32_t p, Callback cb) : Action(s, c, u, p), callback(cb) {}
    Callback callback;
};

// Sees every submitted event before it is queued; true keeps it from later listeners.
struct KeyEventListener {
    bool (*callback)(void* user, const KeyEvent* event) = nullptr;
    void* user = nullptr;
};

// Priority order, highest first.
struct ActionComparator {
    bool operator()(const Action* a, const Action* b) const { return a->priority > b->priority; }
};

class Handler {
public:
    virtual bool addInputAction(Action* action) = 0;
    virtual bool removeInputAction(Action* action) = 0;
    virtual void processEvents() = 0;

protected:
    Handler() = default;
    // Deletes the actions removed during a dispatch that never ended.
    ~Handler();

    // Deletes a removed action at once, or, while a dispatch runs, once it is over: the dispatch may
    // still hold the pointer.
    void retire(Action* action);
    bool wasRemoved(const Action* action) const;
    void beginDispatch() { ++dispatchDepth_; }
    void endDispatch();

private:
    std::vector<Action*> removedDuringDispatch_;
    int dispatchDepth_ = 0;
};

// Key and character events queued during event polling and dispatched once a frame.
// Character actions run first; when one accepts a character, the frame's key events are
// not dispatched and the next event of each of their keys is dropped.
class KeyboardHandler final : public Handler {
public:
    KeyboardHandler() = default;
    ~KeyboardHandler();
    KeyboardHandler(const KeyboardHandler&) = delete;
    KeyboardHandler& operator=(const KeyboardHandler&) = delete;

    // Takes ownership of a KeyAction; false (and nothing taken) for any other kind.
    bool addInputAction(Action* action) override;
    bool addCharacterInputAction(CharacterAction* action);
    // Removes and deletes a registered key or character action; false when it is not registered.
    bool removeInputAction(Action* action) override;
    void processEvents() override;

    void registerKeyboardEventListener(const KeyEventListener& listener);
    // Removes the first listener with the same callback and user; false when there is none.
    bool unregisterKeyboardEventListener(const KeyEventListener& listener);

    void submitKeyEvent(const KeyEvent& event);
    void submitCharacterEvent(unsigned codepoint);

private:
    std::vector<KeyAction*> keyActions_;
    std::vector<CharacterAction*> characterActions_;
    std::vector<KeyEvent> pendingKeys_;
    std::vector<unsigned> pendingCharacters_;
    std::unordered_set<uint32_t> skippedCodes_;
    std::vector<KeyEventListener> listeners_;
};

// Mouse-button events dispatched once a frame with the cursor position and delta.
class MouseHandler final : public Handler {
public:
    MouseHandler() = default;
    ~MouseHandler();
    MouseHandler(const MouseHandler&) = delete;
    MouseHandler& operator=(const MouseHandler&) = delete;

    // Takes ownership of a MouseAction; false (and nothing taken) for any other kind.
    bool addInputAction(Action* action) override;
    // Removes and deletes a registered mouse action; false when it is not registered.
    bool removeInputAction(Action* action) override;
    void processEvents() override;

    void registerMouseEventListener(const KeyEventListener& listener);
    bool unregisterMouseEventListener(const KeyEventListener& listener);

    void submitMouseEvent(const KeyEvent& event);
    // delta := position - previous position.
    void setPosition(const glm::vec2& position);
    // Dispatches one button event at once, without queue or listeners.
    void triggerEvent(uint32_t code, State state);

    glm::vec2 getPosition() const { return position_; }
    glm::vec2 getDelta() const { return delta_; }

private:
    void dispatch(const KeyEvent& event, const std::vector<MouseAction*>& actions);

    std::vector<MouseAction*> mouseActions_;
    glm::vec2 position_{0.0f, 0.0f};
    glm::vec2 delta_{0.0f, 0.0f};
    std::vector<KeyEvent> pendingButtons_;
    std::vector<KeyEventListener> listeners_;
};

// The keyboard and mouse handlers of a window.
class Manager {
public:
    KeyboardHandler* getKeyboardHandler() { return &keyboard_; }
    MouseHandler* getMouseHandler() { return &mouse_; }
    // Keyboard handler first, then the mouse handler.
    void processEvents();

private:
    KeyboardHandler keyboard_;
    MouseHandler mouse_;
};

} // namespace mwInput
