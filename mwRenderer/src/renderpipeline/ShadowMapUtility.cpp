/*
 * Turns a camera frustum into the matrices of a directional light's shadow map. The ten points
 * come from the inverse camera matrix, can be cut to a slice by moving either end plane, and are
 * carried into light view by transformFrustumPoints. A box is then fitted around them, and the
 * crop matrix is derived from that box, so any snapping to steps has to happen before the crop
 * matrix is built. The only state is the points array; the free functions write to their reference
 * parameters.
 */
#include "mwRenderer/src/renderpipeline/ShadowMapUtility.h"

#include "foundation/MathConstants.h"

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace mwRenderer::ShadowMapUtility {

namespace {

glm::vec3 const kNdcPoints[CameraFrustumBounds::kPointCount] = {
    {-1.0f, 1.0f, -1.0f}, {1.0f, 1.0f, -1.0f}, {-1.0f, -1.0f, -1.0f}, {1.0f, -1.0f, -1.0f},
    {0.0f, 0.0f, -1.0f},  {-1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f},    {-1.0f, -1.0f, 1.0f},
    {1.0f, -1.0f, 1.0f},  {0.0f, 0.0f, 1.0f},
};

glm::vec3 transformPoint(glm::mat4 const& m, glm::vec3 const& p) {
    glm::vec4 const q = m * glm::vec4(p, 1.0f);
    // An inverse projection yields w other than 1, so the division is needed there; for a pure
    // rotation w stays 1 and it changes nothing.
    return glm::vec3(q) / q.w;
}

} // namespace

void CameraFrustumBounds::calculateFrustumPointsFromCameraMatrix(glm::mat4 const& cameraMatrix) {
    glm::mat4 const inverse = glm::inverse(cameraMatrix);
    for (int i = 0; i < kPointCount; ++i) {
        points[i] = transformPoint(inverse, kNdcPoints[i]);
    }
}

void CameraFrustumBounds::transformFrustumPoints(glm::mat4 const& matrix) {
    for (glm::vec3& p : points) {
        p = transformPoint(matrix, p);
    }
}

glm::vec3 CameraFrustumBounds::getDirection() const {
    glm::vec3 const axis = points[kFarCentre] - points[kNearCentre];
    float const length = glm::length(axis);
    return length > 0.0f ? axis / length : glm::vec3(0.0f);
}

float CameraFrustumBounds::getDistanceBetweenNearFar() const {
    return glm::length(points[kFarCentre] - points[kNearCentre]);
}

void CameraFrustumBounds::moveFarPlaneFromNearPlane(float distance) {
    glm::vec3 const axis = getDirection();
    for (int i = 0; i < 4; ++i) {
        glm::vec3 const edge = glm::normalize(points[i + 5] - points[i]);
        // An edge leans away from the axis, so it must be followed further than distance to reach
        // the new plane. With dot(edge, axis) = 0.8 and distance 10 the corner moves 12.5 along
        // its edge, which is 10 along the axis. The planes must be apart beforehand, or edge and
        // axis have no direction.
        points[i + 5] = points[i] + edge * (distance / glm::dot(edge, axis));
    }
    points[kFarCentre] = points[kNearCentre] + axis * distance;
}

void CameraFrustumBounds::moveNearPlaneFromFarPlane(float distance) {
    glm::vec3 const axis = getDirection();
    for (int i = 0; i < 4; ++i) {
        glm::vec3 const edge = glm::normalize(points[i + 5] - points[i]);
        points[i] = points[i + 5] - edge * (distance / glm::dot(edge, axis));
    }
    points[kNearCentre] = points[kFarCentre] - axis * distance;
}

void calculateWorldToLightViewMatrixForDirectionalLight(glm::vec3 const& lightDirection, glm::mat4& out) {
    glm::vec3 const& target = mwMath::forward;
    float const c = glm::dot(lightDirection, target);
    glm::quat q(1.0f, 0.0f, 0.0f, 0.0f);
    if (c >= 1.0f - FLT_EPSILON) {
        // already looking along the forward axis
    } else if (c >= -1.0f + FLT_EPSILON) {
        glm::vec3 const axis = glm::cross(lightDirection, target);
        float const s = std::sqrt(2.0f * (1.0f + c));
        // Half-angle form without trigonometry: for light (1, 0, 0) c is 0, s is 1.414 and axis is
        // (0, 1, 0), giving w = y = 0.707, a quarter turn about y.
        q = glm::quat(s * 0.5f, axis.x / s, axis.y / s, axis.z / s);
    } else {
        // Opposite directions: any axis perpendicular to the direction gives the half turn.
        glm::vec3 axis = glm::cross(glm::vec3(0.0f, 0.0f, 1.0f), lightDirection);
        // Opposite to forward means close to +z, where the cross product with z all but vanishes
        // and cannot be normalised; x is then used instead.
        if (glm::dot(axis, axis) < FLT_EPSILON) {
            axis = glm::cross(glm::vec3(1.0f, 0.0f, 0.0f), lightDirection);
        }
        axis = glm::normalize(axis);
        float const halfTurn = glm::half_pi<float>();
        q = glm::quat(std::cos(halfTurn), axis * std::sin(halfTurn));
    }
    // Near the opposite direction 1 + c loses most of its digits and the quaternion is no longer of unit
    // length; normalised, it still gives a rotation rather than a scaled one.
    out = glm::mat4_cast(glm::normalize(q));
}

void calculateAABBAroundFrustum(CameraFrustumBounds const& bounds, bool sphere, glm::vec3& min,
                                glm::vec3& max) {
    if (!sphere) {
        min = max = bounds.points[0];
        for (glm::vec3 const& p : bounds.points) {
            min = glm::min(min, p);
            max = glm::max(max, p);
        }
        return;
    }
    glm::vec3 const centre =
        (bounds.points[CameraFrustumBounds::kNearCentre] + bounds.points[CameraFrustumBounds::kFarCentre]) *
        0.5f;
    float largest = 0.0f;
    for (glm::vec3 const& p : bounds.points) {
        // Squared distances are compared, so a single root at the end suffices.
        glm::vec3 const d = p - centre;
        largest = std::max(largest, glm::dot(d, d));
    }
    float const radius = largest > 0.0f ? std::sqrt(largest) : 0.0f;
    min = centre - glm::vec3(radius);
    max = centre + glm::vec3(radius);
}

void calculateCropMatrixFromAABB(glm::vec3 const& min, glm::vec3 const& max, glm::mat4& out) {
    glm::vec3 const size = max - min;
    out = glm::mat4(1.0f);
    out[0][0] = 2.0f / size.x;
    out[1][1] = 2.0f / size.y;
    // Negative because the view looks down -z, where the nearest point has the largest z. For z
    // from -10 to -2 the scale is -0.25 and the offset -1.5, so -2 maps to -1 and -10 to +1. The
    // box needs a non-zero extent on each axis.
    out[2][2] = -2.0f / size.z;
    out[3][0] = -(max.x + min.x) / size.x;
    out[3][1] = -(max.y + min.y) / size.y;
    out[3][2] = (max.z + min.z) / size.z;
}

void calculateShadowBiasMatrix(float bias, glm::mat4& out) {
    out = glm::mat4(1.0f);
    // Adds bias times w to z, hence a constant bias in depth after the perspective division.
    out[3][2] = bias;
}

void alignAABBToDiscreteSteps(glm::vec3& min, glm::vec3& max, glm::vec3 step) {
    for (int a = 0; a < 3; ++a) {
        float const s = step[a];
        if (!(s > 0.0f)) {
            continue;
        }
        // With step 0.5, min 1.3 becomes 1.0 and max 2.1 becomes 2.5; floor also moves a negative
        // min outwards, -1.3 to -1.5.
        min[a] = std::floor(min[a] / s) * s;
        max[a] = std::ceil(max[a] / s) * s;
    }
}

} // namespace mwRenderer::ShadowMapUtility
