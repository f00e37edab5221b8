#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/scenario/AnimationChannel.h"
#include "src/scenario/SceneEvent.h"

namespace mwGfx {

// A running keyframe animation: its channel and, per property, the key segment found last.
struct ActiveAnimation {
    NorvaneEngine::Scene::AnimationChannel* channel = nullptr;
    uint32_t translationCursor = 0;
    uint32_t rotationCursor = 0;
    uint32_t scaleCursor = 0;

    // Evaluate one property of the channel's target at a timeline time in seconds.
    void applyTranslation(float time);
    void applyRotation(float time);
    void applyScale(float time);
};

// The clock of the scripted timeline: seconds of timeline time, kept in single precision at every
// advance, turned into timeline frames at 60 per second. It wraps after the timeline length, counts the
// loops, and on every advance applies the timeline events of the frames passed and the running keyframe
// animations. A timeline length of 0 switches it off.
class Animator {
public:
    // Takes over the three lists (the caller's are left empty). Scene frame i and animation frame i
    // belong to timeline frame i; an animation frame may be null.
    Animator(std::vector<NorvaneEngine::Scene::SceneFrame*>& sceneFrames,
             std::vector<NorvaneEngine::Scene::AnimationChannel*>& channels,
             std::vector<NorvaneEngine::Scene::AnimationFrame*>& animationFrames, int timelineLength,
             int activeAnimationCapacity);
    ~Animator();

    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;

    void nextFrame(float dt);
    void prevFrame(float dt);
    // Time = frame / frames per second, then nextFrame(0). Single precision often lands one frame
    // early (17 -> 16).
    void jumpToFrame(size_t frame);
    // Counts a loop and restarts at time 0 without applying anything.
    void endLoop();

    // The animator ignores the flag; its owner skips nextFrame while it is set.
    void pause() { paused = true; }
    void resume() { paused = false; }
    bool isPaused() const { return paused; }

    uint64_t loopCount() const { return loops; }
    uint64_t currentFrame() const { return current; }
    size_t frameCount() const { return sceneFrames.size(); }
    uint64_t maxFrameCount() const { return timelineLength; }
    float frameTime() const { return static_cast<float>(time); }

    // Applies the timeline events of one scene frame; spf is the seconds per frame.
    void integrateFrame(float spf, int frame);
    // Starts and stops the keyframe animations named by one animation frame.
    void integrateAnimEvents(int frame);

    const std::vector<ActiveAnimation>& getActiveAnimations() const { return activeAnimations; }

private:
    // Truncation of time * frames per second, saturated to the u32 range.
    uint32_t frameIndexOf(double seconds) const;
    void applyActiveAnimation(ActiveAnimation& animation);

    uint64_t timelineLength;
    uint64_t current = 0;
    uint64_t previous = ~uint64_t(0);
    uint64_t loops = 0;
    bool paused = false;
    double time = 0.0;
    double framesPerSecond = 60.0;
    std::vector<NorvaneEngine::Scene::SceneFrame*> sceneFrames;
    std::vector<NorvaneEngine::Scene::AnimationChannel*> channels;
    std::vector<NorvaneEngine::Scene::AnimationFrame*> animationFrames;
    std::vector<ActiveAnimation> activeAnimations;
};

} // namespace mwGfx
