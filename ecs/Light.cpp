/*
 * Keeps a renderer light in step with an entity's Transform and with a stored copy of the light's
 * properties. Setters write the stored copy first and the renderer light only if there is one, so
 * values set while disabled take effect when the light is rebuilt. The Transform reaches
 * updateLightPosition through the listener, and that call writes the world-space position and
 * direction. Prefabs are filled from the stored copy too.
 */
#include "ecs/Light.h"

#include "ecs/ComponentManager.h"
#include "ecs/Prefab.h"
#include "ecs/Scene.h"

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderChunk.h"
#include "mwRenderer/src/Renderer.h"

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>

namespace mwScene {

// Properties the caller does not pass are read back from the new renderer light, so a later
// rebuild starts from the same values. Without a renderer, the defaults of the stored copy remain.
Light::Light(Entity* entity, mwRenderer::Light::LightType type, bool castShadows)
    : Component(entity), transform(entity->getTransform()), listener{&updateLightPosition, this} {
    mwRenderer::Renderer* renderer = entity->getScene()->getRenderer();
    lightManager = renderer != nullptr ? renderer->getLightManager() : nullptr;
    if (lightManager != nullptr) {
        rendererLight = lightManager->createLight(type, castShadows);
    }
    if (transform != nullptr) {
        transform->addTransformListener(listener);
    }
    if (rendererLight != nullptr) {
        stored.intensity = rendererLight->getIntensity();
        stored.direction = rendererLight->getDirection();
        stored.radius = rendererLight->getPositionAndRadius().w;
        stored.angleFalloff = rendererLight->getSpotLightCosineFalloff();
    }
    stored.type = type;
    stored.castShadows = castShadows;
}

Light::~Light() {
    // Looked up again: while an entity is torn down its Transform may already be gone.
    Transform* current = firstComponentOf<Transform>(getEntity()->getComponentManager(), getEntityId());
    if (current != nullptr) {
        current->removeTransformListener(listener);
    }
    destroyLight();
}

void Light::setEnabled(bool value) {
    // Enabling twice would create a second renderer light and lose the pointer to the first.
    if (value == enabled) {
        return;
    }
    enabled = value;
    if (enabled) {
        createFromStoredValues();
    } else {
        destroyLight();
    }
}

// Type and shadow casting are passed to the renderer only in createLight, so changing either one
// replaces the light. Pointers obtained earlier from getRendererLight are then stale.
void Light::setType(mwRenderer::Light::LightType type) {
    stored.type = type;
    if (enabled) {
        recreateLight();
    }
}

void Light::setCastShadows(bool castShadows) {
    stored.castShadows = castShadows;
    if (enabled) {
        recreateLight();
    }
}

void Light::setIntensity(glm::vec3 const& intensity) {
    stored.intensity = intensity;
    if (enabled && rendererLight != nullptr) {
        rendererLight->setIntensity(intensity);
    }
}

void Light::setRadius(float radius) {
    stored.radius = radius;
    if (enabled && rendererLight != nullptr) {
        // Position and radius share one vector, so it is read first to keep the position.
        glm::vec4 positionAndRadius = rendererLight->getPositionAndRadius();
        positionAndRadius.w = radius;
        rendererLight->setPositionAndRadius(positionAndRadius);
    }
}

void Light::setDirection(glm::vec3 const& direction) {
    stored.direction = direction;
    if (enabled && rendererLight != nullptr) {
        rendererLight->setDirection(direction);
    }
}

void Light::setAngleFallof(glm::vec2 const& falloff) {
    stored.angleFalloff = falloff;
    if (enabled && rendererLight != nullptr) {
        rendererLight->setSpotLightCosineFalloff(falloff);
    }
}

void Light::recreateLight() {
    // Has to come first, because createFromStoredValues overwrites the pointer without releasing
    // the old light.
    destroyLight();
    createFromStoredValues();
}

void Light::createFromStoredValues() {
    if (lightManager == nullptr) {
        return;
    }
    rendererLight = lightManager->createLight(stored.type, stored.castShadows);
    rendererLight->setIntensity(stored.intensity);
    rendererLight->setDirection(stored.direction);
    rendererLight->setSpotLightCosineFalloff(stored.angleFalloff);
    const glm::vec3 position = transform != nullptr ? transform->getLocalPosition() : glm::vec3(0.0f);
    rendererLight->setPositionAndRadius(glm::vec4(position, stored.radius));
}

void Light::destroyLight() {
    if (rendererLight != nullptr) {
        lightManager->destroyLight(rendererLight);
        // Null tells the setters and the transform callback that there is nothing to write to, and
        // makes a repeated call harmless.
        rendererLight = nullptr;
    }
}

void Light::setCallbackToTransform() {
    if (transform != nullptr) {
        transform->addTransformListener(listener);
    }
}

// The user pointer is the Light that the constructor put into the listener.
void Light::updateLightPosition(void* user) {
    Light* light = static_cast<Light*>(user);
    if (!light->enabled || light->rendererLight == nullptr || light->transform == nullptr) {
        return;
    }
    const glm::mat4& world = light->transform->getWorldTransform();
    glm::vec3 direction(0.0f);
    if (light->stored.type != mwRenderer::Light::Point) {
        // The upper 3x3 part leaves out the translation, which must not affect a direction. Point
        // lights skip this and get a zero direction.
        const glm::mat3 upper(world);
        // Directions are normals of the light's planes: under unequal scaling they turn with the
        // inverse transpose, not with the matrix itself.
        const glm::mat3 turn =
            mwMath::doesTransformContainNonUniformScaling(world) ? glm::transpose(glm::inverse(upper)) : upper;
        // Under a scale of (2, 1, 1), the direction (1, -1, 0) becomes (0.5, -1, 0), or about
        // (0.45, -0.89, 0) normalised. The stored direction stays local, so turns do not add up
        // over updates; it must not be zero, which cannot be normalised.
        direction = glm::normalize(turn * light->stored.direction);
    }
    light->rendererLight->setDirection(direction);
    // The fourth column of the matrix is the world position. The radius is passed on as stored, so
    // scaling the entity does not change it.
    light->rendererLight->setPositionAndRadius(glm::vec4(glm::vec3(world[3]), light->stored.radius));
}

// Properties are copied one by one, so a new one needs a line here and in cloneToEntity.
void Light::addToPrefab(Prefab* prefab) const {
    LightSerialization* s = prefab->addSerialization<LightSerialization>();
    s->intensity = stored.intensity;
    s->direction = stored.direction;
    s->radius = stored.radius;
    s->angleFalloff = stored.angleFalloff;
    s->type = stored.type;
    s->castShadows = stored.castShadows;
}

// Type and shadow casting go through the constructor, since setting them afterwards would build
// the renderer light twice.
void LightSerialization::cloneToEntity(Entity& entity) {
    Light* light = entity.getComponentManager()->addComponent<Light>(&entity, type, castShadows);
    light->setIntensity(intensity);
    light->setRadius(radius);
    light->setDirection(direction);
    light->setAngleFallof(angleFalloff);
}

} // namespace mwScene
