// Keyframe animation: the loop clock, frame events at wraps, playback entries, pause and single
// steps, the interpolation search and the three tracks, late start, an empty loop, prefab round trips,
// visibility events and the subtree shown again at each loop start.
// Expected values are worked out here from the key tables.

#include <gtest/gtest.h>

#include "ecs/ComponentManager.h"
#include "ecs/KeyframeAnimation.h"
#include "ecs/KeyframeAnimationSystem.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/Scene.h"
#include "ecs/RenderablePrimitive.h"
#include "ecs/Transform.h"

#include "SceneRenderSupport.h"
#include "mwRenderer/src/DynamicRenderChunk.h"

#include <cmath>
#include <string>
#include <vector>

using namespace mwScene;

namespace {

// Names of the fired events in firing order. Being global, it is shared by an event and its
// clones, so it makes no difference which of them fires. The fixture's SetUp empties it; a plain
// TEST has to do that itself.
std::vector<std::string> g_fired;

// Leaves the entity alone and only logs its name, so the order of firing can be compared with a
// plain list of strings.
struct RecordingEvent : FrameEvent {
    RecordingEvent(size_t f, std::string n) : FrameEvent(f), name(std::move(n)) {}
    void apply(Entity&) override { g_fired.push_back(name); }
    FrameEvent* clone() const override { return new RecordingEvent(size_t(frame), name); }
    std::string name;
};

class AnimationScene : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and entity and animation call into scene, so
    // scene has to stay the first of them.
    Scene scene{nullptr, nullptr};
    Entity* entity = scene.addEntity(true);
    KeyframeAnimation* animation = scene.getComponentManager()->addComponent<KeyframeAnimation>(entity);
    PositionKeyframes track;

    void SetUp() override { g_fired.clear(); }

    // x follows the loop's local time: keys (0 s, x 0) and (2 s, x 2).
    void addLinearTrack() {
        const glm::vec3 values[] = {{0, 0, 0}, {2, 0, 0}};
        const float times[] = {0.0f, 2.0f};
        track.setKeyframes(values, times, 2);
        animation->setKeyframes(MetaTypeInfo<PositionKeyframes>::getTypeInfo().id, &track);
    }
    float x() { return entity->getTransform()->getLocalPosition().x; }
};

} // namespace

TEST_F(AnimationScene, LoopWrapsAtItsLastFrame) {
    RecordingEvent atZero(0, "zero");
    FrameEvent* events[] = {&atZero};
    animation->setFrameEvents(events, 1);
    animation->setMaxFrameCount(120);
    // The very first call already fires an event on frame 0, although no time has passed.
    animation->animate(0.0f);
    EXPECT_EQ(g_fired, std::vector<std::string>{"zero"});
    for (int f = 1; f < 120; ++f) {
        animation->animate(float(f) / 60.0f);
    }
    EXPECT_EQ(animation->getLoopCount(), 0);
    EXPECT_EQ(animation->getCurrentFrame(), 119u);
    // At 60 frames a second 2.0 s is frame 120, and 120 / 120 gives loop 1 with frame 0 and local
    // time 0: 119 is the last frame of a loop of 120.
    animation->animate(2.0f);
    EXPECT_EQ(animation->getLoopCount(), 1);
    EXPECT_EQ(animation->getCurrentFrame(), 0u);
    EXPECT_NEAR(animation->getLocalTime(), 0.0f, 1e-6f);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"zero", "zero"}));
}

TEST_F(AnimationScene, EventsLeftAtAWrapFireBeforeTheNewLoopsEvents) {
    RecordingEvent e3(3, "3"), e30(30, "30"), e110(110, "110");
    FrameEvent* events[] = {&e3, &e30, &e110};
    animation->setFrameEvents(events, 3);
    animation->setMaxFrameCount(120);
    animation->animate(0.0f);
    animation->animate(10.0f / 60.0f);
    EXPECT_EQ(g_fired, std::vector<std::string>{"3"});
    animation->animate(100.0f / 60.0f);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"3", "30"}));
    animation->animate(125.0f / 60.0f); // frame 5 of the next loop
    // 125 - 120 = 5: the wrap first fires 110, which the old loop still owed, then 3, which the
    // new loop has already passed.
    EXPECT_EQ(g_fired, (std::vector<std::string>{"3", "30", "110", "3"}));
    animation->animate(129.0f / 60.0f);
    EXPECT_EQ(g_fired.size(), 4u); // 30 waits for frame 30
    // 150.5 - 120 = 30.5, half a frame past the event, so rounding cannot leave the time just
    // short of frame 30.
    animation->animate(150.5f / 60.0f);
    EXPECT_EQ(g_fired.back(), "30");
}

TEST_F(AnimationScene, PlaybackEntriesStopAndRestartTheTracks) {
    addLinearTrack();
    KeyframePlayback playbacks[] = {{0, KeyframePlayback::Play}, {60, KeyframePlayback::Stop}};
    animation->setFramePlaybacks(playbacks, 2);
    animation->setMaxFrameCount(120);
    animation->animate(0.0f);
    animation->animate(30.0f / 60.0f);
    EXPECT_NEAR(x(), 0.5f, 1e-5f);
    animation->animate(59.0f / 60.0f);
    EXPECT_TRUE(animation->isPlaying());
    EXPECT_NEAR(x(), 59.0f / 60.0f, 1e-5f);
    // Frame 61 is the first call past the stop entry at 60. The entry takes effect before the
    // tracks are applied, so x keeps the value of frame 59 and does not move to 61 / 60.
    animation->animate(61.0f / 60.0f);
    EXPECT_FALSE(animation->isPlaying());
    animation->animate(100.0f / 60.0f);
    EXPECT_NEAR(x(), 59.0f / 60.0f, 1e-5f); // stopped since frame 60
    animation->animate(130.0f / 60.0f); // frame 10 of loop 1: playing again from its start
    EXPECT_TRUE(animation->isPlaying());
    EXPECT_NEAR(x(), 10.0f / 60.0f, 1e-4f);
}

TEST_F(AnimationScene, EmptyLoopDoesNothingAndLateStartDoesNotFreezeTheTracks) {
    addLinearTrack();
    animation->animate(1.0f); // no frames in the loop: nothing, and no division by zero
    EXPECT_EQ(x(), 0.0f);
    EXPECT_EQ(animation->getLoopCount(), 0);

    // Started when the clock is already at 10 s: loop 5 of a 2 s loop, the tracks run on.
    animation->setMaxFrameCount(120);
    // This is the first call with a loop to run, so the loop number comes straight from the clock:
    // 600 / 120 = 5, local time 0.
    animation->animate(10.0f);
    // Frame 630 is 5 * 120 + 30, so the local time and x are 0.5; half a second later both are 1.
    animation->animate(10.5f);
    EXPECT_EQ(animation->getLoopCount(), 5);
    EXPECT_NEAR(x(), 0.5f, 1e-4f);
    animation->animate(11.0f);
    EXPECT_NEAR(x(), 1.0f, 1e-4f);
}

TEST(AnimationSystemClock, PauseAndSingleSteps) {
    Scene scene(nullptr, nullptr);
    KeyframeAnimationSystem* system = scene._getAnimationSystem();
    Entity* e = scene.addEntity(true);
    KeyframeAnimation* animation = scene.getComponentManager()->addComponent<KeyframeAnimation>(e);
    animation->setMaxFrameCount(600);
    system->update(0.01f, 0);
    EXPECT_FLOAT_EQ(system->getTime(), 0.01f);
    system->playOneStepForward(); // while running: waits for the pause
    system->update(0.5f, 0);
    EXPECT_FLOAT_EQ(system->getTime(), 0.51f);
    system->setPaused(true);
    // While paused the 0.5 s are ignored, and the pending request moves the clock by a single
    // frame, 1 / 60 s.
    system->update(0.5f, 0);
    EXPECT_FLOAT_EQ(system->getTime(), 0.51f + 1.0f / 60.0f);
    system->update(0.5f, 0); // paused, no request: nothing
    EXPECT_FLOAT_EQ(system->getTime(), 0.51f + 1.0f / 60.0f);
    // 0.51 + 1 / 60 is about 0.5267 s; times 60 that is 31.6, cut down to frame 31.
    EXPECT_EQ(animation->getCurrentFrame(), 31u);

    KeyframeAnimationSystem fresh;
    fresh.update(0.01f, 0);
    fresh.setPaused(true);
    // 0.01 - 1 / 60 is negative, so the step back ends at exactly 0: the clock does not run below
    // its start.
    fresh.playOneStepBackward();
    fresh.update(0.5f, 0);
    EXPECT_EQ(fresh.getTime(), 0.0f);
}

TEST(AnimationSystemClock, RemovingTheMiddleOfThreeKeepsTheOthersAnimated) {
    Scene scene(nullptr, nullptr);
    ComponentManager* cm = scene.getComponentManager();
    KeyframeAnimation* a[3];
    Entity* e[3];
    for (int i = 0; i < 3; ++i) {
        e[i] = scene.addEntity(true);
        a[i] = cm->addComponent<KeyframeAnimation>(e[i]);
        a[i]->setMaxFrameCount(100);
    }
    // The entity is gone only after scene.update; from then on e[1] and a[1] dangle and must not
    // be used.
    ASSERT_TRUE(scene.removeEntity(e[1]));
    scene.update(); // destroys it
    EXPECT_EQ(scene._getAnimationSystem()->getAnimations().size(), 2u);
    // 0.5 s times 60 is frame 30. Checking both neighbours shows that taking out the middle entry
    // does not lose the one behind it.
    scene._getAnimationSystem()->update(0.5f, 0);
    EXPECT_EQ(a[0]->getCurrentFrame(), 30u);
    EXPECT_EQ(a[2]->getCurrentFrame(), 30u);
}

TEST(KeyframeSearch, CasesAndCachedIndex) {
    PositionKeyframes k;
    const float times[] = {0.0f, 1.0f, 2.0f, 2.0f, 4.0f};
    const glm::vec3 values[] = {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}, {50, 0, 0}};
    k.setKeyframes(values, times, 5);
    struct Row {
        float t;
        Keyframes::Interpolation code;
        size_t i1;
        float blend;
    };
    // The rows run in this order on one object, so the cached index carries over: 3.0 moves it up
    // to key 4 and 1.5 has to bring it back down to 2. A key's own time belongs to the segment
    // that ends there, so 1.0 gives i1 = 1 with blend 1; the first key's time counts as before and
    // the last key's as after. At 3.0 the blend is (3 - 2) / (4 - 2) = 0.5.
    const Row rows[] = {
        {-1.0f, Keyframes::BeforeFirst, 0, 0}, {0.0f, Keyframes::BeforeFirst, 0, 0}, {0.25f, Keyframes::Inside, 1, 0.25f},
        {1.0f, Keyframes::Inside, 1, 1.0f},    {3.0f, Keyframes::Inside, 4, 0.5f},   {1.5f, Keyframes::Inside, 2, 0.5f},
        {2.0f, Keyframes::Inside, 2, 1.0f},    {4.0f, Keyframes::AfterLast, 0, 0},   {9.0f, Keyframes::AfterLast, 0, 0},
    };
    for (const Row& row : rows) {
        size_t i0 = 99, i1 = 99;
        float blend = -1.0f;
        EXPECT_EQ(k.getInterpolation(row.t, i0, i1, blend), row.code) << row.t;
        if (row.code == Keyframes::Inside) {
            EXPECT_EQ(i1, row.i1) << row.t;
            EXPECT_EQ(i0, row.i1 - 1) << row.t;
            EXPECT_NEAR(blend, row.blend, 1e-6f) << row.t;
        } else {
            EXPECT_EQ(i0, 99u) << row.t; // outputs untouched outside
        }
    }
    // Two keys at 2 s: approached from above the search lands between them, with no division by zero.
    size_t i0 = 0, i1 = 0;
    float blend = -1.0f;
    k.getInterpolation(3.0f, i0, i1, blend);
    k.getInterpolation(2.0f, i0, i1, blend);
    // Between the two keys at 2 s a plain (2 - 2) / (2 - 2) would give NaN, which would spread
    // into the position.
    EXPECT_FALSE(std::isnan(blend));
    // Refilled with fewer keys: the cached position starts over.
    EXPECT_GT(k.getLastIndex(), 1u);
    const float two[] = {0.0f, 1.0f};
    // Only the times are replaced, as the search needs no values. A cached index left above 1
    // would point past the end of the two keys.
    k.setTimes(two, 2);
    EXPECT_EQ(k.getLastIndex(), 0u);
    EXPECT_EQ(k.getInterpolation(0.5f, i0, i1, blend), Keyframes::Inside);
    EXPECT_EQ(i1, 1u);
    PositionKeyframes single;
    const float one[] = {1.0f};
    single.setTimes(one, 1);
    // A single key has no segment to blend in, so it has two codes of its own; the key's exact
    // time still counts as before it.
    EXPECT_EQ(single.getInterpolation(1.0f, i0, i1, blend), Keyframes::AtOrBeforeSingle);
    EXPECT_EQ(single.getInterpolation(1.5f, i0, i1, blend), Keyframes::AfterSingle);
}

TEST_F(AnimationScene, SingleKeyAppliesOnceAfterItsTimeUntilStartOver) {
    const glm::vec3 value[] = {{7, 8, 9}};
    const float time[] = {1.0f};
    track.setKeyframes(value, time, 1);
    animation->setKeyframes(MetaTypeInfo<PositionKeyframes>::getTypeInfo().id, &track);
    animation->setMaxFrameCount(600);
    animation->animate(0.5f);
    // Exactly at the key's time nothing is applied yet; 1.2 s is the first call after it.
    animation->animate(1.0f);
    EXPECT_EQ(x(), 0.0f);
    animation->animate(1.2f);
    EXPECT_EQ(entity->getTransform()->getLocalPosition(), glm::vec3(7, 8, 9));
    // Moving the entity by hand makes a second application visible: at 1.5 s x has to stay 0.
    entity->getTransform()->setLocalPosition({0, 0, 0});
    animation->animate(1.5f);
    EXPECT_EQ(x(), 0.0f);
    animation->startOver();
    animation->animate(1.6f);
    EXPECT_EQ(x(), 7.0f);
}

TEST_F(AnimationScene, RotationTakesTheShorterArcAndScaleBlendsLinearly) {
    RotationKeyframes rotation;
    const float half = std::sqrt(0.5f);
    const glm::quat q(half, 0, half, 0); // 90 degrees about y
    // q and -q are the same rotation, with dot product -1. Blended without flipping a sign they
    // would cancel to a zero quaternion at 0.5; along the shorter arc the rotation does not move
    // at all.
    const glm::quat values[] = {q, -q};
    const float times[] = {0.0f, 1.0f};
    rotation.setKeyframes(values, times, 2);
    animation->setKeyframes(MetaTypeInfo<RotationKeyframes>::getTypeInfo().id, &rotation);
    ScaleKeyframes scale;
    const glm::vec3 scales[] = {{1, 1, 1}, {3, 5, 1}};
    scale.setKeyframes(scales, times, 2);
    animation->setKeyframes(MetaTypeInfo<ScaleKeyframes>::getTypeInfo().id, &scale);
    animation->setMaxFrameCount(600);
    for (float t : {0.1f, 0.5f, 0.9f}) {
        animation->animate(t);
        const glm::quat got = entity->getTransform()->getLocalRotation();
        EXPECT_NEAR(std::fabs(glm::dot(got, q)), 1.0f, 1e-5f) << t;
        const glm::vec3 s = entity->getTransform()->getLocalScale();
        EXPECT_NEAR(s.x, 1.0f + 2.0f * t, 1e-4f);
        EXPECT_NEAR(s.y, 1.0f + 4.0f * t, 1e-4f);
    }
    // Half-way between identity and a quarter turn about z: an eighth turn.
    const glm::quat mid = RotationKeyframes::blend(glm::quat(1, 0, 0, 0), glm::quat(half, 0, 0, half), 0.5f);
    // An eighth turn is 45 degrees, and a quaternion stores half the angle, pi / 8: w is about
    // 0.924 and z about 0.383.
    EXPECT_NEAR(mid.w, std::cos(3.14159265f / 8), 1e-5f);
    EXPECT_NEAR(mid.z, std::sin(3.14159265f / 8), 1e-5f);
}

TEST(AnimationPrefabs, CapturedAnimationDropsPlaybacksAndSharesTracksAmongInstances) {
    g_fired.clear();
    Scene scene(nullptr, nullptr);
    Prefab prefab;
    MetaSerialization* meta = prefab.addSerialization<MetaSerialization>();
    meta->setName("animated");
    prefab.addSerialization<TransformSerialization>();
    KeyframeAnimationSerialization* stored = prefab.addSerialization<KeyframeAnimationSerialization>();
    stored->setMaxFrameCount(120);
    stored->addKeyframeEvent<VisibilityEvent, size_t, bool>(5, false);
    // A stop on frame 0 keeps the track of an instance still, which makes it easy to see whether
    // the capture below takes the entry over.
    stored->addPlaybackFrame(0, KeyframePlayback::Stop);
    PositionKeyframes* positions = stored->addKeyframes<PositionKeyframes>();
    const glm::vec3 values[] = {{0, 0, 0}, {2, 0, 0}};
    const float times[] = {0.0f, 2.0f};
    positions->setKeyframes(values, times, 2);

    Entity* first = scene.createDynamicEntityFromPrefab(&prefab);
    Entity* second = scene.createDynamicEntityFromPrefab(&prefab);
    // One track object serves both instances and holds a single transform pointer, so making an
    // instance takes the track away from the one before.
    EXPECT_EQ(positions->getTransform(), second->getTransform()); // rebound to the last instance
    auto* animation = firstComponentOf<KeyframeAnimation>(scene.getComponentManager(), first->getID());
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->getMaxFrameCount(), 120u);
    animation->animate(0.5f);
    EXPECT_FALSE(animation->isPlaying()); // the stored stop entry

    Prefab captured;
    captured.createFrom(first);
    auto* copy = captured.getSerialization<KeyframeAnimationSerialization>();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->getPlaybacks().empty());
    ASSERT_EQ(copy->getEvents().size(), 1u);
    // Different pointers with the same content: the event and the track are cloned, so the two
    // prefabs do not share them.
    EXPECT_NE(copy->getEvents()[0], stored->getEvents()[0]);
    EXPECT_EQ(copy->getEvents()[0]->frame, 5u);
    ASSERT_EQ(copy->getTracks().size(), 1u);
    Keyframes* clonedTrack = copy->getTracks().begin()->second;
    EXPECT_NE(clonedTrack, positions);
    EXPECT_EQ(clonedTrack->getTimes(), positions->getTimes());

    Entity* third = scene.createDynamicEntityFromPrefab(&captured);
    auto* replay = firstComponentOf<KeyframeAnimation>(scene.getComponentManager(), third->getID());
    replay->animate(0.5f);
    EXPECT_TRUE(replay->isPlaying());
    EXPECT_NEAR(third->getTransform()->getLocalPosition().x, 0.5f, 1e-5f);
}

TEST(AnimationVisibility, EventsHideTheSubtreeAndEachLoopStartsShown) {
    scenetest::FakeRenderer fake;
    Scene scene(&fake.renderer, nullptr);
    Entity* top = scene.addEntity(true);
    Entity* child = scene.addEntity(false);
    child->getTransform()->setParent(top);
    Entity* unrelated = scene.addEntity(true);
    ComponentManager* components = scene.getComponentManager();
    RenderablePrimitive* drawn[] = {components->addComponent<RenderablePrimitive>(top),
                                    components->addComponent<RenderablePrimitive>(child),
                                    components->addComponent<RenderablePrimitive>(unrelated)};
    for (RenderablePrimitive* p : drawn) {
        p->setMesh(fake.mesh({0.0f, 0.0f, 0.0f, 1.0f}));
    }
    // Reads the visible bit from the render chunk's masks. The primitive's index is looked up at
    // each call, and all three primitives have to sit in the first dynamic chunk.
    auto visible = [&](int i) {
        const mwRenderer::DynamicRenderChunk* chunk = scene._getRenderablePrimitiveSystem()->getDynamicRenderChunks()[0];
        return (chunk->visibilityMasks[drawn[i]->getPrimitive()->index] & mwRenderer::RenderSet::kVisibleBit) != 0;
    };
    KeyframeAnimation* animation = components->addComponent<KeyframeAnimation>(top);
    // There is no event that shows the subtree again, so what is seen after the wrap is the work
    // of the loop start alone.
    VisibilityEvent hide(10, false);
    FrameEvent* events[] = {&hide};
    animation->setFrameEvents(events, 1);
    animation->setMaxFrameCount(120);

    animation->animate(0.0f);
    EXPECT_TRUE(visible(0) && visible(1));
    animation->animate(11.0f / 60.0f);
    EXPECT_FALSE(visible(0));
    EXPECT_FALSE(visible(1));
    EXPECT_TRUE(visible(2)); // not below the animated entity
    animation->animate(2.0f); // frame 0 of the second loop
    EXPECT_EQ(animation->getLoopCount(), 1);
    EXPECT_TRUE(visible(0));
    EXPECT_TRUE(visible(1));
    animation->animate(2.0f + 11.0f / 60.0f);
    EXPECT_FALSE(visible(0));
    EXPECT_FALSE(visible(1));

    // A showing event brings the subtree back within the loop.
    VisibilityEvent show(0, true);
    // Applied directly, without the clock, so the event's frame number plays no part here.
    show.apply(*top);
    EXPECT_TRUE(visible(0) && visible(1));
}
