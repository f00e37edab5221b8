/*
 * Owns the entities, runs the frame and builds entity trees from prefabs. An entity's id is its
 * index in entities, and ids of destroyed entities are reused. Removal takes two steps:
 * removeEntity marks a subtree and tells the listeners, and the next update destroys it before any
 * system runs. Static prefab instances share one render chunk per instance, which staticRootChunks
 * finds again from the id of the instance's root.
 */
#include "ecs/Scene.h"

#include "ecs/ComponentIterator.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/RenderablePrimitive.h"

#include <algorithm>
#include <cstring>

namespace mwScene {

Scene::Scene(mwRenderer::Renderer* renderer, mwInput::Manager* inputManager)
    : componentManager(new ComponentManager()), systemManager(new SystemManager()) {
    entities.reserve(1000);
    freeIds.reserve(100);
    // The first entity, so it gets id 0. It is created unattached because root is still null at
    // this point.
    root = addEntity(false);
    firstComponentOf<Meta>(componentManager, root->getID())->setName("Root");
    renderablePrimitiveSystem.setRenderer(renderer);
    if (inputManager != nullptr) {
        inputSystem.registerInputs(inputManager);
    }
    // Without it the first time step would be the clock's whole uptime.
    start();
}

Scene::~Scene() {
    // Components go before the entities, because a component's destructor may still use its
    // entity, as RenderablePrimitive's does.
    componentManager->deinit();
    systemManager->deinit();
    delete componentManager;
    delete systemManager;
    for (Entity* entity : entities) {
        delete entity;
    }
}

Entity* Scene::addEntity(bool attachToRoot) {
    uint32_t id;
    if (freeIds.empty()) {
        id = static_cast<uint32_t>(entities.size());
        entities.push_back(nullptr);
    } else {
        // The id freed last is reused first: with 4 and 7 free, 7 is taken and entities does not
        // grow.
        id = freeIds.back();
        freeIds.pop_back();
    }
    Entity* entity = new Entity(this, id);
    entities[id] = entity;
    componentManager->addComponent<Meta>(entity);
    Transform* transform = componentManager->addComponent<Transform>(entity);
    if (attachToRoot) {
        transform->setParent(root);
    }
    // Called once the entity is in its slot with Meta and Transform, so listeners can look at
    // both.
    callEntityIteratorListeners(id, c_noId);
    return entity;
}

bool Scene::removeEntity(Entity* entity) {
    if (entity == nullptr || entity == root) {
        return false;
    }
    Meta* meta = firstComponentOf<Meta>(componentManager, entity->getID());
    // A member of a static instance cannot be removed by itself, since its chunk is released as a
    // whole; it goes with the instance's root or an ancestor of it.
    if (meta != nullptr && meta->getPrefabStatus() == Meta::PrefabStatus::StaticMember) {
        return false;
    }
    // The ids are collected first, so the walk is over before any transform is removed.
    std::vector<uint32_t> ids;
    entity->traverse(Entity::EntityCallback{
        [](Entity* e, void* user) { static_cast<std::vector<uint32_t>*>(user)->push_back(e->getID()); }, &ids});
    // Every static instance whose root goes loses its chunk now, also when an ancestor is removed.
    for (uint32_t id : ids) {
        auto chunk = staticRootChunks.find(id);
        if (chunk != staticRootChunks.end()) {
            renderablePrimitiveSystem.destroyStaticRenderChunk(chunk->second);
            // The id will be reused, and a leftover entry would tie a later entity to this chunk.
            staticRootChunks.erase(chunk);
        }
    }
    for (uint32_t id : ids) {
        pendingRemoval.insert(id);
        callEntityIteratorListeners(c_noId, id);
        transformSystem.removeTransform(id);
    }
    return true;
}

bool Scene::isPendingForRemoval(const Entity* entity) const {
    // Testing by id is enough, because a pending id is not handed out again until its entity has
    // been destroyed.
    return entity != nullptr && pendingRemoval.count(entity->getID()) != 0;
}

void Scene::destroyPendingEntities() {
    for (uint32_t id : pendingRemoval) {
        // Must precede the delete below: component destructors reach back to the entity.
        componentManager->removeComponentsFromEntity(id);
        freeIds.push_back(id);
        delete entities[id];
        entities[id] = nullptr;
    }
    pendingRemoval.clear();
}

void Scene::start() {
    previousTime = currentTime = std::chrono::steady_clock::now();
}

void Scene::update() {
    previousTime = currentTime;
    currentTime = std::chrono::steady_clock::now();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(currentTime - previousTime).count();
    // Nanoseconds to seconds: 20,000,000 ns gives a step of 0.02.
    timeStep = static_cast<float>(nanoseconds) * 1e-9f;
    totalTime += timeStep;

    componentManager->destroyPendingComponents();
    destroyPendingEntities();
    inputSystem.update(timeStep, totalTime);
    simpleActionSystem.update(timeStep, totalTime);
    systemManager->updateSystems(timeStep, totalTime);
    animationSystem.update(timeStep, totalTime);
    simpleActionSystem.lateUpdate(timeStep, totalTime);
    // Runs after input, actions and animation, and before rendering, so the renderer sees this
    // frame's movement.
    transformSystem.update(timeStep, totalTime);
    renderablePrimitiveSystem.update(timeStep, totalTime);
}

Entity* Scene::createStaticEntityFromPrefab(Prefab* prefab) {
    // The order matters: cloning registers the components under this index, and only then can the
    // chunk be allocated at the right size.
    const unsigned long chunk = renderablePrimitiveSystem.reserveStaticChunk();
    Entity* entity = createEntityFromPrefabRecursive(prefab, root, chunk, false);
    renderablePrimitiveSystem.createStaticChunk(chunk);
    return entity;
}

Entity* Scene::createDynamicEntityFromPrefab(Prefab* prefab) {
    return createEntityFromPrefabRecursive(prefab, root, 0, true);
}

Entity* Scene::createEntityFromPrefabRecursive(Prefab* prefab, Entity* parent, size_t chunkIndex, bool dynamic) {
    Entity* entity = addEntity(false);
    // Rewrites the prefab's own data before cloneToEntity reads it. The settings of an earlier
    // instance are overwritten each time, so one prefab can serve static and dynamic instances in
    // turn.
    for (size_t i = 0; i < prefab->getSerializationCount<RenderablePrimitiveSerialization>(); ++i) {
        RenderablePrimitiveSerialization* s = prefab->getSerialization<RenderablePrimitiveSerialization>(i);
        if (dynamic) {
            s->setDynamic(true);
        } else {
            s->setChunk(chunkIndex);
            s->setDynamic(false);
        }
    }
    if (MetaSerialization* meta = prefab->getSerialization<MetaSerialization>()) {
        if (dynamic) {
            // This status lets removeEntity take any part of a dynamic instance; in a static one
            // only the entity named "PrefabRoot" is removable and recorded with the chunk.
            meta->setPrefabStatus(Meta::PrefabStatus::Dynamic);
        } else if (std::strcmp(meta->getName(), "PrefabRoot") == 0) {
            meta->setPrefabStatus(Meta::PrefabStatus::StaticRoot);
            staticRootChunks[entity->getID()] = chunkIndex;
        } else {
            meta->setPrefabStatus(Meta::PrefabStatus::StaticMember);
        }
    }
    for (Serialization* s : prefab->getAllSerializations()) {
        s->cloneToEntity(*entity);
    }
    entity->getTransform()->setParent(parent);
    for (Prefab* child : prefab->getChildren()) {
        // Children get the same chunk index, so a whole static tree ends up in one chunk.
        createEntityFromPrefabRecursive(child, entity, chunkIndex, dynamic);
    }
    return entity;
}

Entity* Scene::getEntity(const char* name) const {
    for (ComponentIterator<Meta> it(this); !it.atEnd(); ++it) {
        // The first match wins when names repeat; name must not be null.
        if (std::strcmp(it->getName(), name) == 0) {
            return it->getEntity();
        }
    }
    return nullptr;
}

void Scene::addEntityIteratorListener(const EntityIteratorListener& listener) {
    entityIteratorListeners.push_back(listener);
}

void Scene::removeEntityIteratorListener(const EntityIteratorListener& listener) {
    entityIteratorListeners.erase(std::remove_if(entityIteratorListeners.begin(), entityIteratorListeners.end(),
                                                 [&](const EntityIteratorListener& l) { return l.user == listener.user; }),
                                  entityIteratorListeners.end());
}

void Scene::callEntityIteratorListeners(uint32_t addedId, uint32_t removedId) {
    for (size_t i = 0; i < entityIteratorListeners.size(); ++i) {
        // An index and a copy are used because a callback may add listeners, and a growing vector
        // would invalidate iterators and references.
        const EntityIteratorListener listener = entityIteratorListeners[i];
        listener.callback(listener.user, entities.data(), entities.size(), addedId, removedId);
    }
}

} // namespace mwScene
