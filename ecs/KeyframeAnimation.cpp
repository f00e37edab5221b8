/*
 * Drives entity transforms, frame events and visibility from one shared clock. Each update moves
 * the clock and hands it to the registered animations, which turn it into a loop number, a frame
 * and a loop-local time, and restart their tracks when the loop number changes. Inside an
 * animation, events go first, then playback entries, then tracks, because an entry decides whether
 * the tracks run in that same update. A track finds the two keys around the time and writes their
 * blend to the Transform it was bound to. For prefabs, the serialization owns clones of events and
 * tracks and lends its own to the component it creates.
 */
#include "ecs/KeyframeAnimation.h"

#include "ecs/ComponentIterator.h"
#include "ecs/ComponentManager.h"
#include "ecs/KeyframeAnimationSystem.h"
#include "ecs/Prefab.h"
#include "ecs/RenderablePrimitive.h"
#include "ecs/Scene.h"
#include "ecs/Transform.h"

#include <algorithm>

namespace mwScene {

// --- system ------------------------------------------------------------------------------------------

void KeyframeAnimationSystem::addAnimation(KeyframeAnimation* animation) { animations.push_back(animation); }

// A pointer that is not in the list is ignored. Filling the gap from the back avoids shifting the
// rest, at the price of a changed playing order.
void KeyframeAnimationSystem::removeAnimation(KeyframeAnimation* animation) {
    auto it = std::find(animations.begin(), animations.end(), animation);
    if (it != animations.end()) {
        *it = animations.back();
        animations.pop_back();
    }
}

// While paused, a step moves the clock by 1/60 s and stops at zero, so stepping back from 0.01 s
// gives 0. Paused without a step, the animations are not touched at all.
void KeyframeAnimationSystem::update(float dt, float) {
    if (!paused) {
        time += dt;
    } else if (stepRequest == Forward) {
        time += KeyframeAnimation::defaultSpf;
    } else if (stepRequest == Backward) {
        time = std::max(0.0f, time - KeyframeAnimation::defaultSpf);
    } else {
        return;
    }
    // One paused update uses up the request; otherwise the clock would keep stepping.
    if (paused) {
        stepRequest = None;
    }
    animateAll();
}

void KeyframeAnimationSystem::animateAll() {
    for (size_t i = 0; i < animations.size(); ++i) {
        KeyframeAnimation* animation = animations[i];
        // An entity on its way out may already have lost its place in the hierarchy.
        if (animation->isPendingRemoval() || animation->getEntity()->isPendingRemoval()) {
            continue;
        }
        animation->animate(time);
    }
}

// --- events ------------------------------------------------------------------------------------------

void VisibilityEvent::apply(Entity& entity) {
    // The callback reads the flag through this local's address, which is valid only until apply
    // returns.
    bool value = visible;
    entity.traverse(Entity::EntityCallback{&RenderablePrimitive::setVisibility, &value});
}

// --- tracks ------------------------------------------------------------------------------------------

void Keyframes::setTimes(const float* times, size_t count) {
    keyTimes.assign(times, times + count);
    lastIndex = 0; // the old position may lie beyond the new keys
}

// Needs at least one key, in ascending order; animate checks for the empty case before calling.
Keyframes::Interpolation Keyframes::getInterpolation(float t, size_t& i0, size_t& i1, float& blend) {
    const size_t n = keyTimes.size();
    if (n == 1) {
        return t <= keyTimes[0] ? AtOrBeforeSingle : AfterSingle;
    }
    if (t <= keyTimes[0]) {
        return BeforeFirst;
    }
    if (t >= keyTimes[n - 1]) {
        return AfterLast;
    }
    // Starting at the last hit keeps steady playback to a short walk, and walking back first
    // covers a time that has decreased. With keys 0, 1 and 3 and t = 1.5, the search ends at i0 =
    // 1, i1 = 2 and a blend of 0.25.
    size_t i = std::min(lastIndex, n - 1);
    while (i > 0 && keyTimes[i] > t) {
        --i;
    }
    // The early returns leave t strictly between the first and last key, so the walk stops inside
    // the array with i at least 1, and i - 1 is valid. On an exact hit i stays put.
    if (keyTimes[i] != t) {
        while (keyTimes[i] < t) {
            ++i;
        }
    }
    lastIndex = i;
    i1 = i;
    i0 = i - 1;
    const float span = keyTimes[i1] - keyTimes[i0];
    // Two keys at one time: take the earlier key's value rather than dividing by zero.
    blend = span > 0.0f ? (t - keyTimes[i0]) / span : 0.0f;
    return Inside;
}

// Both arrays must hold count entries. They are copied, so the caller may free them afterwards.
template <typename Value, typename Derived>
void TransformKeyframes<Value, Derived>::setKeyframes(const Value* v, const float* times, size_t count) {
    setTimes(times, count);
    values.assign(v, v + count);
}

template <typename Value, typename Derived> void TransformKeyframes<Value, Derived>::initialize(Entity& entity) {
    transform = firstComponentOf<Transform>(entity.getComponentManager(), entity.getID());
}

template <typename Value, typename Derived> void TransformKeyframes<Value, Derived>::animate(float t) {
    // Times set without values leave nothing to apply.
    if (transform == nullptr || keyTimes.empty() || values.size() < keyTimes.size()) {
        return;
    }
    size_t i0 = 0, i1 = 0;
    float blend = 0.0f;
    switch (getInterpolation(t, i0, i1, blend)) {
    // Up to and including the first key's time, the transform keeps whatever it already has.
    case BeforeFirst:
    case AtOrBeforeSingle:
        return;
    case AfterLast:
    case AfterSingle:
        // The end value is written once, so later changes to the transform from elsewhere are not
        // overwritten until startOver clears the flag.
        if (!finished) {
            Derived::apply(transform, values[keyTimes.size() - 1]);
            finished = true;
        }
        return;
    case Inside:
        Derived::apply(transform, Derived::blend(values[i0], values[i1], blend));
        return;
    }
}

template <typename Value, typename Derived> void TransformKeyframes<Value, Derived>::startOver() {
    Keyframes::startOver();
    finished = false;
}

// Copies the keys but neither the binding nor the progress: the copy does nothing until initialize
// gives it a Transform. The caller owns it.
template <typename Value, typename Derived> Keyframes* TransformKeyframes<Value, Derived>::clone() const {
    Derived* copy = new Derived();
    copy->keyTimes = keyTimes;
    copy->values = values;
    return copy;
}

// The template bodies are defined in this source file, so other sources link against these
// instantiations. A new track type built on the template needs its own line here.
template class TransformKeyframes<glm::vec3, PositionKeyframes>;
template class TransformKeyframes<glm::vec3, ScaleKeyframes>;
template class TransformKeyframes<glm::quat, RotationKeyframes>;

void PositionKeyframes::apply(Transform* transform, const glm::vec3& value) { transform->setLocalPosition(value); }
void ScaleKeyframes::apply(Transform* transform, const glm::vec3& value) { transform->setLocalScale(value); }
void RotationKeyframes::apply(Transform* transform, const glm::quat& value) { transform->setLocalRotation(value); }

glm::quat RotationKeyframes::blend(const glm::quat& a, const glm::quat& b, float t) {
    const glm::quat q = glm::slerp(a, b, t);
    // A quaternion that is not of unit length would distort the transform, and dividing by a zero
    // length would give NaN.
    const float length = glm::length(q);
    return length > 0.0f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// --- animation ---------------------------------------------------------------------------------------

KeyframeAnimation::KeyframeAnimation(Entity* entity)
    : Component(entity), system(entity->getScene()->_getAnimationSystem()) {
    // The system keeps a bare pointer, so the destructor has to take it out again.
    system->addAnimation(this);
}

KeyframeAnimation::~KeyframeAnimation() { system->removeAnimation(this); }

// The events must be in ascending frame order, because animate stops at the first one that is not
// yet due.
void KeyframeAnimation::setFrameEvents(FrameEvent** e, size_t count) {
    events = e;
    eventCount = count;
    nextEventIndex = 0;
}

void KeyframeAnimation::setFramePlaybacks(KeyframePlayback* p, size_t count) {
    playbacks = p;
    playbackCount = count;
    // Must stay below playbackCount, since animate uses it as an index without a check.
    playbackIndex = 0;
}

// Holds one track per type id; a replaced track is not deleted because it is only borrowed.
// Binding happens here, so the entity needs its Transform beforehand.
void KeyframeAnimation::setKeyframes(uint16_t typeId, Keyframes* track) {
    tracks[typeId] = track;
    track->initialize(*getEntity());
}

void KeyframeAnimation::animate(float t) {
    // A loop without frames has no position to play.
    if (maxFrameCount == 0) {
        return;
    }
    previousFrame = currentFrame;
    // With 120 frames per loop, t = 2.5 s is frame 150, which gives loop 1, current frame 30 and a
    // local time of 0.5 s.
    const uint64_t frame = static_cast<uint64_t>(t * defaultFps);
    // The loop number comes straight from the frame, so an animation that starts late (or a step
    // backwards over a loop end) starts over once instead of on every update.
    const uint16_t loop = static_cast<uint16_t>(frame / maxFrameCount);
    if (loop != loopCount) {
        startOver();
        loopCount = loop;
    }
    currentFrame = frame % maxFrameCount;
    localTime = t + static_cast<float>(loopCount) * (static_cast<float>(maxFrameCount) * (-1.0f / 60.0f));

    if (eventCount > 0) {
        uint64_t from = previousFrame;
        // A lower frame number counts as a new loop: events still waiting are fired before the
        // list starts again. With events at 10 and 50, going from frame 45 to 5 fires 50 and
        // leaves 10 waiting.
        if (currentFrame < previousFrame) {
            for (size_t i = nextEventIndex; i < eventCount; ++i) {
                events[i]->apply(*getEntity());
            }
            nextEventIndex = 0;
            from = 0;
        }
        while (nextEventIndex < eventCount) {
            FrameEvent* event = events[nextEventIndex];
            // The range excludes its start, which the previous update already covered. Frame 0
            // could never lie inside such a range, so it is let through separately.
            if (event->frame != 0 && !(event->frame > from && event->frame <= currentFrame)) {
                break;
            }
            event->apply(*getEntity());
            ++nextEventIndex;
        }
    }

    if (playbackCount > 0) {
        int64_t from = static_cast<int64_t>(previousFrame);
        const int64_t to = static_cast<int64_t>(currentFrame);
        if (previousFrame > currentFrame) {
            // The next entry lies in the part of the old loop that was passed over. Entries are in
            // frame order, so the last one decides the state.
            if (playbacks[playbackIndex].frame >= from) {
                playing = playbacks[playbackCount - 1].status == KeyframePlayback::Play;
            }
            playbackIndex = 0;
            from = 0;
        }
        size_t taken = 0;
        KeyframePlayback::Status last = KeyframePlayback::Play;
        // The index wraps around, so counting the entries taken is what ends the loop when all of
        // them fall in the range, such as a single entry at frame 0.
        while (taken < playbackCount) {
            const KeyframePlayback& entry = playbacks[playbackIndex];
            if (entry.frame < from || entry.frame > to) {
                break;
            }
            last = entry.status;
            ++taken;
            playbackIndex = (playbackIndex + 1) % playbackCount;
        }
        if (taken > 0) {
            playing = last == KeyframePlayback::Play;
        }
    }

    // Stopping holds back only the tracks. Frames and events carry on, so playback resumes at the
    // current loop time, not where it stopped.
    if (playing) {
        for (auto& [id, track] : tracks) {
            track->animate(localTime);
        }
    }
}

void KeyframeAnimation::startOver() {
    for (auto& [id, track] : tracks) {
        track->startOver();
    }
    // Each loop starts with the subtree shown; an entity drawing nothing itself shows nothing.
    for (ComponentIterator<RenderablePrimitive> it(getEntity()); !it.atEnd(); ++it) {
        it->setVisible(true, true);
    }
    // When animate is the caller, it then overwrites this with the loop number it computed.
    ++loopCount;
}

void KeyframeAnimation::addToPrefab(Prefab* prefab) const {
    KeyframeAnimationSerialization* s = prefab->addSerialization<KeyframeAnimationSerialization>();
    s->addKeyframeEvents(events, eventCount);
    for (const auto& [id, track] : tracks) {
        // A new slot starts as null, so the delete does nothing; a filled one is freed before its
        // pointer is replaced.
        Keyframes*& slot = s->tracks[id];
        delete slot;
        slot = track->clone();
    }
    s->maxFrameCount = maxFrameCount;
}

// --- serialization -----------------------------------------------------------------------------------

KeyframeAnimationSerialization::~KeyframeAnimationSerialization() {
    // Events and tracks are held by raw pointer and owned here, unlike in the component, which
    // deletes neither.
    for (FrameEvent* event : events) {
        delete event;
    }
    for (auto& [id, track] : tracks) {
        delete track;
    }
}

void KeyframeAnimationSerialization::addKeyframeEvents(FrameEvent** given, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        events.push_back(given[i]->clone());
    }
}

// The component receives pointers into this object's vectors and its own tracks, not copies. This
// object must outlive it, and the vectors must not grow meanwhile, as that could move their
// storage.
void KeyframeAnimationSerialization::cloneToEntity(Entity& entity) {
    KeyframeAnimation* animation = entity.getComponentManager()->addComponent<KeyframeAnimation>(&entity);
    animation->setFrameEvents(events.data(), events.size());
    animation->setFramePlaybacks(playbacks.data(), playbacks.size());
    for (auto& [id, track] : tracks) {
        animation->setKeyframes(id, track);
    }
    animation->setMaxFrameCount(maxFrameCount);
}

} // namespace mwScene
