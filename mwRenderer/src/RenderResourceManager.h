#pragma once

// Registry and owner of the render resources of one graphics device: ids per kind (a name keeps the id
// it first got), two renderer-wide slot tables, render-type ids by name, vertex-layout ids by layout,
// resource pools, the descriptor-set pool, and the deferred destruction of released resources.
//
// Main thread only; no locks.

#include "gfx/Resources.h"
#include "mwRenderer/src/DescriptorSetPool.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResourceHandle.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/SharedPtr.h"
#include "mwRenderer/src/Texture.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace mwGfx {
class GPUResourceManager;
} // namespace mwGfx

namespace mwRenderer {

// Resources by id and ids by name. A name keeps its id for the container's lifetime.
template <typename Id, typename Name, typename Resource> class NamedResourceContainer {
public:
    Id add(Resource* resource) {
        const Id id = nextId++;
        idToResource[id] = resource;
        return id;
    }
    Id add(Resource* resource, const Name& name) {
        auto it = nameToId.find(name);
        Id id;
        if (it != nameToId.end()) {
            id = it->second;
        } else {
            id = nextId++;
            nameToId.emplace(name, id);
        }
        idToResource[id] = resource;
        return id;
    }
    Resource* find(Id id) const {
        auto it = idToResource.find(id);
        return it == idToResource.end() ? nullptr : it->second;
    }
    Resource* findName(const Name& name) const {
        auto it = nameToId.find(name);
        return it == nameToId.end() ? nullptr : find(it->second);
    }
    // The name the id was added with; null for an unnamed id. A search: for messages, not for frames.
    const Name* nameOf(Id id) const {
        for (const auto& [name, named] : nameToId) {
            if (named == id) {
                return &name;
            }
        }
        return nullptr;
    }
    // Forgets the id only while it still leads to this resource: a newer resource created under the
    // same name keeps its entry.
    void remove(Id id, const Resource* resource) {
        auto it = idToResource.find(id);
        if (it != idToResource.end() && it->second == resource) {
            idToResource.erase(it);
        }
    }

    std::unordered_map<Name, Id> nameToId;
    Id nextId = 0;
    std::unordered_map<Id, Resource*> idToResource;
};

template <typename Id, typename Resource, Id FirstId = 0> class SimpleResourceContainer {
public:
    Id add(Resource* resource) {
        const Id id = nextId++;
        idToResource[id] = resource;
        return id;
    }
    Resource* find(Id id) const {
        auto it = idToResource.find(id);
        return it == idToResource.end() ? nullptr : it->second;
    }
    void remove(Id id, const Resource* resource) {
        auto it = idToResource.find(id);
        if (it != idToResource.end() && it->second == resource) {
            idToResource.erase(it);
        }
    }

    std::unordered_map<Id, Resource*> idToResource;
    Id nextId = FirstId;
};

class VertexLayoutIdManager {
public:
    struct Entry {
        std::uint32_t format;
        std::uint32_t semantic;
        std::uint32_t bufferIndex;
    };
    static_assert(sizeof(Entry) == 12);

    struct VertexBufferLayoutKey {
        std::vector<Entry> entries;
    };
    // XXH64 over the entries' 12 bytes each, seed 0.
    struct VertexBufferLayoutHash {
        std::size_t operator()(const VertexBufferLayoutKey& key) const;
    };
    struct VertexBufferLayoutEqual {
        bool operator()(const VertexBufferLayoutKey& a, const VertexBufferLayoutKey& b) const;
    };

    // Equal attribute lists, in the same order and split over buffers the same way, share an id; new
    // layouts get ids from 0 in first-use order.
    std::uint64_t getVertexLayoutId(const VertexBufferLayout* layouts, std::uint64_t count);

private:
    std::unordered_map<VertexBufferLayoutKey, std::uint64_t, VertexBufferLayoutHash, VertexBufferLayoutEqual>
        ids_;
    std::uint64_t nextId_ = 0;
};

enum TextureSemantic : std::uint32_t {
    TEXTURE_SEMANTIC_SKY = 0,
    TEXTURE_SEMANTIC_COUNT = 2,
};

enum MeshSemantic : std::uint32_t {
    MESH_SEMANTIC_UNIT_CUBE = 0,
    MESH_SEMANTIC_COUNT = 1,
};

class RenderResourceManager {
public:
    explicit RenderResourceManager(mwGfx::GPUResourceManager* gpuManager);
    ~RenderResourceManager();
    RenderResourceManager(const RenderResourceManager&) = delete;
    RenderResourceManager& operator=(const RenderResourceManager&) = delete;

    SharedPtr<Mesh> createMesh();
    SharedPtr<Mesh> createMesh(const std::string& name);
    SharedPtr<Effect> createEffect();
    SharedPtr<Effect> createEffect(const std::string& name);
    SharedPtr<Material> createMaterial();
    SharedPtr<Material> createMaterial(const std::string& name);
    // size is in bytes of SPIR-V.
    SharedPtr<ShaderModule> createShaderModule(const std::string& name, const void* code, std::uint64_t size);
    SharedPtr<Sampler> createSampler(const mwGfx::MwSamplerParams* params);
    ResourcePool* createResourcePool(bool managed);

    void addTexture(Texture* texture);
    void addTexture(Texture* texture, const std::string& name);
    void removeTexture(Texture* texture);

    SharedPtr<Texture> getTexture(TextureHandle handle) const;
    SharedPtr<Mesh> getMesh(MeshHandle handle) const;
    SharedPtr<Effect> getEffect(EffectHandle handle) const;
    SharedPtr<Material> getMaterial(MaterialHandle handle) const;
    SharedPtr<ShaderModule> getShaderModule(ShaderModuleHandle handle) const;
    SharedPtr<Sampler> getSampler(SamplerHandle handle) const;
    SharedPtr<Texture> getTextureForName(const std::string& name) const;
    SharedPtr<Mesh> getMeshForName(const std::string& name) const;
    SharedPtr<Effect> getEffectForName(const std::string& name) const;
    SharedPtr<Material> getMaterialForName(const std::string& name) const;
    // The name the effect was created with; empty for an unnamed effect.
    std::string getEffectName(const Effect* effect) const;

    void setTextureForSemantic(TextureSemantic slot, TextureHandle handle);
    SharedPtr<Texture> getTextureWithSemantic(TextureSemantic slot) const;
    void setMeshForSemantic(MeshSemantic slot, SharedPtr<Mesh> mesh);
    SharedPtr<Mesh> getMeshWithSemantic(MeshSemantic slot) const;

    // Ids in first-use order from 0; names compare exactly. Records unknown names, although const.
    std::uint64_t getRenderTypeIDForName(const char* name) const;
    std::uint64_t getVertexLayoutId(const VertexBufferLayout* layouts, std::uint64_t count);

    void setDefaultAnisotropy(float value);
    float getDefaultAnisotropy() const { return defaultAnisotropy_; }
    float getMaxAnisotropy() const { return maxAnisotropy_; }

    // Called by resources whose count reached zero: queued for destroyPendingResources.
    void destroyMesh(Mesh* mesh);
    void destroyShaderModule(ShaderModule* module);
    void destroyEffect(Effect* effect);
    void destroyMaterial(Material* material);
    void destroySampler(Sampler* sampler);
    void destroyResourcePool(ResourcePool* pool);

    // Destroys the queued meshes, shader modules, materials, effects and samplers (in that order), then
    // the queued pools.
    void destroyPendingResources();
    void destroyResourcePools();

    mwGfx::GPUResourceManager* getGPUResourceManager() const { return gpuManager_; }
    DescriptorSetPool* getDescriptorSetPool() { return &descriptorSetPool_; }

    std::uint64_t getPendingCount() const {
        return pendingMeshes_.size() + pendingShaderModules_.size() + pendingEffects_.size() +
               pendingMaterials_.size() + pendingSamplers_.size() + pendingPools_.size();
    }

private:
    NamedResourceContainer<std::uint32_t, std::string, Texture> textures_;
    NamedResourceContainer<std::uint32_t, std::string, Mesh> meshes_;
    SimpleResourceContainer<std::uint32_t, ShaderModule> shaderModules_;
    NamedResourceContainer<std::uint32_t, std::string, Effect> effects_;
    NamedResourceContainer<std::uint32_t, std::string, Material> materials_;
    SimpleResourceContainer<std::uint32_t, Sampler> samplers_;
    std::vector<TextureHandle> textureSlots_;
    std::vector<SharedPtr<Mesh>> meshSlots_;
    mwGfx::GPUResourceManager* gpuManager_ = nullptr;
    DescriptorSetPool descriptorSetPool_;
    VertexLayoutIdManager vertexLayoutIds_;
    mutable std::uint64_t nextRenderTypeId_ = 0;
    mutable std::unordered_map<std::string, std::uint64_t> renderTypeIds_;
    // The resources themselves are queued, not their ids: an id can be shared through a name.
    std::vector<Mesh*> pendingMeshes_;
    std::vector<ShaderModule*> pendingShaderModules_;
    std::vector<Effect*> pendingEffects_;
    std::vector<Material*> pendingMaterials_;
    std::vector<Sampler*> pendingSamplers_;
    std::vector<ResourcePool*> pendingPools_;
    float defaultAnisotropy_ = 0.0f;
    float maxAnisotropy_ = 0.0f;
};

} // namespace mwRenderer
