#pragma once

namespace mwScene {

class Entity;

// The stored form of one component inside a prefab.
class Serialization {
public:
    Serialization() = default;
    Serialization(const Serialization&) = delete;
    Serialization& operator=(const Serialization&) = delete;
    virtual ~Serialization() = default;
    // Creates the stored component on the entity (or takes the one every entity has) and fills it.
    virtual void cloneToEntity(Entity& entity) = 0;
};

} // namespace mwScene
