#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "mwRenderer/src/Light.h"

namespace mwRenderer {

// All lights of one type as parallel arrays, indexed by the light's position in the store. Consumers
// read or upload whole arrays; the number of lights of the type is positionAndRadius.size().
struct LightData {
    // Direction, intensity and spot cosine falloff (inner, outer) of one light, tightly packed.
    struct LightDirIntFalloff {
        glm::vec3 direction;
        glm::vec3 intensity;
        glm::vec2 falloff;
    };

    enum State : uint32_t {
        Added = 0,
        Changed = 1,
        Clean = 2,
        Removed = 3,
    };

    LightData();

    // Appends a new entry with default values in the added state; returns its position.
    uint64_t addEntry(uint64_t id, uint32_t flags);
    // Swaps the entry at index with the last one in every array and drops the last.
    void removeEntry(uint64_t index);
    uint64_t size() const { return ids.size(); }

    std::vector<glm::vec4> positionAndRadius;
    std::vector<LightDirIntFalloff> directionIntensityFalloff;
    std::vector<uint32_t> states;
    std::vector<uint32_t> flags;
    std::vector<uint64_t> ids;
};

static_assert(sizeof(LightData::LightDirIntFalloff) == 8 * sizeof(float));
static_assert(offsetof(LightData::LightDirIntFalloff, intensity) == 12);
static_assert(offsetof(LightData::LightDirIntFalloff, falloff) == 24);

// Owns every light of the scene. Changes made through the handles are collected during the frame and
// published by update(), once per frame, to the registered listeners. Main thread only.
class LightManager {
public:
    // Where a light id's entry lives.
    struct IdTableEntry {
        Light::LightType type;
        uint64_t index;
    };

    // Built by update() on the stack; valid only while the listeners run. Removed lights are already gone
    // from the stores; only their ids are reported.
    struct LightUpdate {
        uint64_t addedCount;
        const uint64_t* addedIds;
        uint64_t changedCount;
        const uint64_t* changedIds;
        uint64_t removedCount;
        const uint64_t* removedIds;
        const IdTableEntry* idTable;
        const LightData* pointLights;
        const LightData* spotLights;
        const LightData* directionalLights;
    };

    class LightsChangedListener {
    public:
        virtual void lightsUpdated(const LightUpdate& update) = 0;
        virtual ~LightsChangedListener() = default;
    };

    LightManager();
    ~LightManager();

    LightManager(const LightManager&) = delete;
    LightManager& operator=(const LightManager&) = delete;

    Light* createLight(Light::LightType type, bool castsShadows);
    // Marks the light removed (its entry leaves the store at the next update) and deletes the handle.
    void destroyLight(Light* light);

    // Listeners are not owned and are called in registration order.
    void addLightsChangedListener(LightsChangedListener* listener);
    void removeLightsChangedListener(LightsChangedListener* listener);

    // Drops the lights destroyed since the last call and tells every listener which lights were added,
    // changed and removed. Called once per frame, and the listeners are called even when nothing changed.
    void update();

    void setPositionAndRadius(uint64_t id, const glm::vec4& positionAndRadius);
    void setDirection(uint64_t id, const glm::vec3& direction);
    void setIntensity(uint64_t id, const glm::vec3& intensity);
    void setSpotLightCosineFalloff(uint64_t id, const glm::vec2& innerOuter);

    // References into the stores; valid until a light of the same type is created or removed.
    const glm::vec4& getPositionAndRadius(uint64_t id) const;
    const glm::vec3& getDirection(uint64_t id) const;
    const glm::vec3& getIntensity(uint64_t id) const;
    const glm::vec2& getSpotLightCosineFalloff(uint64_t id) const;
    Light::LightType getLightType(uint64_t id) const;
    Light::LightFlags getLightFlags(uint64_t id) const;

    void shutdown() {}

    std::vector<uint64_t> addedIds;
    std::vector<uint64_t> changedIds;
    std::vector<uint64_t> removedIds;
    // Ids whose entry left the clean state since the last update, each once, in order of first change.
    std::vector<uint64_t> dirtyIds;
    std::array<LightData, Light::c_lightTypeCount> lightData;
    std::vector<IdTableEntry> idTable;
    std::vector<LightsChangedListener*> listeners;
    // Ids of removed lights, reused last in, first out.
    std::vector<uint64_t> freeIds;
    uint64_t lightCount = 0;

private:
    LightData& storeOf(uint64_t id);
    const LightData& storeOf(uint64_t id) const;
    uint64_t indexOf(uint64_t id) const;
    // A setter changed the entry: a clean entry becomes changed and is queued.
    void markChanged(uint64_t id);
    void removeLight(uint64_t id);
};

} // namespace mwRenderer
