/*
 * Applies timeline steps to scene objects and cameras. The interpolating events ask evaluate for
 * the value at the given time and set it on their target, while the camera switch ignores the time
 * and the visibility event waits for its frame to complete. Targets are plain pointers that must
 * outlive the events, whereas a SceneFrame owns the events added to it.
 */
#include "src/scenario/SceneEvent.h"

#include <algorithm>
#include <cmath>

#include "src/scenario/Camera.h"
#include "src/scenario/Object.h"

namespace NorvaneEngine::Scene {

TimelineTranslationEvent::TimelineTranslationEvent(Object* target, const size_t& frameIndex)
    : TimelineInterpolatingEvent(target, frameIndex, glm::vec3(0.0f)) {}

bool TimelineTranslationEvent::apply(const float& time, const float&) {
    glm::vec3 value;
    const bool inside = evaluate(time, value);
    // The value is set whatever evaluate returned; the flag only goes back to the caller. The
    // scaling, rotation and field of view events work the same way.
    target->setPosition(value);
    return inside;
}

TimelineScalingEvent::TimelineScalingEvent(Object* target, const size_t& frameIndex)
    : TimelineInterpolatingEvent(target, frameIndex, glm::vec3(1.0f)) {}

bool TimelineScalingEvent::apply(const float& time, const float&) {
    glm::vec3 value;
    const bool inside = evaluate(time, value);
    target->setScale(value);
    return inside;
}

// Default start and end rotation (0, 1, 0, 1), stored x, y, z, w.
TimelineRotationEvent::TimelineRotationEvent(Object* target, const size_t& frameIndex)
    : TimelineInterpolatingEvent(target, frameIndex, glm::quat(1.0f, 0.0f, 1.0f, 0.0f)) {}

// Mixes the components linearly and scales the result back to unit length. Halfway from identity
// to 90 degrees about y, w = 0.854 and y = 0.354 with length 0.924 give w = 0.924 and y = 0.383,
// which is 45 degrees.
glm::quat TimelineRotationEvent::blend(float s) const {
    const float a = 1.0f - s;
    const glm::quat q(startValue.w * a + endValue.w * s, startValue.x * a + endValue.x * s,
                      startValue.y * a + endValue.y * s, startValue.z * a + endValue.z * s);
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Opposite quaternions cancel out at s = 0.5; identity then avoids a division by zero.
    if (length == 0.0f) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return glm::quat(q.w / length, q.x / length, q.y / length, q.z / length);
}

bool TimelineRotationEvent::apply(const float& time, const float&) {
    glm::quat value;
    const bool inside = evaluate(time, value);
    target->setRotation(value);
    return inside;
}

TimelineFOVChangeEvent::TimelineFOVChangeEvent(Camera* target, const size_t& frameIndex)
    : TimelineInterpolatingEvent(target, frameIndex, 90.0f) {}

bool TimelineFOVChangeEvent::apply(const float& time, const float&) {
    if (target == nullptr) {
        return false;
    }
    float value;
    const bool inside = evaluate(time, value);
    target->setFoV(value);
    return inside;
}

TimelineCamChangeEvent::TimelineCamChangeEvent(Camera* target, const size_t& frameIndex)
    : TimelineInterpolatingEvent(target, frameIndex, 90.0f) {}

bool TimelineCamChangeEvent::apply(const float&, const float&) {
    // Without a target the camera that is active stays so.
    if (target == nullptr) {
        return false;
    }
    Camera::active_cam = target;
    return true;
}

TimelineCameraTranslationEvent::TimelineCameraTranslationEvent(Camera* target, const size_t& frameIndex)
    : TimelineInterpolatingEvent(target, frameIndex, glm::vec3(0.0f)) {}

bool TimelineCameraTranslationEvent::apply(const float& time, const float&) {
    glm::vec3 value;
    const bool inside = evaluate(time, value);
    target->setPosition(value);
    return inside;
}

TimelineVisibilityEvent::TimelineVisibilityEvent(Object* eventTarget, bool isShown, size_t frameIndex)
    : TimelineEvent(frameIndex), visible(isShown), target(eventTarget) {}

bool TimelineVisibilityEvent::apply(const float&, const float& fraction) {
    // Acts only once its frame is complete; a NaN fraction counts as complete.
    if (fraction >= 1.0f || std::isnan(fraction)) {
        target->setVisibility(visible);
    }
    return false;
}

SceneFrame::~SceneFrame() {
    for (TimelineEvent* event : events) {
        delete event;
    }
}

// An event may be added only once, as the destructor deletes each entry.
void SceneFrame::addEvent(TimelineEvent* event) {
    events.push_back(event);
}

// Removing does not delete: the caller owns the event afterwards. The remaining events keep their
// order, and an unknown event is ignored.
void SceneFrame::removeEvent(TimelineEvent* event) {
    auto it = std::find(events.begin(), events.end(), event);
    if (it != events.end()) {
        events.erase(it);
    }
}

} // namespace NorvaneEngine::Scene
