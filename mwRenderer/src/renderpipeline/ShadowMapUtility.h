#pragma once

// Geometry of directional-light shadow maps: a camera frustum described by ten points, cut at chosen
// distances, the rotation into a directional light's view, a box fitted around the frustum in that view,
// the orthographic crop projection of the box and the snapping of the box to whole texels (so that
// shadow edges do not shimmer while the camera moves). Matrices are column-major; NDC depth runs from
// -1 (near) to +1 (far).

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace mwRenderer::ShadowMapUtility {

// Points 0-3: near plane corners left top, right top, left bottom, right bottom; 4: near plane centre;
// 5-8: the far plane corners in the same order; 9: far plane centre. Corner i and corner i + 5 lie on
// one frustum edge, points 4 and 9 on the frustum's axis.
struct CameraFrustumBounds {
    static constexpr int kPointCount = 10;
    static constexpr int kNearCentre = 4;
    static constexpr int kFarCentre = 9;

    // The NDC points above taken back through cameraMatrix (projection x view), with perspective
    // division.
    void calculateFrustumPointsFromCameraMatrix(glm::mat4 const& cameraMatrix);
    // Every point p becomes (matrix x (p, 1)).xyz / w.
    void transformFrustumPoints(glm::mat4 const& matrix);
    // Unit vector from the near to the far centre; zero when the two centres coincide.
    glm::vec3 getDirection() const;
    // Distance between the near and the far centre.
    float getDistanceBetweenNearFar() const;
    // Moves the far plane along the frustum's edges so that its centre lies distance from the near
    // centre along the axis; the near plane stays.
    void moveFarPlaneFromNearPlane(float distance);
    // Moves the near plane so that it lies distance before the far plane; the far plane stays.
    void moveNearPlaneFromFarPlane(float distance);

    glm::vec3 points[kPointCount];
};

// The rotation that turns lightDirection (unit length) into the engine's forward axis (0, 0, -1); no
// translation.
void calculateWorldToLightViewMatrixForDirectionalLight(glm::vec3 const& lightDirection, glm::mat4& out);

// The box around the ten points; with sphere true the cube around their bounding sphere centred on the
// middle of the axis, whose size does not change when the frustum rotates.
void calculateAABBAroundFrustum(CameraFrustumBounds const& bounds, bool sphere, glm::vec3& min,
                                glm::vec3& max);

// Orthographic projection of the box to [-1, 1]^3: z = max.z maps to -1, z = min.z to +1.
void calculateCropMatrixFromAABB(glm::vec3 const& min, glm::vec3 const& max, glm::mat4& out);

// The identity with translation (0, 0, bias).
void calculateShadowBiasMatrix(float bias, glm::mat4& out);

// Widens the box to whole multiples of step, per axis: min rounds down, max rounds up. Axes whose step
// is not positive are left alone.
void alignAABBToDiscreteSteps(glm::vec3& min, glm::vec3& max, glm::vec3 step);

} // namespace mwRenderer::ShadowMapUtility
