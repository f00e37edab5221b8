/*
 * Gives render resources their ids, finds them by id or name, and deletes them some time after
 * their last release. The create methods allocate a resource, register it in the container of its
 * kind and return it in a SharedPtr. Once its count is zero, a destroy method here merely queues
 * the pointer, and destroyPendingResources later unregisters and deletes it if it is still
 * unreferenced. Until then a lookup can find the resource and bring it back into use. Textures are
 * registered and removed from outside and do not pass through these queues.
 */
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include "gfx/GPUResourceManager.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include <xxhash.h>

namespace mwRenderer {

std::size_t
VertexLayoutIdManager::VertexBufferLayoutHash::operator()(const VertexBufferLayoutKey& key) const {
    // Hashing the raw bytes works because Entry is three 32-bit values without padding, so keys
    // that compare equal also have equal bytes.
    return static_cast<std::size_t>(XXH64(key.entries.data(), key.entries.size() * sizeof(Entry), 0));
}

bool VertexLayoutIdManager::VertexBufferLayoutEqual::operator()(const VertexBufferLayoutKey& a,
                                                                const VertexBufferLayoutKey& b) const {
    if (a.entries.size() != b.entries.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const Entry& x = a.entries[i];
        const Entry& y = b.entries[i];
        if (x.format != y.format || x.semantic != y.semantic || x.bufferIndex != y.bufferIndex) {
            return false;
        }
    }
    return true;
}

std::uint64_t VertexLayoutIdManager::getVertexLayoutId(const VertexBufferLayout* layouts,
                                                       std::uint64_t count) {
    // Flattens the layouts into one list of format, semantic and buffer index; nothing else tells
    // two layouts apart here. Two buffers with 2 and 1 attributes give three entries with buffer
    // indices 0, 0 and 1, while one buffer with the same three attributes gives 0, 0, 0 and so
    // another id.
    VertexBufferLayoutKey key;
    for (std::uint64_t i = 0; i < count; ++i) {
        for (std::uint32_t j = 0; j < layouts[i].attributeCount; ++j) {
            const VertexAttribute& attribute = layouts[i].attributes[j];
            key.entries.push_back(Entry{attribute.format, attribute.semantic, static_cast<std::uint32_t>(i)});
        }
    }
    auto it = ids_.find(key);
    if (it != ids_.end()) {
        return it->second;
    }
    const std::uint64_t id = nextId_++;
    ids_.emplace(std::move(key), id);
    return id;
}

RenderResourceManager::RenderResourceManager(mwGfx::GPUResourceManager* gpuManager)
    : textureSlots_(TEXTURE_SEMANTIC_COUNT), meshSlots_(MESH_SEMANTIC_COUNT), gpuManager_(gpuManager),
      descriptorSetPool_(gpuManager) {
    const mwGfx::MwSupportedFeatures features = gfx().mwGetSupportedFeatures(gpuManager_);
    // The device limit is the ceiling for each sampler created here, and it is also the default
    // until setDefaultAnisotropy lowers it.
    maxAnisotropy_ = features.maxSamplerAnisotropy;
    defaultAnisotropy_ = features.maxSamplerAnisotropy;
}

RenderResourceManager::~RenderResourceManager() {
    // The slots hold references, so they are emptied first: a mesh whose last reference was a slot
    // is then queued in time for the destruction pass below. The descriptor-set pool is shut down
    // after that pass.
    for (SharedPtr<Mesh>& slot : meshSlots_) {
        slot.reset();
    }
    destroyPendingResources();
    descriptorSetPool_.shutdown();
}

SharedPtr<Mesh> RenderResourceManager::createMesh() {
    auto* mesh = new Mesh(this);
    mesh->id = meshes_.add(mesh);
    return SharedPtr<Mesh>(mesh);
}

SharedPtr<Mesh> RenderResourceManager::createMesh(const std::string& name) {
    auto* mesh = new Mesh(this);
    // A name used before yields its old id, which now leads to the new mesh. If "cube" has id 5, a
    // second mesh named "cube" also gets 5 and lookups return the second, while holders of the
    // first keep it alive. Named effects and materials behave the same way.
    mesh->id = meshes_.add(mesh, name);
    return SharedPtr<Mesh>(mesh);
}

SharedPtr<Effect> RenderResourceManager::createEffect() {
    auto* effect = new Effect(this);
    effect->id = effects_.add(effect);
    return SharedPtr<Effect>(effect);
}

SharedPtr<Effect> RenderResourceManager::createEffect(const std::string& name) {
    auto* effect = new Effect(this);
    effect->id = effects_.add(effect, name);
    return SharedPtr<Effect>(effect);
}

SharedPtr<Material> RenderResourceManager::createMaterial() {
    auto* material = new Material(this);
    material->id = materials_.add(material);
    return SharedPtr<Material>(material);
}

SharedPtr<Material> RenderResourceManager::createMaterial(const std::string& name) {
    auto* material = new Material(this);
    material->id = materials_.add(material, name);
    return SharedPtr<Material>(material);
}

SharedPtr<ShaderModule> RenderResourceManager::createShaderModule(const std::string& name, const void* code,
                                                                  std::uint64_t size) {
    auto* module = new ShaderModule(name, this, size, code);
    module->id = shaderModules_.add(module);
    return SharedPtr<ShaderModule>(module);
}

SharedPtr<Sampler> RenderResourceManager::createSampler(const mwGfx::MwSamplerParams* params) {
    mwGfx::MwSamplerParams resolved = *params;
    if (resolved.anisotropyEnable != 0) {
        // Zero and NaN both mean "use the default". NaN has to be caught before the std::min
        // below, which would return it unchanged. With a default of 8 and a device limit of 16, a
        // request of 0 becomes 8, 4 stays 4 and 32 becomes 16.
        if (resolved.maxAnisotropy == 0.0f || std::isnan(resolved.maxAnisotropy)) {
            resolved.maxAnisotropy = defaultAnisotropy_;
        }
        resolved.maxAnisotropy = std::min(resolved.maxAnisotropy, maxAnisotropy_);
    }
    auto* sampler = new Sampler(this, resolved);
    sampler->id = samplers_.add(sampler);
    return SharedPtr<Sampler>(sampler);
}

ResourcePool* RenderResourceManager::createResourcePool(bool managed) {
    return new ResourcePool(gpuManager_, this, managed);
}

void RenderResourceManager::addTexture(Texture* texture) {
    texture->id = textures_.add(texture);
}

void RenderResourceManager::addTexture(Texture* texture, const std::string& name) {
    texture->id = textures_.add(texture, name);
}

void RenderResourceManager::removeTexture(Texture* texture) {
    // The texture is passed along with its id so that a newer texture registered under the same
    // name is not unregistered by mistake.
    textures_.remove(texture->id, texture);
}

SharedPtr<Texture> RenderResourceManager::getTexture(TextureHandle handle) const {
    // An id that is not registered, the invalid id of a default handle included, is found as null
    // and gives a SharedPtr made from null.
    return SharedPtr<Texture>(textures_.find(handle.id));
}

SharedPtr<Mesh> RenderResourceManager::getMesh(MeshHandle handle) const {
    return SharedPtr<Mesh>(meshes_.find(handle.id));
}

SharedPtr<Effect> RenderResourceManager::getEffect(EffectHandle handle) const {
    return SharedPtr<Effect>(effects_.find(handle.id));
}

SharedPtr<Material> RenderResourceManager::getMaterial(MaterialHandle handle) const {
    return SharedPtr<Material>(materials_.find(handle.id));
}

SharedPtr<ShaderModule> RenderResourceManager::getShaderModule(ShaderModuleHandle handle) const {
    return SharedPtr<ShaderModule>(shaderModules_.find(handle.id));
}

SharedPtr<Sampler> RenderResourceManager::getSampler(SamplerHandle handle) const {
    return SharedPtr<Sampler>(samplers_.find(handle.id));
}

SharedPtr<Texture> RenderResourceManager::getTextureForName(const std::string& name) const {
    return SharedPtr<Texture>(textures_.findName(name));
}

SharedPtr<Mesh> RenderResourceManager::getMeshForName(const std::string& name) const {
    return SharedPtr<Mesh>(meshes_.findName(name));
}

SharedPtr<Effect> RenderResourceManager::getEffectForName(const std::string& name) const {
    return SharedPtr<Effect>(effects_.findName(name));
}

std::string RenderResourceManager::getEffectName(const Effect* effect) const {
    // The id alone is not enough: a newer effect of the same name may have taken it over. The name
    // is returned only if the id still leads to this very effect; otherwise, and for null, the
    // result is empty.
    const std::string* name = effect != nullptr && effects_.find(effect->getId()) == effect
                                  ? effects_.nameOf(effect->getId())
                                  : nullptr;
    return name != nullptr ? *name : std::string();
}

SharedPtr<Material> RenderResourceManager::getMaterialForName(const std::string& name) const {
    return SharedPtr<Material>(materials_.findName(name));
}

void RenderResourceManager::setTextureForSemantic(TextureSemantic slot, TextureHandle handle) {
    // Stores just the id, so the slot does not keep the texture alive. The id is resolved anew on
    // each read, and a texture removed meanwhile reads as null.
    textureSlots_[slot] = handle;
}

SharedPtr<Texture> RenderResourceManager::getTextureWithSemantic(TextureSemantic slot) const {
    return getTexture(textureSlots_[slot]);
}

void RenderResourceManager::setMeshForSemantic(MeshSemantic slot, SharedPtr<Mesh> mesh) {
    // Unlike a texture slot, this holds a reference: the mesh lives at least until the slot is
    // overwritten or the manager is destroyed.
    meshSlots_[slot] = mesh;
}

SharedPtr<Mesh> RenderResourceManager::getMeshWithSemantic(MeshSemantic slot) const {
    return meshSlots_[slot];
}

std::uint64_t RenderResourceManager::getRenderTypeIDForName(const char* name) const {
    // The counter advances only when the name was really inserted, which keeps the ids without
    // gaps: "a", "b", "a" gives 0, 1, 0.
    auto [it, inserted] = renderTypeIds_.try_emplace(name, nextRenderTypeId_);
    if (inserted) {
        ++nextRenderTypeId_;
    }
    return it->second;
}

std::uint64_t RenderResourceManager::getVertexLayoutId(const VertexBufferLayout* layouts,
                                                       std::uint64_t count) {
    return vertexLayoutIds_.getVertexLayoutId(layouts, count);
}

void RenderResourceManager::setDefaultAnisotropy(float value) {
    // Samplers that already exist keep the value they were resolved with.
    defaultAnisotropy_ = std::min(value, maxAnisotropy_);
}

void RenderResourceManager::destroyMesh(Mesh* mesh) {
    // The mesh stays registered and intact while it waits, so getMesh can still return it.
    pendingMeshes_.push_back(mesh);
}

void RenderResourceManager::destroyShaderModule(ShaderModule* module) {
    pendingShaderModules_.push_back(module);
}

void RenderResourceManager::destroyEffect(Effect* effect) {
    pendingEffects_.push_back(effect);
}

void RenderResourceManager::destroyMaterial(Material* material) {
    pendingMaterials_.push_back(material);
}

void RenderResourceManager::destroySampler(Sampler* sampler) {
    pendingSamplers_.push_back(sampler);
}

void RenderResourceManager::destroyResourcePool(ResourcePool* pool) {
    pendingPools_.push_back(pool);
}

namespace {

// Destroys the queued resources in queue order; an entry added meanwhile is handled in the same pass.
// A resource looked up again after it was queued may have been counted up (and down) since: one that is
// referenced again is kept, and one queued twice is destroyed once.
template <typename Container, typename Resource>
void destroyQueued(std::vector<Resource*>& pending, Container& container) {
    std::unordered_set<Resource*> done;
    // Deleting a resource can append to this same queue and reallocate it, so the loop uses an
    // index and reads the size again each time.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Resource* resource = pending[i];
        // Seen first: a resource freed earlier in this pass must not be read.
        if (done.count(resource) != 0 || resource->refCount != 0) {
            // A resource that is in use again leaves the queue here without harm: its count
            // falling to zero once more queues it anew.
            continue;
        }
        done.insert(resource);
        // Unregistering comes before the delete, so that no lookup can reach a freed resource.
        container.remove(resource->id, resource);
        delete resource;
    }
    pending.clear();
}

} // namespace

void RenderResourceManager::destroyPendingResources() {
    // The order matters when a deletion releases another resource: one of a later kind is still
    // handled in this call, whereas one of an earlier kind waits for the next call.
    destroyQueued(pendingMeshes_, meshes_);
    destroyQueued(pendingShaderModules_, shaderModules_);
    destroyQueued(pendingMaterials_, materials_);
    destroyQueued(pendingEffects_, effects_);
    destroyQueued(pendingSamplers_, samplers_);
    destroyResourcePools();
}

void RenderResourceManager::destroyResourcePools() {
    std::unordered_set<ResourcePool*> done;
    for (std::size_t i = 0; i < pendingPools_.size(); ++i) {
        ResourcePool* pool = pendingPools_[i];
        // Pools have no reference count to check, so a queued pool is always destroyed; the set
        // only keeps one queued twice from being deleted twice.
        if (!done.insert(pool).second) {
            continue;
        }
        pool->destroy();
        delete pool;
    }
    pendingPools_.clear();
}

} // namespace mwRenderer
