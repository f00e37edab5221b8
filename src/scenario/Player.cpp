/*
 * Steers a camera with keys and the left mouse button, and saves and restores its pose. The
 * callbacks registered with the window's input do little more than set or clear held flags;
 * processInput reads these on each call and applies first the moves, then the turns, through the
 * Object setters, so the matrices follow at the next transform pass. The initial pose is what a
 * reset returns to, and loading a file replaces it along with the current one.
 */
#include "src/scenario/Player.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "foundation/Input.h"
#include "foundation/Log.h"
#include "foundation/MathConstants.h"
#include "foundation/RegularFile.h"
#include "foundation/shell/Window.h"

namespace NorvaneEngine::Scene {

const char* const Player::s_playerDataFileSuffix = "_player_data";

namespace {

static_assert(std::endian::native == std::endian::little, "the player data file is little-endian");

constexpr uint64_t kMessageLimit = 2048;
// Position x, y, z followed by rotation x, y, z, w: 28 bytes.
constexpr std::size_t kPoseBytes = 7 * sizeof(float);

// Lens of every player: about 45 degrees vertically, 16:9.
constexpr float kFieldOfView = 0.785398f;
constexpr float kClipNear = 0.1f;
constexpr float kClipFar = 1000.0f;
constexpr float kAspectRatio = 1.7777778f;

// The rotation by angle about axis, applied after another one by multiplying from the left.
glm::quat turn(float angle, const glm::vec3& axis) {
    // Half-angle form, for an axis of length 1: a quarter turn about y gives v = (0, 0.7071, 0)
    // and w = 0.7071.
    const glm::vec3 v = axis * std::sin(angle * 0.5f);
    const float w = std::cos(angle * 0.5f);
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z + w * w);
    if (length <= 0.0f) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return glm::quat(w / length, v.x / length, v.y / length, v.z / length);
}

// Flag and value are part of the function itself, which leaves the user pointer free to carry the
// player. That pointer must be the Player pointer the action was made with, since a cast from
// void* adjusts nothing.
template <int Flag, bool Value> bool setHeldFlag(void* user) {
    static_cast<Player*>(user)->setHeld(static_cast<Player::HeldFlag>(Flag), Value);
    return false;
}

// The two positions are ignored; processInput polls the cursor itself and works out the motion.
template <bool Value> bool setMouseButtonFlag(void* user, glm::vec2, glm::vec2) {
    static_cast<Player*>(user)->setHeld(Player::HeldMouseButton, Value);
    return false;
}

bool resetOnRelease(void* user) {
    static_cast<Player*>(user)->resetPosition();
    return false;
}

// Keeps press and release together, so that a flag set by a key is also cleared by it.
struct HeldKey {
    uint32_t code;
    mwInput::KeyAction::Callback press;
    mwInput::KeyAction::Callback release;
};

// The letter codes equal the letters' places in the alphabet, from A = 1.
constexpr uint32_t kKeyW = 23;
constexpr uint32_t kKeyA = 1;
constexpr uint32_t kKeyS = 19;
constexpr uint32_t kKeyD = 4;
constexpr uint32_t kKeyE = 5;
constexpr uint32_t kKeyQ = 17;
constexpr uint32_t kKeyR = 18;

// A new held key needs a row here and an entry for its flag in the moves or turns of processInput;
// Shift is the exception, as it only changes the speed.
const HeldKey kHeldKeys[] = {
    {kKeyW, setHeldFlag<Player::HeldForward, true>, setHeldFlag<Player::HeldForward, false>},
    {kKeyA, setHeldFlag<Player::HeldLeft, true>, setHeldFlag<Player::HeldLeft, false>},
    {kKeyS, setHeldFlag<Player::HeldBackward, true>, setHeldFlag<Player::HeldBackward, false>},
    {kKeyD, setHeldFlag<Player::HeldRight, true>, setHeldFlag<Player::HeldRight, false>},
    {kKeyE, setHeldFlag<Player::HeldUp, true>, setHeldFlag<Player::HeldUp, false>},
    {kKeyQ, setHeldFlag<Player::HeldDown, true>, setHeldFlag<Player::HeldDown, false>},
    {mwInput::Key::Up, setHeldFlag<Player::HeldTurnUp, true>, setHeldFlag<Player::HeldTurnUp, false>},
    {mwInput::Key::Down, setHeldFlag<Player::HeldTurnDown, true>, setHeldFlag<Player::HeldTurnDown, false>},
    {mwInput::Key::Left, setHeldFlag<Player::HeldTurnLeft, true>, setHeldFlag<Player::HeldTurnLeft, false>},
    {mwInput::Key::Right, setHeldFlag<Player::HeldTurnRight, true>,
     setHeldFlag<Player::HeldTurnRight, false>},
    {mwInput::Key::Shift, setHeldFlag<Player::HeldShift, true>, setHeldFlag<Player::HeldShift, false>},
};

} // namespace

Player::Player(mw::Window* window) : Camera(kFieldOfView, kClipNear, kClipFar, kAspectRatio) {
    initKeyboardEvents(window);
    initMouseEvents(window);
    // Without a starting cursor the first processInput would measure its delta from a position the
    // mouse never had.
    if (mouse != nullptr) {
        lastCursor = mouse->getPosition();
    }
    // Gives resetPosition a pose to return to before setInitialPositionAndRotation or loadData
    // supplies another.
    initialPosition = position;
    initialRotation = rotation;
}

Player::~Player() {
    // The actions point at this player: a window that outlives it must not call them any more.
    if (input != nullptr) {
        // The lists hold only actions a handler accepted. If there was no handler at registration,
        // its list is empty and the loop never asks for it.
        for (mwInput::Action* action : keyActions) {
            input->getKeyboardHandler()->removeInputAction(action);
        }
        for (mwInput::Action* action : mouseActions) {
            input->getMouseHandler()->removeInputAction(action);
        }
    }
}

void Player::initKeyboardEvents(mw::Window* window) {
    if (window == nullptr || window->getInput() == nullptr) {
        return;
    }
    input = window->getInput();
    mwInput::KeyboardHandler* keyboard = input->getKeyboardHandler();
    if (keyboard == nullptr) {
        return;
    }
    auto add = [&](mwInput::State state, uint32_t code, mwInput::KeyAction::Callback callback) {
        auto* action = new mwInput::KeyAction(state, code, this, 0, callback);
        // An accepted action is remembered for the destructor to remove; a refused one is still
        // owned here and is deleted at once.
        if (keyboard->addInputAction(action)) {
            keyActions.push_back(action);
        } else {
            delete action;
        }
    };
    for (const HeldKey& key : kHeldKeys) {
        add(mwInput::State::Pressed, key.code, key.press);
        add(mwInput::State::Released, key.code, key.release);
    }
    // The reset acts on release and straight from the callback, so it does not wait for
    // processInput and ignores the enabled flag.
    add(mwInput::State::Released, kKeyR, resetOnRelease);
}

void Player::initMouseEvents(mw::Window* window) {
    if (window == nullptr || window->getInput() == nullptr) {
        return;
    }
    input = window->getInput();
    mouse = input->getMouseHandler();
    if (mouse == nullptr) {
        return;
    }
    auto add = [&](mwInput::State state, mwInput::MouseAction::Callback callback) {
        auto* action = new mwInput::MouseAction(state, mwInput::MouseButton::Left, this, 0, callback);
        if (mouse->addInputAction(action)) {
            mouseActions.push_back(action);
        } else {
            delete action;
        }
    };
    add(mwInput::State::Pressed, setMouseButtonFlag<true>);
    add(mwInput::State::Released, setMouseButtonFlag<false>);
}

void Player::processInput() {
    // The cursor is followed even while the player is disabled. Otherwise the first call after
    // enabling would turn the view by all the motion made in between.
    if (mouse != nullptr) {
        const glm::vec2 cursor = mouse->getPosition();
        mouseDelta = cursor - lastCursor;
        lastCursor = cursor;
    }
    if (!enabled) {
        return;
    }

    // A new object's zero quaternion stands for no rotation; turning it must start from the identity.
    auto current = [this] {
        const bool zero =
            rotation.x == 0.0f && rotation.y == 0.0f && rotation.z == 0.0f && rotation.w == 0.0f;
        return zero ? glm::quat(1.0f, 0.0f, 0.0f, 0.0f) : rotation;
    };
    const glm::quat q = current();
    // The three axes are taken once, before anything changes, so the moves of this call use the
    // orientation from before its turns.
    const glm::vec3 f = q * mwMath::forward;
    const glm::vec3 r = q * mwMath::right;
    const glm::vec3 u = q * mwMath::up;
    // A distance per call, into which no elapsed time enters. Shift speeds up the moves but not
    // the turns.
    const float speed = held[HeldShift] ? moveSpeed * speedUpFactor : moveSpeed;

    const struct {
        HeldFlag flag;
        glm::vec3 step;
    } moves[] = {
        {HeldForward, f * speed}, {HeldBackward, -f * speed}, {HeldLeft, -r * speed},
        {HeldRight, r * speed},   {HeldUp, u * speed},        {HeldDown, -u * speed},
    };
    // Held keys add up, so opposite ones cancel. The setter is called only for a held flag, which
    // keeps an idle player from being marked dirty and recomputed.
    for (const auto& move : moves) {
        if (held[move.flag]) {
            setPosition(position + move.step);
        }
    }

    const glm::vec3 worldUp(0.0f, 1.0f, 0.0f);
    const float mouseScale = turnStep * mouseSensitivity;
    // Up and down turn about the player's own right axis, left and right about the world's y axis,
    // so that turning sideways does not tilt the view. The mouse entry combines both: the
    // right-hand factor, the sideways turn, is applied first.
    const struct {
        HeldFlag flag;
        glm::quat delta;
    } turns[] = {
        {HeldTurnUp, turn(-turnStep, r)},
        {HeldTurnDown, turn(turnStep, r)},
        {HeldTurnLeft, turn(turnStep, worldUp)},
        {HeldTurnRight, turn(-turnStep, worldUp)},
        {HeldMouseButton, turn(mouseDelta.y * mouseScale, r) * turn(mouseDelta.x * mouseScale, worldUp)},
    };
    // The rotation is read afresh for each turn, so several held flags build on one another.
    // Multiplying from the left keeps the axes in world space, and setRotation normalises each
    // result, which stops rounding errors from growing.
    for (const auto& t : turns) {
        if (held[t.flag]) {
            setRotation(t.delta * current());
        }
    }
}

// Changes only where a reset leads; the player stays where it is until resetPosition is called.
void Player::setInitialPositionAndRotation(const glm::vec3& newPosition, const glm::quat& newRotation) {
    initialPosition = newPosition;
    initialRotation = newRotation;
}

// Going through the setters marks the player dirty and turns a stored zero quaternion into the
// identity.
void Player::resetPosition() {
    setPosition(initialPosition);
    setRotation(initialRotation);
}

bool Player::saveData(const std::string& name) const {
    // Stays the identity when the rotation is still the zero quaternion of a new object, so the
    // file does not receive zeros.
    glm::quat q(1.0f, 0.0f, 0.0f, 0.0f);
    const float length = std::sqrt(rotation.x * rotation.x + rotation.y * rotation.y +
                                   rotation.z * rotation.z + rotation.w * rotation.w);
    if (length > 0.0f) {
        q = glm::quat(rotation.w / length, rotation.x / length, rotation.y / length, rotation.z / length);
    }
    // The order is the file format and must match the indices used in loadData.
    const float values[7] = {position.x, position.y, position.z, q.x, q.y, q.z, q.w};
    const std::string bytes(reinterpret_cast<const char*>(values), sizeof(values));
    const char* step = "open";
    if (!mwCommon::writeFileReplacing(name + s_playerDataFileSuffix, bytes, &step)) {
        // The step that failed and its cause: a full disk fails the write, not the open.
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, kMessageLimit,
                                            "Player date not saved! Could not %s file: %s (%s)", step,
                                            name.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void Player::loadData(const std::string& name) {
    std::ifstream file(name + s_playerDataFileSuffix, std::ios::binary);
    if (!file.is_open()) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, kMessageLimit,
                                            "Player data not loaded, could not find/open %s", name.c_str());
        return;
    }
    // One byte more than a pose, so that a longer file is noticed.
    char bytes[kPoseBytes + 1];
    // Asking for 29 bytes makes the read of a correct file run into its end and set the fail
    // state, so the byte count is tested instead: 28 is right, 29 means the file is too long.
    file.read(bytes, sizeof(bytes));
    const std::size_t got = static_cast<std::size_t>(file.gcount());
    float values[7] = {};
    bool finite = got == kPoseBytes;
    if (finite) {
        std::memcpy(values, bytes, kPoseBytes);
    }
    // A single NaN or infinity rejects the whole pose, as it would spread through the matrices of
    // the player and its children.
    for (std::size_t i = 0; finite && i < 7; ++i) {
        finite = std::isfinite(values[i]);
    }
    if (!finite) {
        // A truncated or foreign file would leave half a pose: keep the current one.
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, kMessageLimit,
                                            "Player data not loaded, %s is not a %zu-byte pose", name.c_str(),
                                            kPoseBytes);
        return;
    }
    // Stored as read; the matrices follow at the object's next change.
    position = glm::vec3(values[0], values[1], values[2]);
    // The constructor takes w first while the file stores it last, hence index 6 in front.
    rotation = glm::quat(values[6], values[3], values[4], values[5]);
    // A later reset returns to the loaded pose, replacing one given earlier to
    // setInitialPositionAndRotation.
    initialPosition = position;
    initialRotation = rotation;
}

} // namespace NorvaneEngine::Scene
