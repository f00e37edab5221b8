/*
 * Ties a component to one renderer primitive and copies components to and from prefabs. A static
 * component registers with its chunk and is handed its primitive later through setPrimitive; a
 * dynamic one asks the system for a primitive in its constructor. The listener on the entity's
 * Transform then passes the world matrix on, while setMesh and setMaterials reach the primitive
 * directly only for dynamic components. The primitive pointer can be null for long stretches, so
 * each use of it is guarded.
 */
#include "ecs/RenderablePrimitive.h"

#include "ecs/ComponentIterator.h"
#include "ecs/ComponentManager.h"
#include "ecs/Prefab.h"
#include "ecs/RenderablePrimitiveSystem.h"
#include "ecs/Scene.h"

#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderPrimitive.h"

namespace mwScene {

RenderablePrimitive::RenderablePrimitive(Entity* entity, unsigned long chunk)
    : Component(entity), system(entity->getScene()->_getRenderablePrimitiveSystem()), chunkIndex(chunk),
      dynamic(false), transform(entity->getTransform()), listener{&updatePrimitiveTransform, this} {
    system->addComponent(chunk, this);
    if (transform != nullptr) {
        transform->addTransformListener(listener);
    }
}

RenderablePrimitive::RenderablePrimitive(Entity* entity)
    : Component(entity), system(entity->getScene()->_getRenderablePrimitiveSystem()), dynamic(true),
      transform(entity->getTransform()), listener{&updatePrimitiveTransform, this} {
    chunkIndex = system->createDynamicPrimitive(primitive);
    // Shown once it has a mesh (setMesh): a visible primitive without one has nothing to draw.
    if (primitive != nullptr) {
        // Sets the present matrix at once, so the primitive is placed before the first transform
        // callback; without a Transform it stays at the identity.
        primitive->setTransform(transform != nullptr ? transform->getWorldTransform() : glm::mat4(1.0f));
    }
    if (transform != nullptr) {
        transform->addTransformListener(listener);
    }
}

RenderablePrimitive::~RenderablePrimitive() {
    // A dynamic primitive goes back to the chunk it came from. A static one stays in its chunk,
    // and just the component's place in the system's list is cleared.
    if (dynamic && primitive != nullptr) {
        system->deallocateDynamicPrimitive(chunkIndex, primitive);
    } else if (!dynamic) {
        system->removeComponent(chunkIndex, this);
    }
    primitive = nullptr;
    // Looked up again: while an entity is torn down its Transform may already be gone.
    Transform* current = firstComponentOf<Transform>(getEntity()->getComponentManager(), getEntityId());
    if (current != nullptr) {
        current->removeTransformListener(listener);
    }
    materials.clear();
    mesh.reset();
}

void RenderablePrimitive::addToPrefab(Prefab* prefab) const {
    RenderablePrimitiveSerialization* s = prefab->addSerialization<RenderablePrimitiveSerialization>();
    s->setChunk(chunkIndex);
    s->setDynamic(dynamic);
    s->setMesh(mesh);
    // Stores only the component's own materials. The system adds base materials to a copy of this
    // list, so a clone can have them added again without duplicates.
    mwRenderer::SharedPtr<mwRenderer::Material>* slots = s->createMaterials(materials.size());
    for (size_t i = 0; i < materials.size(); ++i) {
        slots[i] = materials[i];
    }
}

void RenderablePrimitive::setMesh(mwRenderer::SharedPtr<mwRenderer::Mesh> m) {
    const bool first = !mesh;
    mesh = std::move(m);
    if (dynamic) {
        system->updateDynamicPrimitiveMesh(this);
        // Only the step from no mesh to a mesh shows the primitive, so swapping one mesh for
        // another does not undo an earlier setVisible(false).
        if (first && mesh && primitive != nullptr) {
            primitive->setVisibility(true);
        }
    }
}

void RenderablePrimitive::setMaterials(const mwRenderer::SharedPtr<mwRenderer::Material>* given, unsigned long count,
                                       bool withBaseMaterials) {
    // given must not point into this component's own list: std::vector::assign does not accept its
    // own elements as the source.
    materials.assign(given, given + count);
    if (dynamic) {
        system->updateDynamicPrimitiveMaterials(this, withBaseMaterials);
    }
}

void RenderablePrimitive::setVisible(bool visible, bool recursive) {
    if (!recursive) {
        if (primitive != nullptr) {
            primitive->setVisibility(visible);
        }
        return;
    }
    getEntity()->traverse(Entity::EntityCallback{&setVisibility, &visible});
}

void RenderablePrimitive::setVisibility(Entity* entity, void* visible) {
    const bool value = *static_cast<bool*>(visible);
    for (ComponentIterator<RenderablePrimitive> it(entity); !it.atEnd(); ++it) {
        if (it->primitive != nullptr) {
            it->primitive->setVisibility(value);
        }
    }
}

void RenderablePrimitive::updatePrimitiveTransform(void* user) {
    auto* self = static_cast<RenderablePrimitive*>(user);
    if (self->primitive != nullptr && self->transform != nullptr) {
        self->primitive->setTransform(self->transform->getWorldTransform());
    }
}

void RenderablePrimitive::setPrimitive(mwRenderer::RenderPrimitive* p) {
    primitive = p;
    if (primitive != nullptr) {
        primitive->setTransform(transform != nullptr ? transform->getWorldTransform() : glm::mat4(1.0f));
        // Visibility is not stored in the component, so a static one becomes visible here whatever
        // setVisible was given before the chunk existed.
        primitive->setVisibility(true);
    }
}

void RenderablePrimitive::setCallbackToTransform() {
    if (transform != nullptr) {
        transform->addTransformListener(listener);
    }
}

RenderablePrimitiveSerialization::~RenderablePrimitiveSerialization() {
    materials.clear();
    mesh.reset();
}

mwRenderer::SharedPtr<mwRenderer::Material>* RenderablePrimitiveSerialization::createMaterials(unsigned long n) {
    materials.resize(n);
    return materials.data();
}

void RenderablePrimitiveSerialization::cloneToEntity(Entity& entity) {
    RenderablePrimitive* component =
        dynamic ? entity.getComponentManager()->addComponent<RenderablePrimitive>(&entity)
                : entity.getComponentManager()->addComponent<RenderablePrimitive>(&entity, static_cast<unsigned long>(chunkIndex));
    // Materials go first, so a dynamic primitive already has them when setMesh makes it visible. A
    // static component just holds both until its chunk is created.
    component->setMaterials(materials.data(), materials.size(), true);
    component->setMesh(mesh);
}

} // namespace mwScene
