/*
 * Assembles a scene from objects inserted into a graph and into lists by kind, then turns it into
 * something the renderer can draw. init plans the primitives, makes the depth-pass materials,
 * fills one static chunk and sets up the lights. After that, update runs once a frame: timeline
 * first, then transforms, then cameras, and last the view of Camera::active_cam goes to the
 * renderer. The lists hold plain pointers into the graph, which root owns, so an object has to
 * leave its list when it leaves the graph.
 */
#include "src/scenario/Scenario.h"

#include <cstdarg>
#include <algorithm>
#include <cmath>

#include <glm/mat4x4.hpp>

#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "src/scenario/Animator.h"
#include "src/scenario/DebugTextObject.h"

namespace NorvaneEngine::Scene {

namespace {

constexpr uint64_t kMessageLimit = 2048;

// The shader resource semantic of the texture that foliage materials alpha-test with.
constexpr mwRenderer::ShaderResourceSemantic kFoliageAlphaSemantic = 7;

// The attribute makes the compiler check the arguments from the third on against the format
// string, the second parameter. It sits on a separate declaration because GCC rejects it on a
// definition.
void logLine(mwCommon::Logger::Severity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(mwCommon::Logger::Severity severity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    mwCommon::Logger::getInstance().LogV(severity, kMessageLimit, format, args);
    va_end(args);
}

// Maps clip z from [-1, 1] (the cameras' projections) to the platform's [0, 1].
glm::mat4 engineToPlatformNdc() {
    // The vectors are columns, so the result is z' = 0.5 * z + 0.5 * w with w unchanged. With w =
    // 1, z = -1 becomes 0, z = 0 becomes 0.5 and z = 1 stays 1.
    return glm::mat4(glm::vec4(1.0f, 0.0f, 0.0f, 0.0f), glm::vec4(0.0f, 1.0f, 0.0f, 0.0f),
                     glm::vec4(0.0f, 0.0f, 0.5f, 0.0f), glm::vec4(0.0f, 0.0f, 0.5f, 1.0f));
}

// Fills the gap with the last element instead of shifting the rest, so the order is not kept.
// Erasing index 0 of three leaves the former index 2 at index 0, which matters to callers that
// address cameras by index. A value that is not listed changes nothing.
template <typename T> void swapRemoveFirst(std::vector<T*>& list, T* value) {
    auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end()) {
        *it = list.back();
        list.pop_back();
    }
}

// A missing setting and an empty one give the same result, which getSceneName relies on when it
// tests for emptiness.
std::string stringSetting(const mw::CVars& settings, const char* name) {
    const mw::CVarString* var = settings.get<mw::CVarString>(name);
    return var != nullptr ? var->value : std::string();
}

// What init gives one render object, worked out before anything is created.
struct PrimitivePlan {
    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh;
    // Starts with the object's own materials in their order; init appends the depth-pass ones
    // behind them.
    std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> materials;
    bool opaque = false;
    mwGfx::_MwImageView* foliageView = nullptr; // set when the foliage depth materials are needed
    mwGfx::_MwSampler* foliageSampler = nullptr;
};

} // namespace

Scenario::Scenario(mwRenderer::Renderer* sceneRenderer) : renderer(sceneRenderer) {}

Scenario::~Scenario() {
    delete debugText;
    debugText = nullptr;
    // The chunks go back while the renderer pointer is still set, and before the depth materials
    // and the asset loader, because their primitives refer to materials and meshes.
    if (renderer != nullptr) {
        for (mwRenderer::RenderChunk* chunk : renderChunks) {
            renderer->deallocateRenderChunk(chunk);
        }
    }
    renderChunks.clear();
    depthMaterials.clear();
    assetLoader.reset();
    renderer = nullptr;
    lights.clear();
    delete animator;
    animator = nullptr;
    // The timeline may name these nodes, so they are freed only after the animator is gone.
    outsideGraph.clear();
    renderObjects.clear();
    cameras.clear();
    // The root member goes last and takes the scene graph with it.
}

// The casts below rely on Type() matching the object's real class. Render objects and lights have
// to be inserted before init, which is where they get their primitive or their light setup;
// cameras are also picked up later, as update walks their list each frame.
bool Scenario::insert(Object* object, Object* parent) {
    (parent != nullptr ? parent : &root)->addChild(object);
    switch (object->Type()) {
    case Object::TypeRender:
        renderObjects.push_back(static_cast<RenderObject*>(object));
        break;
    case Object::TypeCamera:
        cameras.push_back(static_cast<Camera*>(object));
        break;
    case Object::TypeLight:
        lights.push_back(static_cast<LightObject*>(object));
        break;
    default:
        break;
    }
    return true;
}

// An object without a parent skips the detaching but is still dropped from its list. Nothing is
// deleted here.
bool Scenario::erase(Object* object) {
    if (Object* parent = object->getParent()) {
        parent->removeChild(object);
    }
    switch (object->Type()) {
    case Object::TypeRender:
        swapRemoveFirst(renderObjects, static_cast<RenderObject*>(object));
        break;
    case Object::TypeCamera:
        swapRemoveFirst(cameras, static_cast<Camera*>(object));
        break;
    case Object::TypeLight:
        swapRemoveFirst(lights, static_cast<LightObject*>(object));
        break;
    default:
        break;
    }
    return true;
}

void Scenario::keepOutsideGraph(Object* object) {
    // Null is ignored, so outsideGraphCount counts real nodes only.
    if (object != nullptr) {
        outsideGraph.emplace_back(object);
    }
}

void Scenario::setActiveCamera(size_t index) {
    // The active camera is static and so shared by all scenarios. An index out of range throws
    // before the assignment and leaves the previous camera active.
    Camera::active_cam = cameras.at(index);
}

Camera* Scenario::getCamera(size_t index) const {
    return cameras.at(index);
}

void Scenario::setAssetLoader(std::shared_ptr<mw::AssetLoader> loader) {
    assetLoader = std::move(loader);
}

void Scenario::setFPSText(std::string text) {
    if (debugText != nullptr) {
        debugText->setText(text.c_str());
    }
}

void Scenario::setDebugText(DebugTextObject* text) {
    // Setting the text that is already attached must not delete it, or the member would be left
    // pointing at freed memory.
    if (text != debugText) {
        delete debugText;
    }
    debugText = text;
}

std::string Scenario::getSceneName() const {
    const mw::CVars* settings = mwGfx::MarrowGlobalObject::singleton;
    // Only the presence of "Type" counts here; its value is not read.
    if (settings == nullptr || settings->get<mw::CVarString>("Type") == nullptr) {
        return std::string();
    }
    // An empty or missing "AssetPath" selects the stem of "FilePath"; otherwise the name comes
    // from "MountDefResource", and "AssetPath" itself is never used as the name.
    const std::string source = stringSetting(*settings, "AssetPath").empty()
                                   ? stringSetting(*settings, "FilePath")
                                   : stringSetting(*settings, "MountDefResource");
    return mwCommon::getStem(source);
}

namespace {

// Whether set 2 of a depth effect is what the materials made for it fill: nothing for the shared shadow
// and prepass materials, the foliage alpha texture as binding 0 for the foliage ones. The draws bind a
// material's set 2 only, so anything else there would be drawn unwritten.
bool takesMaterialSet(const mwRenderer::Effect& effect, const char* name, bool foliageAlpha) {
    const mwGfx::MwBindingDefinition* bindings = nullptr;
    uint64_t count = effect.getDescriptorBindingsCount(2);
    if (count != 0) {
        effect.getDescriptorLayoutDefinition(2, bindings, count);
    }
    // The count is tested first, so bindings, which stays null for an empty set, is not read
    // unless there is exactly one entry.
    const bool fits = foliageAlpha ? count == 1 && bindings[0].binding == 0 &&
                                         bindings[0].type == mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER
                                   : count == 0;
    if (!fits) {
        logLine(mwCommon::Logger::FatalError,
                "Scenario::init(): the effect \"%s\" takes %llu bindings in set 2; its materials give %s",
                name, static_cast<unsigned long long>(count),
                foliageAlpha ? "only the foliage alpha texture with its sampler, as binding 0" : "none");
    }
    return fits;
}

} // namespace

// Works in stages: check, plan, create the foliage materials, then build the chunk and the lights.
// The failures all come before the chunk is allocated, and initialised is set only at the end, so
// a failed call leaves the scenario uninitialised and does not count as the one permitted call.
bool Scenario::init() {
    if (initialised) {
        logLine(mwCommon::Logger::FatalError, "Scenario::init() called more than once");
        return false;
    }
    if (renderer == nullptr) {
        logLine(mwCommon::Logger::FatalError, "Renderer is not set for Scenario before initialization");
        return false;
    }
    if (!cameraToCome && (cameras.empty() || Camera::active_cam == nullptr)) {
        logLine(mwCommon::Logger::FatalError, "Scenario::init(): the scene has no camera to view it through");
        return false;
    }

    // glm::quat takes w first, so this is the identity rotation.
    root.setRotation(glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

    mwRenderer::RenderResourceManager* manager = renderer->getRenderResourceManager();
    auto effectNamed = [&](const char* name) {
        mwRenderer::SharedPtr<mwRenderer::Effect> effect = manager->getEffectForName(name);
        if (!effect) {
            logLine(mwCommon::Logger::FatalError, "Scenario::init(): the scene has no effect \"%s\"", name);
        }
        return effect;
    };
    // Both effects are looked up before either is tested, so that a scene lacking both gets a log
    // line for each.
    const mwRenderer::SharedPtr<mwRenderer::Effect> shadowCaster = effectNamed("shadowCaster");
    const mwRenderer::SharedPtr<mwRenderer::Effect> zPrePass = effectNamed("zPrePass");
    if (!shadowCaster || !zPrePass || !takesMaterialSet(*shadowCaster, "shadowCaster", false) ||
        !takesMaterialSet(*zPrePass, "zPrePass", false)) {
        return false;
    }
    const uint64_t shadowCasterType = manager->getRenderTypeIDForName("SHADOWCASTER");
    const uint64_t zPrePassType = manager->getRenderTypeIDForName("ZPREPASS");
    const uint64_t opaqueType = manager->getRenderTypeIDForName("OPAQUE");
    const uint64_t foliageType = manager->getRenderTypeIDForName("FOLIAGE");

    // Work out every primitive first, so that a scene that cannot be drawn creates nothing.
    std::vector<PrimitivePlan> plans(renderObjects.size());
    bool needsFoliageEffects = false;
    for (size_t i = 0; i < renderObjects.size(); ++i) {
        RenderObject* object = renderObjects[i];
        PrimitivePlan& plan = plans[i];
        const mwRenderer::Material* foliage = nullptr;
        for (mwRenderer::MaterialHandle handle : object->getMaterials()) {
            mwRenderer::SharedPtr<mwRenderer::Material> material = manager->getMaterial(handle);
            if (!material) {
                logLine(mwCommon::Logger::FatalError,
                        "Scenario::init(): render object \"%s\" names material %u, which does not exist",
                        object->getName().c_str(), unsigned(handle.id));
                return false;
            }
            // One opaque material is enough to make the whole object opaque. An object with an
            // OPAQUE and a FOLIAGE material therefore takes the shared depth materials, and its
            // foliage texture is not looked at.
            plan.opaque |= material->getRenderTypeId() == opaqueType;
            if (material->getRenderTypeId() == foliageType) {
                // With several foliage materials the last one supplies the alpha texture.
                foliage = material.get();
            }
            plan.materials.push_back(std::move(material));
        }
        plan.mesh = manager->getMesh(object->getMesh());
        if (!plan.mesh) {
            logLine(mwCommon::Logger::FatalError,
                    "Scenario::init(): render object \"%s\" names mesh %u, which does not exist",
                    object->getName().c_str(), unsigned(object->getMesh().id));
            return false;
        }
        // An object that is not opaque and has no foliage view with a sampler leaves this block
        // with a null foliageView. It is still drawn with its own materials but gets no depth-pass
        // material.
        if (!plan.opaque && foliage != nullptr) {
            mwGfx::_MwImageView* const* views = nullptr;
            mwGfx::_MwSampler* const* samplers = nullptr;
            foliage->fetchCachedImageViewForSemantic(kFoliageAlphaSemantic, 0, views, samplers);
            if (views != nullptr && samplers != nullptr && *views != nullptr && *samplers != nullptr) {
                plan.foliageView = *views;
                plan.foliageSampler = *samplers;
                needsFoliageEffects = true;
            }
        }
    }
    mwRenderer::SharedPtr<mwRenderer::Effect> shadowCasterFoliage;
    mwRenderer::SharedPtr<mwRenderer::Effect> zPrePassFoliage;
    // The foliage effects are required only when some object uses them, so a scene without such
    // foliage can be initialised without them.
    if (needsFoliageEffects) {
        shadowCasterFoliage = effectNamed("shadowCasterFoliage");
        zPrePassFoliage = effectNamed("zPrePassFoliage");
        if (!shadowCasterFoliage || !zPrePassFoliage ||
            !takesMaterialSet(*shadowCasterFoliage, "shadowCasterFoliage", true) ||
            !takesMaterialSet(*zPrePassFoliage, "zPrePassFoliage", true)) {
            return false;
        }
    }

    // The material is referenced both by depthMaterials and by the returned pointer, so clearing
    // the list on failure does not pull it from under a plan that still holds it.
    auto newMaterial = [&](mwRenderer::Effect* effect, uint64_t renderType) {
        mwRenderer::SharedPtr<mwRenderer::Material> material = manager->createMaterial();
        material->initialize(effect, renderType);
        depthMaterials.push_back(material);
        return material;
    };
    // The foliage depth materials get their sets before the chunk is built, so that a set the graphics
    // layer does not give leaves no half-built chunk behind.
    for (size_t i = 0; i < renderObjects.size(); ++i) {
        PrimitivePlan& plan = plans[i];
        if (plan.opaque || plan.foliageView == nullptr) {
            continue;
        }
        MwDescriptorUpdate update;
        // The update points into the plan itself. The plans vector is not resized after planning,
        // so these addresses stay valid.
        update.imageViews = &plan.foliageView;
        update.samplers = &plan.foliageSampler;
        update.descriptorCount = 1;
        update.binding = 0;
        const struct {
            mwRenderer::Effect* effect;
            uint64_t type;
            const char* name;
        } depthPasses[] = {{shadowCasterFoliage.get(), shadowCasterType, "shadowCasterFoliage"},
                           {zPrePassFoliage.get(), zPrePassType, "zPrePassFoliage"}};
        // Each foliage object needs materials of its own because the texture differs per object.
        // Three foliage objects give six materials here, plus the two shared ones below, eight in
        // all; opaque objects add none.
        for (const auto& pass : depthPasses) {
            mwRenderer::SharedPtr<mwRenderer::Material> material = newMaterial(pass.effect, pass.type);
            if (!material->allocateAndPopulateDescriptorSet(2, &update, 1)) {
                logLine(mwCommon::Logger::FatalError,
                        "Scenario::init(): render object \"%s\" gets no descriptor set for its \"%s\" "
                        "material",
                        renderObjects[i]->getName().c_str(), pass.name);
                // Drops the materials already made for earlier objects too; the references in the
                // plans go when init returns.
                depthMaterials.clear();
                return false;
            }
            plan.materials.push_back(material);
        }
    }
    // One material per pass serves all opaque objects, since these effects take nothing in set 2.
    // Both are made even when no object is opaque.
    const mwRenderer::SharedPtr<mwRenderer::Material> sharedShadowCaster =
        newMaterial(shadowCaster.get(), shadowCasterType);
    const mwRenderer::SharedPtr<mwRenderer::Material> sharedZPrePass =
        newMaterial(zPrePass.get(), zPrePassType);

    mwRenderer::StaticRenderChunk* chunk = nullptr;
    // Without render objects no chunk is allocated and the loop below does not run, so the null
    // chunk is never dereferenced.
    if (!renderObjects.empty()) {
        chunk = renderer->allocateStaticRenderChunk(renderObjects.size(), 0);
        renderChunks.push_back(chunk);
    }
    for (size_t i = 0; i < renderObjects.size(); ++i) {
        RenderObject* object = renderObjects[i];
        PrimitivePlan& plan = plans[i];
        // Primitive, plan and object share the index i, so renderObjects must not change between
        // planning and this loop.
        mwRenderer::RenderPrimitive* primitive = &chunk->getPrimitives()[i];
        object->setPrimitive(primitive);
        // setPrimitive has just made the primitive visible, so the object's own flag has to be
        // applied after it; the other way round, a hidden object would be drawn.
        primitive->setVisibility(object->isVisible());

        if (plan.opaque) {
            plan.materials.push_back(sharedShadowCaster);
            plan.materials.push_back(sharedZPrePass);
        }

        const glm::vec4& sphere = plan.mesh->getBoundingSphere();
        // The single-precision machine epsilon. All four components must lie below it, so a sphere
        // at the origin with radius 1 raises no warning. A zero sphere is only reported, and the
        // primitive is still set up.
        const float epsilon = 1.1920929e-7f;
        if (std::fabs(sphere.x) < epsilon && std::fabs(sphere.y) < epsilon && std::fabs(sphere.z) < epsilon &&
            std::fabs(sphere.w) < epsilon) {
            logLine(mwCommon::Logger::Warning, "Bounding sphere is zero");
        }
        primitive->setMesh(plan.mesh);
        primitive->setMaterials(plan.materials.data(), plan.materials.size());
    }

    bool shadowAssigned = false;
    for (LightObject* light : lights) {
        // Only the first directional light in the list casts a shadow: two directional lights get
        // true and then false. Insertion order therefore decides which one it is.
        const bool castsShadow = !shadowAssigned && light->getLightType() == LightObject::Directional;
        shadowAssigned |= castsShadow;
        light->init(renderer->getLightManager(), castsShadow);
    }

    // Comes after the primitives are attached, so that the move listeners have somewhere to send
    // the recomputed matrices.
    root.transform(glm::mat4(1.0f), false);
    initialised = true;
    return true;
}

// The order matters: the timeline moves objects, the transform pass turns that into matrices, and
// only then are the cameras updated and read. Reading the view earlier would show the camera where
// it stood a frame ago.
void Scenario::update(float time, float dt) {
    if (renderer == nullptr) {
        return;
    }
    if (animator != nullptr) {
        const int64_t loops = static_cast<int64_t>(animator->loopCount());
        // A change of loop count shows everything again, undoing what visibility events hid during
        // the previous pass of the timeline. The first update also gets here, because -1 differs
        // from a count of 0. The check precedes nextFrame, so a loop completed there is noticed in
        // the next update.
        if (prevLoopCount != loops) {
            root.setVisibilityRecursive(true);
            for (RenderObject* object : renderObjects) {
                object->setVisibilityRecursive(true);
            }
        }
        prevLoopCount = loops;
        // Pausing stops only the timeline; transforms, cameras and rendering go on.
        if (!animator->isPaused()) {
            animator->nextFrame(dt);
        }
    }
    renderer->prepare();
    root.transform(glm::mat4(1.0f), false);
    for (Camera* camera : cameras) {
        camera->lateUpdate();
    }

    // Read after the timeline has advanced, because a camera change event may have replaced the
    // active camera in this very frame.
    const Camera* camera = Camera::active_cam;
    if (camera == nullptr) {
        // Nothing to look through: the frame is not handed to the renderer.
        if (!reportedNoCamera) {
            logLine(mwCommon::Logger::Error,
                    "Scenario::update(): no camera is active; the frame is not rendered");
            // Limits the message to one per stretch without a camera; the reset below lets a later
            // stretch be reported again.
            reportedNoCamera = true;
        }
        return;
    }
    reportedNoCamera = false;
    mwRenderer::ViewSetup view;
    const glm::mat4 projection = camera->getProjectionMatrix();
    // Only projection is converted to the [0, 1] depth range. cameraProjection keeps the camera's
    // own [-1, 1] form, so the two must not be swapped.
    view.projection = engineToPlatformNdc() * projection;
    view.cameraProjection = projection;
    view.view = camera->getViewMatrix();
    // The fourth column of the model matrix holds the translation, which is the camera's position
    // in the world.
    view.cameraPosition = glm::vec4(glm::vec3(camera->getModelMatrix()[3]), 1.0f);
    view.zNear = camera->getClipNear();
    view.zFar = camera->getClipFar();

    mwRenderer::UpdateContext context;
    // The context refers to the local view by address, so it is good only for the duration of this
    // call.
    context.views = &view;
    context.viewCount = 1;
    context.time = time;
    context.deltaTime = dt;
    renderer->update(context);
}

} // namespace NorvaneEngine::Scene
