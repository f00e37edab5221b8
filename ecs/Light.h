#pragma once

#include "ecs/Component.h"
#include "ecs/Serialization.h"
#include "ecs/Transform.h"

#include "mwRenderer/src/Light.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace mwRenderer {
class LightManager;
}

namespace mwScene {

class LightSerialization : public Serialization {
public:
    static constexpr const char* c_typeName = "LightSerialization";

    void cloneToEntity(Entity& entity) override;

    glm::vec3 intensity{1.0f};
    glm::vec3 direction{0.0f, -1.0f, 0.0f}; // in the entity's local frame
    float radius = 0.0f;
    glm::vec2 angleFalloff{1.0f, 0.0f};
    mwRenderer::Light::LightType type = mwRenderer::Light::Point;
    bool castShadows = false;
};

// One renderer light kept at its entity: after each transform update the light takes the entity's
// world position and its direction turned into world space. The component keeps every property, so
// the renderer light can be dropped (disabled) and rebuilt.
class Light : public Component {
public:
    static constexpr const char* c_typeName = "Light";

    Light(Entity* entity, mwRenderer::Light::LightType type, bool castShadows);
    ~Light() override;
    void addToPrefab(Prefab* prefab) const override;

    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled; }
    void setType(mwRenderer::Light::LightType type);
    void setCastShadows(bool castShadows);
    void setIntensity(glm::vec3 const& intensity);
    void setRadius(float radius);
    void setDirection(glm::vec3 const& direction);
    void setAngleFallof(glm::vec2 const& falloff);

    mwRenderer::Light::LightType getType() const { return stored.type; }
    bool getCastShadows() const { return stored.castShadows; }
    glm::vec3 const& getIntensity() const { return stored.intensity; }
    glm::vec3 const& getDirection() const { return stored.direction; }
    float getRadius() const { return stored.radius; }
    glm::vec2 const& getAngleFallof() const { return stored.angleFalloff; }

    // Null while disabled (or without a renderer).
    mwRenderer::Light* getRendererLight() const { return rendererLight; }

    void recreateLight();
    void createFromStoredValues();
    void destroyLight();
    void setCallbackToTransform();
    static void updateLightPosition(void* light);

private:
    mwRenderer::LightManager* lightManager;
    bool enabled = true;
    mwRenderer::Light* rendererLight = nullptr;
    Transform* transform;
    LightSerialization stored;
    TransformListener listener;
};

} // namespace mwScene
