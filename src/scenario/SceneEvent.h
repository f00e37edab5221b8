#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace NorvaneEngine::Scene {

class Object;
class Camera;

// One scripted change of one object's property over a window of timeline time, or a switch. Evaluated
// whenever the animator integrates the scene frame that holds it.
class TimelineEvent {
public:
    enum EventType : uint32_t {
        Translation = 1,
        Scaling = 2,
        Rotation = 3,
        FOVChange = 4,
        CamChange = 5,
        Visibility = 6,
        CameraTranslation = 8,
    };

    explicit TimelineEvent(size_t frameIndex) : frameIndex(frameIndex) {}
    virtual ~TimelineEvent() = default;

    TimelineEvent(const TimelineEvent&) = delete;
    TimelineEvent& operator=(const TimelineEvent&) = delete;

    virtual uint32_t type() const = 0;
    // Index 0: start time, index 1: end time, in seconds of timeline time.
    virtual float timing(const size_t& index) const = 0;
    // Evaluates the event at a timeline time; fraction is how far the integrated frame has progressed,
    // in [0, 1]. Interpolating events return true while the time lies inside their window.
    virtual bool apply(const float& time, const float& fraction) = 0;

    uint64_t getFrameIndex() const { return frameIndex; }

protected:
    uint64_t frameIndex;
};

// An event that blends a property from a start to an end value over [startTime, endTime]: the start
// value before the window, the end value from endTime on, linear in between.
template <typename TargetT, typename ValueT> class TimelineInterpolatingEvent : public TimelineEvent {
public:
    TimelineInterpolatingEvent(TargetT* target, size_t frameIndex, const ValueT& defaultValue)
        : TimelineEvent(frameIndex), target(target), startValue(defaultValue), endValue(defaultValue) {}

    float timing(const size_t& index) const override { return index == 0 ? startTime : endTime; }

    void setTimes(float start, float end) {
        startTime = start;
        endTime = end;
    }
    void setValues(const ValueT& start, const ValueT& end) {
        startValue = start;
        endValue = end;
    }
    const ValueT& getStartValue() const { return startValue; }
    const ValueT& getEndValue() const { return endValue; }
    TargetT* getTarget() const { return target; }

protected:
    // The value at time t and whether t lies inside the window. The end test comes first, so equal
    // start and end times jump without dividing by zero; a NaN time selects the start value.
    bool evaluate(float t, ValueT& out) const {
        if (t >= endTime) {
            out = endValue;
            return false;
        }
        if (t >= startTime) {
            const float s = (t - startTime) / (endTime - startTime);
            out = blend(s);
            return true;
        }
        out = startValue;
        return false;
    }
    virtual ValueT blend(float s) const { return startValue * (1.0f - s) + endValue * s; }

    TargetT* target;
    ValueT startValue;
    ValueT endValue;
    float startTime = -1.0f;
    float endTime = -1.0f;
};

class TimelineTranslationEvent : public TimelineInterpolatingEvent<Object, glm::vec3> {
public:
    TimelineTranslationEvent(Object* target, const size_t& frameIndex);
    uint32_t type() const override { return Translation; }
    bool apply(const float& time, const float& fraction) override;
};

class TimelineScalingEvent : public TimelineInterpolatingEvent<Object, glm::vec3> {
public:
    TimelineScalingEvent(Object* target, const size_t& frameIndex);
    uint32_t type() const override { return Scaling; }
    bool apply(const float& time, const float& fraction) override;
};

// Blends the quaternions component by component and normalises, without a hemisphere correction.
class TimelineRotationEvent : public TimelineInterpolatingEvent<Object, glm::quat> {
public:
    TimelineRotationEvent(Object* target, const size_t& frameIndex);
    uint32_t type() const override { return Rotation; }
    bool apply(const float& time, const float& fraction) override;

protected:
    glm::quat blend(float s) const override;
};

// Field of view in radians, handed to the camera unchanged.
class TimelineFOVChangeEvent : public TimelineInterpolatingEvent<Camera, float> {
public:
    TimelineFOVChangeEvent(Camera* target, const size_t& frameIndex);
    uint32_t type() const override { return FOVChange; }
    bool apply(const float& time, const float& fraction) override;
};

// Makes its camera the active one at every evaluation, whatever the time. The values are not used.
class TimelineCamChangeEvent : public TimelineInterpolatingEvent<Camera, float> {
public:
    TimelineCamChangeEvent(Camera* target, const size_t& frameIndex);
    uint32_t type() const override { return CamChange; }
    bool apply(const float& time, const float& fraction) override;
};

class TimelineCameraTranslationEvent : public TimelineInterpolatingEvent<Camera, glm::vec3> {
public:
    TimelineCameraTranslationEvent(Camera* target, const size_t& frameIndex);
    uint32_t type() const override { return CameraTranslation; }
    bool apply(const float& time, const float& fraction) override;
};

// Shows or hides its target alone (not its children) once its frame is complete (fraction >= 1).
class TimelineVisibilityEvent : public TimelineEvent {
public:
    TimelineVisibilityEvent(Object* target, bool visible, size_t frameIndex);
    uint32_t type() const override { return Visibility; }
    float timing(const size_t&) const override { return -1.0f; }
    bool apply(const float& time, const float& fraction) override;

    bool isVisible() const { return visible; }
    void setVisible(bool value) { visible = value; }
    Object* getTarget() const { return target; }

private:
    bool visible;
    Object* target;
};

// The timeline events of one timeline frame, in evaluation order. Owns its events.
class SceneFrame {
public:
    SceneFrame() = default;
    ~SceneFrame();

    SceneFrame(const SceneFrame&) = delete;
    SceneFrame& operator=(const SceneFrame&) = delete;

    void addEvent(TimelineEvent* event);
    // Removes the first entry equal to the pointer, keeping the order; the event is not destroyed.
    void removeEvent(TimelineEvent* event);
    const std::vector<TimelineEvent*>& getEvents() const { return events; }

private:
    std::vector<TimelineEvent*> events;
};

} // namespace NorvaneEngine::Scene
