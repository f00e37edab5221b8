// The GLFW input callbacks of the shell reach the input manager of the window model s_window.
// No window is needed: the callbacks do not look at the GLFW window they are given.

#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "foundation/shell/InputCallbacks.h"
#include "foundation/shell/Shell.h"
#include "foundation/shell/Window.h"

namespace {

using Events = std::vector<std::string>;

// Each test calls the shell's callback functions by hand, as GLFW would, and then the input
// manager's processEvents, which runs the actions registered on the keyboard and mouse handlers.
// The fixture makes the global s_window point at its own window model while a test runs. An action
// gets its user pointer back as void* and writes through it into a vector, and the tests compare
// that vector's content and order.
struct Probe {
    Events* events;
    const char* label;
};

// The user pointer must be the Probe given at registration, and that Probe must still be alive
// when processEvents runs.
bool recordKey(void* user) {
    auto* probe = static_cast<Probe*>(user);
    probe->events->push_back(probe->label);
    return true;
}

class ShellInputCallbacksTest : public ::testing::Test {
protected:
    void SetUp() override { s_window = &model_; }
    // s_window is global, so without this reset it would go on pointing at model_ after the
    // fixture is destroyed.
    void TearDown() override { s_window = nullptr; }

    mwInput::KeyboardHandler* keyboard() { return model_.getInput()->getKeyboardHandler(); }
    mwInput::MouseHandler* mouse() { return model_.getInput()->getMouseHandler(); }

    mw::Window model_{320, 240, false};
    Events events_;
};

TEST_F(ShellInputCallbacksTest, KeyAndMouseEventsAreQueuedUntilDispatch) {
    Probe pressed{&events_, "escape pressed"};
    Probe released{&events_, "escape released"};
    keyboard()->addInputAction(
        new mwInput::KeyAction(mwInput::State::Pressed, mwInput::Key::Escape, &pressed, 0, recordKey));
    keyboard()->addInputAction(
        new mwInput::KeyAction(mwInput::State::Released, mwInput::Key::Escape, &released, 0, recordKey));
    mouse()->addInputAction(new mwInput::MouseAction(
        mwInput::State::Pressed, mwInput::MouseButton::Left, &events_, 0,
        [](void* user, glm::vec2 position, glm::vec2) {
            static_cast<Events*>(user)->push_back("left at " + std::to_string(position.x) + "," +
                                                  std::to_string(position.y));
            return true;
        }));

    key_callback(nullptr, GLFW_KEY_ESCAPE, 9, GLFW_PRESS, 0);
    // The repeat must not add a second "escape pressed": the expected list holds just one.
    key_callback(nullptr, GLFW_KEY_ESCAPE, 9, GLFW_REPEAT, 0);
    key_callback(nullptr, GLFW_KEY_INSERT, 118, GLFW_PRESS, 0); // no engine code
    // The shift modifier does not keep the release action from running.
    key_callback(nullptr, GLFW_KEY_ESCAPE, 9, GLFW_RELEASE, GLFW_MOD_SHIFT);
    mouse_button_callback(nullptr, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
    mouse_button_callback(nullptr, GLFW_MOUSE_BUTTON_4, GLFW_PRESS, 0); // no engine code
    mouse_scroll_callback(nullptr, 0.0, 1.0);
    // The cursor moves after the click was queued, yet the click is expected at 10.5, 20.25: the
    // action sees the position known at dispatch. std::to_string prints six decimals, hence
    // 10.500000 in the expected text.
    cursor_position_callback(nullptr, 10.5, 20.25);
    EXPECT_TRUE(events_.empty()) << "nothing is dispatched before the frame's processEvents";

    model_.getInput()->processEvents();

    EXPECT_EQ(events_, (Events{"escape pressed", "escape released", "left at 10.500000,20.250000"}));
    EXPECT_EQ(mouse()->getPosition(), glm::vec2(10.5f, 20.25f));
}

TEST_F(ShellInputCallbacksTest, CharactersReachCharacterActions) {
    std::vector<unsigned> seen;
    keyboard()->addCharacterInputAction(
        new mwInput::CharacterAction(&seen, 0, [](void* user, unsigned codepoint) {
            static_cast<std::vector<unsigned>*>(user)->push_back(codepoint);
            return false;
        }));

    character_callback(nullptr, 'a');
    // A code point above 127 must arrive as one value, not as its two UTF-8 bytes.
    character_callback(nullptr, 0x00e9);
    model_.getInput()->processEvents();

    EXPECT_EQ(seen, (std::vector<unsigned>{'a', 0x00e9}));
}

TEST_F(ShellInputCallbacksTest, WithoutWindowModelEventsAreDropped) {
    s_window = nullptr;
    key_callback(nullptr, GLFW_KEY_ESCAPE, 9, GLFW_PRESS, 0);
    character_callback(nullptr, 'a');
    mouse_button_callback(nullptr, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
    cursor_position_callback(nullptr, 1.0, 2.0);
    s_window = &model_;

    Probe pressed{&events_, "escape pressed"};
    // The action is added after the events, with s_window set again: a key press queued in spite
    // of the null model would be delivered by this processEvents and fill events_.
    keyboard()->addInputAction(
        new mwInput::KeyAction(mwInput::State::Pressed, mwInput::Key::Escape, &pressed, 0, recordKey));
    model_.getInput()->processEvents();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(mouse()->getPosition(), glm::vec2(0.0f, 0.0f));
}

} // namespace
