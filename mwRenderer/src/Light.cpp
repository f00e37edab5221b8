/*
 * Forwards each accessor of a light handle to its manager, passing the id that selects the stored
 * entry. The handle caches no values, so reads reflect the manager's current state. Spot falloff
 * is the one value adjusted on the way.
 */
#include "mwRenderer/src/Light.h"

#include "foundation/Log.h"
#include "mwRenderer/src/LightManager.h"

namespace mwRenderer {

Light::Light(LightType, LightFlags, uint64_t lightId, LightManager* lightManager)
    : id(lightId), manager(lightManager) {}

void Light::setPositionAndRadius(const glm::vec4& positionAndRadius) {
    manager->setPositionAndRadius(id, positionAndRadius);
}

void Light::setDirection(const glm::vec3& direction) {
    manager->setDirection(id, direction);
}

void Light::setIntensity(const glm::vec3& intensity) {
    manager->setIntensity(id, intensity);
}

void Light::setSpotLightCosineFalloff(const glm::vec2& innerOuter) {
    glm::vec2 falloff = innerOuter;
    // Written as a negation so that a NaN outer value also lands here and is replaced by the inner
    // one.
    if (!(falloff.x >= falloff.y)) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Warning, 2048,
            "Tried to give angle falloff to a light where inner falloff is less than outer. This is "
            "incorrect "
            "(passed values wrong way around?), clamping outer falloff == inner falloff");
        falloff.y = falloff.x;
    }
    // Separates equal cosines, including a pair just clamped: (0.5, 0.8) becomes (0.5, 0.5) and
    // then (0.50001, 0.5). At 1 or above the outer value is lowered instead, so (1, 1) becomes (1,
    // 0.99999) and the inner cosine isn't pushed past 1.
    if (falloff.x == falloff.y) {
        if (falloff.x >= 1.0f) {
            falloff.y -= 0.00001f;
        } else {
            falloff.x += 0.00001f;
        }
    }
    manager->setSpotLightCosineFalloff(id, falloff);
}

const glm::vec4& Light::getPositionAndRadius() const {
    return manager->getPositionAndRadius(id);
}

const glm::vec3& Light::getDirection() const {
    return manager->getDirection(id);
}

const glm::vec3& Light::getIntensity() const {
    return manager->getIntensity(id);
}

const glm::vec2& Light::getSpotLightCosineFalloff() const {
    return manager->getSpotLightCosineFalloff(id);
}

Light::LightType Light::getLightType() const {
    return manager->getLightType(id);
}

Light::LightFlags Light::getLightFlags() const {
    return manager->getLightFlags(id);
}

} // namespace mwRenderer
