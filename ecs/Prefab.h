#pragma once

#include "ecs/Serialization.h"
#include "ecs/TypeInfo.h"

#include "mwRenderer/src/SharedPtr.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwRenderer {
class Effect;
class Material;
class Mesh;
class ResourcePool;
class Sampler;
class ShaderModule;
class Texture;
} // namespace mwRenderer

namespace mwScene {

class Entity;

// The template of an entity tree: the stored form of each component of one entity, grouped by
// kind, its child prefabs and (on a loaded root) references to the GPU assets the tree uses. Owns all.
class Prefab {
public:
    // One reference to each stored asset, released when the prefab goes.
    struct AssetGroup {
        std::vector<mwRenderer::SharedPtr<mwRenderer::ShaderModule>> shaderModules;
        std::vector<mwRenderer::SharedPtr<mwRenderer::Effect>> effects;
        std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> materials;
        std::vector<mwRenderer::SharedPtr<mwRenderer::Sampler>> samplers;
        std::vector<mwRenderer::SharedPtr<mwRenderer::Mesh>> meshes;
        std::vector<mwRenderer::SharedPtr<mwRenderer::Texture>> textures;
        std::vector<mwRenderer::SharedPtr<mwRenderer::Texture>> cubemaps;
    };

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
    // The first of kind T, or a new one when there is none.
    template <typename T> T* getOrAddSerialization() {
        T* first = getSerialization<T>();
        return first != nullptr ? first : addSerialization<T>();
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

    void createAssetGroupIfNeeded();
    AssetGroup* getAssetGroup() const { return assetGroup; }
    void storeShaderModules(const mwRenderer::SharedPtr<mwRenderer::ShaderModule>* items, size_t count);
    void storeEffects(const mwRenderer::SharedPtr<mwRenderer::Effect>* items, size_t count);
    void storeMaterials(const mwRenderer::SharedPtr<mwRenderer::Material>* items, size_t count);
    void storeSamplers(const mwRenderer::SharedPtr<mwRenderer::Sampler>* items, size_t count);
    void storeMeshes(const mwRenderer::SharedPtr<mwRenderer::Mesh>* items, size_t count);
    void storeTextures(const mwRenderer::SharedPtr<mwRenderer::Texture>* items, size_t count);
    void storeCubemaps(const mwRenderer::SharedPtr<mwRenderer::Texture>* items, size_t count);
    // A managed pool lives as long as any of its resources is referenced: nothing to keep here.
    void storeResourcePool(mwRenderer::ResourcePool* pool);

private:
    std::unordered_map<uint16_t, std::vector<Serialization*>> serializationsByType;
    std::vector<Serialization*> serializations;
    std::vector<Prefab*> children;
    AssetGroup* assetGroup = nullptr;
};

} // namespace mwScene
