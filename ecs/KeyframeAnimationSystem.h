#pragma once

namespace mwScene {

// The scene's keyframe animation. Animation components, tracks and the clock are not built yet, so
// update does nothing.
class KeyframeAnimationSystem {
public:
    KeyframeAnimationSystem() = default;
    virtual ~KeyframeAnimationSystem() = default;
    KeyframeAnimationSystem(const KeyframeAnimationSystem&) = delete;
    KeyframeAnimationSystem& operator=(const KeyframeAnimationSystem&) = delete;

    // Not built yet.
    void update(float, float) {}
};

} // namespace mwScene
