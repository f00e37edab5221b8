/*
 * Keeps a renderer light in step with a scene node. The node's fields hold the settings, while the
 * renderer light exists only as long as the node is shown and is rebuilt from those fields each
 * time it reappears. Nothing is created until init supplies the manager. After that the transform
 * pass reaches the light through the listener, and the radius, intensity and falloff setters store
 * their value first and forward it if a light exists.
 */
#include "src/scenario/LightObject.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>

#include "foundation/Log.h"
#include "foundation/MathConstants.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderChunk.h"

namespace NorvaneEngine::Scene {

mwRenderer::Light::LightType convertLightObjectTypeToRendererLightType(LightObject::LightType type) {
    switch (type) {
    case LightObject::Point:
        return mwRenderer::Light::Point;
    case LightObject::Directional:
        return mwRenderer::Light::Directional;
    case LightObject::Spot:
        return mwRenderer::Light::Spot;
    }
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048,
                                        "unsupported lightype passed for conversion!");
    return mwRenderer::Light::Directional;
}

LightObject::LightObject(LightType type) : Object(TypeLight), lightType(type), direction(mwMath::forward) {
    setTransformListener(&LightObject::lightMovedFunc);
}

LightObject::~LightObject() {
    // The manager is used here, so it has to outlive a node that still has its light.
    if (light != nullptr && lightManager != nullptr) {
        lightManager->destroyLight(light);
        light = nullptr;
    }
}

void LightObject::init(mwRenderer::LightManager* manager, bool shadow) {
    lightManager = manager;
    castsShadow = shadow;
    // Replays the stored flag now that a manager is known. Both fields above must be set first,
    // because createLight reads them.
    setVisible(visible);
}

void LightObject::createLight() {
    light = lightManager->createLight(convertLightObjectTypeToRendererLightType(lightType), castsShadow);
    // The listener runs only when the node is recomputed, so a light shown again on a node at rest
    // would otherwise get no position.
    updateLightPosition();
    light->setIntensity(intensity);
    light->setSpotLightCosineFalloff(spotFalloff);
}

void LightObject::setVisible(bool value) {
    if (value && light == nullptr) {
        if (lightManager != nullptr) {
            createLight();
        }
    } else if (!value && light != nullptr) {
        lightManager->destroyLight(light);
        light = nullptr;
    }
}

void LightObject::lightMovedFunc(Object* object) {
    static_cast<LightObject*>(object)->updateLightPosition();
}

void LightObject::updateLightPosition() {
    if (light == nullptr) {
        return;
    }
    const glm::vec3 worldPosition(modelMatrix[3]);
    glm::vec3 worldDirection(0.0f);
    if (lightType != Point) {
        // Under non-uniform scaling the direction is carried like a surface normal, by the inverse
        // transpose: with scale (2, 1, 1), (1, 1, 0) becomes (0.5, 1, 0) before it is normalised.
        const glm::mat3 toWorld = mwMath::doesTransformContainNonUniformScaling(modelMatrix)
                                      ? glm::mat3(glm::transpose(glm::inverse(modelMatrix)))
                                      : glm::mat3(modelMatrix);
        worldDirection = glm::normalize(toWorld * direction);
    }
    light->setDirection(worldDirection);
    light->setPositionAndRadius(glm::vec4(worldPosition, radius));
}

// Also brings across a direction set since the last pass, which its setter only stores.
void LightObject::updateAllLightData() {
    if (light == nullptr) {
        return;
    }
    updateLightPosition();
    light->setIntensity(intensity);
    light->setSpotLightCosineFalloff(spotFalloff);
}

void LightObject::setLightRadius(float value) {
    radius = value;
    if (light != nullptr) {
        // Only w is replaced, so the light keeps the position it was last given.
        glm::vec4 positionAndRadius = light->getPositionAndRadius();
        positionAndRadius.w = radius;
        light->setPositionAndRadius(positionAndRadius);
    }
}

void LightObject::setLightIntensity(const glm::vec3& value) {
    intensity = value;
    if (light != nullptr) {
        light->setIntensity(intensity);
    }
}

void LightObject::setSpotLightFalloff(float inner, float outer) {
    spotFalloff = glm::vec2(inner, outer);
    if (light != nullptr) {
        light->setSpotLightCosineFalloff(spotFalloff);
    }
}

} // namespace NorvaneEngine::Scene
