#pragma once

#include <cstdint>
#include <memory>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "src/scenario/Object.h"

namespace NorvaneEngine::Scene {

// What lateUpdate turns the camera towards.
enum CameraTarget : uint32_t {
    CameraTargetNone = 0,
    CameraTargetObject = 1,
    CameraTargetPoint = 2,
};

// Scene node with a perspective lens. It looks down its local -z axis with +y up. Its projection maps
// view-space z = -near to clip z = -1 and z = -far to +1.
class Camera : public Object {
public:
    // The camera the renderer looks through; not owning, cleared when that camera is destroyed.
    static Camera* active_cam;

    // Vertical field of view in radians, clip planes, width / height.
    Camera(float fov, float clipNear, float clipFar, float aspect);
    ~Camera() override;

    void setFoV(float value) { fov = value; }
    float getFoV() const { return fov; }
    void setClipNear(float value) { clipNear = value; }
    float getClipNear() const { return clipNear; }
    void setClipFar(float value) { clipFar = value; }
    float getClipFar() const { return clipFar; }
    void setAspectRatio(float value) { aspectRatio = value; }
    float getAspectRatio() const { return aspectRatio; }

    // Setting a target does not change the target type; lateUpdate needs both.
    void setTarget(Object* object) { target = object; }
    Object* getTarget() const { return target; }
    void setTargetPoint(glm::vec3 point) { targetPoint = point; }
    glm::vec3& getTargetPoint() { return targetPoint; }
    void setCameraTargetType(CameraTarget value) { targetType = value; }
    CameraTarget getCameraTargetType() const { return targetType; }

    // From the first call on, the stored matrix replaces the computed one for good.
    void overwriteViewMatrix(const glm::mat4& matrix);
    void overwriteProjectionMatrix(const glm::mat4& matrix);

    glm::mat4 getProjectionMatrix() const;
    // The inverse of the model matrix of the last transform pass.
    glm::mat4 getViewMatrix() const;

    // Turns the camera towards its target and brings its matrices (and its children's) up to date.
    void lateUpdate();

private:
    Object* target = nullptr;
    glm::vec3 targetPoint{0.0f};
    float fov;
    float clipNear;
    float clipFar;
    float aspectRatio;
    CameraTarget targetType = CameraTargetNone;
    std::unique_ptr<glm::mat4> viewOverride;
    std::unique_ptr<glm::mat4> projectionOverride;
};

} // namespace NorvaneEngine::Scene

namespace mwMath {

// The rotation that turns `forward` onto `direction` (both unit length) while keeping `up` as upright
// as possible.
void lookAtRotation(glm::quat& result, const glm::vec3& forward, const glm::vec3& direction,
                    const glm::vec3& up);

} // namespace mwMath
