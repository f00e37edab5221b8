#include "ecs/Prefab.h"

#include "ecs/ComponentManager.h"

namespace mwScene {

Prefab::~Prefab() {
    for (Serialization* s : serializations) {
        delete s;
    }
    for (Prefab* child : children) {
        delete child;
    }
}

void Prefab::createFrom(Entity* entity) {
    size_t count = 0;
    Component** components = entity->getComponentManager()->getComponentsAndCount(entity->getID(), count);
    for (size_t i = 0; i < count; ++i) {
        components[i]->addToPrefab(this);
    }
}

} // namespace mwScene
