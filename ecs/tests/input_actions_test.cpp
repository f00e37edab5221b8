// The input system against the engine's real keyboard and mouse handlers (queueing, held state,
// priorities, handlers, unregistering when the scene goes), simple actions and the system manager,
// and the order of one scene frame.

#include <gtest/gtest.h>

#include "ecs/ComponentManager.h"
#include "ecs/InputSystem.h"
#include "ecs/Meta.h"
#include "ecs/Scene.h"
#include "ecs/SimpleAction.h"

#include "foundation/Input.h"

#include <memory>
#include <string>
#include <vector>

using namespace mwScene;
using mwInput::KeyEvent;
using mwInput::State;

namespace {

// The callbacks are plain function pointers and cannot capture, so they report through this shared
// list. Tests that read it clear it first, because it keeps its lines from one test to the next.
std::vector<std::string> g_log;

// Passed to the callbacks as the user pointer. The actions refer to this object rather than to a
// copy, so it must outlive the last event, and a test can change consume between frames.
struct Tagged {
    std::string name;
    bool consume;
};

// Returning true consumes the event, and actions of lower priority then do not see it.
bool keyCallback(void* user) {
    auto* t = static_cast<Tagged*>(user);
    g_log.push_back(t->name);
    return t->consume;
}

// Only the x parts are logged, cut to integers, so a position of (30, 0) with a delta of (20, 0)
// after "click" reads "click 30,20".
bool mouseCallback(void* user, glm::vec2 position, glm::vec2 delta) {
    auto* t = static_cast<Tagged*>(user);
    g_log.push_back(t->name + " " + std::to_string(int(position.x)) + "," + std::to_string(int(delta.x)));
    return t->consume;
}

// Counts calls rather than events, which shows whether handlers run in frames without input.
struct CountingHandler : InputHandler {
    int keyboard = 0;
    int mouse = 0;
    glm::vec2 lastPosition{0.0f};
    void updateKeyboard(float) override { ++keyboard; }
    void updateMouse(const glm::vec2& position, const glm::vec2&, float) override {
        ++mouse;
        lastPosition = position;
    }
};

} // namespace

TEST(InputSystemEvents, QueuedEventsSetHeldStateAndReachActionsByPriority) {
    g_log.clear();
    mwInput::Manager input;
    Scene scene(nullptr, &input);
    InputSystem* system = scene._getInputSystem();
    Tagged low{"low", false}, high{"high", true}, other{"release", false};
    system->registerKeyboardKeyAction(new mwInput::KeyAction(State::Pressed, mwInput::Key::A, &low, 1, &keyCallback));
    // Registered after the action of priority 1 but with priority 5. Running first therefore
    // proves sorting by priority, not by registration order.
    system->registerKeyboardKeyAction(new mwInput::KeyAction(State::Pressed, mwInput::Key::A, &high, 5, &keyCallback));
    system->registerKeyboardKeyAction(new mwInput::KeyAction(State::Released, mwInput::Key::A, &other, 0, &keyCallback));

    input.getKeyboardHandler()->submitKeyEvent({State::Pressed, mwInput::Key::A});
    EXPECT_TRUE(g_log.empty()); // queued until the scene's update
    scene.update();
    // The high action consumed the press, so "low" is missing. The held state is still set, since
    // consuming stops only the actions.
    EXPECT_EQ(g_log, std::vector<std::string>{"high"});
    EXPECT_TRUE(system->getKeyStateManager()->isKeyPressed(mwInput::Key::A));

    // Pressed and released in one frame: both reach their actions, the key ends up not held.
    g_log.clear();
    // The press now passes on to the low action too. Key Z has no action at all, but must still
    // become held.
    high.consume = false;
    input.getKeyboardHandler()->submitKeyEvent({State::Pressed, mwInput::Key::Z});
    input.getKeyboardHandler()->submitKeyEvent({State::Pressed, mwInput::Key::A});
    input.getKeyboardHandler()->submitKeyEvent({State::Released, mwInput::Key::A});
    scene.update();
    // Events are handled in the order they were submitted, and priority sorts only within one
    // event: both press actions come before the release.
    EXPECT_EQ(g_log, (std::vector<std::string>{"high", "low", "release"}));
    EXPECT_FALSE(system->getKeyStateManager()->isKeyPressed(mwInput::Key::A));
    EXPECT_TRUE(system->getKeyStateManager()->isKeyPressed(mwInput::Key::Z));
    EXPECT_FALSE(system->getKeyStateManager()->isKeyPressed(500)); // beyond the table
    // The queue is empty again.
    g_log.clear();
    // Z is still held from the last frame, but a held key sends no new press.
    scene.update();
    EXPECT_TRUE(g_log.empty());
}

TEST(InputSystemEvents, MouseEventsUseTheFramesEndPositionAndHandlersRunEveryFrame) {
    g_log.clear();
    mwInput::Manager input;
    Scene scene(nullptr, &input);
    InputSystem* system = scene._getInputSystem();
    Tagged click{"click", false};
    system->registerMouseAction(new mwInput::MouseAction(State::Pressed, mwInput::MouseButton::Left, &click, 0, &mouseCallback));
    CountingHandler handler, absent;
    system->registerHandler(&handler);
    system->unregisterHandler(&absent); // not registered: nothing changes

    input.getMouseHandler()->setPosition({10, 0});
    input.getMouseHandler()->submitMouseEvent({State::Pressed, mwInput::MouseButton::Left});
    // The button went down at x = 10, but the action is called during the update and gets the
    // position of that moment, 30, with the delta 30 - 10 = 20.
    input.getMouseHandler()->setPosition({30, 0});
    scene.update();
    EXPECT_EQ(g_log, std::vector<std::string>{"click 30,20"});
    EXPECT_TRUE(system->getKeyStateManager()->isMouseButtonPressed(mwInput::MouseButton::Left));
    // A second frame without events raises both counts to 2, so handlers run per frame and not per
    // event.
    scene.update(); // no events
    EXPECT_EQ(handler.keyboard, 2);
    EXPECT_EQ(handler.mouse, 2);
    EXPECT_EQ(handler.lastPosition, glm::vec2(30, 0));
    system->unregisterHandler(&handler);
    scene.update();
    EXPECT_EQ(handler.keyboard, 2);
}

TEST(InputSystemEvents, WithoutAnInputManagerNothingIsQueuedOrCalled) {
    Scene scene(nullptr, nullptr);
    CountingHandler handler;
    // The handler is registered as usual, yet the update must skip it, because there is no
    // keyboard or mouse to read from.
    scene._getInputSystem()->registerHandler(&handler);
    scene.update();
    EXPECT_EQ(handler.keyboard, 0);
    EXPECT_EQ(handler.mouse, 0);
}

TEST(InputSystemEvents, EventsAfterTheSceneIsGoneReachNoFreedSystem) {
    mwInput::Manager input;
    int seen = 0;
    struct Counter {
        static bool call(void* user, const KeyEvent*) {
            ++*static_cast<int*>(user);
            return false;
        }
    };
    // Keeps the address of the system past its life. It is only compared with registered listeners
    // and never dereferenced.
    void* gone = nullptr;
    {
        Scene scene(nullptr, &input);
        gone = scene._getInputSystem();
    }
    // Nothing of the destroyed system is left registered.
    EXPECT_FALSE(input.getKeyboardHandler()->unregisterKeyboardEventListener({&InputSystem::keyboardEventCallback, gone}));
    // A listener is identified by its function together with its user pointer. False means no such
    // pair was found, so the system's destruction had already removed it.
    EXPECT_FALSE(input.getMouseHandler()->unregisterMouseEventListener({&InputSystem::mouseEventCallback, gone}));
    // A listener after the removed ones still gets the events; the sanitizer build catches any call
    // into the destroyed system.
    input.getKeyboardHandler()->registerKeyboardEventListener({&Counter::call, &seen});
    input.getMouseHandler()->registerMouseEventListener({&Counter::call, &seen});
    input.getKeyboardHandler()->submitKeyEvent({State::Pressed, mwInput::Key::A});
    input.getMouseHandler()->submitMouseEvent({State::Pressed, 0});
    // One key event and one mouse event, each delivered once to the same counter.
    EXPECT_EQ(seen, 2);
}

TEST(InputSystemEvents, SceneDestroyedByAnEarlierListenerDuringTheDispatch) {
    mwInput::Manager input;
    struct Owner {
        std::unique_ptr<Scene> scene;
        // Destroying the scene removes its listeners while the handler is still going through
        // them. Returning false lets the dispatch go on, so the handler must cope with entries
        // that vanish under it.
        static bool destroy(void* user, const KeyEvent*) {
            static_cast<Owner*>(user)->scene.reset();
            return false;
        }
    } owner;
    // Registered before the scene's listeners, so it runs first and takes the scene away.
    input.getKeyboardHandler()->registerKeyboardEventListener({&Owner::destroy, &owner});
    input.getMouseHandler()->registerMouseEventListener({&Owner::destroy, &owner});
    // The scene is created only after the owner's listeners are in place, since its constructor
    // registers its own. Creating it earlier would put the scene's listener first and miss the
    // case.
    owner.scene = std::make_unique<Scene>(nullptr, &input);
    input.getKeyboardHandler()->submitKeyEvent({State::Pressed, mwInput::Key::A});
    EXPECT_EQ(owner.scene, nullptr);
    // The keyboard event destroyed the first scene, so the mouse dispatch needs a new one to
    // destroy.
    owner.scene = std::make_unique<Scene>(nullptr, &input);
    input.getMouseHandler()->submitMouseEvent({State::Pressed, 0});
    EXPECT_EQ(owner.scene, nullptr);
}

// ---------------------------------------------------------------------------------------------------

namespace {

struct FrameLog : System {
    void update(float, float) override { g_log.push_back("system"); }
};

// Logs the entity's name, found through its Meta component, so one callback can serve several
// entities and the log still tells them apart.
void logUpdate(void* user, float, float) {
    g_log.push_back(std::string("update ") + firstComponentOf<Meta>(static_cast<SimpleAction*>(user)->getEntity()->getComponentManager(),
                                                                 static_cast<SimpleAction*>(user)->getEntityId())
                                                 ->getName());
}

void logLate(void* user, float, float) {
    auto* action = static_cast<SimpleAction*>(user);
    g_log.push_back("late");
    // What the transform update will pick up this frame.
    action->getEntity()->getTransform()->setLocalPosition({1, 0, 0});
}

// Clears its own callback first, so it spawns once and not in every frame. The new action joins
// the list while the system is still looping over it, so that loop must tolerate growth.
void spawnOnce(void* user, float, float) {
    auto* action = static_cast<SimpleAction*>(user);
    g_log.push_back("spawner");
    action->setUpdateCallback(nullptr);
    Scene* scene = action->getScene();
    Entity* e = scene->addEntity(true);
    firstComponentOf<Meta>(scene->getComponentManager(), e->getID())->setName("spawned");
    scene->getComponentManager()->addComponent<SimpleAction>(e)->setUpdateCallback(&logUpdate);
}

void listenTransform(void*) { g_log.push_back("transform"); }

} // namespace

TEST(SimpleActions, FrameOrderAndActionsAddedDuringTheLoopRunInTheSamePass) {
    g_log.clear();
    mwInput::Manager input;
    Scene scene(nullptr, &input);
    ComponentManager* cm = scene.getComponentManager();
    Tagged key{"input", false};
    scene._getInputSystem()->registerKeyboardKeyAction(new mwInput::KeyAction(State::Pressed, 3, &key, 0, &keyCallback));
    scene.getSystemManager()->addSystem(1, new FrameLog());

    Entity* e = scene.addEntity(true);
    firstComponentOf<Meta>(cm, e->getID())->setName("first");
    SimpleAction* first = cm->addComponent<SimpleAction>(e);
    first->setUpdateCallback(&logUpdate);
    first->setLateUpdateCallback(&logLate);
    cm->addComponent<SimpleAction>(scene.addEntity(true))->setUpdateCallback(&spawnOnce);
    cm->addComponent<SimpleAction>(scene.addEntity(true)); // no callbacks: runs and does nothing
    TransformListener listener{&listenTransform, nullptr};
    e->getTransform()->addTransformListener(listener);
    // This frame also runs the spawner, which creates the entity looked up below. The log is then
    // cleared to leave only the second frame.
    scene.update(); // settle the new entities' first transform update
    g_log.clear();
    Entity* spawned = scene.getEntity("spawned");
    ASSERT_NE(spawned, nullptr);
    ASSERT_TRUE(scene.removeEntity(spawned)); // destroyed at the start of the frame: its action is gone

    input.getKeyboardHandler()->submitKeyEvent({State::Pressed, 3});
    scene.update();
    // This is the order of one frame: input, action updates, systems, late updates, transforms.
    // The spawner is silent because it dropped its callback, and "update spawned" is missing
    // because its entity was destroyed first. The transform listener fires although logLate writes
    // the same position as in the frame before.
    EXPECT_EQ(g_log, (std::vector<std::string>{"input", "update first", "system", "late", "transform"}));
}

TEST(SimpleActions, SwapRemovalAndSpawningWithinTheLoop) {
    g_log.clear();
    Scene scene(nullptr, nullptr);
    ComponentManager* cm = scene.getComponentManager();
    SimpleActionSystem* system = scene._getSimpleActionSystem();
    Entity* e1 = scene.addEntity(true);
    SimpleAction* first = cm->addComponent<SimpleAction>(e1);
    SimpleAction* second = cm->addComponent<SimpleAction>(scene.addEntity(true));
    SimpleAction* third = cm->addComponent<SimpleAction>(scene.addEntity(true));
    (void)first;
    ASSERT_TRUE(scene.removeEntity(e1));
    scene.update();
    // Removal moves the last action into the free slot: first, second, third becomes third,
    // second. The moved action must also learn its new index 0, or its own later removal would hit
    // the wrong slot.
    EXPECT_EQ(system->getActions(), (std::vector<SimpleAction*>{third, second}));
    EXPECT_EQ(third->getIndex(), 0u);

    Entity* spawner = scene.addEntity(true);
    cm->addComponent<SimpleAction>(spawner)->setUpdateCallback(&spawnOnce);
    scene.update();
    // The spawned action is appended behind the spawner and still runs in this pass. The other two
    // actions have no callbacks and log nothing.
    EXPECT_EQ(g_log, (std::vector<std::string>{"spawner", "update spawned"}));
}

TEST(SimpleActions, ActionsOfEntitiesBeingRemovedDoNotRun) {
    g_log.clear();
    Scene scene(nullptr, nullptr);
    Entity* e = scene.addEntity(true);
    firstComponentOf<Meta>(scene.getComponentManager(), e->getID())->setName("doomed");
    SimpleAction* action = scene.getComponentManager()->addComponent<SimpleAction>(e);
    action->setLateUpdateCallback(&logLate);
    // Removed during the frame, after the pending entities were destroyed: the late callback would
    // otherwise write to the removed transform and reach the hierarchy.
    struct Remover {
        static void call(void* user, float, float) {
            auto* a = static_cast<SimpleAction*>(user);
            g_log.push_back("remover");
            // The entity is only marked here, so its action is still in the list when the late
            // pass comes. That pass has to skip it, which is why "late" must not appear.
            a->getScene()->removeEntity(a->getEntity());
        }
    };
    action->setUpdateCallback(&Remover::call);
    scene.update();
    EXPECT_EQ(g_log, std::vector<std::string>{"remover"});
}

TEST(SystemManagerRuns, UpdatesAndDeletesItsSystems) {
    // Reports through pointers, as the counts must be readable after the systems are deleted. The
    // integers are declared before the manager, so they outlive it.
    struct Counted : System {
        int* updates;
        int* deleted;
        Counted(int* u, int* d) : updates(u), deleted(d) {}
        ~Counted() override { ++*deleted; }
        void update(float, float) override { ++*updates; }
    };
    int updates = 0, deleted = 0;
    SystemManager manager;
    manager.updateSystems(0, 0); // empty: nothing
    // Deinitialising an empty manager is allowed and leaves it usable, as systems are added right
    // after.
    manager.deinit();
    manager.addSystem(1, new Counted(&updates, &deleted));
    manager.addSystem(2, new Counted(&updates, &deleted));
    manager.updateSystems(0.1f, 0.1f);
    EXPECT_EQ(updates, 2);
    manager.addSystem(2, new Counted(&updates, &deleted)); // replaces and deletes the old one
    EXPECT_EQ(deleted, 1);
    manager.deinit();
    // One system was deleted when id 2 was replaced, and the two remaining ones go here, making 3.
    // The update that follows finds no systems, so the count stays at 2.
    EXPECT_EQ(deleted, 3);
    manager.updateSystems(0.1f, 0.1f);
    EXPECT_EQ(updates, 2);
}
