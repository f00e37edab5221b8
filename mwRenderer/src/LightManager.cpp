/*
 * Stores lights in one set of parallel arrays per type and reports their changes in batches. An id
 * stays fixed for a light's lifetime, while its array position may move; idTable maps one to the
 * other. Creating, changing or destroying a light sets its state and queues its id in dirtyIds.
 * update() then sorts the queue by state, drops removed entries, calls the listeners and marks the
 * surviving entries clean.
 */
#include "mwRenderer/src/LightManager.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace mwRenderer {

namespace {

// An initial capacity, not a limit; the vectors grow beyond it.
constexpr size_t c_reservedLights = 100;

const glm::vec4 c_defaultPositionAndRadius(0.0f, 0.0f, 0.0f, 0.0f);
const LightData::LightDirIntFalloff c_defaultDirectionIntensityFalloff = {
    glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(1.0f, 1.0f, 1.0f), glm::vec2(1.0f, 0.0f)};

// Removes in constant time but doesn't keep the order. When index is already the last position,
// the swap changes nothing and the element is simply dropped.
template <typename T> void swapWithLastAndDrop(std::vector<T>& values, uint64_t index) {
    std::swap(values[index], values.back());
    values.pop_back();
}

} // namespace

LightData::LightData() {
    positionAndRadius.reserve(c_reservedLights);
    directionIntensityFalloff.reserve(c_reservedLights);
    states.reserve(c_reservedLights);
    flags.reserve(c_reservedLights);
    ids.reserve(c_reservedLights);
}

// Every array must grow together, since one position addresses the same light in all five.
uint64_t LightData::addEntry(uint64_t id, uint32_t lightFlags) {
    positionAndRadius.push_back(c_defaultPositionAndRadius);
    directionIntensityFalloff.push_back(c_defaultDirectionIntensityFalloff);
    states.push_back(Added);
    flags.push_back(lightFlags);
    ids.push_back(id);
    return ids.size() - 1;
}

void LightData::removeEntry(uint64_t index) {
    swapWithLastAndDrop(positionAndRadius, index);
    swapWithLastAndDrop(directionIntensityFalloff, index);
    swapWithLastAndDrop(states, index);
    swapWithLastAndDrop(flags, index);
    swapWithLastAndDrop(ids, index);
}

LightManager::LightManager() {
    addedIds.reserve(c_reservedLights);
    changedIds.reserve(c_reservedLights);
    removedIds.reserve(c_reservedLights);
    dirtyIds.reserve(c_reservedLights);
    idTable.reserve(c_reservedLights);
    freeIds.reserve(c_reservedLights);
}

// Handles still alive belong to their owners and are not deleted here.
LightManager::~LightManager() = default;

Light* LightManager::createLight(Light::LightType type, bool castsShadows) {
    uint64_t id;
    // Reusing freed ids keeps idTable from growing with each light created. A new id is the
    // table's next position, and its placeholder index 0 is replaced once the entry exists.
    if (!freeIds.empty()) {
        id = freeIds.back();
        freeIds.pop_back();
    } else {
        id = idTable.size();
        idTable.push_back(IdTableEntry{type, 0});
    }
    const Light::LightFlags flags = castsShadows ? Light::CastsShadows : Light::LightFlags(0);
    Light* light = new Light(type, flags, id, this);
    const uint64_t index = lightData[type].addEntry(id, flags);
    idTable[id] = IdTableEntry{type, index};
    // The entry starts as Added, which markChanged doesn't queue, so the id has to be queued here.
    dirtyIds.push_back(id);
    ++lightCount;
    return light;
}

void LightManager::destroyLight(Light* light) {
    const uint64_t id = light->id;
    // The entry stays in its store until update(), so the id still resolves. A light created and
    // destroyed between two updates goes from Added to Removed and is reported as removed only.
    uint32_t& state = storeOf(id).states[indexOf(id)];
    // An added or changed entry is already queued.
    if (state == LightData::Clean) {
        dirtyIds.push_back(id);
    }
    state = LightData::Removed;
    --lightCount;
    delete light;
}

void LightManager::addLightsChangedListener(LightsChangedListener* listener) {
    listeners.push_back(listener);
}

void LightManager::removeLightsChangedListener(LightsChangedListener* listener) {
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it != listeners.end()) {
        listeners.erase(it);
    }
}

void LightManager::update() {
    // Grows only when more lights changed in one frame than ever before.
    addedIds.reserve(dirtyIds.size());
    changedIds.reserve(dirtyIds.size());
    removedIds.reserve(dirtyIds.size());

    for (uint64_t id : dirtyIds) {
        // Each id is queued once and sorted by its final state, so it lands in at most one list.
        switch (storeOf(id).states[indexOf(id)]) {
        case LightData::Added:
            addedIds.push_back(id);
            break;
        case LightData::Changed:
            changedIds.push_back(id);
            break;
        case LightData::Removed:
            removedIds.push_back(id);
            break;
        default:
            break;
        }
    }

    // Removal comes before the listeners run so that they see compact arrays and final positions.
    // It may move other lights without listing them as changed, so positions should be looked up
    // through idTable.
    for (uint64_t id : removedIds) {
        removeLight(id);
    }

    const LightUpdate lightUpdate = {addedIds.size(),         addedIds.data(),
                                     changedIds.size(),       changedIds.data(),
                                     removedIds.size(),       removedIds.data(),
                                     idTable.data(),          &lightData[Light::Point],
                                     &lightData[Light::Spot], &lightData[Light::Directional]};
    // Indexed so that a listener unregistering itself from inside its callback is harmless.
    for (size_t i = 0; i < listeners.size(); ++i) {
        listeners[i]->lightsUpdated(lightUpdate);
    }

    // States are reset after the callbacks, so listeners can still read them. Removed ids are left
    // out because their entries are gone.
    for (uint64_t id : addedIds) {
        storeOf(id).states[indexOf(id)] = LightData::Clean;
    }
    for (uint64_t id : changedIds) {
        storeOf(id).states[indexOf(id)] = LightData::Clean;
    }

    addedIds.clear();
    changedIds.clear();
    removedIds.clear();
    dirtyIds.clear();
}

void LightManager::removeLight(uint64_t id) {
    // A copy, because the table's index for this id is overwritten below before the old position
    // is used for the last time.
    const IdTableEntry entry = idTable[id];
    LightData& store = lightData[entry.type];
    const uint64_t last = store.size() - 1;
    store.removeEntry(entry.index);
    // The former last entry now sits in the gap, so its id must be pointed there. Removing
    // position 1 of 5 moves entry 4 to position 1, and store.ids[1] names the light whose index
    // becomes 1.
    if (entry.index != last) {
        idTable[id].index = last;
        idTable[store.ids[entry.index]].index = entry.index;
    }
    // Freed here rather than in destroyLight, so the id can't be handed out while its old entry is
    // still stored.
    freeIds.push_back(id);
}

void LightManager::setPositionAndRadius(uint64_t id, const glm::vec4& positionAndRadius) {
    // Like the other setters, writes the value at once and then queues the id; listeners hear of
    // it at the next update().
    storeOf(id).positionAndRadius[indexOf(id)] = positionAndRadius;
    markChanged(id);
}

void LightManager::setDirection(uint64_t id, const glm::vec3& direction) {
    storeOf(id).directionIntensityFalloff[indexOf(id)].direction = direction;
    markChanged(id);
}

void LightManager::setIntensity(uint64_t id, const glm::vec3& intensity) {
    storeOf(id).directionIntensityFalloff[indexOf(id)].intensity = intensity;
    markChanged(id);
}

void LightManager::setSpotLightCosineFalloff(uint64_t id, const glm::vec2& innerOuter) {
    storeOf(id).directionIntensityFalloff[indexOf(id)].falloff = innerOuter;
    markChanged(id);
}

const glm::vec4& LightManager::getPositionAndRadius(uint64_t id) const {
    return storeOf(id).positionAndRadius[indexOf(id)];
}

const glm::vec3& LightManager::getDirection(uint64_t id) const {
    return storeOf(id).directionIntensityFalloff[indexOf(id)].direction;
}

const glm::vec3& LightManager::getIntensity(uint64_t id) const {
    return storeOf(id).directionIntensityFalloff[indexOf(id)].intensity;
}

const glm::vec2& LightManager::getSpotLightCosineFalloff(uint64_t id) const {
    return storeOf(id).directionIntensityFalloff[indexOf(id)].falloff;
}

Light::LightType LightManager::getLightType(uint64_t id) const {
    // The type comes from idTable, as it is what selects the store.
    assert(id < idTable.size());
    return idTable[id].type;
}

Light::LightFlags LightManager::getLightFlags(uint64_t id) const {
    return static_cast<Light::LightFlags>(storeOf(id).flags[indexOf(id)]);
}

LightData& LightManager::storeOf(uint64_t id) {
    assert(id < idTable.size());
    return lightData[idTable[id].type];
}

const LightData& LightManager::storeOf(uint64_t id) const {
    assert(id < idTable.size());
    return lightData[idTable[id].type];
}

// Ids and handles are trusted: a removed light's id is never used again until it is handed out anew.
uint64_t LightManager::indexOf(uint64_t id) const {
    assert(id < idTable.size() && idTable[id].index < lightData[idTable[id].type].size());
    return idTable[id].index;
}

void LightManager::markChanged(uint64_t id) {
    // Only a clean entry changes state. An Added one stays Added, so a light set up right after
    // creation is reported once, as added, with its latest values. Repeated setters queue the id
    // once.
    uint32_t& state = storeOf(id).states[indexOf(id)];
    if (state == LightData::Clean) {
        state = LightData::Changed;
        dirtyIds.push_back(id);
    }
}

} // namespace mwRenderer
