/*
 * Turns one scene asset file into a Scenario with its object graph and an animator.
 * SceneLoader::load lets AssetLoader read the file, checks the numbers in the records, then builds
 * nodes, timeline and keyframe animations in that order. Nodes come first because events and
 * channels refer to them by index, which is resolved through nodeObjects_. During the load
 * records_ points into the asset loader, which the scenario takes over. A file that is not read or
 * is refused gives null and a logged reason.
 */
#include "src/loader/SceneLoader.h"

#include <cstdarg>
#include <array>
#include <bit>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <cmath>
#include <memory>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "mwRenderer/src/Renderer.h"
#include "src/loader/AssetFile.h"
#include "src/loader/AssetLoader.h"
#include "src/scenario/AnimationChannel.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Camera.h"
#include "src/scenario/LightObject.h"
#include "src/scenario/Object.h"
#include "src/scenario/RenderObject.h"
#include "src/scenario/Scenario.h"
#include "src/scenario/SceneEvent.h"

namespace NorvaneEngine::Loader {

using namespace NorvaneEngine::Scene;

namespace {

constexpr uint64_t kMessageLimit = 2048;
constexpr int kActiveAnimationCapacity = 1000;

void logLine(mwCommon::Logger::Severity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(mwCommon::Logger::Severity severity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    mwCommon::Logger::getInstance().LogV(severity, kMessageLimit, format, args);
    va_end(args);
}
void logDebug(const char* text) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Debug, kMessageLimit, "%s", text);
}

// Drops the fourth component, which the translation and scaling events have no use for.
glm::vec3 vec3Of(const std::array<float, 4>& v) {
    return glm::vec3(v[0], v[1], v[2]);
}

// x, y, z, w from the file, normalised; a zero quaternion gives the identity.
glm::quat normalisedQuat(const std::array<float, 4>& v) {
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    // Written as a negated comparison so that a NaN length, which compares false with everything,
    // also gives the identity instead of being divided by.
    if (!(length > 0.0f)) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    // glm's constructor takes w first while the file stores it last. For {0, 0, 3, 4} the length
    // is 5, so the result has w 0.8 and z 0.6.
    return glm::quat(v[3] / length, v[0] / length, v[1] / length, v[2] / length);
}

// Width / height of the "WindowResolution" setting. The camera record's own aspect when the setting is
// missing or not a positive size.
float windowAspect(float recordAspect) {
    const mw::CVars* settings = mwGfx::MarrowGlobalObject::singleton;
    const mw::CVarIVec2* resolution =
        settings != nullptr ? settings->get<mw::CVarIVec2>("WindowResolution") : nullptr;
    if (resolution == nullptr || resolution->value.x <= 0 || resolution->value.y <= 0) {
        return recordAspect;
    }
    // The casts come before the division because integer division would turn 1920 / 1080 into 1
    // instead of about 1.78.
    return static_cast<float>(resolution->value.x) / static_cast<float>(resolution->value.y);
}

// Null entries are fine, since deleting null does nothing; animationFrames_ holds them for frames
// without events. Clearing the list keeps the freed pointers from being deleted again.
template <typename T> void deleteAll(std::vector<T*>& list) {
    for (T* p : list) {
        delete p;
    }
    list.clear();
}

template <size_t N> bool allFinite(const std::array<float, N>& values) {
    for (float v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// The scene sections' numbers that the scene loader takes as they are. A NaN or an infinity would
// reach the transforms, the light data and the camera matrices; a timeline of no frames never ends.
// Empty when the values are usable, else the reason.
std::string checkSceneValues(const mw::QarRecords& r) {
    char text[256] = {};
    // The arguments are always passed as index, then field, so each format given to refuse needs a
    // %zu followed by a %s. Text past the buffer's 255 characters is cut off.
    auto refuse = [&](const char* format, size_t index, const char* field) {
        std::snprintf(text, sizeof(text), format, index, field);
        return std::string(text);
    };
    // The name of the first field that is not finite, or null.
    using Field = std::pair<const char*, bool>;
    // Fields are tested in the order listed, so when several are bad the message names the first
    // one.
    auto firstNotFinite = [](std::initializer_list<Field> fields) -> const char* {
        for (const Field& field : fields) {
            if (!field.second) {
                return field.first;
            }
        }
        return nullptr;
    };
    for (size_t i = 0; i < r.nodes.size(); ++i) {
        const mw::NodeBlock& n = r.nodes[i].block;
        if (const char* field = firstNotFinite(
                {{"position", allFinite(n.position)}, {"scale", allFinite(n.scale)}, {"rotation", allFinite(n.rotation)}})) {
            return refuse("node %zu: the %s is not finite", i, field);
        }
    }
    for (size_t i = 0; i < r.cameras.size(); ++i) {
        const mw::CameraBlock& c = r.cameras[i];
        // The four numbers are tested together, so the message names them as a group. Only
        // finiteness is tested here, not their range or sign.
        if (!allFinite(std::array<float, 4>{c.horizontalFov, c.nearPlane, c.farPlane, c.aspect})) {
            return refuse("camera %zu: the %s are not all finite", i, "field of view, planes and aspect");
        }
    }
    for (size_t i = 0; i < r.lights.size(); ++i) {
        const mw::LightBlock& l = r.lights[i];
        if (const char* field = firstNotFinite({{"colour", allFinite(l.color)},
                                                {"radius", std::isfinite(l.radius)},
                                                {"direction", allFinite(l.direction)},
                                                {"spot falloff", allFinite(l.spotFalloff)}})) {
            return refuse("light %zu: the %s is not finite", i, field);
        }
    }
    for (size_t f = 0; f < r.timeline.size(); ++f) {
        for (const mw::TimelineEventBlock& e : r.timeline[f].events) {
            // A visibility event keeps a flag word where the others keep values.
            const bool values = e.type != mw::TimelineEventBlock::Visibility;
            if (!std::isfinite(e.startTime) || !std::isfinite(e.endTime) ||
                (values && (!allFinite(e.startValue) || !allFinite(e.endValue)))) {
                return refuse("timeline frame %zu: an event's %s are not all finite", f, "times and values");
            }
        }
    }
    if (r.animations) {
        // This test runs before the channels are looked at, and it also covers negative counts
        // because frameCount is signed.
        if (r.animations->head.frameCount < 1) {
            std::snprintf(text, sizeof(text), "the timeline has %d frames; it needs at least one",
                          r.animations->head.frameCount);
            return text;
        }
        for (size_t c = 0; c < r.animations->channels.size(); ++c) {
            const mw::QarAnimationChannel& channel = r.animations->channels[c];
            // One flag gathers the result over the three key lists, so the message tells which
            // channel is bad but not which list or key.
            bool finite = true;
            for (const mw::Keyframe3& k : channel.translationKeys) {
                finite = finite && std::isfinite(k.time) && allFinite(k.value);
            }
            for (const auto& k : channel.rotationKeys) {
                finite = finite && std::isfinite(k.time) && allFinite(k.value);
            }
            for (const mw::Keyframe3& k : channel.scaleKeys) {
                finite = finite && std::isfinite(k.time) && allFinite(k.value);
            }
            if (!finite) {
                return refuse("keyframe channel %zu: a %s is not finite", c, "key's time or value");
            }
        }
    }
    return std::string();
}

} // namespace

// Returns a new event that the caller has to take over, or null when there is nothing to add: an
// unknown type, no target, or a camera event whose target is no camera. readTimeline simply skips
// a null.
TimelineEvent* makeTimelineEvent(const mw::TimelineEventBlock& e, Object* target, size_t frame) {
    if (e.type > mw::TimelineEventBlock::Visibility || target == nullptr) {
        return nullptr;
    }
    // The downcast is made only after Type() confirms a camera. For other objects camera stays
    // null, which the two camera cases test before they use it.
    Camera* camera = target->Type() == Object::TypeCamera ? static_cast<Camera*>(target) : nullptr;
    TimelineEvent* event = nullptr;
    switch (e.type) {
    case mw::TimelineEventBlock::Translation: {
        auto* ev = new TimelineTranslationEvent(target, frame);
        ev->setTimes(e.startTime, e.endTime);
        ev->setValues(vec3Of(e.startValue), vec3Of(e.endValue));
        event = ev;
        break;
    }
    case mw::TimelineEventBlock::Scaling: {
        auto* ev = new TimelineScalingEvent(target, frame);
        ev->setTimes(e.startTime, e.endTime);
        ev->setValues(vec3Of(e.startValue), vec3Of(e.endValue));
        event = ev;
        break;
    }
    case mw::TimelineEventBlock::Rotation: {
        auto* ev = new TimelineRotationEvent(target, frame);
        ev->setTimes(e.startTime, e.endTime);
        // Both ends are brought to unit length here, because the file's quaternions have only been
        // checked for being finite.
        ev->setValues(normalisedQuat(e.startValue), normalisedQuat(e.endValue));
        event = ev;
        break;
    }
    case mw::TimelineEventBlock::FovChange:
    case mw::TimelineEventBlock::CameraChange: {
        if (camera == nullptr) {
            // The file check makes these name camera nodes; anything else is dropped.
            logLine(mwCommon::Logger::Warning,
                    "SceneLoader: timeline frame %zu: a camera event names node %u, which is no camera",
                    frame, e.nodeIndex);
            break;
        }
        // The two camera events share this base class, so times and values are set once for both
        // after the concrete type is chosen.
        TimelineInterpolatingEvent<Camera, float>* ev = nullptr;
        if (e.type == mw::TimelineEventBlock::FovChange) {
            ev = new TimelineFOVChangeEvent(camera, frame);
        } else {
            ev = new TimelineCamChangeEvent(camera, frame);
        }
        ev->setTimes(e.startTime, e.endTime);
        // These events interpolate a single float, so just the first of the four stored components
        // is used.
        ev->setValues(e.startValue[0], e.endValue[0]);
        event = ev;
        break;
    }
    case mw::TimelineEventBlock::Visibility: {
        // The flag is stored as integer bits in a float field, so the bits are reinterpreted
        // rather than converted. A stored word of 1 is a float of about 1.4e-45, which a normal
        // conversion would turn into 0. Only the lowest bit counts: 1 and 3 mean visible, 2 means
        // hidden.
        const bool visible = (std::bit_cast<uint32_t>(e.startValue[0]) & 1u) != 0;
        event = new TimelineVisibilityEvent(target, visible, frame);
        break;
    }
    default:
        break;
    }
    return event;
}

// Returns a new channel that the caller has to take over. Keys are copied in file order without
// sorting, and the three lists may differ in length or be empty.
AnimationChannel* makeAnimationChannel(const mw::QarAnimationChannel& c, Object* target) {
    auto* channel = new AnimationChannel();
    channel->target = target;
    channel->translationKeys.reserve(c.translationKeys.size());
    for (const mw::Keyframe3& k : c.translationKeys) {
        channel->translationKeys.push_back({k.time, glm::vec3(k.value[0], k.value[1], k.value[2])});
    }
    channel->rotationKeys.reserve(c.rotationKeys.size());
    for (const mw::AnimationBlock::AnimationKeyframe4& k : c.rotationKeys) {
        Keyframe4 key;
        key.time = k.time;
        // The file keeps w in the last place, while glm's constructor wants it first; passing the
        // values straight through would scramble the rotation.
        key.value = glm::quat(k.value[3], k.value[0], k.value[1], k.value[2]);
        channel->rotationKeys.push_back(key);
    }
    channel->scaleKeys.reserve(c.scaleKeys.size());
    for (const mw::Keyframe3& k : c.scaleKeys) {
        channel->scaleKeys.push_back({k.time, glm::vec3(k.value[0], k.value[1], k.value[2])});
    }
    return channel;
}

Scene::Scenario* loadScene(const char* path, mwRenderer::Renderer* renderer) {
    if (path == nullptr) {
        logLine(mwCommon::Logger::Error, "loadScene: no scene file path given");
        return nullptr;
    }
    asset_istream stream(path, IAssetFile::Binary);
    // The map is declared before the loader because the loader is given a reference to it and has
    // to be destroyed first.
    std::map<int, void*> shared;
    Scenario* scenario = nullptr;
    {
        // The inner block ends the loader's life before the file beneath the stream is closed.
        SceneLoader loader(stream, path, shared);
        scenario = loader.load(nullptr, renderer);
    }
    if (IAssetFile* file = stream.getAssetFile()) {
        file->close();
    }
    return scenario;
}

Scene::Scenario* loadScene(std::istream& stream, mwRenderer::Renderer* renderer) {
    std::map<int, void*> shared;
    // There is no path for a plain stream, so messages about this scene show an empty file name.
    // Closing the stream is left to the caller.
    SceneLoader loader(stream, "", shared);
    return loader.load(nullptr, renderer);
}

SceneLoader::SceneLoader(std::istream& stream, const std::string& path, std::map<int, void*>& sharedResources)
    : stream_(stream), path_(path), sharedResources_(sharedResources) {}

SceneLoader::~SceneLoader() {
    // Whatever was not handed to an animator (a load that stopped early).
    deleteAll(sceneFrames_);
    deleteAll(channels_);
    deleteAll(animationFrames_);
}

// Fills the given scenario, or a new one when it is null, and returns it. The checks that can
// refuse a file run before the scenario is touched, so a caller's scenario is unchanged when null
// comes back.
Scene::Scenario* SceneLoader::load(Scene::Scenario* scenario, mwRenderer::Renderer* renderer) {
    logDebug("SceneLoader::load begin");
    if (renderer == nullptr || renderer->getRenderResourceManager() == nullptr) {
        logLine(mwCommon::Logger::Error,
                "SceneLoader::load: no renderer to create the scene's resources with");
        return nullptr;
    }

    // Ownership is shared because the scenario keeps the asset loader after this function returns.
    // Until setAssetLoader runs this is the local owner, and an early return drops it together
    // with the records.
    auto assetLoader = std::make_shared<mw::AssetLoader>(stream_, path_, renderer->getRenderResourceManager(),
                                                         sharedResources_, false);
    if (!assetLoader->loadAll()) {
        logLine(mwCommon::Logger::Error, "SceneLoader::load: the scene file \"%s\" was not loaded: %s",
                path_.c_str(), assetLoader->error().c_str());
        return nullptr;
    }
    records_ = &assetLoader->getRecords();
    const std::string refused = checkSceneValues(*records_);
    if (!refused.empty()) {
        logLine(mwCommon::Logger::Error, "SceneLoader::load: the scene file \"%s\" was refused: %s",
                path_.c_str(), refused.c_str());
        // The records die with the asset loader on this return, so the pointer must not be left
        // behind.
        records_ = nullptr;
        return nullptr;
    }

    // Holds a newly made scenario until the load is complete, so that it is deleted if something
    // throws on the way. A scenario passed in by the caller is never put in here.
    std::unique_ptr<Scenario> created;
    if (scenario == nullptr) {
        created = std::make_unique<Scenario>(renderer);
        scenario = created.get();
    }
    scenario->setAssetLoader(assetLoader);
    logDebug("SceneLoader::load after mw::AssetLoader(path).loadAll()");

    const mw::SceneSectionTable& sections = records_->header;
    // A section of size 0 counts as absent and its step is skipped.
    auto present = [&](mw::QarSection s) { return sections[s].size != 0; };
    // Cameras and lights are read only together with nodes, because each of their records takes
    // effect through the node it names.
    if (present(mw::QarSection::Nodes)) {
        if (present(mw::QarSection::Cameras)) {
            readCameras();
        }
        logDebug("SceneLoader::load after readCamers");
        if (present(mw::QarSection::Lights)) {
            readLights();
        }
        logDebug("SceneLoader::load after readLights");
        readSceneNodes(*scenario);
        logDebug("SceneLoader::load after sceneNodes");
        // These copies serve just the node pass and are not needed by the timeline or the
        // animations.
        cameraRecords_.clear();
        lightRecords_.clear();
    }
    if (present(mw::QarSection::Timeline)) {
        logDebug("SceneLoader::load before timeline");
        readTimeline();
        logDebug("SceneLoader::load after timeline");
    }
    if (present(mw::QarSection::Animations)) {
        readAnimations();
    }

    // A scenario passed in may already have an animator, which the new one replaces. For a fresh
    // scenario with none, deleting null has no effect.
    delete scenario->animator;
    scenario->animator = new mwGfx::Animator(sceneFrames_, channels_, animationFrames_, timelineLength_,
                                             kActiveAnimationCapacity);
    records_ = nullptr;
    logDebug("SceneLoader::load return");
    // Gives up ownership so that the returned pointer stays valid. When the caller supplied the
    // scenario, created is empty and this does nothing.
    created.release();
    return scenario;
}

void SceneLoader::readCameras() {
    cameraRecords_ = records_->cameras;
}

void SceneLoader::readLights() {
    lightRecords_ = records_->lights;
}

// Works in passes: create an object for each node, link the objects into the graph, hand over the
// nodes that the graph does not reach, then set camera targets. Linking has to wait until the
// objects exist, since a child list or target may name a node with a higher index.
void SceneLoader::readSceneNodes(Scene::Scenario& scenario) {
    const mw::AssetLoader* assetLoader = scenario.getAssetLoader();
    const std::vector<mwRenderer::MeshHandle> meshes = assetLoader->getMeshHandles();
    const std::vector<mwRenderer::MaterialHandle> materials = assetLoader->getMaterialHandles();
    // A copy, because the names are moved out of it one by one below while the records stay
    // unchanged.
    std::vector<std::string> names = records_->names;

    const std::vector<mw::QarNode>& nodes = records_->nodes;
    // This has to come before the node loop, where the camera branch reads inGraph_ to decide
    // whether a camera may become active.
    markGraphNodes();
    nodeObjects_.assign(nodes.size(), nullptr);
    createdCameras_.clear();
    Camera* lastGraphCamera = nullptr;
    for (size_t n = 0; n < nodes.size(); ++n) {
        const mw::QarNode& node = nodes[n];
        const mw::NodeBlock& block = node.block;
        const mw::CameraBlock* camera = nullptr;
        const mw::LightBlock* light = nullptr;
        // The search stops at the first match, so if two camera records name the same node the
        // earlier one is used. The light search below works the same way.
        for (const mw::CameraBlock& c : cameraRecords_) {
            if (c.nodeIndex == n) {
                camera = &c;
                break;
            }
        }
        for (const mw::LightBlock& l : lightRecords_) {
            if (l.nodeIndex == n) {
                light = &l;
                break;
            }
        }

        Object* object = nullptr;
        // The order of these branches sets the priority: materials, then camera, then light. A
        // node with materials becomes a RenderObject even when a camera record names it, and that
        // record then creates no camera.
        if (!node.materialIndices.empty()) {
            std::vector<mwRenderer::MaterialHandle> handles;
            handles.reserve(node.materialIndices.size());
            for (uint32_t m : node.materialIndices) {
                // The material and mesh indices are used directly, so they must lie within the
                // asset loader's handle lists.
                handles.push_back(materials[m]);
            }
            object = new RenderObject(meshes[node.meshIndex], handles.data(),
                                      static_cast<unsigned>(handles.size()));
        } else if (camera != nullptr) {
            // Turns the horizontal angle into a vertical one using the aspect it was recorded
            // with. At 90 degrees and 16:9, tan(45) is 1, 1 / 1.778 is 0.5625, and twice its
            // arctangent is about 58.7 degrees. The window's aspect goes only into the projection,
            // so a differently shaped window keeps the vertical angle and changes the horizontal
            // one.
            const float verticalFov =
                2.0f * std::atan(std::tan(camera->horizontalFov * 0.5f) / camera->aspect);
            auto* cam =
                new Camera(verticalFov, camera->nearPlane, camera->farPlane, windowAspect(camera->aspect));
            // A camera outside the graph is never transformed, so nothing looks through it.
            if (!inGraph_[n]) {
                if (camera->active == 1) {
                    logLine(mwCommon::Logger::Warning,
                            "SceneLoader: the camera of node %zu is marked active but is not in the scene "
                            "graph; it does not become the active camera",
                            n);
                }
            } else {
                if (camera->active == 1) {
                    // If several cameras in the graph are marked active, the one with the highest
                    // node index wins, because each overwrites the one before.
                    Camera::active_cam = cam;
                }
                // Remembered as a fallback for a scene in which no camera is marked active.
                lastGraphCamera = cam;
            }
            createdCameras_.push_back(cam);
            object = cam;
        } else if (light != nullptr) {
            // A type that is neither directional nor point is treated as a spot light.
            const LightObject::LightType type = light->type == mw::LightBlock::kDirectional
                                                    ? LightObject::Directional
                                                : light->type == mw::LightBlock::kPoint ? LightObject::Point
                                                                                        : LightObject::Spot;
            auto* lightObject = new LightObject(type);
            lightObject->setLightIntensity(glm::vec3(light->color[0], light->color[1], light->color[2]));
            lightObject->setLightRadius(light->radius);
            lightObject->setLightDirection(
                glm::vec3(light->direction[0], light->direction[1], light->direction[2]));
            lightObject->setSpotLightFalloff(light->spotFalloff[0], light->spotFalloff[1]);
            object = lightObject;
        } else {
            object = new Object(Object::TypePlain);
        }
        nodeObjects_[n] = object;

        // An index past the end of the list leaves the object with the name it was constructed
        // with.
        if (block.nameIndex < names.size()) {
            object->setName(std::move(names[block.nameIndex]));
            // A moved-from string has unspecified contents, so it is emptied explicitly. A later
            // node with the same name index therefore gets an empty name.
            names[block.nameIndex].clear();
        }
        object->setPosition(glm::vec3(block.position[0], block.position[1], block.position[2]));
        object->setScale(glm::vec3(block.scale[0], block.scale[1], block.scale[2]));
        // w is stored last in the file and passed first to glm.
        object->setRotation(
            glm::quat(block.rotation[3], block.rotation[0], block.rotation[1], block.rotation[2]));
    }

    // The graph: node N - 1 first, then every node from N on, each inserted after its subtree.
    if (!nodes.empty()) {
        // Top-level nodes start at the last of the treeNodeCount nodes. With a count of 5 and 7
        // nodes in total, nodes 4, 5 and 6 are top-level, while 0 to 3 enter the graph only
        // through child lists. markGraphNodes must use the same start.
        const uint32_t firstRoot = records_->treeNodeCount - 1;
        for (uint32_t top = firstRoot; top < nodes.size(); ++top) {
            attachSubtree(scenario, top);
            scenario.insert(nodeObjects_[top], nullptr);
        }
    }
    size_t outside = 0;
    for (size_t n = 0; n < nodes.size(); ++n) {
        if (!inGraph_[n]) {
            // Unreached nodes are still handed to the scenario, because timeline events, animation
            // channels and camera targets may point to them.
            scenario.keepOutsideGraph(nodeObjects_[n]);
            ++outside;
        }
    }
    if (outside != 0) {
        logLine(mwCommon::Logger::Warning,
                "SceneLoader: %zu of the %zu nodes are not in the scene graph (no top-level node reaches "
                "them through child lists); they are not drawn, lit or looked through",
                outside, nodes.size());
    }

    // Look-at targets pair the i-th camera record with the i-th camera created. A record without such a
    // camera (one that names a node with materials) or a target past the nodes is skipped.
    for (size_t i = 0; i < cameraRecords_.size(); ++i) {
        const uint32_t target = cameraRecords_[i].targetNodeIndex;
        // This index is the record's way of saying that it has no target, so it is skipped without
        // a warning.
        if (target == mw::kQarNoIndex) {
            continue;
        }
        if (i >= createdCameras_.size() || target >= nodeObjects_.size()) {
            logLine(
                mwCommon::Logger::Warning,
                "SceneLoader: camera record %zu: target node %u has no camera or node to pair with; skipped",
                i, target);
            continue;
        }
        createdCameras_[i]->setTarget(nodeObjects_[target]);
    }

    // A camera that is already active, whether marked in this file or set before this load, is
    // kept.
    if (Camera::active_cam == nullptr && lastGraphCamera != nullptr) {
        Camera::active_cam = lastGraphCamera;
    }
}

// Sets inGraph_ to 1 for each node that a top-level node reaches through child lists, and leaves 0
// for the rest. It needs just the records, so it can run before any object exists.
void SceneLoader::markGraphNodes() {
    const std::vector<mw::QarNode>& nodes = records_->nodes;
    inGraph_.assign(nodes.size(), 0);
    if (nodes.empty()) {
        return;
    }
    std::vector<uint32_t> stack;
    // A treeNodeCount of 0 would wrap to the largest uint32_t, so the loop would not run and no
    // node would be marked.
    for (uint32_t top = records_->treeNodeCount - 1; top < nodes.size(); ++top) {
        stack.push_back(top);
    }
    // The file was checked to be a forest, so every node is visited once.
    while (!stack.empty()) {
        const uint32_t node = stack.back();
        stack.pop_back();
        inGraph_[node] = 1;
        for (uint32_t child : nodes[node].childIndices) {
            stack.push_back(child);
        }
    }
}

// Inserts the descendants of parent but not parent itself, which the caller inserts afterwards.
// Each node goes in before its own children. If node 6 has children 2 and 4, and 2 has child 1,
// the order is 2 under 6, 1 under 2, 4 under 6.
void SceneLoader::attachSubtree(Scene::Scenario& scenario, uint32_t parent) {
    // An explicit stack keeps a deep chain of nodes off the call stack. The file was checked to be a
    // forest, so every node is visited once.
    struct Cursor {
        uint32_t node;
        // The position of the next child to visit. It lets the walk resume in the right place once
        // a child's subtree is done.
        size_t next;
    };
    std::vector<Cursor> stack{{parent, 0}};
    while (!stack.empty()) {
        Cursor& top = stack.back();
        const std::vector<uint32_t>& children = records_->nodes[top.node].childIndices;
        if (top.next == children.size()) {
            stack.pop_back();
            continue;
        }
        // The position is advanced before the child is pushed, so the same child is not taken
        // again when this entry is back on top.
        const uint32_t child = children[top.next++];
        scenario.insert(nodeObjects_[child], nodeObjects_[top.node]);
        // This push may reallocate the stack and leave the reference top dangling, so top must not
        // be used after it. The next round fetches it anew.
        stack.push_back({child, 0});
    }
}

// Makes one SceneFrame per frame in the file, including frames without events, so that a position
// in sceneFrames_ equals the frame number. Needs nodeObjects_ and inGraph_ from readSceneNodes.
void SceneLoader::readTimeline() {
    const std::vector<mw::QarTimelineFrame>& frames = records_->timeline;
    sceneFrames_.reserve(frames.size());
    size_t outsideCuts = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        auto* frame = new SceneFrame();
        // The frame is stored before its events are added, so the destructor can free it if the
        // load stops partway.
        sceneFrames_.push_back(frame);
        for (const mw::TimelineEventBlock& e : frames[f].events) {
            // Unknown types are dropped before their node index is used for a lookup.
            if (e.type > mw::TimelineEventBlock::Visibility) {
                continue;
            }
            // A camera change would make a camera outside the graph the one looked through.
            if (e.type == mw::TimelineEventBlock::CameraChange && !inGraph_[e.nodeIndex]) {
                ++outsideCuts;
                continue;
            }
            if (TimelineEvent* event = makeTimelineEvent(e, nodeObjects_[e.nodeIndex], f)) {
                frame->addEvent(event);
            }
        }
    }
    if (outsideCuts != 0) {
        logLine(mwCommon::Logger::Warning,
                "SceneLoader: %zu camera changes name a camera that is not in the scene graph; they are "
                "left out",
                outsideCuts);
    }
}

void SceneLoader::readAnimations() {
    const mw::QarAnimations& animations = *records_->animations;
    // checkSceneValues has already refused counts below 1, so the animator gets a length of at
    // least one frame from here.
    timelineLength_ = animations.head.frameCount;
    channels_.reserve(animations.channels.size());
    for (const mw::QarAnimationChannel& c : animations.channels) {
        // Channels keep the file's order because the frame events below refer to them by their
        // position in this list.
        channels_.push_back(makeAnimationChannel(c, nodeObjects_[c.head.nodeIndex]));
    }
    animationFrames_.reserve(animations.frames.size());
    for (const mw::QarAnimationFrame& f : animations.frames) {
        if (f.head.eventCount < 1) {
            // The null keeps later frames at their own positions. Event counts of 2, 0 and 1 give
            // a frame, a null and a frame, so code that walks this list has to expect nulls.
            animationFrames_.push_back(nullptr);
            continue;
        }
        auto* frame = new AnimationFrame();
        frame->events.reserve(f.events.size());
        for (const mw::AnimationFrameEvent& e : f.events) {
            AnimationEvent event;
            event.action = e.action;
            // The channel is kept as an index into channels_, not as a pointer, so the animator
            // needs both lists together.
            event.channelIndex = e.channelIndex;
            frame->events.push_back(event);
        }
        animationFrames_.push_back(frame);
    }
}

} // namespace NorvaneEngine::Loader
