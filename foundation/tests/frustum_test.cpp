#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Frustum.h"
#include "foundation/MathConstants.h"

namespace {

bool inside(const mwMath::Frustum& f, const glm::vec3& p) {
    for (const glm::vec4& plane : f.planes) {
        if (glm::dot(glm::vec3(plane), p) + plane.w < 0.0f) {
            return false;
        }
    }
    return true;
}

void expectPlane(const glm::vec4& actual, const glm::vec4& expected, const char* what) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-5f) << what << " component " << i;
    }
}

} // namespace

TEST(Frustum, DefaultIsAllZero) {
    mwMath::Frustum f;
    for (const glm::vec4& plane : f.planes) {
        EXPECT_EQ(plane, glm::vec4(0.0f));
    }
}

TEST(Frustum, IdentityGivesTheClipCube) {
    mwMath::Frustum f;
    f.calculateFromMatrix(glm::mat4(1.0f));
    expectPlane(f.planes[mwMath::Frustum::Right], {-1, 0, 0, 1}, "right");
    expectPlane(f.planes[mwMath::Frustum::Left], {1, 0, 0, 1}, "left");
    expectPlane(f.planes[mwMath::Frustum::Top], {0, -1, 0, 1}, "top");
    expectPlane(f.planes[mwMath::Frustum::Bottom], {0, 1, 0, 1}, "bottom");
    expectPlane(f.planes[mwMath::Frustum::Near], {0, 0, 1, 1}, "near");
    expectPlane(f.planes[mwMath::Frustum::Far], {0, 0, -1, 1}, "far");
}

TEST(Frustum, PerspectiveViewPlanesClassifyPoints) {
    // 90 degree square frustum from z = -1 to z = -10 in view space, camera at (0, 0, 5) looking along -z.
    const glm::mat4 projection = glm::perspective(glm::radians(90.0f), 1.0f, 1.0f, 10.0f);
    const glm::vec3 eye(0, 0, 5);
    const glm::mat4 view = glm::lookAt(eye, eye + mwMath::forward, mwMath::up);
    mwMath::Frustum f;
    f.calculateFromMatrix(projection * view);

    for (const glm::vec4& plane : f.planes) {
        EXPECT_NEAR(glm::length(glm::vec3(plane)), 1.0f, 1e-5f);
    }
    // Near plane faces away from the camera, one unit in front of it.
    expectPlane(f.planes[mwMath::Frustum::Near], {0, 0, -1, 4}, "near");
    expectPlane(f.planes[mwMath::Frustum::Far], {0, 0, 1, 5}, "far");

    struct Case {
        glm::vec3 point;
        bool in;
    };
    const Case cases[] = {
        {{0, 0, 0}, true},      // 5 in front
        {{0, 0, 3.9f}, true},   // just past the near plane
        {{0, 0, 4.5f}, false},  // between camera and near plane
        {{0, 0, 6}, false},     // behind the camera
        {{0, 0, -4.9f}, true},  // just before the far plane
        {{0, 0, -5.5f}, false}, // past the far plane
        {{4.9f, 0, 0}, true},   // 45 degrees at distance 5 gives half-width 5
        {{5.1f, 0, 0}, false},
        {{-5.1f, 0, 0}, false},
        {{0, 4.9f, 0}, true},
        {{0, -5.1f, 0}, false},
        {{9.0f, -9.0f, -4.5f}, true}, // near a far corner
        {{9.0f, 10.0f, -4.5f}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inside(f, c.point), c.in) << c.point.x << "," << c.point.y << "," << c.point.z;
    }
    // Sphere rule of the render chunks: visible when every signed distance > -r.
    const glm::vec3 centre(6.0f, 0.0f, 0.0f); // 1/sqrt(2) outside the right plane
    const glm::vec4 right = f.planes[mwMath::Frustum::Right];
    const float distance = glm::dot(glm::vec3(right), centre) + right.w;
    EXPECT_NEAR(distance, -1.0f / std::sqrt(2.0f), 1e-5f);
}

TEST(Frustum, OrthographicPlanesAreTheBox) {
    const glm::mat4 projection = glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, 0.5f, 5.0f);
    mwMath::Frustum f;
    f.calculateFromMatrix(projection);
    expectPlane(f.planes[mwMath::Frustum::Right], {-1, 0, 0, 2}, "right");
    expectPlane(f.planes[mwMath::Frustum::Left], {1, 0, 0, 2}, "left");
    expectPlane(f.planes[mwMath::Frustum::Top], {0, -1, 0, 1}, "top");
    expectPlane(f.planes[mwMath::Frustum::Bottom], {0, 1, 0, 1}, "bottom");
    expectPlane(f.planes[mwMath::Frustum::Near], {0, 0, -1, -0.5f}, "near");
    expectPlane(f.planes[mwMath::Frustum::Far], {0, 0, 1, 5}, "far");
    EXPECT_TRUE(inside(f, {1.9f, 0.9f, -4.9f}));
    EXPECT_FALSE(inside(f, {0, 0, -0.4f}));
    EXPECT_FALSE(inside(f, {2.1f, 0, -1}));
}

TEST(Frustum, ZeroLengthNormalStaysUnnormalised) {
    glm::mat4 m(1.0f);
    // Row 3 equal to row 0: the right plane is all zeros.
    for (int c = 0; c < 4; ++c) {
        m[c][3] = m[c][0];
    }
    mwMath::Frustum f;
    f.calculateFromMatrix(m);
    EXPECT_EQ(f.planes[mwMath::Frustum::Right], glm::vec4(0.0f));
    EXPECT_NEAR(glm::length(glm::vec3(f.planes[mwMath::Frustum::Left])), 1.0f, 1e-6f);
}
