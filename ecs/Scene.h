#pragma once

#include "ecs/ComponentManager.h"
#include "ecs/Entity.h"
#include "ecs/InputSystem.h"
#include "ecs/KeyframeAnimationSystem.h"
#include "ecs/Raycaster.h"
#include "ecs/RenderablePrimitiveSystem.h"
#include "ecs/SimpleAction.h"
#include "ecs/Transform.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mwInput {
class Manager;
}
namespace mwRenderer {
class Renderer;
}

namespace mwScene {

class Prefab;

// Told of every entity added (addedId) or marked for removal (removedId); the other id is 0xFFFFFFFF.
struct EntityIteratorListener {
    void (*callback)(void* user, Entity** entities, size_t count, uint32_t addedId, uint32_t removedId) = nullptr;
    void* user = nullptr;
};

// The entity-component world: a table of entities addressed by id, the component store, the built-in
// systems run once a frame in a fixed order, and deferred destruction at the start of the next frame.
// It must be destroyed before the renderer it was given.
class Scene {
public:
    static constexpr uint32_t c_noId = 0xFFFFFFFFu;

    // The input manager may be null: the input system then stays without handlers.
    Scene(mwRenderer::Renderer* renderer, mwInput::Manager* inputManager);
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    Entity* addEntity(bool attachToRoot);
    // Marks the entity and its transform subtree; false for the root and for a static prefab member.
    bool removeEntity(Entity* entity);
    bool isPendingForRemoval(const Entity* entity) const;
    void destroyPendingEntities();
    void start();
    void update();

    // Instantiates a prefab tree into one static render chunk of its own, created once filled.
    Entity* createStaticEntityFromPrefab(Prefab* prefab);
    // Instantiates a prefab tree with every entity marked as part of a dynamic instance.
    Entity* createDynamicEntityFromPrefab(Prefab* prefab);
    Entity* createEntityFromPrefabRecursive(Prefab* prefab, Entity* parent, size_t chunkIndex, bool dynamic);

    Raycaster createRaycaster() { return Raycaster(this, &renderablePrimitiveSystem); }

    Entity* getRoot() const { return root; }
    // Null for a destroyed entity and for an id beyond the table.
    Entity* getEntity(uint32_t id) const { return id < entities.size() ? entities[id] : nullptr; }
    // The first live entity with exactly this name, null when none.
    Entity* getEntity(const char* name) const;
    Entity** getEntities() { return entities.data(); }
    size_t getEntityCount() const { return entities.size(); }
    ComponentManager* getComponentManager() const { return componentManager; }
    mwRenderer::Renderer* getRenderer() const { return renderablePrimitiveSystem.getRenderer(); }
    SystemManager* getSystemManager() const { return systemManager; }

    KeyframeAnimationSystem* _getAnimationSystem() { return &animationSystem; }
    TransformSystem* _getTransformSystem() { return &transformSystem; }
    SimpleActionSystem* _getSimpleActionSystem() { return &simpleActionSystem; }
    RenderablePrimitiveSystem* _getRenderablePrimitiveSystem() { return &renderablePrimitiveSystem; }
    InputSystem* _getInputSystem() { return &inputSystem; }

    void addEntityIteratorListener(const EntityIteratorListener& listener);
    // Removes every listener with the same user pointer.
    void removeEntityIteratorListener(const EntityIteratorListener& listener);
    void callEntityIteratorListeners(uint32_t addedId, uint32_t removedId);

    float getTimeStep() const { return timeStep; }
    float getTotalTime() const { return totalTime; }

private:
    Entity* root = nullptr;
    std::vector<Entity*> entities;
    std::vector<uint32_t> freeIds;
    std::unordered_set<uint32_t> pendingRemoval;
    // The static chunk of each static instance, by the id of the instance's StaticRoot entity.
    std::unordered_map<uint32_t, size_t> staticRootChunks;
    ComponentManager* componentManager;
    SystemManager* systemManager;
    RenderablePrimitiveSystem renderablePrimitiveSystem;
    TransformSystem transformSystem;
    InputSystem inputSystem;
    KeyframeAnimationSystem animationSystem;
    SimpleActionSystem simpleActionSystem;
    std::chrono::steady_clock::time_point previousTime{};
    std::chrono::steady_clock::time_point currentTime{};
    float timeStep = 0.0f;
    float totalTime = 0.0f;
    std::vector<EntityIteratorListener> entityIteratorListeners;
};

} // namespace mwScene
