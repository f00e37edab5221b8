/*
 * Runs user code once or twice a frame. A SimpleAction enters its scene's list when constructed
 * and leaves it when destroyed, so the SimpleActionSystem must outlive its actions. The system's
 * update and lateUpdate share one loop over that list. SystemManager is independent of it and
 * drives System objects stored by key.
 */
#include "ecs/SimpleAction.h"

#include "ecs/Entity.h"
#include "ecs/Scene.h"

namespace mwScene {

SimpleAction::SimpleAction(Entity* entity)
    : Component(entity), system(entity->getScene()->_getSimpleActionSystem()) {
    system->addActionComponent(this);
}

SimpleAction::~SimpleAction() { system->removeActionComponent(this); }

// The user pointer handed to the callback is the SimpleAction itself, not a pointer chosen by the
// caller.
void SimpleAction::update(float dt, float totalTime) {
    if (updateCallback != nullptr) {
        updateCallback(this, dt, totalTime);
    }
}

void SimpleAction::lateUpdate(float dt, float totalTime) {
    if (lateUpdateCallback != nullptr) {
        lateUpdateCallback(this, dt, totalTime);
    }
}

void SimpleActionSystem::addActionComponent(SimpleAction* action) {
    action->index = actions.size();
    actions.push_back(action);
}

void SimpleActionSystem::removeActionComponent(SimpleAction* action) {
    // The index goes stale once an action is out of the list, so a second removal finds no slot or
    // another action there, and returns.
    const size_t at = action->index;
    if (at >= actions.size() || actions[at] != action) {
        return;
    }
    // The last action fills the gap: removing A from [A, B, C] leaves [C, B] with C's index set to
    // 0. Run order is therefore not stable.
    SimpleAction* moved = actions.back();
    actions[at] = moved;
    moved->index = at;
    actions.pop_back();
}

namespace {
// Indexed with the size read afresh: actions appended by a callback run in the same pass.
void runActions(const std::vector<SimpleAction*>& actions, void (SimpleAction::*step)(float, float), float dt,
                float totalTime) {
    for (size_t i = 0; i < actions.size(); ++i) {
        SimpleAction* action = actions[i];
        if (!action->isPendingRemoval() && !action->getEntity()->isPendingRemoval()) {
            (action->*step)(dt, totalTime);
        }
    }
}
} // namespace

void SimpleActionSystem::update(float dt, float totalTime) { runActions(actions, &SimpleAction::update, dt, totalTime); }

void SimpleActionSystem::lateUpdate(float dt, float totalTime) {
    runActions(actions, &SimpleAction::lateUpdate, dt, totalTime);
}

void SystemManager::addSystem(uint32_t key, System* system) {
    // A new key yields a null slot, and deleting null does nothing, so adding and replacing share
    // these steps.
    System*& slot = systems[key];
    delete slot;
    slot = system;
}

void SystemManager::updateSystems(float dt, float totalTime) {
    // The map has no fixed order, so systems must not depend on running before one another.
    for (auto& [key, system] : systems) {
        if (system != nullptr) {
            system->update(dt, totalTime);
        }
    }
}

void SystemManager::deinit() {
    for (auto& [key, system] : systems) {
        delete system;
        system = nullptr;
    }
    systems.clear();
}

} // namespace mwScene
