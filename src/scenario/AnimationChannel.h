#pragma once

#include <cstdint>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace NorvaneEngine::Scene {

class Object;

struct Keyframe3 {
    float time = 0.0f; // seconds of timeline time
    glm::vec3 value{0.0f};
};

struct Keyframe4 {
    float time = 0.0f;
    alignas(16) glm::quat value{1.0f, 0.0f, 0.0f, 0.0f}; // stored x, y, z, w
};

// Keyframed translation, rotation and scale of one object; each key list is sorted by time.
struct AnimationChannel {
    Object* target = nullptr; // not owned
    std::vector<Keyframe3> translationKeys;
    std::vector<Keyframe4> rotationKeys;
    std::vector<Keyframe3> scaleKeys;
};

struct AnimationEvent {
    enum Action : uint32_t {
        Start = 0,
        Stop = 1,
    };
    uint32_t action = Start; // other values are ignored
    uint32_t channelIndex = 0;
};

// The animation events of one timeline frame.
struct AnimationFrame {
    std::vector<AnimationEvent> events;
};

} // namespace NorvaneEngine::Scene
