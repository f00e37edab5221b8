/*
 * Drives an animator over small timelines and checks which frames it integrates, at what time and
 * with what fraction, then tests keyframe sampling without an animator. One group of tests puts a
 * recording event into the scene frames, advances the clock and compares the log with the expected
 * frames, clearing the log to isolate a single step. Others let real events and channels change
 * objects and read the objects back. The central rule is that a forward step completes the frames
 * it leaves and then evaluates the new current one; the timeline wrap and an empty animation frame
 * list are the exceptions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "src/scenario/Animator.h"
#include "src/scenario/Object.h"
#include "src/scenario/SceneEvent.h"

using mwGfx::ActiveAnimation;
using mwGfx::Animator;
using NorvaneEngine::Scene::AnimationChannel;
using NorvaneEngine::Scene::AnimationEvent;
using NorvaneEngine::Scene::AnimationFrame;
using NorvaneEngine::Scene::Object;
using NorvaneEngine::Scene::SceneFrame;
using NorvaneEngine::Scene::TimelineEvent;

namespace {

// The length of one timeline frame. A float cannot hold 1/60 exactly, and summing it step by step
// adds further rounding, which is why frames can repeat or be skipped.
const float kStep = 1.0f / 60.0f;

struct Integration {
    uint64_t frame;
    float time;
    float fraction;
};

// Records every evaluation of its scene frame.
class RecordingEvent : public TimelineEvent {
public:
    RecordingEvent(std::vector<Integration>* log, size_t frame) : TimelineEvent(frame), log(log) {}
    // Seven is not a value of TimelineEvent::EventType, so this event cannot be taken for a
    // built-in one.
    uint32_t type() const override { return 7; }
    float timing(const size_t&) const override { return -1.0f; }
    bool apply(const float& time, const float& fraction) override {
        // Logs the frame number given at construction, so the log shows whose events ran and not
        // what the animator reports as current.
        log->push_back({frameIndex, time, fraction});
        return false;
    }

private:
    std::vector<Integration>* log;
};

std::vector<uint64_t> framesOf(const std::vector<Integration>& log) {
    std::vector<uint64_t> frames;
    for (const Integration& i : log) {
        frames.push_back(i.frame);
    }
    return frames;
}

// An animator of `length` frames whose every scene frame holds one recording event, with one (empty)
// animation frame per timeline frame unless told otherwise.
struct RecordingTimeline {
    explicit RecordingTimeline(int length, bool withAnimationFrames = true) {
        std::vector<SceneFrame*> frames;
        for (int f = 0; f < length; ++f) {
            auto* frame = new SceneFrame();
            frame->addEvent(new RecordingEvent(&log, static_cast<size_t>(f)));
            frames.push_back(frame);
        }
        std::vector<AnimationChannel*> channels;
        std::vector<AnimationFrame*> animationFrames;
        if (withAnimationFrames) {
            // A null entry is a frame without animation events. The length of the list still
            // matters: when it is empty, passed frames are not caught up.
            animationFrames.assign(static_cast<size_t>(length), nullptr);
        }
        animator = std::make_unique<Animator>(frames, channels, animationFrames, length, 1000);
    }
    // The events hold a pointer to this member, so it is declared before the animator and
    // destroyed after it. For the same reason the struct must stay where it was built; after a
    // move the events would still write to the old log.
    std::vector<Integration> log;
    std::unique_ptr<Animator> animator;
};

} // namespace

TEST(AnimatorTest, ConstructorTakesTheListsOver) {
    std::vector<SceneFrame*> frames{new SceneFrame(), new SceneFrame()};
    std::vector<AnimationChannel*> channels{new AnimationChannel()};
    std::vector<AnimationFrame*> animationFrames{nullptr, new AnimationFrame()};
    Animator animator(frames, channels, animationFrames, 2, 10);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(channels.empty());
    EXPECT_TRUE(animationFrames.empty());
    EXPECT_EQ(animator.frameCount(), 2u);
    // The last constructor argument is 10, yet the maximum reported here is the timeline length of
    // 2.
    EXPECT_EQ(animator.maxFrameCount(), 2u);
    EXPECT_EQ(animator.currentFrame(), 0u);
    EXPECT_EQ(animator.loopCount(), 0u);
    EXPECT_FALSE(animator.isPaused());
}

TEST(AnimatorTest, ZeroLengthTimelineNeverMoves) {
    std::vector<Integration> log;
    std::vector<SceneFrame*> frames;
    for (size_t f = 0; f < 3; ++f) {
        frames.push_back(new SceneFrame());
        frames.back()->addEvent(new RecordingEvent(&log, f));
    }
    std::vector<AnimationChannel*> channels;
    std::vector<AnimationFrame*> animationFrames;
    // Three scene frames exist, but the length of zero decides: no step, rewind or jump moves the
    // clock, counts a loop or runs an event.
    Animator animator(frames, channels, animationFrames, 0, 1000);

    animator.nextFrame(kStep);
    animator.nextFrame(1.0f);
    animator.prevFrame(kStep);
    animator.jumpToFrame(2);
    EXPECT_EQ(animator.currentFrame(), 0u);
    EXPECT_EQ(animator.frameTime(), 0.0f);
    EXPECT_EQ(animator.loopCount(), 0u);
    EXPECT_TRUE(log.empty());
}

TEST(AnimatorTest, FixedStepsInSinglePrecision) {
    // Frame after each step of 1/60 s from time 0; the time is rounded to float at every step, so
    // frame 41 is shown twice and frame 254 is skipped.
    struct Case {
        int step;
        uint64_t frame;
    };
    // Keep the entries sorted by step. The loop compares only cases[next], so an entry out of
    // order would block those after it, and the size check at the end would fail.
    const Case cases[] = {{1, 1},     {2, 2},     {40, 40},   {41, 41},   {42, 41},   {43, 42},
                          {253, 252}, {254, 253}, {255, 255}, {256, 256}, {600, 600}, {2999, 2998}};
    // More frames than the loop has steps, so the wrap cannot interfere.
    RecordingTimeline timeline(5000);
    Animator& animator = *timeline.animator;
    size_t next = 0;
    for (int step = 1; step <= 2999 && next < std::size(cases); ++step) {
        animator.nextFrame(kStep);
        if (step <= 41) {
            ASSERT_EQ(animator.currentFrame(), static_cast<uint64_t>(step)) << "one frame per step up to 41";
        }
        if (cases[next].step == step) {
            EXPECT_EQ(animator.currentFrame(), cases[next].frame) << "step " << step;
            ++next;
        }
        if (step == 255) {
            // 255 / 60 is 4.25, which a float holds exactly; the accumulated time meets the true
            // value at this step.
            EXPECT_EQ(animator.frameTime(), 4.25f);
        }
    }
    EXPECT_EQ(next, std::size(cases));
}

TEST(AnimatorTest, EachStepCompletesTheFrameItLeavesThenEvaluatesTheNewOne) {
    RecordingTimeline timeline(1000);
    Animator& animator = *timeline.animator;
    animator.nextFrame(kStep);
    ASSERT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{0, 1}));
    // The frame that was left gets exactly 1. The new frame has only just begun, and rounding may
    // put its fraction slightly off 0, hence the tolerance.
    EXPECT_EQ(timeline.log[0].fraction, 1.0f);
    EXPECT_NEAR(timeline.log[1].fraction, 0.0f, 1e-5f);
    EXPECT_EQ(timeline.log[1].time, kStep);

    // The 42nd step stays on frame 41: only frame 41 is evaluated again, nearly complete.
    for (int step = 2; step <= 41; ++step) {
        animator.nextFrame(kStep);
    }
    timeline.log.clear();
    animator.nextFrame(kStep);
    ASSERT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{41}));
    EXPECT_GT(timeline.log[0].fraction, 0.99f);
    EXPECT_LT(timeline.log[0].fraction, 1.0f);

    // The 255th step jumps from 253 to 255; the skipped frame 254 is caught up and completed.
    for (int step = 43; step <= 254; ++step) {
        animator.nextFrame(kStep);
    }
    timeline.log.clear();
    animator.nextFrame(kStep);
    ASSERT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{253, 254, 255}));
    EXPECT_EQ(timeline.log[0].fraction, 1.0f);
    EXPECT_EQ(timeline.log[1].fraction, 1.0f);
    EXPECT_NEAR(timeline.log[2].fraction, 0.0f, 1e-5f);
}

TEST(AnimatorTest, FramesTheClockHasLeftAreAlwaysComplete) {
    // Single-precision rounding of the time and of the frame start must not leave a passed frame short
    // of completion (a visibility event there would never act).
    RecordingTimeline timeline(4000);
    // 3500 steps stay below the 4000 frames. A wrap would break the check, because it integrates
    // the frame it leaves with fraction 0.
    for (int step = 0; step < 3500; ++step) {
        timeline.log.clear();
        timeline.animator->nextFrame(kStep);
        const uint64_t current = timeline.animator->currentFrame();
        for (const Integration& i : timeline.log) {
            if (i.frame != current) {
                // The comparison is exact because TimelineVisibilityEvent waits for fraction >= 1;
                // a value of 0.9999 would not trigger it.
                ASSERT_EQ(i.fraction, 1.0f) << "frame " << i.frame << " left at step " << step + 1;
            }
        }
    }
}

TEST(AnimatorTest, SeveralFramesInOneAdvanceAreEachIntegratedOnce) {
    RecordingTimeline timeline(100);
    // The extra millisecond keeps the time clear of the frame boundary: 60 * (5 / 60 + 0.001) is
    // 5.06, which is frame 5 whichever way the sum rounds.
    timeline.animator->nextFrame(5.0f / 60.0f + 0.001f);
    EXPECT_EQ(timeline.animator->currentFrame(), 5u);
    EXPECT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(timeline.log[i].fraction, 1.0f);
    }
}

TEST(AnimatorTest, WrapAtTheTimelineLength) {
    RecordingTimeline timeline(1000);
    Animator& animator = *timeline.animator;
    animator.jumpToFrame(1000); // lands on 999 without a loop
    ASSERT_EQ(animator.currentFrame(), 999u);
    ASSERT_EQ(animator.loopCount(), 0u);

    timeline.log.clear();
    animator.nextFrame(kStep);
    EXPECT_EQ(animator.currentFrame(), 0u);
    EXPECT_EQ(animator.loopCount(), 1u);
    // The clock restarts at exactly zero; whatever part of the step reached past the end is not
    // carried over.
    EXPECT_EQ(animator.frameTime(), 0.0f);
    // The frame left is integrated once more at time 0, then frame 0.
    ASSERT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{999, 0}));
    // A wrap does not complete the last frame. It is evaluated at the new time with fraction 0, so
    // an event that waits for fraction 1 does not act in this step.
    EXPECT_EQ(timeline.log[0].time, 0.0f);
    EXPECT_EQ(timeline.log[0].fraction, 0.0f);
    EXPECT_EQ(timeline.log[1].fraction, 0.0f);

    animator.nextFrame(kStep);
    EXPECT_EQ(animator.currentFrame(), 1u);
    EXPECT_EQ(animator.loopCount(), 1u);
}

TEST(AnimatorTest, AdvanceAcrossTheWrapCatchesUpToTheEndOnly) {
    RecordingTimeline timeline(10);
    Animator& animator = *timeline.animator;
    animator.jumpToFrame(8);
    ASSERT_EQ(animator.currentFrame(), 8u);
    timeline.log.clear();
    // Three frames on from 8 would be 11, one past the length of 10, but the animator lands on 0
    // and not on 1. Frame 9 is still caught up before the wrap.
    animator.nextFrame(3.0f * kStep);
    EXPECT_EQ(animator.currentFrame(), 0u);
    EXPECT_EQ(animator.loopCount(), 1u);
    EXPECT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{8, 9, 0}));
}

TEST(AnimatorTest, JumpToFrame) {
    struct Case {
        size_t target;
        uint64_t frame;
        uint64_t loops;
    };
    // A jump can land one frame short: 17 gives 16 and 500 gives 499, while 18 is met. Target 1000
    // equals the length and still ends on 999 without a loop; 1001 wraps to 0 and counts one.
    const Case cases[] = {{0, 0, 0}, {17, 16, 0}, {18, 18, 0}, {500, 499, 0}, {1000, 999, 0}, {1001, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Each case needs a new timeline, since the position and the loop count would otherwise
        // carry over.
        RecordingTimeline timeline(1000);
        timeline.animator->jumpToFrame(c.target);
        EXPECT_EQ(timeline.animator->currentFrame(), c.frame);
        EXPECT_EQ(timeline.animator->loopCount(), c.loops);
    }
}

TEST(AnimatorTest, JumpForwardIntegratesThePassedFrames) {
    RecordingTimeline timeline(100);
    // A jump forward treats the frames in between like one long step, so their events take effect.
    // endLoop, by contrast, runs none.
    timeline.animator->jumpToFrame(4);
    EXPECT_EQ(timeline.animator->currentFrame(), 4u);
    EXPECT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(AnimatorTest, EndLoopRestartsWithoutApplyingTheSkippedFrames) {
    RecordingTimeline timeline(1000);
    Animator& animator = *timeline.animator;
    animator.jumpToFrame(500);
    timeline.log.clear();
    animator.endLoop();
    EXPECT_EQ(animator.loopCount(), 1u);
    EXPECT_EQ(animator.currentFrame(), 0u);
    EXPECT_EQ(animator.frameTime(), 0.0f);
    EXPECT_TRUE(timeline.log.empty());

    animator.nextFrame(kStep);
    // endLoop put the clock on frame 0 without evaluating it, so the entry for frame 0 comes from
    // this step leaving it.
    ASSERT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(timeline.log[0].fraction, 1.0f);
}

TEST(AnimatorTest, PrevFrame) {
    RecordingTimeline timeline(1000);
    Animator& animator = *timeline.animator;
    // Stepping back at time 0 stays there; it neither wraps to the end nor lowers the loop count.
    animator.prevFrame(kStep);
    EXPECT_EQ(animator.currentFrame(), 0u);
    EXPECT_EQ(animator.loopCount(), 0u);
    EXPECT_EQ(animator.frameTime(), 0.0f);

    animator.jumpToFrame(10);
    ASSERT_EQ(animator.currentFrame(), 10u);
    timeline.log.clear();
    animator.prevFrame(kStep);
    EXPECT_EQ(animator.currentFrame(), 9u);
    // Only the frame arrived at is evaluated. Frame 10, the one left, gets no call, so stepping
    // back does not complete it.
    EXPECT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{9}));
}

TEST(AnimatorTest, PauseIsOnlyAFlag) {
    RecordingTimeline timeline(100);
    Animator& animator = *timeline.animator;
    animator.pause();
    EXPECT_TRUE(animator.isPaused());
    // nextFrame does not look at the flag, so whoever drives the animator has to test isPaused
    // first.
    animator.nextFrame(kStep); // called directly it still moves
    EXPECT_EQ(animator.currentFrame(), 1u);
    animator.resume();
    EXPECT_FALSE(animator.isPaused());
}

TEST(AnimatorTest, WithoutAnimationFramesOnlyTheCurrentFrameIsIntegrated) {
    // With the empty list, frames 0 to 2 are passed without being integrated, and their events do
    // not run.
    RecordingTimeline timeline(100, false);
    timeline.animator->nextFrame(3.0f * kStep + 0.001f);
    EXPECT_EQ(timeline.animator->currentFrame(), 3u);
    EXPECT_EQ(framesOf(timeline.log), (std::vector<uint64_t>{3}));
}

TEST(AnimatorTest, TimelineEventsDriveObjects) {
    // A translation repeated in frames 0..2 with the window of those frames, and a hide in frame 1.
    Object root(Object::TypePlain);
    auto* box = new Object(Object::TypePlain);
    root.addChild(box);
    std::vector<SceneFrame*> frames;
    for (size_t f = 0; f < 3; ++f) {
        frames.push_back(new SceneFrame());
        auto* move = new NorvaneEngine::Scene::TimelineTranslationEvent(box, f);
        // The window covers three frames, so x grows by one per step: at 1/60 s the blend is 1/3
        // of 3, at 2/60 s it is 2/3 of 3. Each event can act only in its own frame, so all three
        // carry the same window.
        move->setTimes(0.0f, 3.0f / 60.0f);
        move->setValues(glm::vec3(0.0f), glm::vec3(3.0f, 0.0f, 0.0f));
        frames.back()->addEvent(move);
    }
    // Runs in both steps: first with a fraction near 0, which changes nothing, then with 1 when
    // frame 1 is left, which hides the box.
    frames[1]->addEvent(new NorvaneEngine::Scene::TimelineVisibilityEvent(box, false, 1));
    std::vector<AnimationChannel*> channels;
    // The null entries are needed although no animation plays. With an empty list frame 1 would
    // not be integrated on being left, and the hide would not act.
    std::vector<AnimationFrame*> animationFrames(10, nullptr);
    Animator animator(frames, channels, animationFrames, 10, 1000);

    animator.nextFrame(kStep);
    EXPECT_NEAR(box->getPosition().x, 1.0f, 1e-5f);
    EXPECT_TRUE(box->isVisible()) << "frame 1 is current, not complete";
    animator.nextFrame(kStep);
    EXPECT_NEAR(box->getPosition().x, 2.0f, 1e-5f);
    EXPECT_FALSE(box->isVisible()) << "frame 1 was left";
}

TEST(AnimatorTest, AnimationEventsStartAndStopChannels) {
    Object root(Object::TypePlain);
    auto* a = new Object(Object::TypePlain);
    auto* b = new Object(Object::TypePlain);
    root.addChild(a);
    root.addChild(b);
    auto* channelA = new AnimationChannel();
    channelA->target = a;
    // Sixty units in one second are one unit per frame, so x equals the number of steps taken
    // while the channel runs.
    channelA->translationKeys = {{0.0f, glm::vec3(0.0f)}, {1.0f, glm::vec3(60.0f, 0.0f, 0.0f)}};
    auto* channelB = new AnimationChannel();
    channelB->target = b;
    channelB->scaleKeys = {{0.0f, glm::vec3(1.0f)}, {1.0f, glm::vec3(2.0f)}};

    auto frame = [](std::vector<AnimationEvent> events) {
        auto* f = new AnimationFrame();
        f->events = std::move(events);
        return f;
    };
    std::vector<AnimationFrame*> animationFrames(60, nullptr);
    // Here the action comes first and the channel index second. The Stop finds nothing to stop on
    // the first pass and is harmless.
    animationFrames[0] = frame({{AnimationEvent::Stop, 0}, {AnimationEvent::Start, 0}});
    animationFrames[1] =
        frame({{AnimationEvent::Start, 1}, {AnimationEvent::Start, 1}, {7, 0}, {AnimationEvent::Start, 9}});
    animationFrames[2] = frame({{AnimationEvent::Stop, 1}});
    animationFrames[4] = frame({{AnimationEvent::Stop, 0}, {AnimationEvent::Stop, 0}});
    std::vector<SceneFrame*> frames;
    std::vector<AnimationChannel*> channels{channelA, channelB};
    Animator animator(frames, channels, animationFrames, 60, 1000);

    // No scene frames: the animation events still act in the step that leaves their frame.
    animator.nextFrame(kStep);
    ASSERT_EQ(animator.getActiveAnimations().size(), 1u);
    EXPECT_NEAR(a->getPosition().x, 1.0f, 1e-4f);

    animator.nextFrame(kStep); // leaves frame 1: channel B started twice; unknown action and channel ignored
    EXPECT_EQ(animator.getActiveAnimations().size(), 3u);
    // B starts in this step, yet its scale is already 1 + 2/60: keys are sampled at timeline time
    // and not at the time since the start.
    EXPECT_NEAR(b->getScale().x, 1.0f + 2.0f / 60.0f, 1e-5f);

    animator.nextFrame(kStep); // leaves frame 2: one of the two B animations stops
    // Starting a running channel adds another entry, and a Stop removes one entry, not all of that
    // channel: A, B and B become A and B.
    EXPECT_EQ(animator.getActiveAnimations().size(), 2u);
    animator.nextFrame(kStep);
    EXPECT_NEAR(a->getPosition().x, 4.0f, 1e-3f) << "running channels are evaluated every step";

    animator.nextFrame(kStep); // leaves frame 4: A stops, the second stop finds nothing
    ASSERT_EQ(animator.getActiveAnimations().size(), 1u);
    EXPECT_EQ(animator.getActiveAnimations()[0].channel, channelB);
    animator.nextFrame(kStep);
    // A was stopped in the step to frame 5 before channels were evaluated, so x stayed at 4 then
    // and does not become 6 now.
    EXPECT_NEAR(a->getPosition().x, 4.0f, 1e-3f) << "a stopped channel leaves its target where it was";
}

TEST(AnimatorTest, OutOfRangeAnimationFrameIsIgnored) {
    Object target(Object::TypePlain);
    std::vector<SceneFrame*> frames;
    std::vector<AnimationChannel*> channels{new AnimationChannel()};
    // Set the target before building the animator, whose constructor empties the channels list.
    channels[0]->target = &target;
    // Four animation frames whose last two start the channel, cut back to two: the storage past the end
    // still holds those two, so a read beyond the list's end starts an animation instead of being ignored.
    std::vector<std::unique_ptr<AnimationFrame>> cut;
    std::vector<AnimationFrame*> animationFrames(4, nullptr);
    for (size_t f = 2; f < 4; ++f) {
        // These two frames are cut from the list before the animator takes it over, so the test
        // has to own and free them.
        cut.push_back(std::make_unique<AnimationFrame>());
        cut.back()->events.push_back(AnimationEvent{AnimationEvent::Start, 0});
        animationFrames[f] = cut.back().get();
    }
    animationFrames.resize(2);
    Animator animator(frames, channels, animationFrames, 4, 4);
    // Indices 2 and 3 point at the leftover entries, 5 is also past the timeline length, and -1
    // covers a negative index.
    for (int frame : {2, 3, 5, -1}) {
        SCOPED_TRACE(frame);
        animator.integrateAnimEvents(frame);
        EXPECT_TRUE(animator.getActiveAnimations().empty());
    }
}

TEST(KeyframeTest, TranslationAndScaleAreLinearBetweenKeysAndClampedOutside) {
    Object object(Object::TypePlain);
    AnimationChannel channel;
    channel.target = &object;
    channel.translationKeys = {{0.0f, glm::vec3(0.0f)}, {1.0f, glm::vec3(2.0f, 0.0f, 0.0f)}};
    // These keys start at 1 s, so earlier times give the first scale, 1. At 2.5 s the blend is
    // 0.75 of the way from 1 to 5, which is 4.
    channel.scaleKeys = {{1.0f, glm::vec3(1.0f)}, {3.0f, glm::vec3(5.0f)}};
    ActiveAnimation animation{&channel, 0, 0, 0};
    struct Case {
        float time;
        float x;
        float scale;
    };
    const Case cases[] = {{0.5f, 1.0f, 1.0f}, {-1.0f, 0.0f, 1.0f}, {5.0f, 2.0f, 5.0f}, {0.0f, 0.0f, 1.0f},
                          {1.0f, 2.0f, 1.0f}, {2.0f, 2.0f, 3.0f},  {2.5f, 2.0f, 4.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        animation.applyTranslation(c.time);
        animation.applyScale(c.time);
        EXPECT_FLOAT_EQ(object.getPosition().x, c.x);
        EXPECT_FLOAT_EQ(object.getScale().y, c.scale);
    }
}

TEST(KeyframeTest, CursorFindsTheSegmentInEitherDirection) {
    Object object(Object::TypePlain);
    AnimationChannel channel;
    channel.target = &object;
    for (int k = 0; k <= 5; ++k) {
        channel.translationKeys.push_back({static_cast<float>(k), glm::vec3(10.0f * k, 0.0f, 0.0f)});
    }
    ActiveAnimation animation{&channel, 0, 0, 0};
    // The cursor is the index of the key that opens the segment: 3.5 s gives 3, a time exactly on
    // key 2 gives 2, and 7 s stays on the last key, 5. It persists between calls, so the order of
    // the cases makes it move both ways by several keys.
    const struct {
        float time;
        float x;
        uint32_t cursor;
    } cases[] = {{0.5f, 5.0f, 0},  {3.5f, 35.0f, 3}, {1.25f, 12.5f, 1}, {4.9f, 49.0f, 4}, {0.1f, 1.0f, 0},
                 {7.0f, 50.0f, 5}, {2.0f, 20.0f, 2}, {4.5f, 45.0f, 4},  {-2.0f, 0.0f, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        animation.applyTranslation(c.time);
        EXPECT_NEAR(object.getPosition().x, c.x, 1e-4f);
        EXPECT_EQ(animation.translationCursor, c.cursor);
    }
}

TEST(KeyframeTest, RotationTakesTheShortArc) {
    Object object(Object::TypePlain);
    AnimationChannel channel;
    channel.target = &object;
    const glm::quat quarterZ = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 0.0f, 1.0f));
    // The end key is written on the far hemisphere; the blend still turns 45 degrees, not 135.
    channel.rotationKeys = {{0.0f, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)}, {2.0f, -quarterZ}};
    ActiveAnimation animation{&channel, 0, 0, 0};
    animation.applyRotation(1.0f);
    const glm::quat expected = glm::angleAxis(glm::radians(45.0f), glm::vec3(0.0f, 0.0f, 1.0f));
    // The absolute value accepts either sign, since q and -q are the same rotation. The length
    // check shows that the blended result is normalised.
    EXPECT_NEAR(std::abs(glm::dot(object.getRotation(), expected)), 1.0f, 1e-6f);
    EXPECT_NEAR(glm::length(object.getRotation()), 1.0f, 1e-6f);
}

TEST(KeyframeTest, EmptyKeyListsLeaveTheirPropertyAlone) {
    Object object(Object::TypePlain);
    object.setPosition(glm::vec3(7.0f));
    object.setScale(glm::vec3(3.0f));
    AnimationChannel channel;
    channel.target = &object;
    // A single key holds at any time. The glm constructor takes w first, so this is x = 1, a half
    // turn about the x axis.
    channel.rotationKeys = {{0.0f, glm::quat(0.0f, 1.0f, 0.0f, 0.0f)}};
    ActiveAnimation animation{&channel, 0, 0, 0};
    animation.applyTranslation(0.5f);
    animation.applyScale(0.5f);
    animation.applyRotation(0.5f);
    EXPECT_EQ(object.getPosition(), glm::vec3(7.0f));
    EXPECT_EQ(object.getScale(), glm::vec3(3.0f));
    EXPECT_FLOAT_EQ(object.getRotation().x, 1.0f);
}

TEST(KeyframeTest, KeysAtTheSameTimeDoNotDivideByZero) {
    Object object(Object::TypePlain);
    AnimationChannel channel;
    channel.target = &object;
    channel.translationKeys = {
        {0.0f, glm::vec3(0.0f)}, {1.0f, glm::vec3(1.0f)}, {1.0f, glm::vec3(5.0f)}, {2.0f, glm::vec3(6.0f)}};
    ActiveAnimation animation{&channel, 0, 0, 0};
    animation.applyTranslation(1.0f);
    // At the shared time either key's value would do; the test only asks for a finite result.
    EXPECT_TRUE(std::isfinite(object.getPosition().x));
    animation.applyTranslation(1.5f);
    // Past the double key the segment starts from the second of the pair: half way from 5 to 6 is
    // 5.5. Two keys at one time therefore make a jump.
    EXPECT_FLOAT_EQ(object.getPosition().x, 5.5f);
}
