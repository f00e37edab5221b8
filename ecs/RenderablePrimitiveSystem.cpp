/*
 * Gives renderable components their primitives and materials and drives the renderer once per
 * update. For static content an index is reserved, components register under it, and
 * createStaticChunk then allocates a chunk of that size and pairs component k with primitive k.
 * Dynamic components take single primitives from shared chunks, and a new chunk is added when the
 * existing ones are full. Both paths can extend a copy of the component's material list through
 * addBaseMaterials, which prepares the shared materials on first use. The renderer has to be set
 * before components are created: without it a dynamic component gets no primitive and no static
 * chunk is allocated.
 */
#include "ecs/RenderablePrimitiveSystem.h"

#include "ecs/Camera.h"
#include "ecs/Entity.h"
#include "ecs/RenderablePrimitive.h"

#include "foundation/Log.h"
#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"

#include <cmath>

namespace mwScene {

namespace {

// Semantic under which addBaseMaterials asks a foliage material for the image view and sampler
// that its shadow and depth pre-pass materials reuse.
constexpr mwRenderer::ShaderResourceSemantic c_foliageAlphaSemantic = 7;

// A mesh whose sphere is all zero still draws, but is culled and picked wrongly: say so.
void checkBoundingSphere(const mwRenderer::Mesh* mesh) {
    if (mesh == nullptr) {
        return;
    }
    const glm::vec4& s = mesh->getBoundingSphere();
    const float epsilon = 1.1920929e-7f;
    // All four values must be near zero: a sphere of (0, 0, 0, 0.5) at the origin is valid and
    // gives no warning. The mesh is used either way.
    if (std::fabs(s.x) < epsilon && std::fabs(s.y) < epsilon && std::fabs(s.z) < epsilon &&
        std::fabs(s.w) < epsilon) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, 2048, "Bounding sphere is zero");
    }
}

} // namespace

// Chunks are given back through the renderer, so it must still be alive here. Static slots can be
// null, either never created or already destroyed; dynamic chunks stay in their list until this
// point.
RenderablePrimitiveSystem::~RenderablePrimitiveSystem() {
    if (renderer != nullptr) {
        for (mwRenderer::StaticRenderChunk* chunk : staticChunks) {
            if (chunk != nullptr) {
                renderer->deallocateRenderChunk(chunk);
            }
        }
        for (mwRenderer::DynamicRenderChunk* chunk : dynamicChunks) {
            renderer->deallocateRenderChunk(chunk);
        }
    }
    renderer = nullptr;
    shadowCasterMaterial.reset();
    zPrePassMaterial.reset();
    velocityMaterial.reset();
}

void RenderablePrimitiveSystem::removeCamera(Camera* camera) {
    for (auto& [viewIndex, held] : cameras) {
        if (held == camera) {
            // The entry is cleared in place, so the loop's iterators stay valid and getCamera
            // answers null as it does for an index that was never set.
            held = nullptr;
        }
    }
}

Camera* RenderablePrimitiveSystem::getCamera(unsigned long viewIndex) const {
    auto it = cameras.find(viewIndex);
    return it == cameras.end() ? nullptr : it->second;
}

void RenderablePrimitiveSystem::update(float timeStep, float totalTime) {
    if (renderer == nullptr) {
        return;
    }
    renderer->prepare();
    // The renderer decides how many views there are. With a count of 2 and cameras at indices 0
    // and 2, view 0 is filled from its camera, view 1 gets the fallback below and the camera at 2
    // is not read.
    const uint64_t n = renderer->getViewCount();
    if (views.size() != n) {
        views.resize(n);
    }
    for (uint64_t i = 0; i < n; ++i) {
        Camera* camera = getCamera(i);
        // The camera of an entity that is being removed is gone by the next frame: do not read it now.
        if (camera != nullptr && !camera->isPendingRemoval() && !camera->getEntity()->isPendingRemoval()) {
            replicateCameraDataToViewSetup(camera, views[i]);
            continue;
        }
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "RenderablePrimitiveSystem::update, renderer was configured to take %d views but there was no active "
            "camera for index %d",
            static_cast<int>(n), static_cast<int>(i));
        // views lives on between frames, so without these values the slot would still hold the
        // matrices of the last camera that used it.
        mwRenderer::ViewSetup& view = views[i];
        view.projection = glm::mat4(1.0f);
        view.cameraProjection = glm::mat4(1.0f);
        view.view = glm::mat4(1.0f);
        view.cameraPosition = glm::vec4(0.0f);
        view.zNear = 0.1f;
        view.zFar = 1.0f;
    }
    mwRenderer::UpdateContext context;
    // The context points into views, so the vector must not be resized until the renderer's update
    // has returned.
    context.views = views.data();
    context.viewCount = n;
    context.time = totalTime;
    context.deltaTime = timeStep;
    renderer->update(context);
}

void RenderablePrimitiveSystem::replicateCameraDataToViewSetup(Camera const* camera, mwRenderer::ViewSetup& view) {
    const glm::mat4 v = camera->getViewMatrix();
    const glm::mat4 p = camera->getProjectionMatrix();
    const glm::vec3 position = camera->getCameraWorldPosition();
    // The platform conversion is multiplied from the left and so acts after the camera's
    // projection. cameraProjection keeps the matrix without that conversion.
    view.projection = mwRenderer::getFromEngineToPlatformNDC() * p;
    view.cameraProjection = p;
    view.view = v;
    view.cameraPosition = glm::vec4(position, 1.0f);
    view.zNear = camera->getClipNear();
    view.zFar = camera->getClipFar();
}

unsigned long RenderablePrimitiveSystem::reserveStaticChunk() {
    const unsigned long index = staticChunks.size();
    staticChunks.push_back(nullptr);
    // addComponent may already have grown this list further, so it is only ever lengthened;
    // shrinking it would drop registered components.
    if (staticComponents.size() < staticChunks.size()) {
        staticComponents.resize(staticChunks.size());
    }
    return index;
}

void RenderablePrimitiveSystem::addComponent(unsigned long chunk, RenderablePrimitive* component) {
    if (staticComponents.size() <= chunk) {
        staticComponents.resize(chunk + 1);
    }
    // The position in this list becomes the primitive index in the chunk. Components have to
    // register before createStaticChunk, which takes the chunk's size from the list as it is then.
    staticComponents[chunk].push_back(component);
}

void RenderablePrimitiveSystem::removeComponent(unsigned long chunk, RenderablePrimitive* component) {
    if (chunk >= staticComponents.size()) {
        return;
    }
    for (RenderablePrimitive*& held : staticComponents[chunk]) {
        if (held == component) {
            held = nullptr;
        }
    }
}

// Meant to run once for a reserved index, after its components have registered: the slot is
// overwritten without releasing a chunk that is already there.
void RenderablePrimitiveSystem::createStaticChunk(unsigned long chunk) {
    if (renderer == nullptr) {
        return;
    }
    if (staticChunks.size() <= chunk) {
        staticChunks.resize(chunk + 1, nullptr);
    }
    if (staticComponents.size() <= chunk) {
        staticComponents.resize(chunk + 1);
    }
    // The size counts cleared places too. Three registered components of which the second was
    // destroyed still give 3 primitives, and the third component keeps index 2.
    staticChunks[chunk] = renderer->allocateStaticRenderChunk(staticComponents[chunk].size(), 0);
    initializeRenderPrimitives(chunk);
}

void RenderablePrimitiveSystem::initializeRenderPrimitives(unsigned long chunk) {
    mwRenderer::StaticRenderChunk* target = chunk < staticChunks.size() ? staticChunks[chunk] : nullptr;
    if (target == nullptr) {
        return;
    }
    mwRenderer::RenderPrimitive* primitives = target->getPrimitives();
    const std::vector<RenderablePrimitive*>& components = staticComponents[chunk];
    // Bounded by both counts, since a component may have registered after the chunk was allocated;
    // such a component gets no primitive.
    for (size_t k = 0; k < components.size() && k < target->getPrimitiveCount(); ++k) {
        RenderablePrimitive* component = components[k];
        if (component == nullptr) {
            continue;
        }
        // Sets the world matrix and makes the primitive visible; materials and mesh follow in the
        // same pass.
        component->setPrimitive(&primitives[k]);
        // A copy, so the base materials reach the primitive while the component's own list, which
        // addToPrefab saves, stays as it was given.
        std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> list = component->getMaterials();
        addBaseMaterials(list);
        primitives[k].setMaterials(list.data(), list.size());
        checkBoundingSphere(component->getMesh().get());
        primitives[k].setMesh(component->getMesh());
    }
}

void RenderablePrimitiveSystem::destroyStaticRenderChunk(unsigned long chunk) {
    if (chunk >= staticChunks.size() || staticChunks[chunk] == nullptr) {
        return;
    }
    // The components must not reach the released primitives (their entities go a frame later).
    for (RenderablePrimitive* component : staticComponents[chunk]) {
        if (component != nullptr) {
            component->setPrimitive(nullptr);
        }
    }
    if (renderer != nullptr) {
        renderer->deallocateRenderChunk(staticChunks[chunk]);
    }
    // The null slot makes a second call return early and keeps the destructor from releasing the
    // chunk twice. The index itself stays taken.
    staticChunks[chunk] = nullptr;
}

// Takes the lowest chunk that is not full. With chunks of 128, the first 128 primitives fill chunk
// 0 and the next one creates chunk 1. Callers check the renderer first, because a new chunk is
// allocated through it.
unsigned long RenderablePrimitiveSystem::firstDynamicChunkWithRoom() {
    for (unsigned long i = 0; i < dynamicChunks.size(); ++i) {
        if (dynamicChunks[i]->getAllocatedPrimitivesCount() < dynamicChunks[i]->getMaximumAllocatedPrimitiveCount()) {
            return i;
        }
    }
    return createDynamicChunk(c_dynamicChunkSize);
}

unsigned long RenderablePrimitiveSystem::createDynamicPrimitive(mwRenderer::RenderPrimitive*& primitive) {
    primitive = nullptr;
    if (renderer == nullptr) {
        // 0 is also a real chunk index, so callers must test the primitive for null to see that
        // nothing was created.
        return 0;
    }
    const unsigned long index = firstDynamicChunkWithRoom();
    primitive = dynamicChunks[index]->createPrimitive();
    return index;
}

unsigned long RenderablePrimitiveSystem::findDynamicChunkWithFreeSpace() {
    // Not a pure query: when every chunk is full it allocates a new one.
    return renderer == nullptr ? 0 : firstDynamicChunkWithRoom();
}

unsigned long RenderablePrimitiveSystem::createDynamicChunk(unsigned long count) {
    dynamicChunks.push_back(renderer->allocateDynamicRenderChunk(count));
    // Chunks are only appended and stay in place until the destructor, so the index a component
    // keeps remains valid.
    return dynamicChunks.size() - 1;
}

// The index must be the one createDynamicPrimitive returned with this primitive, since the chunk
// at that index is the one asked to destroy it.
void RenderablePrimitiveSystem::deallocateDynamicPrimitive(unsigned long chunk, mwRenderer::RenderPrimitive* primitive) {
    if (chunk < dynamicChunks.size() && dynamicChunks[chunk] != nullptr && primitive != nullptr) {
        dynamicChunks[chunk]->destroyPrimitive(primitive);
    }
}

void RenderablePrimitiveSystem::updateDynamicPrimitiveMesh(RenderablePrimitive* component) {
    checkBoundingSphere(component->getMesh().get());
    // Null when the component was created without a renderer; the mesh then stays in the component
    // alone.
    if (component->getPrimitive() != nullptr) {
        component->getPrimitive()->setMesh(component->getMesh());
    }
}

void RenderablePrimitiveSystem::updateDynamicPrimitiveMaterials(RenderablePrimitive* component, bool withBaseMaterials) {
    // Works on a copy, as for static primitives, so repeated calls start from the component's own
    // list and do not pile up base materials.
    std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> list = component->getMaterials();
    if (withBaseMaterials) {
        addBaseMaterials(list);
    }
    if (component->getPrimitive() != nullptr) {
        component->getPrimitive()->setMaterials(list.data(), list.size());
    }
}

// Opaque materials take precedence. A list of one opaque and one foliage material grows from 2 to
// 4 with the two shared materials, while a lone foliage material grows from 1 to 3 with two
// materials made for it. A list with neither type is left unchanged.
void RenderablePrimitiveSystem::addBaseMaterials(std::vector<mwRenderer::SharedPtr<mwRenderer::Material>>& materials) {
    // Has to come before the loop: opaqueId and foliageId are both 0 until they have been looked
    // up.
    if (!baseMaterialsReady) {
        generateShadowAndPrepass();
    }
    bool opaque = false;
    mwRenderer::Material* foliage = nullptr;
    for (const auto& m : materials) {
        if (!m) {
            continue;
        }
        opaque |= m->getRenderTypeId() == opaqueId;
        if (m->getRenderTypeId() == foliageId) {
            // With several foliage materials the last one in the list supplies the image and
            // sampler.
            foliage = m.get();
        }
    }
    if (opaque) {
        // A missing effect leaves its shared material empty (logged when generated): the pass is skipped.
        if (shadowCasterMaterial) {
            materials.push_back(shadowCasterMaterial);
        }
        if (zPrePassMaterial) {
            materials.push_back(zPrePassMaterial);
        }
        return;
    }
    if (foliage == nullptr || renderer == nullptr) {
        return;
    }
    mwGfx::_MwImageView* const* imageViews = nullptr;
    mwGfx::_MwSampler* const* samplers = nullptr;
    foliage->fetchCachedImageViewForSemantic(c_foliageAlphaSemantic, 0, imageViews, samplers);
    // Both pointers start as null and are checked at both levels, so foliage without an image view
    // or a sampler gets no base materials.
    if (imageViews == nullptr || samplers == nullptr || *imageViews == nullptr || *samplers == nullptr) {
        return;
    }
    MwDescriptorUpdate update;
    update.imageViews = imageViews;
    update.samplers = samplers;
    update.descriptorCount = 1;
    update.binding = 0;
    mwRenderer::RenderResourceManager* manager = renderer->getRenderResourceManager();
    // Each entry pairs a pass's foliage effect with its render type; the name is only for the log
    // message.
    const struct {
        mwRenderer::Effect* effect;
        uint64_t type;
        const char* name;
    } passes[] = {{shadowCasterFoliageEffect, shadowCasterId, "shadowCasterFoliage"},
                  {zPrePassFoliageEffect, zPrePassId, "zPrePassFoliage"}};
    for (const auto& pass : passes) {
        if (pass.effect == nullptr) {
            continue;
        }
        // Made anew on each call, unlike the opaque pair, because its descriptor set refers to
        // this foliage material's own image view and sampler.
        mwRenderer::SharedPtr<mwRenderer::Material> material = manager->createMaterial();
        material->initialize(pass.effect, pass.type);
        // A material without its set would be drawn with none: the primitive skips that pass instead.
        if (!material->allocateAndPopulateDescriptorSet(2, &update, 1)) {
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                                "RenderablePrimitiveSystem: the \"%s\" material of a foliage "
                                                "primitive got no descriptor set; the primitive is not drawn "
                                                "in that pass",
                                                pass.name);
            continue;
        }
        materials.push_back(material);
    }
}

void RenderablePrimitiveSystem::generateShadowAndPrepass() {
    // Set before the renderer is tested, so addBaseMaterials triggers this only once, even when
    // nothing could be made. The renderer must therefore be known before the first materials are
    // set.
    baseMaterialsReady = true;
    if (renderer == nullptr) {
        return;
    }
    mwRenderer::RenderResourceManager* manager = renderer->getRenderResourceManager();
    // Our content may lack some of these (it has no velocity pass): such a pass gets no base material.
    auto effectNamed = [&](const char* name) -> mwRenderer::Effect* {
        mwRenderer::Effect* effect = manager->getEffectForName(name).get();
        if (effect == nullptr) {
            mwCommon::Logger::getInstance().Log(
                mwCommon::Logger::Error, 2048,
                "RenderablePrimitiveSystem: no effect \"%s\", primitives get no material for its pass", name);
        }
        return effect;
    };
    shadowCasterEffect = effectNamed("shadowCaster");
    zPrePassEffect = effectNamed("zPrePass");
    velocityPassEffect = effectNamed("velocityPassCommon");
    shadowCasterId = manager->getRenderTypeIDForName("SHADOWCASTER");
    zPrePassId = manager->getRenderTypeIDForName("ZPREPASS");
    velocityPassId = manager->getRenderTypeIDForName("VELOCITYPASS");
    // Returns an empty pointer for a missing effect, which addBaseMaterials tests before
    // appending.
    auto materialFor = [&](mwRenderer::Effect* effect, uint64_t type) {
        mwRenderer::SharedPtr<mwRenderer::Material> material;
        if (effect != nullptr) {
            material = manager->createMaterial();
            material->initialize(effect, type);
        }
        return material;
    };
    shadowCasterMaterial = materialFor(shadowCasterEffect, shadowCasterId);
    zPrePassMaterial = materialFor(zPrePassEffect, zPrePassId);
    velocityMaterial = materialFor(velocityPassEffect, velocityPassId);
    shadowCasterFoliageEffect = effectNamed("shadowCasterFoliage");
    zPrePassFoliageEffect = effectNamed("zPrePassFoliage");
    velocityPassFoliageEffect = effectNamed("velocityPassFoliage");
    // Looked up once and kept, so addBaseMaterials compares numbers for each material instead of
    // names.
    opaqueId = manager->getRenderTypeIDForName("OPAQUE");
    foliageId = manager->getRenderTypeIDForName("FOLIAGE");
}

} // namespace mwScene
