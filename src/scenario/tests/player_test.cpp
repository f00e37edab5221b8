/*
 * Checks the camera that is steered by window input and can store its pose in a file. A key or
 * button event is submitted to the window's input, processEvents runs the actions the player
 * registered there, and these set held flags. One call of processInput then turns the flags and
 * the cursor movement into a step and a turn, provided the player is enabled. Expected poses come
 * from separate vector maths. The later tests compare the saved pose byte by byte and check that
 * failed loads and saves leave existing data alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/Input.h"
#include "foundation/shell/Window.h"
#include "src/scenario/Player.h"
#include "testing/LogCapture.h"

using NorvaneEngine::Scene::Player;
namespace fs = std::filesystem;

namespace {

// Engine key codes as the keyboard delivers them.
constexpr uint32_t W = 23, A = 1, S = 19, D = 4, E = 5, Q = 17, R = 18;
constexpr uint32_t Up = 47, Down = 49, Left = 46, Right = 48, Shift = 55;

// Expected poses are worked out here with plain vector algebra, independent of glm's quaternions:
// a rotation is kept as the images of the three axes.
struct Vec {
    // Double precision keeps the error of the expected values far below the tolerances used for
    // the player's float results.
    double x, y, z;
};
Vec operator+(Vec a, Vec b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec operator*(Vec a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
double dot(Vec a, Vec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec cross(Vec a, Vec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Rodrigues: v turned by angle (right-handed) about the unit axis k.
Vec rotate(Vec v, Vec k, double angle) {
    // The axis must have length 1. Example: -z turned by a quarter about +y has cos = 0 and dot =
    // 0, which leaves k × v = (-1, 0, 0), so a positive yaw looks towards -x.
    return v * std::cos(angle) + cross(k, v) * std::sin(angle) + k * (dot(k, v) * (1.0 - std::cos(angle)));
}

// The three vectors are where a rotation takes -z, +x and +y. Since turned rotates the vectors
// themselves about a fixed world axis, chained calls apply in reading order: the first one written
// happens first.
struct Axes {
    Vec forward{0, 0, -1}, right{1, 0, 0}, up{0, 1, 0};
    Axes turned(Vec axis, double angle) const {
        return {rotate(forward, axis, angle), rotate(right, axis, angle), rotate(up, axis, angle)};
    }
};

// The axes of a yaw by angle about +y (a quaternion (0, sin(a/2), 0, cos(a/2))).
Axes yawed(double angle) {
    return Axes{}.turned({0, 1, 0}, angle);
}

Vec rotated(const glm::quat& q, Vec v) {
    const glm::vec3 r = q * glm::vec3(float(v.x), float(v.y), float(v.z));
    return {r.x, r.y, r.z};
}

void expectVecNear(Vec actual, Vec expected, double tolerance, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what << " x";
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what << " y";
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what << " z";
}

// Compares rotated axes instead of quaternion components, because q and -q describe the same
// rotation and either is a correct answer.
void expectAxes(const Player& player, const Axes& expected, const std::string& what) {
    expectVecNear(rotated(player.getRotation(), {0, 0, -1}), expected.forward, 2e-6, what + ": forward");
    expectVecNear(rotated(player.getRotation(), {1, 0, 0}), expected.right, 2e-6, what + ": right");
    expectVecNear(rotated(player.getRotation(), {0, 1, 0}), expected.up, 2e-6, what + ": up");
}

Vec toVec(const glm::vec3& v) {
    return {v.x, v.y, v.z};
}

// Each test gets a fresh fixture and so a fresh window, with no keys left held by an earlier one.
// The helpers submit an event and process it straight away, so the player's held flags are up to
// date when they return.
class PlayerTest : public ::testing::Test {
protected:
    void press(uint32_t code) { key(mwInput::State::Pressed, code); }
    void release(uint32_t code) { key(mwInput::State::Released, code); }
    void key(mwInput::State state, uint32_t code) {
        window.getInput()->getKeyboardHandler()->submitKeyEvent(mwInput::KeyEvent{state, code});
        window.getInput()->processEvents();
    }
    void mouseButton(mwInput::State state) {
        window.getInput()->getMouseHandler()->submitMouseEvent(
            mwInput::KeyEvent{state, mwInput::MouseButton::Left});
        window.getInput()->processEvents();
    }

    // Players are locals of the test body, so they are destroyed before this window, whose input
    // they register with. The size 320 by 180 gives the 16:9 aspect ratio expected below.
    mw::Window window{320, 180, false};
};

} // namespace

TEST_F(PlayerTest, StartsDisabledWithTheLensAndStepsOfAFreeCamera) {
    Player player(&window);
    EXPECT_FALSE(player.isEnabled());
    // A quarter of pi: 45 degrees in radians.
    EXPECT_FLOAT_EQ(player.getFoV(), 0.785398f);
    EXPECT_FLOAT_EQ(player.getClipNear(), 0.1f);
    EXPECT_FLOAT_EQ(player.getClipFar(), 1000.0f);
    EXPECT_FLOAT_EQ(player.getAspectRatio(), 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(player.getFrameTime(), 0.016f);
    EXPECT_FLOAT_EQ(player.getMoveSpeed(), 0.7f);
    EXPECT_FLOAT_EQ(player.getTurnStep(), 0.02f);
    EXPECT_FLOAT_EQ(player.getSpeedUpFactor(), 4.0f);
    EXPECT_FLOAT_EQ(player.getMouseSensitivity(), 0.1f);
    EXPECT_EQ(player.Type(), NorvaneEngine::Scene::Object::TypeCamera);

    for (uint32_t code : {W, A, S, D, E, Q, Up, Down, Left, Right, Shift}) {
        press(code);
    }
    mouseButton(mwInput::State::Pressed);
    // With the button held, this cursor movement would turn an enabled player.
    window.getInput()->getMouseHandler()->setPosition({40.0f, 30.0f});
    for (int i = 0; i < 3; ++i) {
        player.processInput();
    }
    EXPECT_EQ(player.getPosition(), glm::vec3(0.0f)) << "a disabled player does not move";
    const glm::quat q = player.getRotation();
    // Components are compared one by one to show that the stored quaternion is still the zero one,
    // not merely that the view looks unturned.
    EXPECT_TRUE(q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) << "nor turn";
}

// One call of processInput with some keys held, from a start pose, against the pose the movement
// and turn rules give.
TEST_F(PlayerTest, HeldKeysMoveAndTurnByTheFixedSteps) {
    // The start pose is turned, so that the player's own forward and right axes differ from the
    // world's and a mix-up changes the result.
    const double yaw = 0.6;
    const Axes start = yawed(yaw);
    const Vec origin{1.0, 2.0, 3.0};
    // The fast step is the speed 0.7 times the speed-up factor 4.
    const double speed = 0.7, fast = 2.8, step = 0.02;
    const Vec worldUp{0, 1, 0};

    struct Case {
        const char* what;
        std::vector<uint32_t> keys;
        Vec position;
        Axes axes;
    };
    // Steps along different axes are added without shortening: Shift, D and E move 2.8 right and
    // 2.8 up, about 3.96 in total. For the arrows, Left is a positive turn about world up, while
    // Up is a negative turn about the right axis.
    const Case cases[] = {
        {"W", {W}, origin + start.forward * speed, start},
        {"S", {S}, origin + start.forward * -speed, start},
        {"A", {A}, origin + start.right * -speed, start},
        {"D", {D}, origin + start.right * speed, start},
        {"E", {E}, origin + start.up * speed, start},
        {"Q", {Q}, origin + start.up * -speed, start},
        {"W and S cancel", {W, S}, origin, start},
        {"Shift and W", {Shift, W}, origin + start.forward * fast, start},
        {"Shift, D and E", {Shift, D, E}, origin + start.right * fast + start.up * fast, start},
        {"Left arrow", {Left}, origin, start.turned(worldUp, step)},
        {"Right arrow", {Right}, origin, start.turned(worldUp, -step)},
        {"Up arrow", {Up}, origin, start.turned(start.right, -step)},
        {"Down arrow", {Down}, origin, start.turned(start.right, step)},
        // Both turns use the right axis of the pose at the start of the call, about world axes.
        {"Up and Left arrows", {Up, Left}, origin, start.turned(start.right, -step).turned(worldUp, step)},
        {"W and Left arrow: the move uses the axes before the turn",
         {W, Left},
         origin + start.forward * speed,
         start.turned(worldUp, step)},
    };
    for (const Case& c : cases) {
        // A window for each case, so that keys pressed in one are not still held in the next.
        mw::Window caseWindow(320, 180, false);
        Player player(&caseWindow);
        player.setPosition(glm::vec3(1.0f, 2.0f, 3.0f));
        // A quaternion holds the cosine and sine of half the angle, here 0.3 for a yaw of 0.6.
        player.setRotation(glm::quat(float(std::cos(yaw / 2)), 0.0f, float(std::sin(yaw / 2)), 0.0f));
        player.setEnabled(true);
        for (uint32_t code : c.keys) {
            caseWindow.getInput()->getKeyboardHandler()->submitKeyEvent({mwInput::State::Pressed, code});
        }
        // The events of the case are processed together, and the single processInput call after it
        // then sees the whole set of held keys.
        caseWindow.getInput()->processEvents();
        player.processInput();
        expectVecNear(toVec(player.getPosition()), c.position, 2e-6, c.what);
        expectAxes(player, c.axes, c.what);
    }
}

TEST_F(PlayerTest, ReleasedKeysStopActingAndStepsRepeatPerCall) {
    Player player(&window);
    // A new player stores the zero quaternion, so the rotation is set to the identity to give a
    // definite forward of -z.
    player.setRotation(glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    player.setEnabled(true);
    press(W);
    for (int i = 0; i < 3; ++i) {
        player.processInput();
    }
    release(W);
    player.processInput();
    // Three calls of 0.7 each make 2.1 along -z. The fourth call comes after the release and adds
    // nothing.
    expectVecNear(toVec(player.getPosition()), {0, 0, -2.1}, 1e-5, "three calls with W held");
    EXPECT_FALSE(player.isHeld(Player::HeldForward));
}

TEST_F(PlayerTest, ANewPlayerTurnsFromItsUnsetRotationAsFromNone) {
    // A new object stores the zero quaternion, which draws as no rotation: the first turn starts there.
    Player player(&window);
    player.setEnabled(true);
    press(Left);
    player.processInput();
    expectAxes(player, yawed(0.02), "one Left-arrow call");
    // The forward axis has x = -sin(0.02), about -0.02. The sign is checked separately, without
    // the helper maths that the line above relies on.
    EXPECT_LT(rotated(player.getRotation(), {0, 0, -1}).x, 0.0) << "the view turns towards -x";
}

TEST_F(PlayerTest, TheLeftButtonTurnsWithTheCursorMovementSinceThePreviousCall) {
    const Axes start = yawed(-0.3);
    // The turn per unit of cursor movement: step 0.02 times mouse sensitivity 0.1, so 0.002
    // radians.
    const double k = 0.02 * 0.1;
    const Vec worldUp{0, 1, 0};
    mwInput::MouseHandler* mouse = window.getInput()->getMouseHandler();
    mouse->setPosition({100.0f, 100.0f});
    Player player(&window);
    // Half of the yaw -0.3, as the quaternion needs.
    player.setRotation(glm::quat(float(std::cos(-0.15)), 0.0f, float(std::sin(-0.15)), 0.0f));
    player.setEnabled(true);

    // Movement without the button turns nothing but is used up.
    mouse->setPosition({130.0f, 90.0f});
    // This call takes note of the new cursor position although the button is up. The drag below is
    // therefore measured from (130, 90); otherwise pressing the button would make the view jump by
    // the movement made before it.
    player.processInput();
    expectAxes(player, start, "cursor moved without the button");

    mouseButton(mwInput::State::Pressed);
    EXPECT_TRUE(player.isHeld(Player::HeldMouseButton));
    mouse->setPosition({110.0f, 70.0f}); // dx -20, dy -20
    player.processInput();
    EXPECT_EQ(player.getMouseDelta(), glm::vec2(-20.0f, -20.0f));
    // Δ = Δ(dy k, r) × Δ(dx k, world up): first the yaw, then the pitch about the start's right axis.
    const Axes afterDrag = start.turned(worldUp, -20 * k).turned(start.right, -20 * k);
    // Each turn is -20 * 0.002 = -0.04 radians. The yaw comes first here, whereas the arrow keys
    // pitch first; the pitch axis is the right axis from before the yaw in both cases.
    expectAxes(player, afterDrag, "dragged by (-20, -20)");

    // The button is still held, but the movement since the last call is zero. A delta left over
    // from that call would turn the view again.
    player.processInput();
    expectAxes(player, afterDrag, "the cursor did not move since the previous call");

    mouseButton(mwInput::State::Released);
    mouse->setPosition({200.0f, 10.0f});
    player.processInput();
    expectAxes(player, afterDrag, "button released");
}

TEST_F(PlayerTest, ReleasingRRestoresTheInitialPose) {
    Player player(&window);
    player.setEnabled(true);
    const glm::quat initial(0.5f, 0.5f, -0.5f, 0.5f);
    // The length of (1, 1, -1, 1) is 2. The initial rotation is kept unnormalised, and the halved
    // components appear only once the pose is restored.
    player.setInitialPositionAndRotation(glm::vec3(4.0f, 5.0f, 6.0f), glm::quat(1.0f, 1.0f, -1.0f, 1.0f));
    EXPECT_EQ(player.getInitialRotation(), glm::quat(1.0f, 1.0f, -1.0f, 1.0f)) << "stored as passed";
    player.setPosition(glm::vec3(-1.0f));
    player.setRotation(glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

    press(R);
    EXPECT_EQ(player.getPosition(), glm::vec3(-1.0f)) << "pressing R does nothing";
    // The reset happens on release and inside event processing, so no processInput call is needed
    // to see it.
    release(R);
    EXPECT_EQ(player.getPosition(), glm::vec3(4.0f, 5.0f, 6.0f));
    EXPECT_NEAR(player.getRotation().x, initial.x, 1e-6f);
    EXPECT_NEAR(player.getRotation().y, initial.y, 1e-6f);
    EXPECT_NEAR(player.getRotation().z, initial.z, 1e-6f);
    EXPECT_NEAR(player.getRotation().w, initial.w, 1e-6f);
}

TEST_F(PlayerTest, AKeyActionStillReachesOtherActions) {
    Player player(&window);
    int seen = 0;
    window.getInput()->getKeyboardHandler()->addInputAction(
        new mwInput::KeyAction(mwInput::State::Pressed, W, &seen, 0, [](void* user) {
            ++*static_cast<int*>(user);
            return false;
        }));
    press(W);
    // The player was not enabled, so held flags are tracked in that state too; being disabled just
    // keeps processInput from using them.
    EXPECT_TRUE(player.isHeld(Player::HeldForward));
    EXPECT_EQ(seen, 1);
}

TEST_F(PlayerTest, APlayerDestroyedBeforeItsWindowLeavesNoActionBehind) {
    // Another action on W, there before the player and after it: the player takes only its own away.
    int seen = 0;
    window.getInput()->getKeyboardHandler()->addInputAction(
        new mwInput::KeyAction(mwInput::State::Pressed, W, &seen, 0, [](void* user) {
            ++*static_cast<int*>(user);
            return false;
        }));
    {
        // The inner block ends the player's life while the fixture's window, and the other action
        // on W, live on.
        Player player(&window);
        player.setEnabled(true);
    }
    // The actions of the destroyed player must not be called (the sanitizer build sees a call as a
    // use after free); the other action still sees each press.
    for (uint32_t code : {W, R, Left}) {
        press(code);
        release(code);
    }
    mouseButton(mwInput::State::Pressed);
    mouseButton(mwInput::State::Released);
    // Only the press of W matches the remaining action, so it runs exactly once.
    EXPECT_EQ(seen, 1);
}

namespace {

// Gives each test an empty folder for pose files. The process id in its name keeps test processes
// that run at the same time apart. base is the path as callers pass it; the player appends
// "_player_data" to get the real file name.
class PlayerDataFileTest : public PlayerTest {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("mw_player_data_" + std::to_string(getpid()));
        // Clears what a run that ended early may have left under the same process id.
        fs::remove_all(folder);
        fs::create_directories(folder);
        base = (folder / "city").string();
    }
    void TearDown() override { fs::remove_all(folder); }

    // Yields an empty vector if the file does not exist, so a save that wrote nothing fails the
    // byte comparison.
    std::vector<unsigned char> fileBytes() const {
        std::ifstream in(base + "_player_data", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void writeFile(const std::vector<unsigned char>& bytes) const {
        std::ofstream out(base + "_player_data", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    fs::path folder;
    std::string base;
};

// Little-endian IEEE-754 bytes, written out by hand.
std::vector<unsigned char> le(std::initializer_list<uint32_t> words) {
    std::vector<unsigned char> bytes;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: 0x3F800000 becomes 00 00 80 3F. Shifting makes this independent
            // of the byte order of the machine running the test.
            bytes.push_back(static_cast<unsigned char>(w >> (8 * i)));
        }
    }
    return bytes;
}

// Bit patterns of single-precision floats. For example, 0xC0400000 has the sign bit set, the
// exponent for 2 and the fraction 1.5, which makes -3.
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000, kHalf = 0x3F000000, kMinusThree = 0xC0400000;
constexpr uint32_t kZero = 0, kNaN = 0x7FC00000;

} // namespace

TEST_F(PlayerDataFileTest, SavesTheNamedFileOfPositionAndNormalisedRotation) {
    Player player(&window);
    player.setPosition(glm::vec3(1.0f, 2.0f, -3.0f));
    player.setRotation(glm::quat(0.5f, 0.5f, 0.5f, 0.5f));
    player.saveData(base);
    // Seven floats, 28 bytes: position x, y, z, then rotation x, y, z, w. The file has w last,
    // while the glm::quat constructor takes it first, as the fresh player's closing kOne shows.
    EXPECT_EQ(fileBytes(), le({kOne, kTwo, kMinusThree, kHalf, kHalf, kHalf, kHalf}));

    // A new player's zero quaternion is written as no rotation.
    Player fresh(&window);
    fresh.saveData(base);
    EXPECT_EQ(fileBytes(), le({kZero, kZero, kZero, kZero, kZero, kZero, kOne}));
}

TEST_F(PlayerDataFileTest, LoadRestoresThePoseAndMakesItTheInitialOne) {
    Player saved(&window);
    saved.setPosition(glm::vec3(0.1f, -7.25f, 1e6f));
    saved.setRotation(glm::quat(0.9f, -0.1f, 0.3f, 0.2f));
    saved.saveData(base);

    Player loaded(&window);
    loaded.loadData(base);
    EXPECT_EQ(loaded.getPosition(), glm::vec3(0.1f, -7.25f, 1e6f)) << "the position exactly";
    for (int i = 0; i < 4; ++i) {
        // The position is copied bit for bit, but the rotation is normalised again when saved,
        // which may change the last digit; hence the small tolerance.
        EXPECT_NEAR(loaded.getRotation()[i], saved.getRotation()[i], 1e-7f)
            << "the rotation normalised, component " << i;
    }
    // Loading also replaces the pose that releasing R returns to.
    EXPECT_EQ(loaded.getInitialPosition(), loaded.getPosition());
    EXPECT_EQ(loaded.getInitialRotation(), loaded.getRotation());

    // A stored rotation is taken as it is; saving it again writes it normalised.
    writeFile(le({kOne, kOne, kOne, kTwo, kZero, kZero, kZero}));
    loaded.loadData(base);
    // The file holds x = 2 and w = 0, and loading keeps that length. Saving divides by 2, so x is
    // written as 1.
    EXPECT_EQ(loaded.getRotation(), glm::quat(0.0f, 2.0f, 0.0f, 0.0f));
    loaded.saveData(base);
    EXPECT_EQ(fileBytes(), le({kOne, kOne, kOne, kOne, kZero, kZero, kZero}));
}

TEST_F(PlayerDataFileTest, AMissingOrDamagedFileKeepsThePoseAndSaysSo) {
    const std::vector<unsigned char> pose = le({kOne, kTwo, kMinusThree, kHalf, kHalf, kHalf, kHalf});
    struct Case {
        const char* what;
        bool present;
        std::vector<unsigned char> bytes;
        const char* message;
    };
    std::vector<unsigned char> withNaN = pose;
    // Byte 16 is where the fifth float starts, the y of the rotation. The size stays 28, so the
    // length check passes and the value itself has to be refused.
    std::memcpy(withNaN.data() + 16, le({kNaN}).data(), 4);
    const Case cases[] = {
        {"no file", false, {}, "Player data not loaded, could not find/open "},
        {"empty", true, {}, "is not a 28-byte pose"},
        {"position only", true, std::vector<unsigned char>(pose.begin(), pose.begin() + 12),
         "is not a 28-byte pose"},
        {"one byte short", true, std::vector<unsigned char>(pose.begin(), pose.end() - 1),
         "is not a 28-byte pose"},
        {"one byte long", true,
         [&] {
             std::vector<unsigned char> b = pose;
             b.push_back(0);
             return b;
         }(),
         "is not a 28-byte pose"},
        {"not a number", true, withNaN, "is not a 28-byte pose"},
    };
    for (const Case& c : cases) {
        fs::remove(base + "_player_data");
        if (c.present) {
            writeFile(c.bytes);
        }
        Player player(&window);
        // Values found neither in the file nor in a new player, so a load that changed part of the
        // pose before failing would be noticed.
        player.setPosition(glm::vec3(9.0f, 8.0f, 7.0f));
        player.setRotation(glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
        LogCapture log;
        player.loadData(base);
        EXPECT_EQ(player.getPosition(), glm::vec3(9.0f, 8.0f, 7.0f)) << c.what;
        EXPECT_EQ(player.getRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) << c.what;
        // A failed load must not touch the initial pose either, which is still the zero position
        // of a new player.
        EXPECT_EQ(player.getInitialPosition(), glm::vec3(0.0f)) << c.what;
        EXPECT_TRUE(log.contains(c.message, "[WARNING] ")) << c.what << ": " << log.text();
        EXPECT_TRUE(log.contains(base)) << c.what << ": the base name is named";
    }
}

// The message names the base name, the step that failed and its cause.
TEST_F(PlayerDataFileTest, AFileThatCannotBeWrittenIsNamedByItsBaseName) {
    // A folder already sits at the exact name the save wants to use. Writing the temporary file
    // succeeds and the failure comes at the rename, so both ends of the save are covered by the
    // two cases.
    fs::create_directories(folder / "taken_player_data");
    struct Case {
        std::string name;
        const char* step;
        const char* cause;
    };
    const Case cases[] = {
        {(folder / "no-such-folder" / "a").string(), "open", "No such file or directory"},
        {(folder / "taken").string(), "rename", "Is a directory"},
    };
    for (const Case& c : cases) {
        Player player(&window);
        LogCapture log;
        EXPECT_FALSE(player.saveData(c.name));
        EXPECT_TRUE(log.contains("Player date not saved! Could not " + std::string(c.step) + " file: " + c.name +
                                     " (" + c.cause + ")",
                                 "[WARNING] "))
            << log.text();
        // The message names the path the caller passed, not the file name derived from it.
        EXPECT_FALSE(log.contains(c.name + "_player_data")) << log.text();
    }
}

// A write that stops half-way (here at a file size limit of 10 bytes, as a full disk would stop it) leaves
// the old pose file whole and no temporary file behind, and says so.
TEST_F(PlayerDataFileTest, ASaveThatCannotFinishKeepsTheOldFile) {
    const std::vector<unsigned char> old = le({kOne, kTwo, kMinusThree, kHalf, kHalf, kHalf, kHalf});
    // Written before the size limit is lowered, since the limit would cut this file short as well.
    writeFile(old);
    Player player(&window);
    player.setPosition(glm::vec3(9.0f, 8.0f, 7.0f));
    LogCapture log;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Just the soft limit is lowered. The hard limit stays, because an unprivileged process could
    // not raise it again afterwards. Ten bytes are fewer than the 28 of a pose, so the write
    // starts but cannot finish.
    const rlimit small{10, limit.rlim_max};
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error instead, the "File too large" expected below.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    player.saveData(base);
    // The limit applies to the whole process, so it is lifted right after the save and before any
    // check; test output sent to a file would run into it too.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(fileBytes(), old);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Listing the whole folder catches a leftover under any name, so the test need not know what
    // the temporary file is called.
    EXPECT_EQ(names, std::vector<std::string>{"city_player_data"}) << "no temporary file is left behind";
    EXPECT_TRUE(log.contains("Player date not saved! Could not write file: " + base + " (File too large)", "[WARNING] "))
        << log.text();
}
