#pragma once

#include "ecs/Serialization.h"
#include "ecs/TypeInfo.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwScene {

class Entity;

// The template of an entity tree: the stored form of each component of one entity, grouped by
// kind, and its child prefabs. Owns both.
class Prefab {
public:
    Prefab() = default;
    Prefab(const Prefab&) = delete;
    Prefab& operator=(const Prefab&) = delete;
    ~Prefab();

    template <typename T> T* addSerialization() {
        T* s = new T();
        serializationsByType[MetaTypeInfo<T>::getTypeInfo().id].push_back(s);
        serializations.push_back(s);
        return s;
    }
    template <typename T> size_t getSerializationCount() const {
        auto it = serializationsByType.find(MetaTypeInfo<T>::getTypeInfo().id);
        return it == serializationsByType.end() ? 0 : it->second.size();
    }
    // Entry i of kind T in order of addition, null when there is none.
    template <typename T> T* getSerialization(size_t i = 0) {
        auto it = serializationsByType.find(MetaTypeInfo<T>::getTypeInfo().id);
        if (it == serializationsByType.end() || i >= it->second.size()) {
            return nullptr;
        }
        return static_cast<T*>(it->second[i]);
    }

    const std::vector<Serialization*>& getAllSerializations() const { return serializations; }
    void addChild(Prefab* child) { children.push_back(child); }
    const std::vector<Prefab*>& getChildren() const { return children; }
    // Adds the stored form of every component of the entity; the transform brings the subtree along.
    void createFrom(Entity* entity);

private:
    std::unordered_map<uint16_t, std::vector<Serialization*>> serializationsByType;
    std::vector<Serialization*> serializations;
    std::vector<Prefab*> children;
};

} // namespace mwScene
