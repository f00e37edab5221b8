/*
 * Keeps components findable by type and by entity, and deletes them singly, per entity or all
 * together. Lists sorted by type lose an entry by moving the last one into the gap, at the
 * position stored in the component; the plain per-entity list holds no positions and is searched.
 * Appends reach running iterators through listeners matched by storage address.
 */
#include "ecs/ComponentManager.h"

#include <algorithm>

namespace mwScene {

ComponentManager::ComponentList* ComponentManager::getComponentVector(uint16_t typeId) {
    // The returned pointer survives later insertions into the map. Removals can leave the list
    // empty but present, so callers test for both null and empty.
    auto it = componentsByType.find(typeId);
    return it == componentsByType.end() ? nullptr : &it->second;
}

ComponentManager::ComponentList* ComponentManager::getComponentVector(uint16_t typeId, uint32_t entityId) {
    auto entityIt = entityComponentsByType.find(entityId);
    if (entityIt == entityComponentsByType.end()) {
        return nullptr;
    }
    auto typeIt = entityIt->second.find(typeId);
    return typeIt == entityIt->second.end() ? nullptr : &typeIt->second;
}

Component** ComponentManager::getComponentsAndCount(uint32_t entityId, size_t& count) {
    auto it = entityComponents.find(entityId);
    if (it == entityComponents.end()) {
        count = 0;
        return nullptr;
    }
    count = it->second.size();
    return it->second.data();
}

void ComponentManager::callListeners(uint16_t typeId, Component** previousStorage, ComponentList& list) {
    // The list was empty before the append, and iterators register only on lists with entries, so
    // none can be waiting.
    if (previousStorage == nullptr) {
        return;
    }
    for (ComponentIteratorListener& listener : iteratorListeners[typeId]) {
        // The scene-wide list and the single entities' lists of one type share these listeners;
        // the old storage address tells them apart. It is then replaced, so that the next append
        // matches too.
        if (listener.data == previousStorage) {
            listener.callback(listener.user, list.data(), list.size());
            listener.data = list.data();
        }
    }
}

void ComponentManager::addIteratorListener(uint16_t typeId, const ComponentIteratorListener& listener) {
    iteratorListeners[typeId].push_back(listener);
}

void ComponentManager::removeIteratorListener(uint16_t typeId, const ComponentIteratorListener& listener) {
    auto it = iteratorListeners.find(typeId);
    if (it == iteratorListeners.end()) {
        return;
    }
    std::vector<ComponentIteratorListener>& list = it->second;
    // Matched by user alone, because the stored data address may have changed since registration.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ComponentIteratorListener& l) { return l.user == listener.user; }),
               list.end());
}

namespace {
// The last entry moves into the component's position, which the given field of every component holds.
void swapRemoveAt(ComponentManager::ComponentList& list, Component* component, size_t position,
                  void (*setPosition)(Component*, size_t), bool destroy) {
    // Removing B at 1 from A B C D moves D there and leaves A D C. A component that is itself the
    // last is written over itself and then popped.
    Component* moved = list.back();
    list[position] = moved;
    setPosition(moved, position);
    list.pop_back();
    if (destroy) {
        delete component;
    }
}
} // namespace

void ComponentManager::removeComponentFromTypeVector(ComponentList& list, Component* component, bool destroy) {
    swapRemoveAt(list, component, component->typeIndex, [](Component* c, size_t at) { c->typeIndex = at; }, destroy);
}

void ComponentManager::removeComponentFromEntityVector(ComponentList& list, Component* component, bool destroy) {
    swapRemoveAt(list, component, component->entityTypeIndex, [](Component* c, size_t at) { c->entityTypeIndex = at; },
                 destroy);
}

void ComponentManager::destroyPendingComponents() {
    // Taken first: a destructor may mark further components, which then wait for the next frame.
    std::vector<PendingComponent> pending;
    pending.swap(pendingComponents);
    for (const PendingComponent& entry : pending) {
        Component* component = entry.component;
        const uint32_t id = component->getEntityId();
        ComponentList& ofEntity = entityComponents[id];
        auto it = std::find(ofEntity.begin(), ofEntity.end(), component);
        if (it != ofEntity.end()) {
            *it = ofEntity.back();
            ofEntity.pop_back();
        }
        // Both calls read positions stored in the component, so only the second one deletes it.
        removeComponentFromTypeVector(componentsByType[entry.typeId], component, false);
        removeComponentFromEntityVector(entityComponentsByType[id][entry.typeId], component, true);
    }
}

void ComponentManager::removeComponentsFromEntity(uint32_t entityId) {
    auto entityIt = entityComponentsByType.find(entityId);
    if (entityIt != entityComponentsByType.end()) {
        for (auto& [typeId, list] : entityIt->second) {
            ComponentList& all = componentsByType[typeId];
            // Detached from the entity's list before deleting, so that destructors looking up
            // their entity's components see only live ones.
            ComponentList doomed;
            doomed.swap(list);
            // The type list loses the whole group before the first delete, so a destructor walking
            // that list meets no deleted sibling.
            for (Component* component : doomed) {
                removeComponentFromTypeVector(all, component, false);
            }
            for (Component* component : doomed) {
                delete component;
            }
        }
        entityComponentsByType.erase(entityIt);
    }
    entityComponents.erase(entityId);
}

bool ComponentManager::isValid(const Component* component) const {
    for (const auto& [typeId, list] : componentsByType) {
        // The pointer is only compared until it is found, so null or an unknown component yields
        // false without being read.
        if (std::find(list.begin(), list.end(), component) != list.end()) {
            return !component->isPendingRemoval();
        }
    }
    return false;
}

void ComponentManager::deinit() {
    // Each component sits in one list of this index, so it is deleted once. Destructors must not
    // add components, which could invalidate the walk over these maps.
    for (auto& [entityId, byType] : entityComponentsByType) {
        for (auto& [typeId, list] : byType) {
            ComponentList doomed;
            doomed.swap(list);
            for (Component* component : doomed) {
                delete component;
            }
        }
    }
    // The other indexes would only hold deleted pointers now.
    componentsByType.clear();
    entityComponents.clear();
    pendingComponents.clear();
}

} // namespace mwScene
