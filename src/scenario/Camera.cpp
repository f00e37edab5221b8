/*
 * Turns a camera towards its target and builds its view and projection matrices. lateUpdate moves
 * the target into the parent's space, takes a rotation from lookAtRotation and runs the transform
 * pass, whose model matrix getViewMatrix then inverts. lookAtRotation first swings forward onto
 * the direction by the shortest arc, then corrects the roll so that up stands upright. A stored
 * override matrix bypasses the computed one.
 */
#include "src/scenario/Camera.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "foundation/MathConstants.h"

namespace mwMath {

namespace {

constexpr float kEpsilon = 1.1920929e-7f; // 2^-23

// Shortest-arc rotation from unit vector a to unit vector b.
glm::quat rotationBetween(const glm::vec3& a, const glm::vec3& b) {
    const float c = glm::dot(a, b);
    if (c >= 1.0f - kEpsilon) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    if (c < -1.0f + kEpsilon) {
        // Opposite vectors: half turn about any axis perpendicular to a.
        glm::vec3 axis = glm::cross(glm::vec3(0.0f, 0.0f, 1.0f), a);
        // The z axis gives no perpendicular when a lies along it; a = (0, 0, -1) falls back to x
        // and gets the axis (0, 1, 0).
        if (glm::dot(axis, axis) < kEpsilon) {
            axis = glm::cross(glm::vec3(1.0f, 0.0f, 0.0f), a);
        }
        axis = glm::normalize(axis);
        const float halfAngle = 3.14159265f * 0.5f;
        const glm::vec3 v = axis * std::sin(halfAngle);
        return glm::quat(std::cos(halfAngle), v.x, v.y, v.z);
    }
    // With c the cosine of the angle, s is twice the cosine of the half angle, so no trigonometry
    // is needed. Perpendicular vectors give c = 0, s = 1.414 and w = 0.707.
    const float s = std::sqrt(2.0f * (1.0f + c));
    const glm::vec3 v = glm::cross(a, b) / s;
    return glm::quat(s * 0.5f, v.x, v.y, v.z);
}

glm::vec3 rotate(const glm::quat& q, const glm::vec3& u) {
    const glm::vec3 v(q.x, q.y, q.z);
    const float w = q.w;
    // Expanded form of q * u * conjugate(q); it keeps the length of u only for a unit q.
    return 2.0f * glm::dot(v, u) * v + (w * w - glm::dot(v, v)) * u + 2.0f * w * glm::cross(v, u);
}

} // namespace

void lookAtRotation(glm::quat& result, const glm::vec3& forward, const glm::vec3& direction,
                    const glm::vec3& up) {
    glm::quat q1 = rotationBetween(forward, direction);
    // Set now because the return below leaves it as the answer.
    result = q1;

    const glm::vec3 side = glm::cross(direction, up);
    if (glm::dot(side, side) == 0.0f) {
        // Looking straight along the up axis: no upright direction exists, keep the plain turn.
        return;
    }
    const glm::vec3 rightAxis = glm::normalize(side);
    const glm::vec3 desiredUp = glm::normalize(glm::cross(rightAxis, direction));
    glm::vec3 newUp = rotate(q1, up);

    // Past 90 degrees the half turn comes first, which keeps the last arc short and away from the
    // opposite-vectors case, where the axis is an arbitrary perpendicular and could tip the view
    // off the direction.
    if (glm::dot(newUp, desiredUp) < 0.0f) {
        // Half turn about the direction; theta is pi as the nearest float below 3.1415926.
        const float theta = 3.1415926f;
        const glm::vec3 v = direction * std::sin(theta * 0.5f);
        const glm::quat halfTurn(std::cos(theta * 0.5f), v.x, v.y, v.z);
        q1 = halfTurn * q1;
        newUp = -newUp;
    }

    const glm::quat q2 = rotationBetween(newUp, desiredUp);
    // The right-hand factor acts first: swing onto the direction, then correct the roll.
    const glm::quat q = q2 * q1;
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (length > 0.0f) {
        result = glm::quat(q.w / length, q.x / length, q.y / length, q.z / length);
    } else {
        result = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
}

} // namespace mwMath

namespace NorvaneEngine::Scene {

Camera* Camera::active_cam = nullptr;

Camera::Camera(float fieldOfView, float nearPlane, float farPlane, float aspect)
    : Object(TypeCamera), fov(fieldOfView), clipNear(nearPlane), clipFar(farPlane), aspectRatio(aspect) {}

Camera::~Camera() {
    // Destroying a camera that is not the active one leaves the pointer alone.
    if (active_cam == this) {
        active_cam = nullptr;
    }
}

void Camera::overwriteViewMatrix(const glm::mat4& matrix) {
    viewOverride = std::make_unique<glm::mat4>(matrix);
}

void Camera::overwriteProjectionMatrix(const glm::mat4& matrix) {
    projectionOverride = std::make_unique<glm::mat4>(matrix);
}

glm::mat4 Camera::getProjectionMatrix() const {
    if (projectionOverride) {
        return *projectionOverride;
    }
    const float t = std::tan(fov * 0.5f);
    const float depth = clipFar - clipNear;
    glm::mat4 m(0.0f);
    m[0][0] = 1.0f / (aspectRatio * t);
    m[1][1] = 1.0f / t;
    m[2][2] = -(clipNear + clipFar) / depth;
    // Puts -z into clip w for the perspective divide. With near 1 and far 3, z = -3 gives clip z =
    // 6 - 3 = 3 and w = 3, hence +1.
    m[2][3] = -1.0f;
    m[3][2] = -2.0f * clipNear * clipFar / depth;
    return m;
}

glm::mat4 Camera::getViewMatrix() const {
    if (viewOverride) {
        return *viewOverride;
    }
    return glm::inverse(modelMatrix);
}

void Camera::lateUpdate() {
    if (targetType != CameraTargetObject && targetType != CameraTargetPoint) {
        return;
    }
    if (targetType == CameraTargetObject && target == nullptr) {
        return;
    }
    // The camera's position and rotation live in its parent's space, so the look-at works there.
    const glm::mat4 parentModel = parent != nullptr ? parent->getModelMatrix() : glm::mat4(1.0f);
    const glm::mat4 toParent = glm::inverse(parentModel);
    glm::vec3 targetPosition;
    if (targetType == CameraTargetPoint) {
        targetPosition = glm::vec3(toParent * glm::vec4(targetPoint, 1.0f));
    } else {
        // Column 3 of the combined matrix is the target's origin in the parent's space.
        targetPosition = glm::vec3((toParent * target->getModelMatrix())[3]);
    }
    const glm::vec3 delta = targetPosition - position;
    if (glm::dot(delta, delta) == 0.0f) {
        // Target on the camera: no direction to look in, keep the current rotation.
        return;
    }
    glm::quat q;
    mwMath::lookAtRotation(q, mwMath::forward, glm::normalize(delta), mwMath::up);
    rotation = q;
    dirty = true;
    // Must follow the new rotation, or getViewMatrix would still invert the matrix from before the
    // turn.
    transform(parentModel, false);
}

} // namespace NorvaneEngine::Scene
