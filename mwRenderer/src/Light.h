#pragma once

#include <cstdint>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace mwRenderer {

class LightManager;

// Handle of one light. It only knows the light's id and its manager; the manager holds the light's
// type, flags and values, and every accessor forwards to it. Handles are made by
// LightManager::createLight and deleted by LightManager::destroyLight.
class Light {
public:
    // Also the index of the type's LightData in the manager.
    enum LightType : uint32_t {
        Point = 0,
        Spot = 1,
        Directional = 2,
    };

    enum LightFlags : uint32_t {
        CastsShadows = 1,
    };

    static constexpr uint32_t c_lightTypeCount = 3;

    // Type and flags are stored by the manager, not here.
    Light(LightType type, LightFlags flags, uint64_t id, LightManager* manager);

    Light(const Light&) = delete;
    Light& operator=(const Light&) = delete;

    void setPositionAndRadius(const glm::vec4& positionAndRadius);
    void setDirection(const glm::vec3& direction);
    void setIntensity(const glm::vec3& intensity);
    // (inner, outer) cosines of the cone angles. A reversed pair is clamped with a warning and an
    // equal pair is pulled 0.00001 apart, so the stored cone always has inner > outer.
    void setSpotLightCosineFalloff(const glm::vec2& innerOuter);

    // References into the manager's stores; valid until a light of the same type is created or removed.
    const glm::vec4& getPositionAndRadius() const;
    const glm::vec3& getDirection() const;
    const glm::vec3& getIntensity() const;
    const glm::vec2& getSpotLightCosineFalloff() const;
    LightType getLightType() const;
    LightFlags getLightFlags() const;

    uint64_t id;
    LightManager* manager;
};

} // namespace mwRenderer
