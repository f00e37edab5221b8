/*
 * Builds, fills and tears down the template of an entity tree. Filling from a live entity is left
 * to the components, which each add their own stored form, while GPU assets arrive through the
 * store methods. Those share one lazily created asset group, so a prefab that never stores assets
 * has none.
 */
#include "ecs/Prefab.h"

#include "ecs/ComponentManager.h"

#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/Texture.h"

namespace mwScene {

// Deletes through the flat list alone, since the lists by type hold the same pointers. Deleting a
// child runs this destructor for its whole subtree, so a prefab may be the child of one parent
// only.
Prefab::~Prefab() {
    for (Serialization* s : serializations) {
        delete s;
    }
    for (Prefab* child : children) {
        delete child;
    }
    delete assetGroup;
}

void Prefab::createFrom(Entity* entity) {
    size_t count = 0;
    Component** components = entity->getComponentManager()->getComponentsAndCount(entity->getID(), count);
    for (size_t i = 0; i < count; ++i) {
        components[i]->addToPrefab(this);
    }
}

void Prefab::createAssetGroupIfNeeded() {
    if (assetGroup == nullptr) {
        assetGroup = new AssetGroup();
    }
}

namespace {
// Appends copies, so the list holds its own references and the caller keeps its own. The items
// must not lie inside the same list, because reserve may move its storage. A count of zero adds
// nothing.
template <typename T>
void appendAll(std::vector<mwRenderer::SharedPtr<T>>& list, const mwRenderer::SharedPtr<T>* items, size_t count) {
    list.reserve(list.size() + count);
    list.insert(list.end(), items, items + count);
}
} // namespace

void Prefab::storeShaderModules(const mwRenderer::SharedPtr<mwRenderer::ShaderModule>* items, size_t count) {
    createAssetGroupIfNeeded();
    appendAll(assetGroup->shaderModules, items, count);
}

void Prefab::storeEffects(const mwRenderer::SharedPtr<mwRenderer::Effect>* items, size_t count) {
    createAssetGroupIfNeeded();
    appendAll(assetGroup->effects, items, count);
}

void Prefab::storeMaterials(const mwRenderer::SharedPtr<mwRenderer::Material>* items, size_t count) {
    createAssetGroupIfNeeded();
    appendAll(assetGroup->materials, items, count);
}

void Prefab::storeSamplers(const mwRenderer::SharedPtr<mwRenderer::Sampler>* items, size_t count) {
    createAssetGroupIfNeeded();
    appendAll(assetGroup->samplers, items, count);
}

void Prefab::storeMeshes(const mwRenderer::SharedPtr<mwRenderer::Mesh>* items, size_t count) {
    createAssetGroupIfNeeded();
    appendAll(assetGroup->meshes, items, count);
}

void Prefab::storeTextures(const mwRenderer::SharedPtr<mwRenderer::Texture>* items, size_t count) {
    createAssetGroupIfNeeded();
    appendAll(assetGroup->textures, items, count);
}

// Cubemaps are textures by type as well; only the separate list tells them apart.
void Prefab::storeCubemaps(const mwRenderer::SharedPtr<mwRenderer::Texture>* items, size_t count) {
    createAssetGroupIfNeeded();
    appendAll(assetGroup->cubemaps, items, count);
}

void Prefab::storeResourcePool(mwRenderer::ResourcePool*) { createAssetGroupIfNeeded(); }

} // namespace mwScene
