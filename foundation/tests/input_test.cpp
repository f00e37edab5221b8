/*
 * Tests how GLFW keys and buttons map to engine codes, and how the keyboard and mouse handlers
 * pass events on to listeners and actions. The callbacks get a Tagged as their user pointer and
 * append to a shared Recorder, so a test checks the order of calls by comparing one list.
 * Listeners run while an event is being submitted; actions run later, when processEvents empties
 * the queue. Actions are created with new and handed to a handler, and the tests delete only the
 * one that a handler refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <GLFW/glfw3.h>

#include "foundation/Input.h"

using mwInput::KeyEvent;
using mwInput::State;

namespace {

// What the actions of a test saw, in call order.
struct Recorder {
    // Every Tagged of a test points to the same list, so its order holds across actions, listeners
    // and even both handlers.
    std::vector<std::string> calls;
};

// User data for the callbacks below. The handlers get only its address, so it must stay alive
// while events are dispatched, and a change to accept takes effect on the next call.
struct Tagged {
    Recorder* recorder;
    std::string name;
    bool accept;
};

// The return value steers the dispatch: true ends the search for this event, false lets the action
// with the next lower priority see it too.
bool recordKey(void* user) {
    auto* t = static_cast<Tagged*>(user);
    t->recorder->calls.push_back(t->name);
    return t->accept;
}

bool recordCharacter(void* user, unsigned codepoint) {
    auto* t = static_cast<Tagged*>(user);
    // The cast keeps one byte of the codepoint, which is enough for the ASCII letters used here:
    // 'a' from "text" is recorded as "text:a".
    t->recorder->calls.push_back(t->name + ":" + std::string(1, static_cast<char>(codepoint)));
    return t->accept;
}

bool recordMouse(void* user, glm::vec2 position, glm::vec2 delta) {
    auto* t = static_cast<Tagged*>(user);
    // Writes name@x,y/dx,dy with whole numbers, so position (13, 16) and delta (3, -4) seen by
    // "high" become "high@13,16/3,-4".
    t->recorder->calls.push_back(t->name + "@" + std::to_string(int(position.x)) + "," +
                                 std::to_string(int(position.y)) + "/" + std::to_string(int(delta.x)) + "," +
                                 std::to_string(int(delta.y)));
    return t->accept;
}

// Serves both handlers, since key and mouse listeners have the same form. Only the code is
// recorded, so a press and a release of key 19 both read "#19".
bool recordListener(void* user, const KeyEvent* event) {
    auto* t = static_cast<Tagged*>(user);
    t->recorder->calls.push_back(t->name + "#" + std::to_string(event->code));
    return t->accept;
}

// The caller must pass the result to a handler, or delete it.
mwInput::KeyAction* keyAction(State state, uint32_t code, Tagged* tag, uint32_t priority) {
    return new mwInput::KeyAction(state, code, tag, priority, &recordKey);
}

using Calls = std::vector<std::string>;

} // namespace

TEST(InputMapping, GlfwKeysToEngineCodes) {
    struct Case {
        int glfw;
        std::optional<uint32_t> code;
    };
    // The rows take the ends of each unbroken run of codes: A to Z is 1 to 26, 0 to 9 is 27 to 36,
    // the keypad digits are 57 to 66 and F1 to F12 are 73 to 84. Left and right Control, Shift and
    // Alt share one code per pair.
    const Case cases[] = {
        {GLFW_KEY_A, 1u},
        {GLFW_KEY_D, 4u},
        {GLFW_KEY_Z, 26u},
        {GLFW_KEY_0, 27u},
        {GLFW_KEY_9, 36u},
        {GLFW_KEY_TAB, 37u},
        {GLFW_KEY_ENTER, 38u},
        {GLFW_KEY_PAUSE, 39u},
        {GLFW_KEY_CAPS_LOCK, 40u},
        {GLFW_KEY_SPACE, 41u},
        {GLFW_KEY_END, 42u},
        {GLFW_KEY_HOME, 43u},
        {GLFW_KEY_PAGE_UP, 44u},
        {GLFW_KEY_PAGE_DOWN, 45u},
        {GLFW_KEY_LEFT, 46u},
        {GLFW_KEY_UP, 47u},
        {GLFW_KEY_RIGHT, 48u},
        {GLFW_KEY_DOWN, 49u},
        {GLFW_KEY_BACKSPACE, 51u},
        {GLFW_KEY_DELETE, 52u},
        {GLFW_KEY_ESCAPE, 53u},
        {GLFW_KEY_LEFT_CONTROL, 54u},
        {GLFW_KEY_RIGHT_CONTROL, 54u},
        {GLFW_KEY_LEFT_SHIFT, 55u},
        {GLFW_KEY_RIGHT_SHIFT, 55u},
        {GLFW_KEY_LEFT_ALT, 56u},
        {GLFW_KEY_RIGHT_ALT, 56u},
        {GLFW_KEY_KP_0, 57u},
        {GLFW_KEY_KP_9, 66u},
        {GLFW_KEY_KP_MULTIPLY, 67u},
        {GLFW_KEY_KP_ADD, 68u},
        {GLFW_KEY_KP_SUBTRACT, 69u},
        {GLFW_KEY_KP_DIVIDE, 70u},
        {GLFW_KEY_KP_DECIMAL, 71u},
        {GLFW_KEY_KP_ENTER, 72u},
        {GLFW_KEY_F1, 73u},
        {GLFW_KEY_F10, 82u},
        {GLFW_KEY_F12, 84u},
        // Keys without a code.
        {GLFW_KEY_INSERT, std::nullopt},
        {GLFW_KEY_APOSTROPHE, std::nullopt},
        {GLFW_KEY_MINUS, std::nullopt},
        {GLFW_KEY_GRAVE_ACCENT, std::nullopt},
        {GLFW_KEY_NUM_LOCK, std::nullopt},
        {GLFW_KEY_SCROLL_LOCK, std::nullopt},
        {GLFW_KEY_PRINT_SCREEN, std::nullopt},
        {GLFW_KEY_KP_EQUAL, std::nullopt},
        {GLFW_KEY_F13, std::nullopt},
        {GLFW_KEY_LEFT_SUPER, std::nullopt},
        {GLFW_KEY_MENU, std::nullopt},
        {GLFW_KEY_UNKNOWN, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mwInput::engineKeyFromGlfw(c.glfw), c.code) << c.glfw;
    }
    // Every code from 1 to 84 except 50 comes from some key, and no key gives another code.
    std::vector<int> hits(100, 0);
    // Starts at 0, so GLFW_KEY_UNKNOWN, which is -1, is covered only by the table above. The
    // numbers in between that name no GLFW key are tried as well.
    for (int key = 0; key <= GLFW_KEY_LAST; ++key) {
        if (auto code = mwInput::engineKeyFromGlfw(key)) {
            // Guards the index on the next line. The vector has room beyond 84, so a stray code
            // such as 90 is counted here and then reported by the loop below.
            ASSERT_LT(*code, hits.size());
            ++hits[*code];
        }
    }
    for (uint32_t code = 0; code < hits.size(); ++code) {
        const bool expected = code >= 1 && code <= 84 && code != 50;
        // Tests for more than zero rather than exactly one, because 54, 55 and 56 are each hit by
        // a left and a right key.
        EXPECT_EQ(hits[code] > 0, expected) << code;
    }
}

TEST(InputMapping, GlfwCallbacksToEvents) {
    // Auto-repeat makes no event even for a mapped key, and a key without a code makes none even
    // on a press.
    EXPECT_FALSE(mwInput::keyEventFromGlfw(GLFW_KEY_A, GLFW_REPEAT).has_value());
    EXPECT_FALSE(mwInput::keyEventFromGlfw(GLFW_KEY_INSERT, GLFW_PRESS).has_value());
    auto press = mwInput::keyEventFromGlfw(GLFW_KEY_RIGHT_SHIFT, GLFW_PRESS);
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ(press->state, State::Pressed);
    EXPECT_EQ(press->code, 55u);
    auto release = mwInput::keyEventFromGlfw(GLFW_KEY_ESCAPE, GLFW_RELEASE);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->state, State::Released);
    EXPECT_EQ(release->code, 53u);

    struct Case {
        int button;
        std::optional<uint32_t> code;
    };
    // GLFW numbers left 0 and right 1, while the engine codes are 1 for left and 0 for right.
    // Passing the GLFW number straight through would swap the two buttons; only middle is 2 on
    // both sides.
    const Case buttons[] = {{GLFW_MOUSE_BUTTON_1, 1u},           {GLFW_MOUSE_BUTTON_2, 0u},
                            {GLFW_MOUSE_BUTTON_3, 2u},           {GLFW_MOUSE_BUTTON_4, std::nullopt},
                            {GLFW_MOUSE_BUTTON_8, std::nullopt}, {-1, std::nullopt}};
    for (const Case& c : buttons) {
        EXPECT_EQ(mwInput::engineButtonFromGlfw(c.button), c.code) << c.button;
        auto event = mwInput::mouseEventFromGlfw(c.button, GLFW_RELEASE);
        // An event must exist exactly when the button has a code, so the two functions cannot
        // drift apart.
        ASSERT_EQ(event.has_value(), c.code.has_value());
        if (event) {
            EXPECT_EQ(event->state, State::Released);
            EXPECT_EQ(mwInput::mouseEventFromGlfw(c.button, GLFW_PRESS)->state, State::Pressed);
        }
    }
}

TEST(KeyboardHandler, ActionsRunByPriorityUntilOneAccepts) {
    struct Case {
        bool highAccepts;
        Calls expected;
    };
    // When "p5" accepts, "p0" is never reached; when it refuses, "p0" gets the same event next.
    const Case cases[] = {{true, {"p5"}}, {false, {"p5", "p0"}}};
    for (const Case& c : cases) {
        Recorder rec;
        Tagged low{&rec, "p0", true};
        Tagged high{&rec, "p5", c.highAccepts};
        Tagged other{&rec, "pressed-only", true};
        mwInput::KeyboardHandler keyboard;
        // Registered lowest first: the order of calls must come from the priorities.
        ASSERT_TRUE(keyboard.addInputAction(keyAction(State::Released, mwInput::Key::Escape, &low, 0)));
        // Has the highest priority of the three but waits for the press. It must stay out of the
        // record, because an action has to match the state as well as the key.
        ASSERT_TRUE(keyboard.addInputAction(keyAction(State::Pressed, mwInput::Key::Escape, &other, 9)));
        ASSERT_TRUE(keyboard.addInputAction(keyAction(State::Released, mwInput::Key::Escape, &high, 5)));
        keyboard.submitKeyEvent({State::Released, mwInput::Key::Escape});
        keyboard.submitKeyEvent({State::Released, mwInput::Key::Enter}); // no action for this key
        keyboard.processEvents();
        EXPECT_EQ(rec.calls, c.expected);

        // The queue is empty after a dispatch.
        rec.calls.clear();
        // A second run without a new submission must call nothing; an event left in the queue
        // would be delivered twice.
        keyboard.processEvents();
        EXPECT_TRUE(rec.calls.empty());
    }
}

TEST(KeyboardHandler, PriorityIsUnsignedAndEqualPrioritiesKeepRegistrationOrder) {
    Recorder rec;
    // All four refuse, so the event passes through the whole list and the record shows its full
    // order.
    Tagged a{&rec, "a", false}, b{&rec, "b", false}, top{&rec, "top", false}, zero{&rec, "zero", false};
    mwInput::KeyboardHandler keyboard;
    keyboard.addInputAction(keyAction(State::Pressed, 1, &zero, 0));
    keyboard.addInputAction(keyAction(State::Pressed, 1, &a, 7));
    // Read as a signed number this priority would be -1 and sort below zero. Expecting "top" first
    // proves the comparison is unsigned.
    keyboard.addInputAction(keyAction(State::Pressed, 1, &top, 0xFFFFFFFFu));
    keyboard.addInputAction(keyAction(State::Pressed, 1, &b, 7));
    keyboard.submitKeyEvent({State::Pressed, 1});
    keyboard.processEvents();
    // "a" and "b" share priority 7 and keep the order in which they were added, although "top" was
    // added between them.
    EXPECT_EQ(rec.calls, (Calls{"top", "a", "b", "zero"}));
}

TEST(KeyboardHandler, ListenersSeeEventsFirstAndCannotHideThemFromActions) {
    Recorder rec;
    Tagged first{&rec, "first", true}, second{&rec, "second", false}, action{&rec, "action", false};
    mwInput::KeyboardHandler keyboard;
    keyboard.registerKeyboardEventListener({&recordListener, &first});
    keyboard.registerKeyboardEventListener({&recordListener, &second});
    keyboard.addInputAction(keyAction(State::Pressed, 19, &action, 0));
    // The first listener accepts, which ends the walk over the listeners, so "second" is not
    // recorded. The event is queued all the same and reaches the action below.
    keyboard.submitKeyEvent({State::Pressed, 19});
    EXPECT_EQ(rec.calls, (Calls{"first#19"})); // at submission, before dispatch
    keyboard.processEvents();
    EXPECT_EQ(rec.calls, (Calls{"first#19", "action"}));

    // Removal: the second listener now gets the event; removing twice fails.
    EXPECT_TRUE(keyboard.unregisterKeyboardEventListener({&recordListener, &first}));
    // The listener is given as a new temporary each time, so it has to be matched by its function
    // and user pointers, not by its address.
    EXPECT_FALSE(keyboard.unregisterKeyboardEventListener({&recordListener, &first}));
    rec.calls.clear();
    // Never dispatched, since the listener's record is already complete when the submission
    // returns.
    keyboard.submitKeyEvent({State::Released, 19});
    EXPECT_EQ(rec.calls, (Calls{"second#19"}));
}

TEST(KeyboardHandler, ListenerUnregisteredByAnEarlierOneIsNotCalledInTheSameSubmission) {
    // The later listener's owner may already be destroyed by the earlier listener.
    struct Remover {
        mwInput::KeyboardHandler* keyboard;
        mwInput::MouseHandler* mouse;
        mwInput::KeyEventListener victim;
        // Returns false so that the submission carries on to the listeners behind it; an accept
        // would end the walk and the test would prove nothing about the victim.
        static bool call(void* user, const KeyEvent*) {
            auto* r = static_cast<Remover*>(user);
            r->keyboard->unregisterKeyboardEventListener(r->victim);
            r->mouse->unregisterMouseEventListener(r->victim);
            return false;
        }
    };
    Recorder rec;
    Tagged victim{&rec, "victim", false}, last{&rec, "last", false};
    mwInput::KeyboardHandler keyboard;
    mwInput::MouseHandler mouse;
    // The victim is the same pair of function and user pointer that is registered below, which is
    // what lets the removal find it.
    Remover remover{&keyboard, &mouse, {&recordListener, &victim}};
    keyboard.registerKeyboardEventListener({&Remover::call, &remover});
    keyboard.registerKeyboardEventListener({&recordListener, &victim});
    keyboard.registerKeyboardEventListener({&recordListener, &last});
    mouse.registerMouseEventListener({&Remover::call, &remover});
    mouse.registerMouseEventListener({&recordListener, &victim});
    mouse.registerMouseEventListener({&recordListener, &last});
    keyboard.submitKeyEvent({State::Pressed, 5});
    mouse.submitMouseEvent({State::Pressed, 1});
    // "last" must still be called: taking out the listener in the middle of the keyboard's walk
    // must not make it skip the one that follows.
    EXPECT_EQ(rec.calls, (Calls{"last#5", "last#1"}));
}

TEST(KeyboardHandler, AcceptedCharacterSwallowsTheKeysOfItsFrameAndTheirNextEvent) {
    Recorder rec;
    Tagged text{&rec, "text", true};
    Tagged keyA{&rec, "A", true};
    Tagged keyB{&rec, "B", true};
    mwInput::KeyboardHandler keyboard;
    keyboard.addCharacterInputAction(new mwInput::CharacterAction(&text, 100, &recordCharacter));
    keyboard.addInputAction(keyAction(State::Pressed, 1, &keyA, 0));
    keyboard.addInputAction(keyAction(State::Released, 1, &keyA, 0));
    // A control: B was not pressed in the frame of the accepted character, so its release must get
    // through.
    keyboard.addInputAction(keyAction(State::Released, 2, &keyB, 0));

    // Frame 1: typing 'a' gives the press of A and the character.
    keyboard.submitKeyEvent({State::Pressed, 1});
    // Submitted after the key press, yet its result decides the fate of that press, because both
    // belong to the same frame.
    keyboard.submitCharacterEvent('a');
    keyboard.processEvents();
    EXPECT_EQ(rec.calls, (Calls{"text:a"}));

    // Frame 2: the release of A is the next event of a swallowed key and is dropped; B is not.
    rec.calls.clear();
    keyboard.submitKeyEvent({State::Released, 2});
    // The key action for this release is registered, so its absence from the record can only come
    // from the swallowing.
    keyboard.submitKeyEvent({State::Released, 1});
    keyboard.processEvents();
    EXPECT_EQ(rec.calls, (Calls{"B"}));

    // Frame 3: the code is forgotten; A reaches its action again.
    rec.calls.clear();
    keyboard.submitKeyEvent({State::Pressed, 1});
    // The swallowing used itself up on the release in frame 2; if the code stayed marked, A would
    // be dead from here on.
    keyboard.processEvents();
    EXPECT_EQ(rec.calls, (Calls{"A"}));
}

TEST(KeyboardHandler, RefusedCharacterLeavesKeysToTheirActions) {
    Recorder rec;
    Tagged text{&rec, "text", false};
    Tagged keyA{&rec, "A", true};
    mwInput::KeyboardHandler keyboard;
    keyboard.addCharacterInputAction(new mwInput::CharacterAction(&text, 0, &recordCharacter));
    keyboard.addInputAction(keyAction(State::Pressed, 1, &keyA, 0));
    keyboard.submitKeyEvent({State::Pressed, 1});
    keyboard.submitCharacterEvent('a');
    keyboard.processEvents();
    // The character comes first although the key was submitted before it. Characters have to be
    // dispatched ahead of keys, since an accepted one takes the keys away from their actions.
    EXPECT_EQ(rec.calls, (Calls{"text:a", "A"}));
}

TEST(KeyboardHandler, EachCharacterOfAFrameArrivesWithItsOwnCodepoint) {
    Recorder rec;
    Tagged high{&rec, "ui", true};
    Tagged low{&rec, "low", false};
    mwInput::KeyboardHandler keyboard;
    keyboard.addCharacterInputAction(new mwInput::CharacterAction(&low, 1, &recordCharacter));
    // Added after "low", but its priority 9 against 1 puts it in front.
    keyboard.addCharacterInputAction(new mwInput::CharacterAction(&high, 9, &recordCharacter));
    keyboard.submitCharacterEvent('a');
    keyboard.submitCharacterEvent('b');
    keyboard.submitCharacterEvent('c');
    keyboard.processEvents();
    // The accepting action stops a character from reaching lower ones, not the next character.
    EXPECT_EQ(rec.calls, (Calls{"ui:a", "ui:b", "ui:c"}));

    // Changes the Tagged that the registered action points to, so the same action now refuses
    // without being registered again.
    high.accept = false;
    rec.calls.clear();
    keyboard.submitCharacterEvent('x');
    keyboard.submitCharacterEvent('y');
    keyboard.processEvents();
    // Each character goes through all the actions before the next one starts: x visits "ui" and
    // "low", and only then y does. Going action by action would give x and y to "ui" first.
    EXPECT_EQ(rec.calls, (Calls{"ui:x", "low:x", "ui:y", "low:y"}));
}

namespace {

// An action owner that removes its action when it goes away.
struct Owner {
    mwInput::KeyboardHandler* keyboard;
    mwInput::KeyAction* action;
    int hits = 0;
    static bool hit(void* user) {
        ++static_cast<Owner*>(user)->hits;
        // Refuses, so the lower "after" action records the same event.
        return false;
    }
    // Needs a live handler and an action pointer that is already set, so an Owner must be
    // destroyed before its handler.
    ~Owner() { keyboard->removeInputAction(action); }
};

// Takes its own action out of the handler from inside the callback, while the handler is still
// walking its actions.
struct SelfRemover {
    mwInput::KeyboardHandler* keyboard;
    // Stays null at first because the action needs the address of this object; the test creates
    // the object, then the action, then links them.
    mwInput::KeyAction* action = nullptr;
    int hits = 0;
    static bool hit(void* user) {
        auto* self = static_cast<SelfRemover*>(user);
        ++self->hits;
        // Succeeds on the first call only. If the handler called the removed action once more,
        // this would fail along with the check of hits.
        EXPECT_TRUE(self->keyboard->removeInputAction(self->action));
        return false;
    }
};

} // namespace

TEST(KeyboardHandler, RemovedActionsAreNeverCalledAgain) {
    Recorder rec;
    Tagged after{&rec, "after", false};
    mwInput::KeyboardHandler keyboard;
    keyboard.addInputAction(keyAction(State::Pressed, 5, &after, 0));
    {
        auto* owner = new Owner{&keyboard, nullptr};
        // The owner must exist before its action, as the action stores the owner's address; the
        // link back is set by this assignment.
        owner->action = new mwInput::KeyAction(State::Pressed, 5, owner, 3, &Owner::hit);
        keyboard.addInputAction(owner->action);
        keyboard.submitKeyEvent({State::Pressed, 5});
        keyboard.processEvents();
        EXPECT_EQ(owner->hits, 1);
        delete owner; // removes its action; the handler must not call into it again
    }
    keyboard.submitKeyEvent({State::Pressed, 5});
    keyboard.processEvents();
    // One "after" for each of the two events: the first ran next to the owner's action, the second
    // without it.
    EXPECT_EQ(rec.calls, (Calls{"after", "after"}));

    // An action may remove itself while it is being dispatched.
    SelfRemover self{&keyboard};
    self.action = new mwInput::KeyAction(State::Pressed, 5, &self, 9, &SelfRemover::hit);
    keyboard.addInputAction(self.action);
    keyboard.submitKeyEvent({State::Pressed, 5});
    // Both events wait in the same queue. The first one removes the action, so the second must no
    // longer find it, and hits ends at 1, not 2.
    keyboard.submitKeyEvent({State::Pressed, 5});
    keyboard.processEvents();
    EXPECT_EQ(self.hits, 1);

    // Unknown actions and other kinds are refused.
    mwInput::KeyAction stranger(State::Pressed, 5, nullptr, 0, &recordKey);
    // The stranger has the same state, code and priority as the registered "after" action, so the
    // removal must go by the address of the action and not by what it contains.
    EXPECT_FALSE(keyboard.removeInputAction(&stranger));
    auto* mouseKind = new mwInput::MouseAction(State::Pressed, 1, nullptr, 0, &recordMouse);
    EXPECT_FALSE(keyboard.addInputAction(mouseKind));
    // A refused action still belongs to the caller, which has to delete it.
    delete mouseKind;

    // Character actions can be removed too.
    Tagged text{&rec, "text", true};
    auto* character = new mwInput::CharacterAction(&text, 0, &recordCharacter);
    keyboard.addCharacterInputAction(character);
    // Key and character actions are added through different methods but removed through the same
    // one.
    EXPECT_TRUE(keyboard.removeInputAction(character));
    rec.calls.clear();
    keyboard.submitCharacterEvent('q');
    keyboard.processEvents();
    EXPECT_TRUE(rec.calls.empty());
}

TEST(MouseHandler, DispatchUsesThePositionAndDeltaAtDispatchTime) {
    Recorder rec;
    Tagged high{&rec, "high", true};
    Tagged low{&rec, "low", true};
    Tagged middle{&rec, "middle", false};
    mwInput::MouseHandler mouse;
    mouse.addInputAction(
        new mwInput::MouseAction(State::Pressed, mwInput::MouseButton::Left, &low, 1, &recordMouse));
    mouse.addInputAction(
        new mwInput::MouseAction(State::Pressed, mwInput::MouseButton::Left, &high, 2, &recordMouse));
    mouse.addInputAction(
        new mwInput::MouseAction(State::Released, mwInput::MouseButton::Middle, &middle, 0, &recordMouse));

    mouse.setPosition({10, 20});
    mouse.submitMouseEvent({State::Pressed, mwInput::MouseButton::Left});
    // The delta is the step between the two positions: (13 - 10, 16 - 20) = (3, -4). The action
    // must see these values and not the (10, 20) that held when the button was submitted.
    mouse.setPosition({13, 16}); // later movement in the same poll
    mouse.processEvents();
    EXPECT_EQ(rec.calls, (Calls{"high@13,16/3,-4"}));

    // No movement: the delta keeps the last step.
    rec.calls.clear();
    mouse.submitMouseEvent({State::Released, mwInput::MouseButton::Middle});
    // An event that no action matches is dropped quietly and must not disturb the one before it.
    mouse.submitMouseEvent({State::Released, mwInput::MouseButton::Left}); // no action
    mouse.processEvents();
    EXPECT_EQ(rec.calls, (Calls{"middle@13,16/3,-4"}));
    EXPECT_EQ(mouse.getPosition(), glm::vec2(13, 16));
    EXPECT_EQ(mouse.getDelta(), glm::vec2(3, -4));

    // triggerEvent dispatches at once, without the queue.
    rec.calls.clear();
    // Takes the button first and the state second, the reverse of the order in a submitted event.
    // "high" accepts here too, so "low" is not called.
    mouse.triggerEvent(mwInput::MouseButton::Left, State::Pressed);
    EXPECT_EQ(rec.calls, (Calls{"high@13,16/3,-4"}));
}

TEST(MouseHandler, ListenersAndRemoval) {
    Recorder rec;
    Tagged listener{&rec, "listener", false};
    Tagged action{&rec, "action", false};
    mwInput::MouseHandler mouse;
    mouse.registerMouseEventListener({&recordListener, &listener});
    auto* a = new mwInput::MouseAction(State::Pressed, 0, &action, 0, &recordMouse);
    ASSERT_TRUE(mouse.addInputAction(a));
    // A null action is refused, so callers can pass one without a check.
    EXPECT_FALSE(mouse.addInputAction(nullptr));
    mouse.submitMouseEvent({State::Pressed, 0});
    mouse.processEvents();
    // Without any setPosition, both position and delta read as zero.
    EXPECT_EQ(rec.calls, (Calls{"listener#0", "action@0,0/0,0"}));

    EXPECT_TRUE(mouse.removeInputAction(a));
    // The pointer is known to the handler only until the first removal, so the second reports
    // false.
    EXPECT_FALSE(mouse.removeInputAction(a));
    EXPECT_TRUE(mouse.unregisterMouseEventListener({&recordListener, &listener}));
    rec.calls.clear();
    mouse.submitMouseEvent({State::Pressed, 0});
    mouse.processEvents();
    EXPECT_TRUE(rec.calls.empty());
}

TEST(InputManager, KeyboardDispatchesBeforeMouse) {
    Recorder rec;
    Tagged key{&rec, "key", false};
    Tagged button{&rec, "button", false};
    mwInput::Manager manager;
    ASSERT_NE(manager.getKeyboardHandler(), nullptr);
    ASSERT_NE(manager.getMouseHandler(), nullptr);
    manager.getMouseHandler()->addInputAction(
        new mwInput::MouseAction(State::Pressed, 1, &button, 0, &recordMouse));
    manager.getKeyboardHandler()->addInputAction(keyAction(State::Pressed, 1, &key, 0));
    // The mouse comes first both in registration and in submission, so the expected order can only
    // come from the manager.
    manager.getMouseHandler()->submitMouseEvent({State::Pressed, 1});
    manager.getKeyboardHandler()->submitKeyEvent({State::Pressed, 1});
    manager.processEvents();
    EXPECT_EQ(rec.calls, (Calls{"key", "button@0,0/0,0"}));
}
