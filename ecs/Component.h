#pragma once

#include <cstddef>
#include <cstdint>

namespace mwScene {

class Entity;
class Prefab;
class Scene;

// The base of every piece of entity state. Created, filed and deleted by the ComponentManager.
class Component {
public:
    explicit Component(Entity* entity) : entity(entity) {}
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // Writes the component's stored form into a prefab.
    virtual void addToPrefab(Prefab* prefab) const = 0;
    virtual ~Component() = default;

    Entity* getEntity() const { return entity; }
    uint32_t getEntityId() const;
    Scene* getScene() const;

    bool isPendingRemoval() const { return pendingRemoval; }
    void setPendingRemoval(bool pending) { pendingRemoval = pending; }
    size_t getEntityTypeIndex() const { return entityTypeIndex; }
    size_t getTypeIndex() const { return typeIndex; }

private:
    friend class ComponentManager;

    Entity* entity;
    bool pendingRemoval = false;
    size_t entityTypeIndex = 0; // position in the entity's list of this type
    size_t typeIndex = 0;       // position in the list of all components of this type
};

} // namespace mwScene
