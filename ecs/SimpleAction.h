#pragma once

#include "ecs/Component.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwScene {

class SimpleActionSystem;

// A component with two plain per-frame callbacks: one early in the frame, one after animation.
class SimpleAction : public Component {
public:
    static constexpr const char* c_typeName = "SimpleAction";
    using Callback = void (*)(void* user, float dt, float totalTime);

    explicit SimpleAction(Entity* entity);
    ~SimpleAction() override;
    // Simple actions are not carried into prefabs.
    void addToPrefab(Prefab*) const override {}

    void setUpdateCallback(Callback callback) { updateCallback = callback; }
    void setLateUpdateCallback(Callback callback) { lateUpdateCallback = callback; }
    void update(float dt, float totalTime);
    void lateUpdate(float dt, float totalTime);

    size_t getIndex() const { return index; }

private:
    friend class SimpleActionSystem;

    SimpleActionSystem* system;
    Callback updateCallback = nullptr;
    Callback lateUpdateCallback = nullptr;
    size_t index = 0;
};

class SimpleActionSystem {
public:
    SimpleActionSystem() = default;
    virtual ~SimpleActionSystem() = default;
    SimpleActionSystem(const SimpleActionSystem&) = delete;
    SimpleActionSystem& operator=(const SimpleActionSystem&) = delete;

    void addActionComponent(SimpleAction* action);
    void removeActionComponent(SimpleAction* action);
    // Actions appended by a callback run in the same pass; actions of entities being removed are skipped.
    void update(float dt, float totalTime);
    void lateUpdate(float dt, float totalTime);

    const std::vector<SimpleAction*>& getActions() const { return actions; }

private:
    std::vector<SimpleAction*> actions;
};

// A user system run once a frame by the SystemManager.
class System {
public:
    virtual ~System() = default;
    virtual void update(float dt, float totalTime) = 0;
};

class SystemManager {
public:
    SystemManager() = default;
    SystemManager(const SystemManager&) = delete;
    SystemManager& operator=(const SystemManager&) = delete;
    // Frees the map; the systems are deleted by deinit.
    ~SystemManager() = default;

    // Takes ownership; a system already under the key is deleted and replaced.
    void addSystem(uint32_t key, System* system);
    void updateSystems(float dt, float totalTime);
    void deinit();

private:
    std::unordered_map<uint32_t, System*> systems;
};

} // namespace mwScene
