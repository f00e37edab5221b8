/*
 * Keeps an entity's name, tag bits and prefab status in two forms: a live component, and a stored
 * record that a prefab holds. The component's addToPrefab is the way into a prefab, and the
 * record's cloneToEntity the way back to an entity. The record is a friend because prefabStatus
 * has a getter but no public setter.
 */
#pragma once

#include "ecs/Component.h"
#include "ecs/Serialization.h"

#include <cstdint>
#include <string>

namespace mwScene {

// Every entity's name, tag bits and prefab status.
class Meta : public Component {
public:
    static constexpr const char* c_typeName = "Meta";

    enum class PrefabStatus : uint32_t { None = 0, Dynamic = 1, StaticRoot = 2, StaticMember = 3, Unassigned = 4 };

    explicit Meta(Entity* entity) : Component(entity) {}
    void addToPrefab(Prefab* prefab) const override;

    void setName(const char* name) { this->name = name; }
    const char* getName() const { return name.c_str(); }
    // Has no effect on a new Meta, whose bits are all set. After setTag(0x1), addTag(0x4) gives
    // 0x5 and removeTag(0x1) then leaves 0x4.
    void addTag(uint32_t bits) { tag |= bits; }
    void removeTag(uint32_t bits) { tag &= ~bits; }
    void setTag(uint32_t value) { tag = value; }
    uint32_t getTag() const { return tag; }
    PrefabStatus getPrefabStatus() const { return prefabStatus; }

private:
    friend class MetaSerialization;

    std::string name;
    uint32_t tag = 0xFFFFFFFFu;
    PrefabStatus prefabStatus = PrefabStatus::None;
};

class MetaSerialization : public Serialization {
public:
    static constexpr const char* c_typeName = "MetaSerialization";

    void setName(const char* value) { name = value; }
    const char* getName() const { return name.c_str(); }
    void setTag(uint32_t value) { tag = value; }
    uint32_t getTag() const { return tag; }
    void setPrefabStatus(Meta::PrefabStatus status) { prefabStatus = status; }
    Meta::PrefabStatus getPrefabStatus() const { return prefabStatus; }
    void cloneToEntity(Entity& entity) override;

private:
    std::string name;
    uint32_t tag = 0xFFFFFFFFu; // as a new Meta's; records that set only the name keep every bit
    // Differs from a new Meta's None, so a status that was never set can be told from one set to
    // None.
    Meta::PrefabStatus prefabStatus = Meta::PrefabStatus::Unassigned;
};

} // namespace mwScene
