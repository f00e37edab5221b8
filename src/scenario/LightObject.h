#pragma once

#include <cstdint>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "mwRenderer/src/Light.h"
#include "src/scenario/Object.h"

namespace mwRenderer {
class LightManager;
}

namespace NorvaneEngine::Scene {

// Scene node of one light. While it is visible after init it owns one renderer light, whose position,
// radius and direction follow the node's world transform.
class LightObject : public Object {
public:
    enum LightType : uint32_t {
        Point = 0,
        Directional = 1,
        Spot = 2,
    };

    explicit LightObject(LightType lightType);
    ~LightObject() override;

    // Must come before any visibility change; creates the renderer light when the object is visible.
    void init(mwRenderer::LightManager* manager, bool castsShadow);

    // Creates the renderer light when shown and destroys it when hidden. Object::setVisibility calls it
    // and stores the flag.
    void setVisible(bool value);

    // Transform listener.
    static void lightMovedFunc(Object* object);

    // Writes the world position, radius and world direction to the renderer light, if there is one.
    void updateLightPosition();
    void updateAllLightData();

    void setLightRadius(float value);
    void setLightIntensity(const glm::vec3& value);
    // Inner and outer cone cosines, handed to the renderer light unchanged.
    void setSpotLightFalloff(float inner, float outer);
    // Direction in the object's local space; takes effect with the next position update.
    void setLightDirection(const glm::vec3& value) { direction = value; }

    LightType getLightType() const { return lightType; }
    float getLightRadius() const { return radius; }
    const glm::vec3& getLightIntensity() const { return intensity; }
    const glm::vec3& getLightDirection() const { return direction; }
    const glm::vec2& getSpotLightFalloff() const { return spotFalloff; }
    mwRenderer::Light* getLight() const { return light; }
    bool getCastsShadow() const { return castsShadow; }

private:
    void createLight();

    LightType lightType;
    float radius = 0.0f;
    glm::vec3 intensity{0.0f};
    glm::vec3 direction;
    glm::vec2 spotFalloff{0.0f};
    mwRenderer::LightManager* lightManager = nullptr;
    mwRenderer::Light* light = nullptr;
    bool castsShadow = false;
};

// 0 point -> renderer point, 1 directional -> renderer directional, 2 spot -> renderer spot. Anything
// else logs a fatal error and gives directional.
mwRenderer::Light::LightType convertLightObjectTypeToRendererLightType(LightObject::LightType type);

} // namespace NorvaneEngine::Scene
