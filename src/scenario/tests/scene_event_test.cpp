/*
 * Checks timeline events one at a time by setting a time window and values, calling apply with a
 * time and a frame fraction, and reading the result back from the target object or camera.
 * Translation, scaling, rotation and field of view blend by where the time lies in the window, a
 * camera change ignores the time, and visibility goes by the fraction. Most targets are locals of
 * their test, but the active camera is a static pointer shared by the whole program, so the test
 * that sets it also clears it. The last test covers the container that holds a frame's events.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/scenario/Camera.h"
#include "src/scenario/Object.h"
#include "src/scenario/SceneEvent.h"

using namespace NorvaneEngine::Scene;

namespace {

// Takes the expected parts as x, y, z, w, whereas the glm::quat constructor used in the tables
// takes w first. A tolerance of 0 demands exact equality.
void expectQuatNear(const glm::quat& actual, float x, float y, float z, float w, float tolerance = 1e-6f) {
    EXPECT_NEAR(actual.x, x, tolerance);
    EXPECT_NEAR(actual.y, y, tolerance);
    EXPECT_NEAR(actual.z, z, tolerance);
    EXPECT_NEAR(actual.w, w, tolerance);
}

} // namespace

TEST(SceneEventTest, InterpolatingEventsFollowTheirWindow) {
    struct Case {
        float start, end, time;
        float expectedX;
        bool inside;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The window includes its start and excludes its end: in 2..4, time 3 gives (3 - 2) / (4 - 2)
    // = 0.5 and so x = 5, while time 4 already returns false yet still leaves the end value 10.
    // The empty window 2..2 jumps straight to the end value at time 2, and a NaN time must not
    // leak into the result.
    const Case cases[] = {
        {2.0f, 4.0f, 1.0f, 0.0f, false},  {2.0f, 4.0f, 2.0f, 0.0f, true},   {2.0f, 4.0f, 3.0f, 5.0f, true},
        {2.0f, 4.0f, 4.0f, 10.0f, false}, {2.0f, 4.0f, 9.0f, 10.0f, false}, {2.0f, 2.0f, 1.999f, 0.0f, false},
        {2.0f, 2.0f, 2.0f, 10.0f, false}, {2.0f, 4.0f, nan, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.start << ".." << c.end << " at " << c.time);
        Object object(Object::TypePlain);
        TimelineTranslationEvent event(&object, 0);
        event.setTimes(c.start, c.end);
        event.setValues(glm::vec3(0.0f), glm::vec3(10.0f, 0.0f, 0.0f));
        // The fraction stays 0.5 in every row while the expected x varies, so the blend has to
        // come from the time alone.
        EXPECT_EQ(event.apply(c.time, 0.5f), c.inside);
        EXPECT_FLOAT_EQ(object.getPosition().x, c.expectedX);

        Object scaled(Object::TypePlain);
        TimelineScalingEvent scaling(&scaled, 0);
        scaling.setTimes(c.start, c.end);
        scaling.setValues(glm::vec3(0.0f), glm::vec3(10.0f, 0.0f, 0.0f));
        EXPECT_EQ(scaling.apply(c.time, 0.5f), c.inside);
        EXPECT_FLOAT_EQ(scaled.getScale().x, c.expectedX);
    }
}

TEST(SceneEventTest, TypesTimingAndDefaults) {
    Object object(Object::TypePlain);
    Camera camera(1.0f, 0.1f, 10.0f, 1.0f);
    TimelineTranslationEvent translation(&object, 3);
    TimelineScalingEvent scaling(&object, 3);
    TimelineRotationEvent rotation(&object, 3);
    TimelineFOVChangeEvent fov(&camera, 3);
    TimelineCamChangeEvent cut(&camera, 3);
    TimelineVisibilityEvent visibility(&object, true, 3);
    TimelineCameraTranslationEvent cameraTranslation(&camera, 3);
    const struct {
        const TimelineEvent* event;
        uint32_t type;
    } kinds[] = {{&translation, 1}, {&scaling, 2},    {&rotation, 3},         {&fov, 4},
                 {&cut, 5},         {&visibility, 6}, {&cameraTranslation, 8}};
    for (const auto& kind : kinds) {
        EXPECT_EQ(kind.event->type(), kind.type);
        EXPECT_EQ(kind.event->timing(0), -1.0f);
        EXPECT_EQ(kind.event->timing(1), -1.0f);
        EXPECT_EQ(kind.event->getFrameIndex(), 3u);
    }
    EXPECT_EQ(scaling.getStartValue(), glm::vec3(1.0f));
    // The default start rotation is compared exactly and is not of unit length: its squared length
    // is 2.
    expectQuatNear(rotation.getStartValue(), 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    EXPECT_EQ(fov.getEndValue(), 90.0f);

    translation.setTimes(1.5f, 2.5f);
    EXPECT_EQ(translation.timing(0), 1.5f);
    EXPECT_EQ(translation.timing(1), 2.5f);
}

TEST(SceneEventTest, RotationBlendsComponentwiseAndNormalises) {
    struct Case {
        const char* name;
        glm::quat start, end; // (w, x, y, z)
        float ex, ey, ez, ew;
    };
    // Each row is sampled halfway. For the quarter turn the blend is z = 0.5, w = 0.5 with length
    // 0.7071, and dividing by that length gives 0.7071 for both.
    const Case cases[] = {
        {"quarter turn", glm::quat(1, 0, 0, 0), glm::quat(0, 0, 0, 1), 0.0f, 0.0f, 0.7071068f, 0.7071068f},
        // No hemisphere correction: q and -q cancel, which gives the identity.
        {"opposite signs", glm::quat(0.5f, 0.5f, 0.5f, 0.5f), glm::quat(-0.5f, -0.5f, -0.5f, -0.5f), 0.0f,
         0.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Object object(Object::TypePlain);
        TimelineRotationEvent event(&object, 0);
        event.setTimes(0.0f, 2.0f);
        event.setValues(c.start, c.end);
        EXPECT_TRUE(event.apply(1.0f, 0.0f));
        expectQuatNear(object.getRotation(), c.ex, c.ey, c.ez, c.ew);
    }
}

TEST(SceneEventTest, FieldOfViewGoesToTheCameraUnchanged) {
    Camera camera(1.0f, 0.1f, 10.0f, 1.0f);
    TimelineFOVChangeEvent event(&camera, 0);
    event.setTimes(0.0f, 1.0f);
    event.setValues(0.5f, 1.5f);
    // A quarter of the way from 0.5 to 1.5 is 0.5 + 0.25 * 1.0 = 0.75.
    EXPECT_TRUE(event.apply(0.25f, 0.0f));
    EXPECT_FLOAT_EQ(camera.getFoV(), 0.75f);

    TimelineFOVChangeEvent orphan(nullptr, 0);
    EXPECT_FALSE(orphan.apply(0.5f, 1.0f));
}

TEST(SceneEventTest, CameraChangeActivatesItsCameraWhateverTheTime) {
    Camera first(1.0f, 0.1f, 10.0f, 1.0f);
    Camera second(1.0f, 0.1f, 10.0f, 1.0f);
    TimelineCamChangeEvent cut(&second, 0);
    cut.setTimes(5.0f, 6.0f);
    // The times fall before, inside and after the window 5..6. Resetting the active camera on each
    // pass makes every apply prove the switch anew.
    for (float time : {0.0f, 5.5f, 100.0f}) {
        Camera::active_cam = &first;
        EXPECT_TRUE(cut.apply(time, 0.0f));
        EXPECT_EQ(Camera::active_cam, &second);
    }
    TimelineCamChangeEvent orphan(nullptr, 0);
    EXPECT_FALSE(orphan.apply(0.0f, 0.0f));
    EXPECT_EQ(Camera::active_cam, &second);
    // Both cameras are locals, so the static pointer must not keep naming one of them when later
    // tests run.
    Camera::active_cam = nullptr;
}

TEST(SceneEventTest, VisibilityActsOnceTheFrameIsCompleteAndOnlyOnItsTarget) {
    struct Case {
        float fraction;
        bool hidden;
    };
    // NaN counts as a complete frame. A condition written as fraction >= 1 would be false for NaN
    // and break the last row.
    const Case cases[] = {
        {0.0f, false}, {0.99f, false}, {1.0f, true}, {std::numeric_limits<float>::quiet_NaN(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        Object parent(Object::TypePlain);
        auto* child = new Object(Object::TypePlain);
        parent.addChild(child);
        TimelineVisibilityEvent hide(&parent, false, 0);
        // The return value is false even in the rows where the event does hide its target, so it
        // cannot be used to tell whether something changed.
        EXPECT_FALSE(hide.apply(0.0f, c.fraction));
        EXPECT_EQ(parent.isVisible(), !c.hidden);
        EXPECT_TRUE(child->isVisible());
    }
}

TEST(SceneEventTest, SceneFrameKeepsOrderAndOwnsItsEvents) {
    Object object(Object::TypePlain);
    SceneFrame frame;
    auto* a = new TimelineTranslationEvent(&object, 0);
    auto* b = new TimelineTranslationEvent(&object, 0);
    auto* c = new TimelineTranslationEvent(&object, 0);
    frame.addEvent(a);
    frame.addEvent(b);
    frame.addEvent(c);
    frame.removeEvent(a);
    EXPECT_EQ(frame.getEvents(), (std::vector<TimelineEvent*>{b, c}));
    TimelineTranslationEvent stranger(&object, 0);
    // Removing an event that was never added must leave the list as it is.
    frame.removeEvent(&stranger);
    EXPECT_EQ(frame.getEvents().size(), 2u);
    delete a; // removed events are not destroyed by the frame
}
