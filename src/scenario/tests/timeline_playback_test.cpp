// A camera flight played frame by frame: a keyframe channel flies camera A, a cut switches to camera B,
// a zoom changes B's field of view, and the loop comes back to A at frame 0.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>

#include "src/scenario/Animator.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Object.h"
#include "src/scenario/SceneEvent.h"

using namespace NorvaneEngine::Scene;

namespace {

constexpr int kFrames = 3000;
constexpr float kDuration = kFrames / 60.0f; // 50 s
const float kStep = 1.0f / 60.0f;

struct Flight {
    Flight() {
        root.addChild(camA);
        root.addChild(camB);
        camB->setPosition(glm::vec3(100.0f, 0.0f, 0.0f));

        std::vector<SceneFrame*> frames;
        for (int f = 0; f < kFrames; ++f) {
            frames.push_back(new SceneFrame());
        }
        frames[0]->addEvent(new TimelineCamChangeEvent(camA, 0));
        frames[1500]->addEvent(new TimelineCamChangeEvent(camB, 1500));
        for (int f = 2000; f < 2060; ++f) {
            auto* zoom = new TimelineFOVChangeEvent(camB, static_cast<size_t>(f));
            zoom->setTimes(2000.0f / 60.0f, 2060.0f / 60.0f);
            zoom->setValues(0.8f, 0.4f);
            frames[f]->addEvent(zoom);
        }

        auto* channel = new AnimationChannel();
        channel->target = camA;
        channel->translationKeys = {{0.0f, glm::vec3(0.0f)}, {kDuration, glm::vec3(0.0f, 0.0f, -3000.0f)}};
        channel->rotationKeys = {
            {0.0f, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)},
            {kDuration, glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f))}};
        std::vector<AnimationChannel*> channels{channel};

        std::vector<AnimationFrame*> animationFrames(kFrames, nullptr);
        animationFrames[0] = new AnimationFrame();
        animationFrames[0]->events = {{AnimationEvent::Stop, 0}, {AnimationEvent::Start, 0}};

        animator = std::make_unique<mwGfx::Animator>(frames, channels, animationFrames, kFrames, 1000);
        Camera::active_cam = camA;
        root.transform(glm::mat4(1.0f), false);
    }
    ~Flight() { Camera::active_cam = nullptr; }

    void step() {
        animator->nextFrame(kStep);
        root.transform(glm::mat4(1.0f), false);
    }

    Object root{Object::TypePlain};
    Camera* camA = new Camera(1.0f, 0.1f, 5000.0f, 16.0f / 9.0f);
    Camera* camB = new Camera(0.8f, 0.1f, 5000.0f, 16.0f / 9.0f);
    std::unique_ptr<mwGfx::Animator> animator;
};

} // namespace

TEST(TimelinePlaybackTest, FlightCutZoomAndLoop) {
    Flight flight;
    struct Expect {
        int step;
        uint64_t frame;
        bool onB;
        float fovB;
    };
    const Expect table[] = {
        {1, 1, false, 0.8f},      {600, 600, false, 0.8f},  {1499, 1498, false, 0.8f},
        {1510, 1509, true, 0.8f}, {2030, 2029, true, 0.6f}, {2100, 2099, true, 0.4f},
        {2999, 2998, true, 0.4f},
    };
    int step = 0;
    for (const Expect& e : table) {
        while (step < e.step) {
            flight.step();
            ++step;
        }
        SCOPED_TRACE(testing::Message() << "step " << step);
        EXPECT_EQ(flight.animator->currentFrame(), e.frame);
        EXPECT_EQ(Camera::active_cam, e.onB ? flight.camB : flight.camA);
        EXPECT_NEAR(flight.camB->getFoV(), e.fovB, 0.01f);

        // Camera A flies at 60 units per second of timeline time down -z, turning towards -x.
        const float t = flight.animator->frameTime();
        const glm::mat4 view = flight.camA->getViewMatrix();
        const glm::vec4 eye = glm::inverse(view) * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        EXPECT_NEAR(eye.z, -60.0f * t, 0.05f);
        const glm::vec3 forward = -glm::vec3(flight.camA->getModelMatrix()[2]);
        const float angle = glm::radians(90.0f) * t / kDuration;
        EXPECT_NEAR(forward.x, -std::sin(angle), 1e-3f);
        EXPECT_NEAR(forward.z, -std::cos(angle), 1e-3f);
    }

    // Run to the end of the loop: it wraps to frame 0, where the cut back to A sits.
    while (flight.animator->loopCount() == 0 && step < 3100) {
        flight.step();
        ++step;
    }
    EXPECT_EQ(flight.animator->loopCount(), 1u);
    EXPECT_EQ(flight.animator->currentFrame(), 0u);
    EXPECT_EQ(Camera::active_cam, flight.camA);
    EXPECT_NEAR(flight.camA->getModelMatrix()[3].z, 0.0f, 1e-5f);

    // Leaving frame 0 again restarts the channel without stacking a second copy.
    flight.step();
    EXPECT_EQ(flight.animator->getActiveAnimations().size(), 1u);
    EXPECT_EQ(flight.animator->currentFrame(), 1u);
}

TEST(TimelinePlaybackTest, JumpAndPauseAsTheRunUsesThem) {
    Flight flight;
    flight.animator->jumpToFrame(2100);
    flight.root.transform(glm::mat4(1.0f), false);
    EXPECT_EQ(flight.animator->currentFrame(), 2100u) << "35 s is exact in single precision";
    // The jump integrated every frame on the way: the cut and the zoom have happened.
    EXPECT_EQ(Camera::active_cam, flight.camB);
    EXPECT_NEAR(flight.camB->getFoV(), 0.4f, 1e-6f);

    // A paused animator is simply not advanced by its owner; the picture stays.
    flight.animator->pause();
    const glm::mat4 before = flight.camA->getViewMatrix();
    for (int i = 0; i < 10; ++i) {
        if (!flight.animator->isPaused()) {
            flight.step();
        }
    }
    EXPECT_EQ(flight.animator->currentFrame(), 2100u);
    EXPECT_EQ(flight.camA->getViewMatrix(), before);
    flight.animator->resume();
    flight.step();
    EXPECT_GT(flight.animator->frameTime(), 35.0f);
    flight.step();
    EXPECT_EQ(flight.animator->currentFrame(), 2101u);
}
