#pragma once

#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/SharedPtr.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwRenderer {
class DynamicRenderChunk;
class Effect;
class Material;
class Mesh;
class RenderPrimitive;
class Renderer;
class StaticRenderChunk;
} // namespace mwRenderer

namespace mwScene {

class Camera;
class RenderablePrimitive;

// The scene's link to the renderer: the static chunk of each static prefab instance, the shared dynamic
// chunks, the base materials of the shadow and depth pre-passes, and once a frame the renderer's prepare,
// one view per view index from its camera, and update.
class RenderablePrimitiveSystem {
public:
    static constexpr uint64_t c_dynamicChunkSize = 128;

    RenderablePrimitiveSystem() { cameras.max_load_factor(1.0f); }
    virtual ~RenderablePrimitiveSystem();
    RenderablePrimitiveSystem(const RenderablePrimitiveSystem&) = delete;
    RenderablePrimitiveSystem& operator=(const RenderablePrimitiveSystem&) = delete;

    void setRenderer(mwRenderer::Renderer* r) { renderer = r; }
    mwRenderer::Renderer* getRenderer() const { return renderer; }

    void setCamera(Camera* camera, unsigned long viewIndex) { cameras[viewIndex] = camera; }
    // Every view index holding the camera keeps its entry, without a camera.
    void removeCamera(Camera* camera);
    // Null when the view index has no camera.
    Camera* getCamera(unsigned long viewIndex) const;

    void update(float timeStep, float totalTime);
    static void replicateCameraDataToViewSetup(Camera const* camera, mwRenderer::ViewSetup& view);

    // A new empty slot; indices are never reused.
    unsigned long reserveStaticChunk();
    void addComponent(unsigned long chunk, RenderablePrimitive* component);
    // A destroyed static component leaves its place empty, so later ones keep their primitive index.
    void removeComponent(unsigned long chunk, RenderablePrimitive* component);
    void createStaticChunk(unsigned long chunk);
    void initializeRenderPrimitives(unsigned long chunk);
    void destroyStaticRenderChunk(unsigned long chunk);

    unsigned long getStaticRenderChunkCount() const { return staticChunks.size(); }
    mwRenderer::StaticRenderChunk* const* getStaticRenderChunks() const { return staticChunks.data(); }
    unsigned long getDynamicRenderChunkCount() const { return dynamicChunks.size(); }
    mwRenderer::DynamicRenderChunk* const* getDynamicRenderChunks() const { return dynamicChunks.data(); }

    // The first dynamic chunk with room (a new one when none has) creates the primitive; its index.
    unsigned long createDynamicPrimitive(mwRenderer::RenderPrimitive*& primitive);
    unsigned long findDynamicChunkWithFreeSpace();
    unsigned long createDynamicChunk(unsigned long count);
    void deallocateDynamicPrimitive(unsigned long chunk, mwRenderer::RenderPrimitive* primitive);
    void updateDynamicPrimitiveMesh(RenderablePrimitive* component);
    void updateDynamicPrimitiveMaterials(RenderablePrimitive* component, bool withBaseMaterials);

    // Appends the shadow-caster and depth pre-pass materials an opaque or foliage list needs.
    void addBaseMaterials(std::vector<mwRenderer::SharedPtr<mwRenderer::Material>>& materials);
    void generateShadowAndPrepass();

private:
    unsigned long firstDynamicChunkWithRoom();

    mwRenderer::Renderer* renderer = nullptr;
    bool baseMaterialsReady = false;
    std::vector<std::vector<RenderablePrimitive*>> staticComponents;
    std::vector<mwRenderer::StaticRenderChunk*> staticChunks;
    std::vector<mwRenderer::DynamicRenderChunk*> dynamicChunks;
    std::unordered_map<uint64_t, Camera*> cameras;
    std::vector<mwRenderer::ViewSetup> views;
    mwRenderer::Effect* shadowCasterEffect = nullptr;
    mwRenderer::Effect* zPrePassEffect = nullptr;
    mwRenderer::Effect* velocityPassEffect = nullptr;
    mwRenderer::SharedPtr<mwRenderer::Material> shadowCasterMaterial;
    mwRenderer::SharedPtr<mwRenderer::Material> zPrePassMaterial;
    mwRenderer::SharedPtr<mwRenderer::Material> velocityMaterial;
    uint64_t shadowCasterId = 0;
    uint64_t zPrePassId = 0;
    uint64_t velocityPassId = 0;
    mwRenderer::Effect* shadowCasterFoliageEffect = nullptr;
    mwRenderer::Effect* zPrePassFoliageEffect = nullptr;
    mwRenderer::Effect* velocityPassFoliageEffect = nullptr;
    uint64_t opaqueId = 0;
    uint64_t foliageId = 0;
};

} // namespace mwScene
