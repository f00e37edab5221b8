#pragma once

#include "ecs/Component.h"
#include "ecs/Entity.h"
#include "ecs/TypeInfo.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mwScene {

class Meta;
class Transform;

// Told after every append to the list it tracks, with the list's (maybe moved) storage.
struct ComponentIteratorListener {
    void (*callback)(void* user, Component** data, size_t count) = nullptr;
    void* user = nullptr;
    Component** data = nullptr;
};

struct PendingComponent {
    Component* component = nullptr;
    uint16_t typeId = 0;
};

// Owns every component of a scene and files each in three indexes: by entity and type, by entity,
// by type. Lists keep the order of addition and change only by swap-removal.
class ComponentManager {
public:
    using ComponentList = std::vector<Component*>;

    ComponentManager() = default;
    ComponentManager(const ComponentManager&) = delete;
    ComponentManager& operator=(const ComponentManager&) = delete;
    // Frees the indexes; components are deleted by deinit.
    ~ComponentManager() = default;

    // Null when refused: an entity holds at most one Meta and one Transform.
    template <typename T, typename... Args> T* addComponent(Entity* entity, Args&&... args);

    // All T components, null when T never had one.
    template <typename T> ComponentList* getComponentVector();
    // The entity's T components, null when the entity or that list is absent. Never inserts.
    template <typename T> ComponentList* getComponentVector(uint32_t entityId);
    ComponentList* getComponentVector(uint16_t typeId);
    ComponentList* getComponentVector(uint16_t typeId, uint32_t entityId);

    // The entity's components in order of addition; null with count 0 for an unknown entity.
    Component** getComponentsAndCount(uint32_t entityId, size_t& count);

    static Component** getDataPointer(ComponentList& list) { return list.empty() ? nullptr : list.data(); }
    void callListeners(uint16_t typeId, Component** previousStorage, ComponentList& list);

    template <typename T> void addIteratorListener(const ComponentIteratorListener& listener) {
        addIteratorListener(MetaTypeInfo<T>::getTypeInfo().id, listener);
    }
    template <typename T> void removeIteratorListener(const ComponentIteratorListener& listener) {
        removeIteratorListener(MetaTypeInfo<T>::getTypeInfo().id, listener);
    }
    void addIteratorListener(uint16_t typeId, const ComponentIteratorListener& listener);
    void removeIteratorListener(uint16_t typeId, const ComponentIteratorListener& listener);

    void destroyPendingComponents();
    // Deletes all components of the entity and forgets it.
    void removeComponentsFromEntity(uint32_t entityId);

    void removeComponentFromTypeVector(ComponentList& list, Component* component, bool destroy);
    void removeComponentFromEntityVector(ComponentList& list, Component* component, bool destroy);

    // In some type list and not pending removal.
    bool isValid(const Component* component) const;

    // Deletes every component; the scene's destructor calls it first.
    void deinit();

private:
    std::unordered_map<uint32_t, std::unordered_map<uint16_t, ComponentList>> entityComponentsByType;
    std::unordered_map<uint32_t, ComponentList> entityComponents;
    std::unordered_map<uint16_t, ComponentList> componentsByType;
    std::vector<PendingComponent> pendingComponents;
    std::unordered_map<uint16_t, std::vector<ComponentIteratorListener>> iteratorListeners;
};

template <typename T, typename... Args> T* ComponentManager::addComponent(Entity* entity, Args&&... args) {
    const uint16_t type = MetaTypeInfo<T>::getTypeInfo().id;
    const uint32_t id = entity->getID();
    ComponentList& ofType = entityComponentsByType[id][type];
    ComponentList& ofEntity = entityComponents[id];
    if constexpr (std::is_same_v<T, Meta> || std::is_same_v<T, Transform>) {
        if (!ofType.empty()) {
            return nullptr;
        }
    }
    T* component = new T(entity, std::forward<Args>(args)...);

    component->entityTypeIndex = ofType.size();
    Component** previous = getDataPointer(ofType);
    ofType.push_back(component);
    ofEntity.push_back(component);
    callListeners(type, previous, ofType);

    ComponentList& all = componentsByType[type];
    component->typeIndex = all.size();
    previous = getDataPointer(all);
    all.push_back(component);
    callListeners(type, previous, all);
    return component;
}

template <typename T> ComponentManager::ComponentList* ComponentManager::getComponentVector() {
    return getComponentVector(MetaTypeInfo<T>::getTypeInfo().id);
}

template <typename T> ComponentManager::ComponentList* ComponentManager::getComponentVector(uint32_t entityId) {
    return getComponentVector(MetaTypeInfo<T>::getTypeInfo().id, entityId);
}

// The first T of an entity, null when it has none (also while its lists are being torn down).
template <typename T> T* firstComponentOf(ComponentManager* manager, uint32_t entityId) {
    ComponentManager::ComponentList* list = manager->getComponentVector<T>(entityId);
    if (list == nullptr || list->empty()) {
        return nullptr;
    }
    return static_cast<T*>(list->front());
}

} // namespace mwScene
