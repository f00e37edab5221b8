#include "ecs/Entity.h"

#include "ecs/Component.h"
#include "ecs/ComponentManager.h"
#include "ecs/Scene.h"
#include "ecs/Transform.h"

#include <vector>

namespace mwScene {

uint32_t Component::getEntityId() const { return entity->getID(); }
Scene* Component::getScene() const { return entity->getScene(); }

ComponentManager* Entity::getComponentManager() const { return scene->getComponentManager(); }
bool Entity::isPendingRemoval() const { return scene->isPendingForRemoval(this); }
Transform* Entity::getTransform() { return firstComponentOf<Transform>(getComponentManager(), id); }

void Entity::traverse(EntityCallback callback) {
    // Explicit stack instead of recursion: hierarchies may be deep. Each entity's child count is read
    // once, before its children are visited.
    std::vector<Entity*> stack{this};
    while (!stack.empty()) {
        Entity* entity = stack.back();
        stack.pop_back();
        callback.fn(entity, callback.user);
        Transform* transform = entity->getTransform();
        const unsigned long childCount = transform != nullptr ? transform->getChildCount() : 0;
        for (unsigned long i = childCount; i-- > 0;) {
            stack.push_back(transform->getChildAtIndex(i));
        }
    }
}

} // namespace mwScene
