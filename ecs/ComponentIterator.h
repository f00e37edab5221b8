/*
 * Walks a component list by pointer while the list may grow. Construction registers a listener
 * unless the list is empty, the manager calls update after an append to re-base the pointers, and
 * the destructor takes the listener away. Removals are not reported, so an iterator must not be
 * used across one. Check atEnd before reading or advancing.
 */
#pragma once

#include "ecs/ComponentManager.h"
#include "ecs/Entity.h"
#include "ecs/Scene.h"

#include <cstddef>

namespace mwScene {

// A short-lived walk over all T components of a scene or over one entity's T components. It keeps
// its place when components are appended and the list's storage moves; it skips components and
// entities marked for removal.
template <typename T> class ComponentIterator {
public:
    explicit ComponentIterator(const Scene* scene)
        : ComponentIterator(scene->getComponentManager(),
                            scene->getComponentManager()->template getComponentVector<T>()) {}
    explicit ComponentIterator(Entity* entity)
        : ComponentIterator(entity->getComponentManager(),
                            entity->getComponentManager()->template getComponentVector<T>(entity->getID())) {}
    ~ComponentIterator() {
        manager->template removeIteratorListener<T>(ComponentIteratorListener{&update, this, data});
    }
    // The manager keeps this object's address until the destructor runs, so the object must stay
    // where it is.
    ComponentIterator(const ComponentIterator&) = delete;
    ComponentIterator& operator=(const ComponentIterator&) = delete;

    static void update(void* user, Component** newData, size_t newCount) {
        auto* self = static_cast<ComponentIterator*>(user);
        // The index is kept: at entry 2 of 4, an append gives newData + 2 and a count of 5, so the
        // walk reaches the new entry too. Needs the old data, so it comes first.
        self->current = newData + (self->current - self->data);
        self->data = newData;
        self->count = newCount;
    }

    bool atEnd() const { return current == data + count; }
    T* get() const { return static_cast<T*>(*current); }
    T* operator->() const { return get(); }
    ComponentIterator& operator++() {
        ++current;
        skipRemoved();
        return *this;
    }

private:
    ComponentIterator(ComponentManager* m, ComponentManager::ComponentList* list) : manager(m) {
        if (list == nullptr) {
            return;
        }
        data = current = ComponentManager::getDataPointer(*list);
        count = list->size();
        if (count == 0) {
            return;
        }
        manager->template addIteratorListener<T>(ComponentIteratorListener{&update, this, data});
        skipRemoved();
    }

    void skipRemoved() {
        // The end test comes first, since *current must not be read there.
        while (!atEnd() && ((*current)->isPendingRemoval() || (*current)->getEntity()->isPendingRemoval())) {
            ++current;
        }
    }

    ComponentManager* manager;
    Component** data = nullptr;
    Component** current = nullptr;
    size_t count = 0;
};

} // namespace mwScene
