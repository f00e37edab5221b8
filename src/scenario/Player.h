#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "src/scenario/Camera.h"

namespace mw {
class Window;
}

namespace mwInput {
struct Action;
class Manager;
class MouseHandler;
} // namespace mwInput

namespace NorvaneEngine::Scene {

// A camera a person flies through the scene with the keyboard and the mouse: W/S forward and back,
// A/D sideways, E/Q up and down, the arrow keys turn, Shift speeds up, the left mouse button turns with
// the cursor and releasing R goes back to the initial pose. The key actions only record which keys are
// held; processInput moves and turns by fixed steps, once per call, while the player is enabled.
class Player : public Camera {
public:
    // Appended to the base name given to saveData and loadData.
    static const char* const s_playerDataFileSuffix;

    // Which keys are held, in this order.
    enum HeldFlag : int {
        HeldForward = 0,
        HeldLeft,
        HeldBackward,
        HeldRight,
        HeldUp,
        HeldDown,
        HeldTurnUp,
        HeldTurnDown,
        HeldTurnLeft,
        HeldTurnRight,
        HeldShift,
        HeldMouseButton,
        HeldFlagCount,
    };

    // Registers the key and mouse actions on the window's input handlers (which own them); a null
    // window registers nothing.
    explicit Player(mw::Window* window);
    ~Player() override;

    void processInput();

    void setInitialPositionAndRotation(const glm::vec3& position, const glm::quat& rotation);
    void resetPosition();

    // The pose as 28 bytes: position x, y, z, rotation x, y, z, w (little-endian f32), written to
    // name + "_player_data" through a temporary file and a rename, so a failed save keeps the old file.
    // False, with a warning, when nothing was written.
    bool saveData(const std::string& name) const;
    // Loads a pose written by saveData and makes it the initial pose. A missing file, or one that is not
    // exactly such a pose, changes nothing and logs a warning.
    void loadData(const std::string& name);

    void setEnabled(bool value) { enabled = value; }
    bool isEnabled() const { return enabled; }
    void setFrameTime(float seconds) { frameTime = seconds; }
    float getFrameTime() const { return frameTime; }
    bool isHeld(HeldFlag flag) const { return held[flag]; }
    void setHeld(HeldFlag flag, bool value) { held[flag] = value; }
    const glm::vec3& getInitialPosition() const { return initialPosition; }
    const glm::quat& getInitialRotation() const { return initialRotation; }
    float getMoveSpeed() const { return moveSpeed; }
    float getTurnStep() const { return turnStep; }
    float getSpeedUpFactor() const { return speedUpFactor; }
    float getMouseSensitivity() const { return mouseSensitivity; }
    const glm::vec2& getMouseDelta() const { return mouseDelta; }

private:
    void initKeyboardEvents(mw::Window* window);
    void initMouseEvents(mw::Window* window);

    glm::vec3 initialPosition{0.0f};
    glm::quat initialRotation{0.0f, 0.0f, 0.0f, 0.0f};
    bool enabled = false;
    float frameTime = 0.016f;
    float moveSpeed = 0.7f;
    float turnStep = 0.02f;
    float speedUpFactor = 4.0f;
    bool held[HeldFlagCount] = {};
    float mouseSensitivity = 0.1f;
    glm::vec2 mouseDelta{0.0f};
    // The cursor is read once per processInput call; its movement since the previous call is the mouse
    // delta. Not owned: the window's mouse handler.
    mwInput::MouseHandler* mouse = nullptr;
    glm::vec2 lastCursor{0.0f};
    // Held so that the destructor can take the actions off the handlers, whichever goes first.
    std::shared_ptr<mwInput::Manager> input;
    std::vector<mwInput::Action*> keyActions;
    std::vector<mwInput::Action*> mouseActions;
};

} // namespace NorvaneEngine::Scene
