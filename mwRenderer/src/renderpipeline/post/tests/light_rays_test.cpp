// The light-ray routine without a device: where the light lands on screen and how strongly its rays show
// for lights ahead, aside and behind, and the size of the ray pass after the halving chain.

#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/RoutineTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using mwRenderer::ScreenSpaceLightRaysRoutine;

// A camera at the origin looking down -z, 90 degrees vertically, square, far plane at 50.
mwRenderer::ViewSetup squareView(glm::mat4 const& view = glm::mat4(1.0f)) {
    mwRenderer::ViewSetup setup;
    setup.cameraProjection = glm::perspective(glm::radians(90.0f), 1.0f, 0.5f, 50.0f);
    setup.projection = mwRenderer::getFromEngineToPlatformNDC() * setup.cameraProjection;
    setup.view = view;
    setup.zNear = 0.5f;
    setup.zFar = 50.0f;
    return setup;
}

TEST(LightRayScreenState, PlacesTheLightOnTheFarPlaneAndFadesItTowardsTheSide) {
    struct Case {
        char const* what;
        glm::vec3 travel; // direction the light travels in
        glm::vec2 screen; // expected texture coordinates
        float exposure;   // expected effective exposure of exposure 0.5
    };
    float const s = std::sqrt(0.5f);
    // With a 90-degree square view a direction (x, y, -1) lands at NDC (x, y); texture v grows downwards.
    Case const cases[] = {
        {"straight ahead", {0.0f, 0.0f, 1.0f}, {0.5f, 0.5f}, 0.5f},
        {"45 degrees right", {-s, 0.0f, s}, {1.0f, 0.5f}, 0.5f * s},
        {"up and left", {0.25f, -0.5f, 1.0f}, {0.375f, 0.25f}, 0.5f / std::sqrt(1.0f + 0.0625f + 0.25f)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        mwRenderer::LightRayScreenState const state =
            mwRenderer::computeLightRayScreenState(squareView(), glm::normalize(c.travel), true, 0.5f);
        EXPECT_NEAR(state.screenPosition.x, c.screen.x, 1e-5f);
        EXPECT_NEAR(state.screenPosition.y, c.screen.y, 1e-5f);
        EXPECT_NEAR(state.effectiveExposure, c.exposure, 1e-5f);
        // On the far plane: depth 1 in platform NDC.
        EXPECT_NEAR(state.lightDepth, 1.0f, 1e-5f);
    }
}

TEST(LightRayScreenState, GivesNoExposureForALightBesideOrBehindTheCamera) {
    for (glm::vec3 travel : {glm::vec3(0.0f, 0.0f, -1.0f), glm::vec3(1.0f, 0.0f, 0.0f),
                             glm::vec3(0.0f, 0.3f, -1.0f), glm::vec3(0.0f)}) {
        mwRenderer::LightRayScreenState const state =
            mwRenderer::computeLightRayScreenState(squareView(), travel, true, 0.3f);
        EXPECT_EQ(state.effectiveExposure, 0.0f) << travel.x << " " << travel.y << " " << travel.z;
        EXPECT_LE(state.lightDepth, 1.0f);
    }
}

TEST(LightRayScreenState, FollowsTheCameraRotation) {
    // The camera turned 90 degrees to the left (looking down -x): a light travelling along +x is ahead.
    glm::mat4 const cameraToWorld =
        glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    mwRenderer::LightRayScreenState const state = mwRenderer::computeLightRayScreenState(
        squareView(glm::inverse(cameraToWorld)), glm::vec3(1.0f, 0.0f, 0.0f), true, 0.3f);
    EXPECT_NEAR(state.effectiveExposure, 0.3f, 1e-5f);
    EXPECT_NEAR(state.screenPosition.x, 0.5f, 1e-5f);
    EXPECT_NEAR(state.screenPosition.y, 0.5f, 1e-5f);
}

TEST(LightRayScreenState, PositionModeProjectsTheNegatedVectorAsAPoint) {
    // The point (1, 0, -2) stored negated: 45 degrees... x / -z = 0.5, so NDC x 0.5 and u 0.75.
    mwRenderer::LightRayScreenState const state =
        mwRenderer::computeLightRayScreenState(squareView(), glm::vec3(-1.0f, 0.0f, 2.0f), false, 1.0f);
    EXPECT_NEAR(state.screenPosition.x, 0.75f, 1e-5f);
    EXPECT_NEAR(state.screenPosition.y, 0.5f, 1e-5f);
    EXPECT_NEAR(state.effectiveExposure, 2.0f / std::sqrt(5.0f), 1e-5f);
    EXPECT_LT(state.lightDepth, 1.0f);
}

class LightRaysSetup : public routinetest::RoutineTest {};

TEST_F(LightRaysSetup, RayPassSizeHalvesPerStepAndNeverReachesZero) {
    struct Case {
        std::uint32_t width, height;
        unsigned long steps;
        std::uint32_t rayWidth, rayHeight;
    };
    Case const cases[] = {
        {1920, 1080, 3, 240, 135}, {3840, 2160, 1, 1920, 1080}, {1, 1, 3, 1, 1},
        {5, 3, 3, 1, 1},           {64, 1, 2, 16, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ScreenSpaceLightRaysRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, c.steps);
        mwRenderer::RenderRoutineInitContext context = this->context();
        context.renderWidth = c.width;
        context.renderHeight = c.height;
        routine.initialize(context);
        EXPECT_EQ(routine.getDownsamplePasses().size(), c.steps);
        EXPECT_EQ(routine.getDownsampledWidth(), c.rayWidth);
        EXPECT_EQ(routine.getDownsampledHeight(), c.rayHeight);
        routine.deinitialize();
    }
}

TEST_F(LightRaysSetup, SettersStoreWithoutTouchingTheDevice) {
    ScreenSpaceLightRaysRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, 1);
    glm::vec3 vector;
    bool direction = false;
    routine.getLightInfo(vector, direction);
    EXPECT_EQ(vector, glm::vec3(0.0f, 0.0f, -1.0f));
    EXPECT_TRUE(direction);
    EXPECT_EQ(routine.getSampleCount(), 64u);
    EXPECT_FLOAT_EQ(routine.getSampleDensity(), 0.3f);
    EXPECT_FLOAT_EQ(routine.getSampleWeight(), 0.8f);
    EXPECT_FLOAT_EQ(routine.getDistanceDecay(), 0.95f);
    EXPECT_FLOAT_EQ(routine.getExposure(), 0.3f);
    routine.setLightInfo({1.0f, 2.0f, 3.0f}, false);
    routine.setSampleCount(16);
    routine.setSampleDensity(0.5f);
    routine.setSampleWeight(0.25f);
    routine.setDistanceDecay(0.9f);
    routine.setExposure(2.0f);
    routine.getLightInfo(vector, direction);
    EXPECT_EQ(vector, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_FALSE(direction);
    EXPECT_EQ(routine.getSampleCount(), 16u);
    EXPECT_FLOAT_EQ(routine.getSampleDensity(), 0.5f);
    EXPECT_FLOAT_EQ(routine.getSampleWeight(), 0.25f);
    EXPECT_FLOAT_EQ(routine.getDistanceDecay(), 0.9f);
    EXPECT_FLOAT_EQ(routine.getExposure(), 2.0f);
    EXPECT_STREQ(routine.getID(), "ScreenSpaceLightRaysRoutine");
    EXPECT_EQ(routine.getID(), ScreenSpaceLightRaysRoutine::s_routineID);
}

// The count the routine keeps is the one it draws with, 1 to 256, so a saved parameter file holds it.
TEST_F(LightRaysSetup, TheSampleCountStaysInItsRange) {
    ScreenSpaceLightRaysRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, 1);
    struct Case {
        unsigned int given;
        unsigned int kept;
    };
    for (Case const& c : {Case{0, 1}, Case{1, 1}, Case{256, 256}, Case{1024, 256}, Case{0xFFFFFFFFu, 256}}) {
        routine.setSampleCount(c.given);
        EXPECT_EQ(routine.getSampleCount(), c.kept) << c.given;
    }
}

} // namespace
