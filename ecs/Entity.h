#pragma once

#include <cstdint>

namespace mwScene {

class ComponentManager;
class Scene;
class Transform;

// The handle of one entity: its id (its slot in the scene's table) and its scene.
class Entity {
public:
    struct EntityCallback {
        void (*fn)(Entity* entity, void* user) = nullptr;
        void* user = nullptr;
    };

    Entity(Scene* scene, uint32_t id) : scene(scene), id(id) {}
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;

    uint32_t getID() const { return id; }
    Scene* getScene() const { return scene; }
    ComponentManager* getComponentManager() const;
    bool isPendingRemoval() const;
    // The entity's Transform; null when it has none.
    Transform* getTransform();
    // The entity, then its transform descendants depth first, each before its children.
    void traverse(EntityCallback callback);

private:
    Scene* scene;
    uint32_t id;
};

} // namespace mwScene
