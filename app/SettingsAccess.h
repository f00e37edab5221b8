#pragma once

#include <cstdint>
#include <string>

#include <glm/vec2.hpp>

#include "foundation/CVars.h"

// Reads of typed settings that fall back to a default when the setting is missing or has
// another type, and the store used by presets (a new, unlocked variable).
namespace settings {

inline std::string getString(const mw::CVars& registry, const char* name, const std::string& fallback = {}) {
    const auto* var = registry.get<mw::CVarString>(name);
    return var != nullptr ? var->value : fallback;
}

inline bool getBool(const mw::CVars& registry, const char* name, bool fallback = false) {
    const auto* var = registry.get<mw::CVarBool>(name);
    return var != nullptr ? var->value : fallback;
}

inline int getInt(const mw::CVars& registry, const char* name, int fallback = 0) {
    const auto* var = registry.get<mw::CVarInt>(name);
    return var != nullptr ? var->value : fallback;
}

inline uint32_t getUInt(const mw::CVars& registry, const char* name, uint32_t fallback = 0) {
    const auto* var = registry.get<mw::CVarUInt>(name);
    return var != nullptr ? var->value : fallback;
}

inline glm::ivec2 getIVec2(const mw::CVars& registry, const char* name, glm::ivec2 fallback = {0, 0}) {
    const auto* var = registry.get<mw::CVarIVec2>(name);
    return var != nullptr ? var->value : fallback;
}

template <typename V> V* store(mw::CVars& registry, const char* name, typename V::ValueType value) {
    return registry.set(name, new V(std::move(value)));
}

} // namespace settings
