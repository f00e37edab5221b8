// Shadow-map geometry: frustum points and cuts, the world-to-light rotation, the boxes fitted around a
// frustum, the crop projection and the texel snapping, against hand-computed values.

#include "mwRenderer/src/renderpipeline/ShadowMapUtility.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cmath>

using namespace mwRenderer::ShadowMapUtility;

namespace {

// Compares component by component, so a failure names the axis as well as the point. A tolerance
// of 0 demands equality, and a NaN fails whatever the tolerance.
void expectVec3Near(glm::vec3 const& actual, glm::vec3 const& expected, float tolerance, char const* what) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i;
    }
}

void expectMatNear(glm::mat4 const& actual, glm::mat4 const& expected, float tolerance) {
    float const* a = glm::value_ptr(actual);
    float const* e = glm::value_ptr(expected);
    // glm stores matrices by column, so element i is column i / 4, row i % 4: element 14 is the z
    // translation.
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(a[i], e[i], tolerance) << "element " << i;
    }
}

// A camera at the origin looking along -z with a 90 degree field of view, aspect 1, near 1 and far 11:
// the near corners lie at (+-1, +-1, -1), the far corners at (+-11, +-11, -11).
CameraFrustumBounds wideCamera() {
    CameraFrustumBounds b;
    // Half of 90 degrees has a tangent of 1, so the frustum is as wide to each side as it is far
    // from the camera. That makes points at any depth easy to work out by hand.
    b.calculateFrustumPointsFromCameraMatrix(glm::perspective(glm::radians(90.0f), 1.0f, 1.0f, 11.0f));
    return b;
}

// With the identity as camera matrix, undoing the projection changes nothing and the NDC points
// come out as they are. This pins the order used by the other tests: 0 to 3 near left top, right
// top, left bottom, right bottom; 4 near centre; 5 to 9 the same for the far plane.
TEST(ShadowMapUtilityTest, FrustumPointsOfTheIdentityAreTheNdcPointsInTableOrder) {
    CameraFrustumBounds b;
    b.calculateFrustumPointsFromCameraMatrix(glm::mat4(1.0f));
    glm::vec3 const expected[10] = {{-1, 1, -1}, {1, 1, -1}, {-1, -1, -1}, {1, -1, -1}, {0, 0, -1},
                                    {-1, 1, 1},  {1, 1, 1},  {-1, -1, 1},  {1, -1, 1},  {0, 0, 1}};
    for (int i = 0; i < 10; ++i) {
        expectVec3Near(b.points[i], expected[i], 0.0f, "point");
    }
}

TEST(ShadowMapUtilityTest, PerspectiveFrustumPointsAndTransform) {
    CameraFrustumBounds b = wideCamera();
    expectVec3Near(b.points[0], {-1, 1, -1}, 1e-5f, "near left top");
    // Far points get a wider tolerance than near ones, as their rounding errors grow with the
    // coordinates.
    expectVec3Near(b.points[8], {11, -11, -11}, 1e-3f, "far right bottom");
    expectVec3Near(b.points[9], {0, 0, -11}, 1e-3f, "far centre");
    EXPECT_NEAR(b.getDistanceBetweenNearFar(), 10.0f, 1e-4f);
    expectVec3Near(b.getDirection(), {0, 0, -1}, 1e-6f, "direction");

    // Changes the points in place, so b no longer holds the original frustum afterwards.
    b.transformFrustumPoints(glm::translate(glm::mat4(1.0f), glm::vec3(5, 0, 0)));
    expectVec3Near(b.points[4], {5, 0, -1}, 1e-5f, "moved near centre");
}

TEST(ShadowMapUtilityTest, MovingThePlanesFollowsTheFrustumEdges) {
    CameraFrustumBounds b = wideCamera();
    // The distance counts from the near plane, not from the camera. The planes are 10 apart, so a
    // far corner ends up 4/10 along its edge: from -1 towards -11 that is -1 - 0.4 * 10 = -5.
    b.moveFarPlaneFromNearPlane(4.0f);
    // The far plane now lies at z = -5, where the frustum is 5 wide on each side.
    expectVec3Near(b.points[5], {-5, 5, -5}, 1e-4f, "far left top");
    expectVec3Near(b.points[8], {5, -5, -5}, 1e-4f, "far right bottom");
    expectVec3Near(b.points[9], {0, 0, -5}, 1e-4f, "far centre");
    expectVec3Near(b.points[0], {-1, 1, -1}, 1e-5f, "near corner unchanged");
    EXPECT_NEAR(b.getDistanceBetweenNearFar(), 4.0f, 1e-5f);

    // Builds on the far plane moved above: 1.5 back from z = -5 gives z = -3.5, where the frustum
    // is 3.5 wide to each side.
    b.moveNearPlaneFromFarPlane(1.5f);
    expectVec3Near(b.points[0], {-3.5f, 3.5f, -3.5f}, 1e-4f, "near left top");
    expectVec3Near(b.points[4], {0, 0, -3.5f}, 1e-4f, "near centre");
    expectVec3Near(b.points[9], {0, 0, -5}, 1e-4f, "far centre unchanged");
    EXPECT_NEAR(b.getDistanceBetweenNearFar(), 1.5f, 1e-5f);
}

// With all ten points equal, the vector between the centres has no length, and normalising it
// would divide by zero. The direction must come back as the zero vector instead.
TEST(ShadowMapUtilityTest, CoincidingCentresGiveZeroDistanceAndNoNaN) {
    CameraFrustumBounds b;
    for (glm::vec3& p : b.points) {
        p = glm::vec3(2, 3, 4);
    }
    EXPECT_EQ(b.getDistanceBetweenNearFar(), 0.0f);
    expectVec3Near(b.getDirection(), glm::vec3(0.0f), 0.0f, "direction");
}

TEST(ShadowMapUtilityTest, WorldToLightRotationTurnsTheDirectionOntoForward) {
    struct Case {
        glm::vec3 direction;
        glm::mat4 expected; // the hand-worked rotation, or all zero to check only the mapping
        float tolerance;
    };
    // Straight against forward, a half turn about any axis perpendicular to z would do. The test
    // fixes the choice to the y axis, which negates x and z.
    glm::mat4 halfTurnAboutY(1.0f);
    halfTurnAboutY[0][0] = -1.0f;
    halfTurnAboutY[2][2] = -1.0f;
    // A quarter turn about x that takes -y to -z: y -> z, z -> -y.
    glm::mat4 quarterTurnAboutX(1.0f);
    // Columns hold the images of the axes: column 1 is where y goes, column 2 where z goes.
    quarterTurnAboutX[1] = glm::vec4(0, 0, 1, 0);
    quarterTurnAboutX[2] = glm::vec4(0, -1, 0, 0);
    Case const cases[] = {
        {{0, 0, -1}, glm::mat4(1.0f), 1e-6f},
        {{0, 0, 1}, halfTurnAboutY, 1e-6f},
        {{0, -1, 0}, quarterTurnAboutX, 1e-6f},
        {glm::normalize(glm::vec3(1, -2, -0.5f)), glm::mat4(0.0f), 1e-5f},
        // Almost opposite to forward: the rotation must stay a rotation (no scaling).
        {glm::normalize(glm::vec3(0.001f, 0, 1)), glm::mat4(0.0f), 1e-3f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "direction " << c.direction.x << " " << c.direction.y << " " << c.direction.z);
        glm::mat4 m;
        calculateWorldToLightViewMatrixForDirectionalLight(c.direction, m);
        // No rotation is all zero, so that matrix can safely mark the cases without a hand-worked
        // result.
        if (c.expected != glm::mat4(0.0f)) {
            expectMatNear(m, c.expected, c.tolerance);
        }
        // w = 0 makes this a direction, which a translation would not move; the next check covers
        // translation.
        expectVec3Near(glm::vec3(m * glm::vec4(c.direction, 0.0f)), {0, 0, -1}, c.tolerance,
                       "rotated direction");
        EXPECT_EQ(m[3], glm::vec4(0, 0, 0, 1));
        // A mirrored matrix would give -1 and a uniform scale s would give s cubed, so 1 excludes
        // both.
        EXPECT_NEAR(glm::determinant(m), 1.0f, 1e-5f);
    }
}

TEST(ShadowMapUtilityTest, BoxesAroundTheFrustum) {
    CameraFrustumBounds b = wideCamera();
    glm::vec3 min;
    glm::vec3 max;
    // Without the sphere, the box takes the extremes of the points: the far corners give all
    // limits except max z, which is the near plane at -1.
    calculateAABBAroundFrustum(b, false, min, max);
    expectVec3Near(min, {-11, -11, -11}, 1e-3f, "tight min");
    expectVec3Near(max, {11, 11, -1}, 1e-3f, "tight max");

    // Sphere: centre (0, 0, -6), farthest points the far corners at sqrt(11^2 + 11^2 + 5^2).
    calculateAABBAroundFrustum(b, true, min, max);
    float const r = std::sqrt(267.0f);
    expectVec3Near(min, {-r, -r, -6 - r}, 1e-3f, "sphere min");
    expectVec3Near(max, {r, r, -6 + r}, 1e-3f, "sphere max");

    // The sphere box keeps its size when the frustum turns.
    CameraFrustumBounds turned = wideCamera();
    turned.transformFrustumPoints(glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1, 2, 3))));
    glm::vec3 tmin;
    glm::vec3 tmax;
    calculateAABBAroundFrustum(turned, true, tmin, tmax);
    // Only the sizes are compared, because the turn about the origin also moves the sphere's
    // centre.
    expectVec3Near(tmax - tmin, max - min, 1e-3f, "turned sphere size");
}

TEST(ShadowMapUtilityTest, CropMatrixMapsTheBoxOntoTheUnitCube) {
    glm::vec3 const min(-4, 2, -30);
    glm::vec3 const max(6, 10, 70);
    glm::mat4 crop;
    calculateCropMatrixFromAABB(min, max, crop);
    // The view looks along -z, so the largest z is nearest: near is -70 and far is 30. Swapping
    // them would reverse the depth.
    expectMatNear(crop, glm::ortho(min.x, max.x, min.y, max.y, -max.z, -min.z), 1e-6f);
    expectVec3Near(glm::vec3(crop * glm::vec4(min.x, min.y, max.z, 1)), {-1, -1, -1}, 1e-6f,
                   "min x, y, max z");
    expectVec3Near(glm::vec3(crop * glm::vec4(max.x, max.y, min.z, 1)), {1, 1, 1}, 1e-6f, "max x, y, min z");

    glm::mat4 bias;
    calculateShadowBiasMatrix(0.25f, bias);
    // The bias is a shift along z alone: 3 becomes 3 + 0.25 while x, y and w stay.
    EXPECT_EQ(bias * glm::vec4(1, 2, 3, 1), glm::vec4(1, 2, 3.25f, 1));
}

TEST(ShadowMapUtilityTest, SnappingWidensTheBoxToWholeSteps) {
    struct Case {
        glm::vec3 min, max, step;
        glm::vec3 expectedMin, expectedMax;
    };
    // Minimums round down and maximums round up to multiples of the step: -1.3 / 0.5 = -2.6 goes
    // to -3 steps, which is -1.5. An axis whose step is 0 or negative stays as it is, and values
    // already on a multiple, as in the last row, do not move.
    Case const cases[] = {
        // Negative coordinates round away from the box's inside too: the box never shrinks.
        {{2.5f, -3.5f, 7.3f}, {4.0f, -1.5f, 9.1f}, {1, 1, 0}, {2, -4, 7.3f}, {4, -1, 9.1f}},
        {{-1.3f, -0.2f, -5}, {0.2f, 1.25f, 5}, {0.5f, 0.25f, -1}, {-1.5f, -0.25f, -5}, {0.5f, 1.25f, 5}},
        {{-8, 0, 0}, {8, 3, 0}, {2, 1, 1}, {-8, 0, 0}, {8, 3, 0}},
    };
    for (Case const& c : cases) {
        // Works on copies, since the function changes its arguments and the originals are needed
        // for the comparison below.
        glm::vec3 min = c.min;
        glm::vec3 max = c.max;
        alignAABBToDiscreteSteps(min, max, c.step);
        expectVec3Near(min, c.expectedMin, 1e-6f, "min");
        expectVec3Near(max, c.expectedMax, 1e-6f, "max");
        for (int a = 0; a < 3; ++a) {
            // Checked without tolerance: a box that shrinks even slightly could cut off casters at
            // its edge.
            EXPECT_LE(min[a], c.min[a]);
            EXPECT_GE(max[a], c.max[a]);
        }
    }
}

} // namespace
