/*
 * Holds a camera's settings next to the matrices derived from them, and a plain copy of the
 * settings for prefabs. Setters store a value and raise projectionChanged; const getters do the
 * computing and write into mutable members, so the references they return may change on a later
 * call. The explicit view matrix and its switch are independent, so either may be set first.
 */
#pragma once

#include "ecs/Component.h"
#include "ecs/Serialization.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <cstdint>

namespace mwScene {

class RenderablePrimitiveSystem;
class Transform;

// 0 perspective, 1 orthographic; any other value keeps the matrix given to setProjectionMatrix.
enum CameraProjectionMode : uint8_t { Perspective = 0, Orthographic = 1, Custom = 2 };

// A viewpoint: a right-handed projection with clip z in [-1, 1], and a view from the entity's
// transform or from an explicit matrix.
class Camera : public Component {
public:
    static constexpr const char* c_typeName = "Camera";

    explicit Camera(Entity* entity);
    ~Camera() override;
    void addToPrefab(Prefab* prefab) const override;

    void setProjectionMode(CameraProjectionMode mode) { projectionMode = mode, projectionChanged = true; }
    void setFoV(float v) { fov = v, projectionChanged = true; }
    void setClipNear(float v) { clipNear = v, projectionChanged = true; }
    void setClipFar(float v) { clipFar = v, projectionChanged = true; }
    void setAspectRatio(float v) { aspectRatio = v, projectionChanged = true; }
    void setLeft(float v) { left = v, projectionChanged = true; }
    void setRight(float v) { right = v, projectionChanged = true; }
    void setTop(float v) { top = v, projectionChanged = true; }
    void setBottom(float v) { bottom = v, projectionChanged = true; }
    void markDirty() { projectionChanged = true; }

    CameraProjectionMode getProjectionMode() const { return projectionMode; }
    float getFoV() const { return fov; }
    float getClipNear() const { return clipNear; }
    float getClipFar() const { return clipFar; }
    float getAspectRatio() const { return aspectRatio; }
    float getLeft() const { return left; }
    float getRight() const { return right; }
    float getTop() const { return top; }
    float getBottom() const { return bottom; }

    void updateProjectionMatrix() const;
    glm::mat4 const& getProjectionMatrix() const;
    // Lasts only in Custom mode; in the other two a rebuild overwrites it from the parameters.
    void setProjectionMatrix(glm::mat4 const& matrix) { projectionMatrix = matrix; }
    void setExplicitViewMatrix(glm::mat4 const& view);
    void useExplicitViewMatrix(bool use) { useExplicitView = use; }
    bool isUsingExplicitViewMatrix() const { return useExplicitView; }
    glm::mat4 const& getViewMatrix() const;
    glm::vec3 const& getCameraWorldPosition() const;
    void setAsActiveForViewIndex(unsigned long viewIndex);

private:
    friend class CameraSerialization;

    // Not owned. Null when the entity had no Transform at construction, which makes the view the
    // identity.
    Transform* transform;
    // Mutable because the const getter refreshes it, so two threads must not ask for it at once.
    // In Custom mode it cannot be rebuilt from the other fields.
    alignas(16) mutable glm::mat4 projectionMatrix{1.0f};
    glm::mat4 explicitViewMatrix{1.0f};
    mutable glm::mat4 viewMatrix{1.0f};
    mutable glm::vec3 cameraPosition{0.0f};
    // Kept apart from the position handed out, which reads from the transform overwrite.
    glm::vec3 explicitEyePosition{0.0f};
    // The full vertical angle in radians: 0.785398 is 45 degrees, and the tangent of its half,
    // about 0.414, scales y by 2.414.
    float fov = 0.785398f;
    float clipNear = 0.1f;
    float clipFar = 1000.0f;
    // Width over height. It divides only the x scale, so a larger ratio shows more to the sides at
    // the same height.
    float aspectRatio = 16.0f / 9.0f;
    // Read in orthographic mode only. left and right must differ, as must top and bottom, since
    // their differences are divisors.
    float left = -1.0f, right = 1.0f, top = 1.0f, bottom = -1.0f;
    CameraProjectionMode projectionMode = Perspective;
    bool useExplicitView = false;
    bool projectionChanged = true;
    RenderablePrimitiveSystem* system;
};

// Field order as stored: far clip before near clip.
class CameraSerialization : public Serialization {
public:
    static constexpr const char* c_typeName = "CameraSerialization";

    void cloneToEntity(Entity& entity) override;

    glm::mat4 projectionMatrix{1.0f};
    glm::mat4 explicitViewMatrix{1.0f};
    float fov = 0.785398f;
    float clipFar = 1000.0f;
    float clipNear = 0.1f;
    float aspectRatio = 16.0f / 9.0f;
    float left = -1.0f, right = 1.0f, top = 1.0f, bottom = -1.0f;
    CameraProjectionMode projectionMode = Perspective;
    bool useExplicitView = false;
};

} // namespace mwScene
