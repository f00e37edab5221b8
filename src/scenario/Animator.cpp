#include "src/scenario/Animator.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "src/scenario/Object.h"

namespace mwGfx {

using NorvaneEngine::Scene::AnimationChannel;
using NorvaneEngine::Scene::AnimationEvent;
using NorvaneEngine::Scene::AnimationFrame;
using NorvaneEngine::Scene::SceneFrame;

namespace {

// Value of a key list at time t: the first key's value up to its time, the last key's value from its
// time on, a blend of the segment around t in between. The cursor remembers the segment, so a sweep
// with rising time moves one step per key passed. Returns false for an empty list.
template <typename Key, typename Value, typename Blend>
bool evaluateKeys(const std::vector<Key>& keys, uint32_t& cursor, float t, Value& out, Blend blend) {
    const size_t m = keys.size();
    if (m == 0) {
        return false;
    }
    if (!(t > keys[0].time)) {
        cursor = 0;
        out = keys[0].value;
        return true;
    }
    if (t >= keys[m - 1].time) {
        cursor = static_cast<uint32_t>(m - 1);
        out = keys[m - 1].value;
        return true;
    }
    // From here on t lies strictly between the first and the last key, so m >= 2.
    size_t i = std::min<size_t>(cursor, m - 2);
    while (i < m - 2 && t > keys[i].time && t > keys[i + 1].time) {
        ++i;
    }
    while (i > 0 && t < keys[i].time && t < keys[i + 1].time) {
        --i;
    }
    cursor = static_cast<uint32_t>(i);
    const Key& a = keys[i];
    const Key& b = keys[i + 1];
    const float span = b.time - a.time;
    // Two keys at the same time: take the later one rather than dividing by zero.
    const float s = span > 0.0f ? (t - a.time) / span : 1.0f;
    out = blend(a.value, b.value, s);
    return true;
}

glm::vec3 lerp3(const glm::vec3& a, const glm::vec3& b, float s) {
    return a * (1.0f - s) + b * s;
}

glm::quat slerpNormalised(const glm::quat& a, const glm::quat& b, float s) {
    const glm::quat q = glm::slerp(a, b, s);
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (length == 0.0f) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return glm::quat(q.w / length, q.x / length, q.y / length, q.z / length);
}

} // namespace

void ActiveAnimation::applyTranslation(float t) {
    glm::vec3 value;
    if (evaluateKeys(channel->translationKeys, translationCursor, t, value, lerp3)) {
        channel->target->setPosition(value);
    }
}

void ActiveAnimation::applyRotation(float t) {
    glm::quat value;
    if (evaluateKeys(channel->rotationKeys, rotationCursor, t, value, slerpNormalised)) {
        channel->target->setRotation(value);
    }
}

void ActiveAnimation::applyScale(float t) {
    glm::vec3 value;
    if (evaluateKeys(channel->scaleKeys, scaleCursor, t, value, lerp3)) {
        channel->target->setScale(value);
    }
}

Animator::Animator(std::vector<SceneFrame*>& frames, std::vector<AnimationChannel*>& animationChannels,
                   std::vector<AnimationFrame*>& animFrames, int length, int activeAnimationCapacity)
    : timelineLength(length > 0 ? static_cast<uint64_t>(length) : 0), sceneFrames(std::move(frames)),
      channels(std::move(animationChannels)), animationFrames(std::move(animFrames)) {
    frames.clear();
    animationChannels.clear();
    animFrames.clear();
    activeAnimations.reserve(activeAnimationCapacity > 0 ? static_cast<size_t>(activeAnimationCapacity) : 0);
}

Animator::~Animator() {
    for (SceneFrame* frame : sceneFrames) {
        delete frame;
    }
    for (AnimationFrame* frame : animationFrames) {
        delete frame;
    }
    for (AnimationChannel* channel : channels) {
        delete channel;
    }
}

uint32_t Animator::frameIndexOf(double seconds) const {
    const double frames = seconds * framesPerSecond;
    if (!(frames >= 0.0)) {
        return 0;
    }
    if (frames >= 4294967296.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(frames);
}

void Animator::nextFrame(float dt) {
    const uint64_t n = timelineLength;
    if (n == 0) {
        return;
    }
    time = std::max(0.0f, static_cast<float>(time) + dt);
    previous = current;
    const uint32_t index = frameIndexOf(time);
    current = index % n;
    if (index >= n) {
        // The time beyond the end is dropped.
        ++loops;
        time = 0.0;
        current = 0;
    }

    if (!sceneFrames.empty()) {
        const float spf = static_cast<float>(1.0 / framesPerSecond);
        if (previous != current && !animationFrames.empty()) {
            for (uint64_t f = previous; f != current; f = (f + 1) % n) {
                integrateFrame(spf, static_cast<int>(f));
            }
        }
        integrateFrame(spf, static_cast<int>(current));
    }

    if (previous != current && !animationFrames.empty()) {
        for (uint64_t f = previous; f != current; f = (f + 1) % n) {
            integrateAnimEvents(static_cast<int>(f));
        }
    }

    for (ActiveAnimation& animation : activeAnimations) {
        applyActiveAnimation(animation);
    }
}

void Animator::prevFrame(float dt) {
    const uint64_t n = timelineLength;
    if (n == 0) {
        return;
    }
    time = std::max(0.0f, static_cast<float>(time) - dt);
    const uint32_t index = frameIndexOf(time);
    current = index % n;
    if (index >= n) {
        ++loops;
        current = n - 1;
        time = static_cast<double>(n - 1) / framesPerSecond;
    }
    nextFrame(0.0f);
}

void Animator::jumpToFrame(size_t frame) {
    if (timelineLength == 0) {
        return;
    }
    time = static_cast<double>(frame) / framesPerSecond;
    nextFrame(0.0f);
}

void Animator::endLoop() {
    ++loops;
    time = 0.0;
    current = 0;
}

void Animator::integrateFrame(float spf, int frame) {
    if (frame < 0 || static_cast<size_t>(frame) >= sceneFrames.size()) {
        return;
    }
    float fraction;
    if (frameIndexOf(time) > static_cast<uint32_t>(frame)) {
        // The clock is past this frame. Single-precision rounding of the time and of the frame start can
        // leave the computed fraction a hair below 1 here, which would lose the frame's completion.
        fraction = 1.0f;
    } else {
        const float frameStart = static_cast<float>(frame) * spf;
        fraction = static_cast<float>((time - static_cast<double>(frameStart)) / static_cast<double>(spf));
        if (fraction >= 1.0f) {
            fraction = 1.0f;
        } else if (fraction < 0.0f) {
            fraction = 0.0f;
        }
    }
    const float t = static_cast<float>(time);
    for (NorvaneEngine::Scene::TimelineEvent* event : sceneFrames[frame]->getEvents()) {
        event->apply(t, fraction);
    }
}

void Animator::integrateAnimEvents(int frame) {
    // The loader gives every timeline frame an entry; a shorter list is ignored past its end.
    if (frame < 0 || static_cast<size_t>(frame) >= animationFrames.size()) {
        return;
    }
    const AnimationFrame* entry = animationFrames[frame];
    if (entry == nullptr) {
        return;
    }
    for (const AnimationEvent& event : entry->events) {
        if (event.channelIndex >= channels.size()) {
            continue;
        }
        AnimationChannel* channel = channels[event.channelIndex];
        if (event.action == AnimationEvent::Start) {
            activeAnimations.push_back(ActiveAnimation{channel, 0, 0, 0});
            applyActiveAnimation(activeAnimations.back());
        } else if (event.action == AnimationEvent::Stop) {
            for (size_t i = 0; i < activeAnimations.size(); ++i) {
                if (activeAnimations[i].channel == channel) {
                    activeAnimations[i] = activeAnimations.back();
                    activeAnimations.pop_back();
                    break;
                }
            }
        }
    }
}

void Animator::applyActiveAnimation(ActiveAnimation& animation) {
    const float t = static_cast<float>(time);
    animation.applyRotation(t);
    animation.applyTranslation(t);
    animation.applyScale(t);
}

} // namespace mwGfx
