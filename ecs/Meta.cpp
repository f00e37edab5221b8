/*
 * Carries an entity's name and tag into a prefab and writes them back to the Meta of an entity
 * created from it.
 */
#include "ecs/Meta.h"

#include "ecs/ComponentManager.h"
#include "ecs/Prefab.h"

namespace mwScene {

void Meta::addToPrefab(Prefab* prefab) const {
    MetaSerialization* s = prefab->addSerialization<MetaSerialization>();
    s->setName(name.c_str());
    s->setTag(tag);
}

void MetaSerialization::cloneToEntity(Entity& entity) {
    Meta* meta = firstComponentOf<Meta>(entity.getComponentManager(), entity.getID());
    // Values go only into an existing component; none is added here.
    if (meta == nullptr) {
        return;
    }
    meta->name = name;
    meta->tag = tag;
    meta->prefabStatus = prefabStatus;
}

} // namespace mwScene
