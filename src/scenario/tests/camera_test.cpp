/*
 * Runs the camera through its projection, view and target-following paths on small scenes whose
 * results can be worked out by hand. Positions, rotations and scales are set locally, and
 * root.transform carries them down the tree into the world matrices that the checks read. The
 * scenes run that pass before lateUpdate, which turns the camera and brings its own matrix up to
 * date without a second pass. Cameras look down their local -z, so forward is the negated third
 * column of the model matrix.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "src/scenario/Camera.h"

using NorvaneEngine::Scene::Camera;
using NorvaneEngine::Scene::Object;

namespace {

// Half of this angle has tangent 1, so a lens built with it has a vertical projection term of
// exactly 1.
constexpr float kHalfPi = 1.57079632679f;

// glm indexes the column first, so actual[c][r] is column c, row r.
void expectMatNear(const glm::mat4& actual, const glm::mat4& expected, float tolerance = 1e-5f) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(actual[c][r], expected[c][r], tolerance) << "column " << c << " row " << r;
        }
    }
}

// Compares component by component, so the sign counts: q and -q are the same rotation, yet -q
// fails here. The order is x, y, z, w, while glm's constructor takes w first.
void expectQuatNear(const glm::quat& actual, float x, float y, float z, float w, float tolerance = 1e-6f) {
    EXPECT_NEAR(actual.x, x, tolerance);
    EXPECT_NEAR(actual.y, y, tolerance);
    EXPECT_NEAR(actual.z, z, tolerance);
    EXPECT_NEAR(actual.w, w, tolerance);
}

// Maps clip z from [-1, 1] to the device's [0, 1].
glm::mat4 engineToPlatformNdc() {
    glm::mat4 m(1.0f);
    // Together these give 0.5 * z + 0.5 * w, so after the division by w a depth of -1 becomes 0
    // and 1 stays 1.
    m[2][2] = 0.5f;
    m[3][2] = 0.5f;
    return m;
}

} // namespace

// With near 1 and far 3 the depth terms are -(3 + 1) / (3 - 1) = -2 and -2 * 3 * 1 / (3 - 1) = -3.
// The -1 puts -z into w, so a point at z = -1 gets clip z 2 - 3 = -1 over w = 1, the near end of
// the range.
TEST(CameraTest, ProjectionOfAKnownLens) {
    Camera camera(kHalfPi, 1.0f, 3.0f, 1.0f);
    glm::mat4 expected(0.0f);
    expected[0][0] = 1.0f;
    expected[1][1] = 1.0f;
    expected[2][2] = -2.0f;
    expected[2][3] = -1.0f;
    expected[3][2] = -3.0f;
    expectMatNear(camera.getProjectionMatrix(), expected, 1e-6f);
}

TEST(CameraTest, ProjectionMatchesARightHandedPerspectiveAndMapsDepthToZeroOne) {
    const float fov = 1.0247789f, aspect = 16.0f / 9.0f, zNear = 0.1f, zFar = 500.0f;
    // The camera takes the planes before the aspect ratio, glm takes them after it; all are
    // floats, so a swapped order still compiles.
    Camera camera(fov, zNear, zFar, aspect);
    expectMatNear(camera.getProjectionMatrix(), glm::perspectiveRH_NO(fov, aspect, zNear, zFar), 1e-6f);

    struct Case {
        float viewZ;
        float deviceDepth;
    };
    const Case cases[] = {{-zNear, 0.0f}, {-zFar, 1.0f}};
    const glm::mat4 deviceProjection = engineToPlatformNdc() * camera.getProjectionMatrix();
    for (const Case& c : cases) {
        const glm::vec4 clip = deviceProjection * glm::vec4(0.0f, 0.0f, c.viewZ, 1.0f);
        EXPECT_NEAR(clip.z / clip.w, c.deviceDepth, 1e-5f) << "view z " << c.viewZ;
    }
}

TEST(CameraTest, LensChangesTakeEffectUntilAProjectionOverrideIsSet) {
    Camera camera(kHalfPi, 1.0f, 3.0f, 1.0f);
    // Half this angle has tangent 0.5, so the vertical term is 1 / 0.5 = 2; the aspect ratio of 2
    // then makes the horizontal term 2 / 2 = 1.
    camera.setFoV(2.0f * std::atan(0.5f));
    EXPECT_NEAR(camera.getProjectionMatrix()[1][1], 2.0f, 1e-5f);
    camera.setAspectRatio(2.0f);
    EXPECT_NEAR(camera.getProjectionMatrix()[0][0], 1.0f, 1e-5f);

    glm::mat4 fixed(1.0f);
    fixed[3][0] = 42.0f;
    camera.overwriteProjectionMatrix(fixed);
    // The override must outlast later lens changes and come back unaltered, hence the exact
    // comparison.
    camera.setFoV(0.3f);
    EXPECT_EQ(camera.getProjectionMatrix(), fixed);
}

TEST(CameraTest, ViewIsTheInverseOfTheWorldMatrixUntilOverridden) {
    Object root(Object::TypePlain);
    auto* dolly = new Object(Object::TypePlain);
    auto* camera = new Camera(kHalfPi, 0.1f, 100.0f, 1.0f);
    root.addChild(dolly);
    dolly->addChild(camera);
    dolly->setPosition(glm::vec3(0.0f, 0.0f, 10.0f));
    dolly->setScale(glm::vec3(1.0f, 2.0f, 1.0f)); // not rigid
    // A turn beneath the uneven scale shears the world matrix, so transposing its rotation part
    // would not invert it; the view needs a general inverse.
    camera->setRotation(glm::angleAxis(0.4f, glm::vec3(0.0f, 1.0f, 0.0f)));
    camera->setPosition(glm::vec3(1.0f, 0.0f, 0.0f));
    root.transform(glm::mat4(1.0f), false);

    expectMatNear(camera->getViewMatrix() * camera->getModelMatrix(), glm::mat4(1.0f));
    // A point on the camera's axis ends up straight ahead in view space.
    const glm::vec4 ahead = camera->getModelMatrix() * glm::vec4(0.0f, 0.0f, -5.0f, 1.0f);
    const glm::vec4 inView = camera->getViewMatrix() * ahead;
    EXPECT_NEAR(inView.x, 0.0f, 1e-4f);
    EXPECT_NEAR(inView.z, -5.0f, 1e-4f);

    glm::mat4 fixed(2.0f);
    camera->overwriteViewMatrix(fixed);
    // The move and the new pass would change a computed view, so an equal matrix shows that the
    // override survives both.
    camera->setPosition(glm::vec3(3.0f));
    root.transform(glm::mat4(1.0f), false);
    EXPECT_EQ(camera->getViewMatrix(), fixed);
}

// Straight behind is the degenerate case: the two directions are opposite, their cross product is
// zero, and the axis has to come from the up vector. The result is a half turn about y, with w =
// cos(pi / 2), almost 0.
TEST(CameraTest, LookAtRotationCases) {
    struct Case {
        const char* name;
        glm::vec3 direction;
        glm::quat expected; // (w, x, y, z)
    };
    const Case cases[] = {
        {"straight ahead", glm::vec3(0.0f, 0.0f, -1.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)},
        {"straight behind", glm::vec3(0.0f, 0.0f, 1.0f), glm::quat(-4.371139e-8f, 0.0f, 1.0f, 0.0f)},
        {"to +x", glm::vec3(1.0f, 0.0f, 0.0f), glm::angleAxis(-kHalfPi, glm::vec3(0.0f, 1.0f, 0.0f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        glm::quat q;
        mwMath::lookAtRotation(q, glm::vec3(0.0f, 0.0f, -1.0f), c.direction, glm::vec3(0.0f, 1.0f, 0.0f));
        expectQuatNear(q, c.expected.x, c.expected.y, c.expected.z, c.expected.w);
    }
}

TEST(CameraTest, LookAtKeepsTheCameraUpright) {
    const glm::vec3 directions[] = {glm::normalize(glm::vec3(1.0f, 0.5f, -2.0f)),
                                    glm::normalize(glm::vec3(-3.0f, -1.0f, 0.5f)),
                                    glm::normalize(glm::vec3(0.2f, 0.9f, 0.1f))};
    for (const glm::vec3& direction : directions) {
        glm::quat q;
        mwMath::lookAtRotation(q, glm::vec3(0.0f, 0.0f, -1.0f), direction, glm::vec3(0.0f, 1.0f, 0.0f));
        const glm::vec3 forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
        const glm::vec3 right = q * glm::vec3(1.0f, 0.0f, 0.0f);
        const glm::vec3 up = q * glm::vec3(0.0f, 1.0f, 0.0f);
        EXPECT_NEAR(glm::length(forward - direction), 0.0f, 1e-5f);
        EXPECT_NEAR(right.y, 0.0f, 1e-5f) << "no roll";
        // A level right vector alone would also accept a camera hanging upside down.
        EXPECT_GT(up.y, 0.0f);
    }
}

TEST(CameraTest, LateUpdateFollowsTheTargetOnlyWithATargetType) {
    Object root(Object::TypePlain);
    auto* camera = new Camera(kHalfPi, 0.1f, 100.0f, 1.0f);
    auto* target = new Object(Object::TypePlain);
    root.addChild(camera);
    root.addChild(target);
    target->setPosition(glm::vec3(5.0f, 0.0f, 0.0f));
    camera->setTarget(target);
    root.transform(glm::mat4(1.0f), false);

    camera->lateUpdate();
    // No rotation has been set, and the camera starts with four zeros instead of the identity's w
    // = 1, so equality shows that nothing was written.
    EXPECT_EQ(camera->getRotation(), glm::quat(0.0f, 0.0f, 0.0f, 0.0f)) << "target type 0 changes nothing";

    struct Case {
        const char* name;
        NorvaneEngine::Scene::CameraTarget type;
        glm::vec3 point;
        glm::vec3 forward;
    };
    // The target stays at (5, 0, 0) and the camera at the origin. The point cases must ignore the
    // target, and the object case must ignore its point, which lies on the camera and gives no
    // direction.
    const Case cases[] = {
        {"point ahead", NorvaneEngine::Scene::CameraTargetPoint, glm::vec3(0.0f, 0.0f, -5.0f),
         glm::vec3(0, 0, -1)},
        {"point behind", NorvaneEngine::Scene::CameraTargetPoint, glm::vec3(0.0f, 0.0f, 5.0f),
         glm::vec3(0, 0, 1)},
        {"object at +x", NorvaneEngine::Scene::CameraTargetObject, glm::vec3(0.0f), glm::vec3(1, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera->setCameraTargetType(c.type);
        camera->setTargetPoint(c.point);
        camera->lateUpdate();
        // The matrices are current right away, without another pass.
        const glm::vec3 forward = -glm::vec3(camera->getModelMatrix()[2]);
        const glm::vec3 up = glm::vec3(camera->getModelMatrix()[1]);
        EXPECT_NEAR(glm::length(forward - c.forward), 0.0f, 1e-5f);
        EXPECT_NEAR(glm::length(up - glm::vec3(0.0f, 1.0f, 0.0f)), 0.0f, 1e-5f);
    }
}

// The rig's quarter turn about y makes world +z its local -x, so the camera's local rotation must
// face -x. A world-space rotation stored as the local one would be turned again by the rig and
// face world +x.
TEST(CameraTest, LateUpdateWorksInTheParentsSpace) {
    Object root(Object::TypePlain);
    auto* rig = new Object(Object::TypePlain);
    auto* camera = new Camera(kHalfPi, 0.1f, 100.0f, 1.0f);
    root.addChild(rig);
    rig->addChild(camera);
    rig->setPosition(glm::vec3(10.0f, 0.0f, 0.0f));
    rig->setRotation(glm::angleAxis(kHalfPi, glm::vec3(0.0f, 1.0f, 0.0f)));
    root.transform(glm::mat4(1.0f), false);

    camera->setCameraTargetType(NorvaneEngine::Scene::CameraTargetPoint);
    camera->setTargetPoint(glm::vec3(10.0f, 0.0f, 20.0f)); // world +z of the camera
    camera->lateUpdate();
    const glm::vec3 forward = -glm::vec3(camera->getModelMatrix()[2]);
    EXPECT_NEAR(glm::length(forward - glm::vec3(0.0f, 0.0f, 1.0f)), 0.0f, 1e-5f);
}

// The direction to the point has length 0, and normalising it would bring NaN into the rotation.
// The old one must stay, with x = sin(0.15), about 0.149.
TEST(CameraTest, LateUpdateWithTheTargetOnTheCameraKeepsTheRotation) {
    Object root(Object::TypePlain);
    auto* camera = new Camera(kHalfPi, 0.1f, 100.0f, 1.0f);
    root.addChild(camera);
    const glm::quat rotation = glm::angleAxis(0.3f, glm::vec3(1.0f, 0.0f, 0.0f));
    camera->setRotation(rotation);
    camera->setPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    root.transform(glm::mat4(1.0f), false);
    camera->setCameraTargetType(NorvaneEngine::Scene::CameraTargetPoint);
    camera->setTargetPoint(glm::vec3(1.0f, 2.0f, 3.0f));
    camera->lateUpdate();
    EXPECT_TRUE(std::isfinite(camera->getRotation().w));
    EXPECT_NEAR(camera->getRotation().x, rotation.x, 1e-6f);
}

TEST(CameraTest, DestroyingTheActiveCameraClearsIt) {
    auto* camera = new Camera(kHalfPi, 0.1f, 100.0f, 1.0f);
    Camera other(kHalfPi, 0.1f, 100.0f, 1.0f);
    Camera::active_cam = camera;
    delete camera;
    EXPECT_EQ(Camera::active_cam, nullptr);

    // Destroying a camera may clear the pointer only if it points to that camera.
    Camera::active_cam = &other;
    { Camera bystander(kHalfPi, 0.1f, 100.0f, 1.0f); }
    EXPECT_EQ(Camera::active_cam, &other);
    Camera::active_cam = nullptr;
}
