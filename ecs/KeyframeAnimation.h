#pragma once

#include "ecs/Component.h"
#include "ecs/Serialization.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwScene {

class Entity;
class KeyframeAnimationSystem;
class Transform;

struct KeyframePlayback {
    enum Status : uint32_t { Play = 0, Stop = 1 }; // any value other than 0 stops
    int32_t frame = 0;
    Status status = Play;
};

// Something that happens to an animated entity at a frame of the loop.
class FrameEvent {
public:
    explicit FrameEvent(size_t frame) : frame(frame) {}
    virtual ~FrameEvent() = default;
    virtual void apply(Entity& entity) = 0;
    virtual FrameEvent* clone() const = 0;

    uint64_t frame;
};

// Shows or hides the entity's subtree: every renderable primitive in it is shown or hidden.
class VisibilityEvent : public FrameEvent {
public:
    VisibilityEvent(const size_t& frame, bool visible) : FrameEvent(frame), visible(visible) {}
    void apply(Entity& entity) override;
    FrameEvent* clone() const override { return new VisibilityEvent(frame, visible); }

    bool visible;
};

// A track of key times (seconds of loop time, ascending) and their values.
class Keyframes {
public:
    enum Interpolation : int { BeforeFirst = 0, Inside = 1, AfterLast = 2, AtOrBeforeSingle = 3, AfterSingle = 4 };

    virtual ~Keyframes() = default;
    virtual void initialize(Entity&) {}
    virtual void animate(float t) = 0;
    virtual void startOver() { lastIndex = 0; }
    virtual Keyframes* clone() const = 0;

    void setTimes(const float* times, size_t count);
    // Writes the outputs only for Inside.
    Interpolation getInterpolation(float t, size_t& i0, size_t& i1, float& blend);
    const std::vector<float>& getTimes() const { return keyTimes; }
    size_t getLastIndex() const { return lastIndex; }

protected:
    std::vector<float> keyTimes;
    size_t lastIndex = 0;
};

// Position, scale and rotation tracks differ only in the value type and the setter they drive.
template <typename Value, typename Derived> class TransformKeyframes : public Keyframes {
public:
    void setKeyframes(const Value* values, const float* times, size_t count);
    // Binds to the entity's first Transform; without one the track stays unbound and does nothing.
    void initialize(Entity& entity) override;
    void animate(float t) override;
    void startOver() override;
    Keyframes* clone() const override;

    const std::vector<Value>& getValues() const { return values; }
    Transform* getTransform() const { return transform; }
    bool isFinished() const { return finished; }

private:
    std::vector<Value> values;
    Transform* transform = nullptr;
    bool finished = false;
};

class PositionKeyframes : public TransformKeyframes<glm::vec3, PositionKeyframes> {
public:
    static constexpr const char* c_typeName = "PositionKeyframes";
    static void apply(Transform* transform, const glm::vec3& value);
    static glm::vec3 blend(const glm::vec3& a, const glm::vec3& b, float t) { return (1.0f - t) * a + t * b; }
};
class ScaleKeyframes : public TransformKeyframes<glm::vec3, ScaleKeyframes> {
public:
    static constexpr const char* c_typeName = "ScaleKeyframes";
    static void apply(Transform* transform, const glm::vec3& value);
    static glm::vec3 blend(const glm::vec3& a, const glm::vec3& b, float t) { return (1.0f - t) * a + t * b; }
};
class RotationKeyframes : public TransformKeyframes<glm::quat, RotationKeyframes> {
public:
    static constexpr const char* c_typeName = "RotationKeyframes";
    static void apply(Transform* transform, const glm::quat& value);
    // Along the shorter arc, normalised; a zero result becomes the identity.
    static glm::quat blend(const glm::quat& a, const glm::quat& b, float t);
};

// Plays up to one position, rotation and scale track on its entity's transform at 60 frames per
// second over a loop of a fixed number of frames, fires frame events and obeys playback entries.
// Events, playback entries and tracks are borrowed and must outlive the component.
class KeyframeAnimation : public Component {
public:
    static constexpr const char* c_typeName = "KeyframeAnimation";
    static constexpr float defaultFps = 60.0f;
    static constexpr float defaultSpf = 1.0f / 60.0f;

    explicit KeyframeAnimation(Entity* entity);
    ~KeyframeAnimation() override;
    void addToPrefab(Prefab* prefab) const override;

    void setFrameEvents(FrameEvent** events, size_t count);
    void setFramePlaybacks(KeyframePlayback* playbacks, size_t count);
    void setKeyframes(uint16_t typeId, Keyframes* track);
    void setMaxFrameCount(size_t count) { maxFrameCount = count; }

    void animate(float time);
    void startOver();

    bool isPlaying() const { return playing; }
    float getLocalTime() const { return localTime; }
    uint64_t getCurrentFrame() const { return currentFrame; }
    uint16_t getLoopCount() const { return loopCount; }
    size_t getMaxFrameCount() const { return maxFrameCount; }

private:
    KeyframeAnimationSystem* system;
    float localTime = 0.0f;
    FrameEvent** events = nullptr;
    size_t eventCount = 0;
    KeyframePlayback* playbacks = nullptr;
    size_t playbackCount = 0;
    bool playing = true;
    std::unordered_map<uint16_t, Keyframes*> tracks;
    uint64_t maxFrameCount = 0;
    uint64_t previousFrame = 0;
    uint64_t currentFrame = 0;
    uint64_t nextEventIndex = 0;
    uint64_t playbackIndex = 0;
    uint16_t loopCount = 0;
};

class KeyframeAnimationSerialization : public Serialization {
public:
    static constexpr const char* c_typeName = "KeyframeAnimationSerialization";

    KeyframeAnimationSerialization() = default;
    ~KeyframeAnimationSerialization() override;
    void cloneToEntity(Entity& entity) override;

    void addKeyframeEvents(FrameEvent** given, size_t count);
    template <typename T, typename... Args> T* addKeyframeEvent(Args... args) {
        T* event = new T(args...);
        events.push_back(event);
        return event;
    }
    template <typename T> T* addKeyframes();
    void addPlaybackFrame(int frame, KeyframePlayback::Status status) { playbacks.push_back({frame, status}); }
    void setMaxFrameCount(size_t count) { maxFrameCount = count; }

    const std::vector<FrameEvent*>& getEvents() const { return events; }
    const std::unordered_map<uint16_t, Keyframes*>& getTracks() const { return tracks; }
    const std::vector<KeyframePlayback>& getPlaybacks() const { return playbacks; }
    size_t getMaxFrameCount() const { return maxFrameCount; }

private:
    friend class KeyframeAnimation;
    std::vector<FrameEvent*> events;
    std::unordered_map<uint16_t, Keyframes*> tracks;
    std::vector<KeyframePlayback> playbacks;
    uint64_t maxFrameCount = 0;
};

} // namespace mwScene

#include "ecs/TypeInfo.h"

namespace mwScene {

template <typename T> T* KeyframeAnimationSerialization::addKeyframes() {
    const uint16_t id = MetaTypeInfo<T>::getTypeInfo().id;
    T* track = new T();
    Keyframes*& slot = tracks[id];
    delete slot;
    slot = track;
    return track;
}

} // namespace mwScene
