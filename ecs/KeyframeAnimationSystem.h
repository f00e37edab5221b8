#pragma once

#include <cstdint>
#include <vector>

namespace mwScene {

class KeyframeAnimation;

// One clock for every keyframe animation of a scene, with pause and single-frame steps.
class KeyframeAnimationSystem {
public:
    enum StepRequest : uint32_t { None = 0, Forward = 1, Backward = 2 };

    KeyframeAnimationSystem() = default;
    virtual ~KeyframeAnimationSystem() = default;
    KeyframeAnimationSystem(const KeyframeAnimationSystem&) = delete;
    KeyframeAnimationSystem& operator=(const KeyframeAnimationSystem&) = delete;

    void addAnimation(KeyframeAnimation* animation);
    // The last animation takes the removed one's place.
    void removeAnimation(KeyframeAnimation* animation);
    bool isPaused() const { return paused; }
    void setPaused(bool value) { paused = value; }
    // Act only at an update while paused.
    void playOneStepForward() { stepRequest = Forward; }
    void playOneStepBackward() { stepRequest = Backward; }
    void update(float dt, float totalTime);

    float getTime() const { return time; }
    const std::vector<KeyframeAnimation*>& getAnimations() const { return animations; }

private:
    void animateAll();

    float time = 0.0f;
    std::vector<KeyframeAnimation*> animations;
    bool paused = false;
    StepRequest stepRequest = None;
};

} // namespace mwScene
