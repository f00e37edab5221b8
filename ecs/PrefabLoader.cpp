/*
 * Loads a scene stream into a prefab tree in one pass of dependent steps. The asset reader runs
 * first, then one prefab is made for each node record, the prefabs are linked into a tree, and
 * animation and timeline records are added to them by node index. The index table and the prefabs
 * left out of the tree live only as long as those last records need them. The asset references go
 * into the root at the end. A failing step logs its reason, and what was built so far is freed by
 * its unique_ptr owners.
 */
#include "ecs/PrefabLoader.h"

#include "ecs/Camera.h"
#include "ecs/KeyframeAnimation.h"
#include "ecs/Light.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/RenderablePrimitive.h"
#include "ecs/Transform.h"

#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "mwRenderer/src/Renderer.h"
#include "src/loader/AssetLoader.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace NorvaneEngine::Loader {

using mwScene::Prefab;

// The stream and the shared resource map are kept by reference, so both must outlive the loader;
// the name is copied.
PrefabLoader::PrefabLoader(std::istream& s, const std::string& name, std::map<int, void*>& shared)
    : sceneName(name), stream(s), sharedResources(shared) {}

// Returns false in every case, so a step can report and leave with one "return fail(...)". Text
// beyond 1023 characters is cut off, and the finished text is logged through "%s" so that a
// percent sign in it is not read as a format again.
bool PrefabLoader::fail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    errorText = text;
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "PrefabLoader: %s: %s", sceneName.c_str(), text);
    return false;
}

// Defined here, where Prefab is a complete type: the header only declares it, and destroying the
// unique_ptr list needs its destructor.
PrefabLoader::~PrefabLoader() = default;

Prefab* PrefabLoader::load(mwRenderer::Renderer* renderer) {
    // Clears the state of an earlier load, so one loader can be used again and error() speaks of
    // the latest call only.
    nodePrefabs.clear();
    outsideTree.clear();
    frameCount = 0;
    errorText.clear();
    if (renderer == nullptr || renderer->getRenderResourceManager() == nullptr) {
        fail("no renderer to create the scene's resources with");
        return nullptr;
    }
    mw::AssetLoader assets(stream, sceneName, renderer->getRenderResourceManager(), sharedResources, false);
    // The reader checks every record, size and index of the file before it creates anything.
    if (!assets.loadAll()) {
        fail("the scene file was refused: %s", assets.error().c_str());
        return nullptr;
    }
    const mw::QarRecords& records = assets.getRecords();
    auto root = std::make_unique<Prefab>();
    root->addSerialization<mwScene::MetaSerialization>()->setName("PrefabRoot");
    // A file with no node section still gives a root, holding just its name. The node table is
    // then empty, so a later record that names a node makes the load fail.
    if (records.header[mw::QarSection::Nodes].size != 0 && !readSceneNodes(renderer, records, *root, assets)) {
        return nullptr;
    }
    // The order matters: readFrameEvents uses the frameCount that readKeyframes sets, and both
    // need nodePrefabs filled. The table and the leftover prefabs are dropped on success and
    // failure alike, because the raw pointers must not outlast this load.
    const bool animated = readKeyframes(records) && readFrameEvents(records);
    nodePrefabs.clear();
    outsideTree.clear();
    if (!animated) {
        return nullptr;
    }
    // Must run while the asset reader is still alive, as the root takes its references from the
    // reader's lists.
    storeAssetGroup(*root, assets);
    return root.release();
}

// Works in three passes: build a prefab for each node, check the camera and light indices, then
// link parents and children. The root receives its children only after every check has passed, so
// a refused file leaves it without any.
bool PrefabLoader::readSceneNodes(mwRenderer::Renderer* renderer, const mw::QarRecords& records, Prefab& root,
                                  mw::AssetLoader& assets) {
    const std::vector<mwRenderer::MeshHandle> meshes = assets.getMeshHandles();
    const std::vector<mwRenderer::MaterialHandle> materials = assets.getMaterialHandles();
    mwRenderer::RenderResourceManager* manager = renderer->getRenderResourceManager();
    const std::vector<mw::QarNode>& nodes = records.nodes;
    // Until the tree is built the node prefabs belong to this list alone.
    std::vector<std::unique_ptr<Prefab>> owned(nodes.size());
    // Holds plain pointers by node index that stay good after ownership moves to a parent, the
    // root or outsideTree. The animation steps find their nodes through it.
    nodePrefabs.assign(nodes.size(), nullptr);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const mw::QarNode& node = nodes[i];
        owned[i] = std::make_unique<Prefab>();
        nodePrefabs[i] = owned[i].get();
        Prefab& prefab = *owned[i];
        mwScene::TransformSerialization* t = prefab.addSerialization<mwScene::TransformSerialization>();
        const mw::NodeBlock& b = node.block;
        t->localPosition = glm::vec3(b.position[0], b.position[1], b.position[2]);
        // The file keeps w last, while the glm constructor takes it first: stored (0, 0, 0, 1)
        // becomes w = 1 with x, y and z zero, the identity.
        t->localRotation = glm::quat(b.rotation[3], b.rotation[0], b.rotation[1], b.rotation[2]);
        t->localScale = glm::vec3(b.scale[0], b.scale[1], b.scale[2]);
        if (b.nameIndex >= records.names.size()) {
            return fail("node %zu names entry %u of %zu names", i, b.nameIndex, records.names.size());
        }
        prefab.addSerialization<mwScene::MetaSerialization>()->setName(records.names[b.nameIndex].c_str());
        // A material list is what makes a node drawable. The mesh index is checked and used only
        // here, so a node without materials may hold any value in it.
        if (!node.materialIndices.empty()) {
            if (node.meshIndex >= meshes.size()) {
                return fail("node %zu draws mesh %u of %zu", i, node.meshIndex, meshes.size());
            }
            mwScene::RenderablePrimitiveSerialization* r =
                prefab.addSerialization<mwScene::RenderablePrimitiveSerialization>();
            r->setMesh(manager->getMesh(meshes[node.meshIndex]));
            // Slot j takes the material of list entry j, so the order of the file's list is kept
            // and a material named twice fills two slots.
            mwRenderer::SharedPtr<mwRenderer::Material>* slots = r->createMaterials(node.materialIndices.size());
            for (size_t j = 0; j < node.materialIndices.size(); ++j) {
                const uint32_t m = node.materialIndices[j];
                if (m >= materials.size()) {
                    return fail("node %zu uses material %u of %zu", i, m, materials.size());
                }
                slots[j] = manager->getMaterial(materials[m]);
            }
            // A drawn node gets no camera or light, even when a record names it.
            continue;
        }
        // The first record that names the node wins, and later ones for the same node are ignored.
        // Lights below follow the same rule.
        for (const mw::CameraBlock& camera : records.cameras) {
            if (camera.nodeIndex == i) {
                setCamera(camera, prefab);
                break;
            }
        }
        for (const mw::LightBlock& light : records.lights) {
            if (light.nodeIndex == i) {
                setLight(light, prefab);
                break;
            }
        }
    }
    // The search above compares indices for equality, so a record with an index out of range would
    // just match no node. This pass makes such a file fail instead.
    for (const mw::CameraBlock& camera : records.cameras) {
        if (camera.nodeIndex >= nodes.size()) {
            return fail("a camera names node %u of %zu", camera.nodeIndex, nodes.size());
        }
    }
    for (const mw::LightBlock& light : records.lights) {
        if (light.nodeIndex >= nodes.size()) {
            return fail("a light names node %u of %zu", light.nodeIndex, nodes.size());
        }
    }

    // Top-level nodes are node k - 1 and every node from k on; a node may be reached once only, so
    // each prefab has exactly one owner and a cycle cannot recurse.
    const uint32_t k = records.treeNodeCount;
    // With 5 nodes and k = 3, nodes 2, 3 and 4 are top-level and 0 and 1 can only be children.
    // Zero must be refused before k - 1 is formed, since the unsigned value would wrap around.
    if (k == 0 || k > nodes.size()) {
        return fail("top-level node number %u with %zu nodes", k, nodes.size());
    }
    // One flag for each node, shared by all the walks, so a node cannot be claimed by two
    // different top-level trees either.
    std::vector<uint8_t> reached(nodes.size(), 0);
    // One level of the walk: a node and the position of the child to visit next. The explicit
    // stack keeps a deep chain of nodes in the file from using up the call stack during the walk.
    struct Step {
        uint32_t node;
        size_t nextChild;
    };
    std::vector<uint32_t> topLevel;
    for (uint32_t n = k - 1; n < nodes.size(); ++n) {
        topLevel.push_back(n);
    }
    for (uint32_t top : topLevel) {
        if (reached[top]) {
            return fail("node %u is reached twice", top);
        }
        reached[top] = 1;
        // Depth first: a child's own children are attached before the child goes to its parent.
        std::vector<Step> path{{top, 0}};
        while (!path.empty()) {
            // This reference is invalid once path grows. The child position is therefore advanced
            // before push_back, and the loop starts over right after it.
            Step& step = path.back();
            const std::vector<uint32_t>& children = nodes[step.node].childIndices;
            if (step.nextChild < children.size()) {
                const uint32_t c = children[step.nextChild++];
                if (c >= nodes.size()) {
                    return fail("node %u has child %u of %zu nodes", step.node, c, nodes.size());
                }
                // The second test refuses a top-level node as a child, even one whose own walk has
                // not started yet. With k = 3, child 2 gives 3 >= 3 and fails, while child 1 gives
                // 2 >= 3 and passes.
                if (reached[c] || (c + 1 >= k)) {
                    return fail("node %u is reached twice", c);
                }
                reached[c] = 1;
                path.push_back({c, 0});
                continue;
            }
            // The index is copied because pop_back ends the life of step. The finished node then
            // moves into its parent, which is now on top; a top-level node has no parent here and
            // stays in owned.
            const uint32_t done = step.node;
            path.pop_back();
            if (!path.empty()) {
                owned[path.back().node]->addChild(owned[done].release());
            }
        }
    }
    // A node that no top-level node reaches is not in the tree; its prefab lives until the keyframe and
    // timeline records that may name it are read, and then goes.
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Moving the prefab keeps its address, so the entry in nodePrefabs still points to it.
        if (!reached[i]) {
            outsideTree.push_back(std::move(owned[i]));
        }
    }
    if (!outsideTree.empty()) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, 2048,
                                            "PrefabLoader: %s: %zu of the %zu nodes are not in the tree (no "
                                            "top-level node reaches them through child lists); they are left out",
                                            sceneName.c_str(), outsideTree.size(), nodes.size());
    }
    // Children are added in file order, starting with node k - 1.
    for (uint32_t top : topLevel) {
        root.addChild(owned[top].release());
    }
    return true;
}

// Turns the record's horizontal field of view into a vertical one with the record's own aspect,
// then takes the camera's aspect ratio from the window setting. A missing or unusable value in
// either step gives a warning and does not fail the load.
void PrefabLoader::setCamera(const mw::CameraBlock& record, Prefab& prefab) {
    mwScene::CameraSerialization* c = prefab.addSerialization<mwScene::CameraSerialization>();
    c->clipNear = record.nearPlane;
    c->clipFar = record.farPlane;
    // For 90 degrees and aspect 2, tan(45 degrees) is 1, half of it is 0.5, and twice its
    // arctangent is about 53.1 degrees (0.927 radians). Zero, negative, NaN and infinite aspects
    // take the other branch.
    if (record.aspect > 0.0f && std::isfinite(record.aspect)) {
        c->fov = 2.0f * std::atan(std::tan(0.5f * record.horizontalFov) / record.aspect);
    } else {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, 2048,
                                            "PrefabLoader: camera of node %u has aspect %f; its field of view is used as it stands",
                                            record.nodeIndex, record.aspect);
        c->fov = record.horizontalFov;
    }
    const mw::CVars* settings = mwGfx::MarrowGlobalObject::singleton;
    const mw::CVarIVec2* resolution = settings != nullptr ? settings->get<mw::CVarIVec2>("WindowResolution") : nullptr;
    if (resolution != nullptr && resolution->value.x > 0 && resolution->value.y > 0) {
        // Both sides are cast before the division, as integers would turn 1920 / 1080 into 1
        // instead of about 1.78.
        c->aspectRatio = static_cast<float>(resolution->value.x) / static_cast<float>(resolution->value.y);
    } else {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, 2048,
                                            "PrefabLoader: no usable \"WindowResolution\"; camera of node %u keeps aspect %f",
                                            record.nodeIndex, c->aspectRatio);
    }
}

// Copies the record's values and translates its type number. A type that is neither directional
// nor point becomes a spot light.
void PrefabLoader::setLight(const mw::LightBlock& record, Prefab& prefab) {
    mwScene::LightSerialization* l = prefab.addSerialization<mwScene::LightSerialization>();
    l->intensity = glm::vec3(record.color[0], record.color[1], record.color[2]);
    l->direction = glm::vec3(record.direction[0], record.direction[1], record.direction[2]);
    l->radius = record.radius;
    l->angleFalloff = glm::vec2(record.spotFalloff[0], record.spotFalloff[1]);
    l->castShadows = false;
    // The file numbers directional 0 and point 1; the renderer numbers point 0, spot 1, directional 2.
    l->type = record.type == mw::LightBlock::kDirectional ? mwRenderer::Light::Directional
              : record.type == mw::LightBlock::kPoint     ? mwRenderer::Light::Point
                                                          : mwRenderer::Light::Spot;
}

// Gives each channel's node its position, rotation and scale keys, then turns the per-frame
// entries into play and stop marks. Channels are read first because those entries name a channel,
// not a node.
bool PrefabLoader::readKeyframes(const mw::QarRecords& records) {
    if (!records.animations) {
        return true; // a file without animation
    }
    const mw::QarAnimations& a = *records.animations;
    // Checked before the count is used as a size_t, where a negative number would become a huge
    // one.
    if (a.head.frameCount < 0) {
        return fail("negative frame count %d", a.head.frameCount);
    }
    frameCount = a.head.frameCount;
    std::vector<Prefab*> channelNodes(a.channels.size(), nullptr);
    for (size_t c = 0; c < a.channels.size(); ++c) {
        const mw::QarAnimationChannel& channel = a.channels[c];
        if (channel.head.nodeIndex >= nodePrefabs.size()) {
            return fail("animation channel %zu names node %llu of %zu", c,
                        static_cast<unsigned long long>(channel.head.nodeIndex), nodePrefabs.size());
        }
        Prefab* node = nodePrefabs[channel.head.nodeIndex];
        // Channels that name the same node share one serialization, because an existing one is
        // used again.
        mwScene::KeyframeAnimationSerialization* s = node->getOrAddSerialization<mwScene::KeyframeAnimationSerialization>();
        s->setMaxFrameCount(static_cast<size_t>(frameCount));
        std::vector<glm::vec3> values;
        std::vector<float> times;
        for (const mw::Keyframe3& key : channel.translationKeys) {
            values.emplace_back(key.value[0], key.value[1], key.value[2]);
            times.push_back(key.time);
        }
        // Called even when the channel has no keys of this kind; the count is then zero. The
        // vectors are reused for the next kind, so values and times must be cleared together to
        // stay the same length.
        s->addKeyframes<mwScene::PositionKeyframes>()->setKeyframes(values.data(), times.data(), values.size());
        std::vector<glm::quat> rotations;
        times.clear();
        for (const auto& key : channel.rotationKeys) {
            rotations.emplace_back(key.value[3], key.value[0], key.value[1], key.value[2]);
            times.push_back(key.time);
        }
        s->addKeyframes<mwScene::RotationKeyframes>()->setKeyframes(rotations.data(), times.data(), rotations.size());
        values.clear();
        times.clear();
        for (const mw::Keyframe3& key : channel.scaleKeys) {
            values.emplace_back(key.value[0], key.value[1], key.value[2]);
            times.push_back(key.time);
        }
        s->addKeyframes<mwScene::ScaleKeyframes>()->setKeyframes(values.data(), times.data(), values.size());
        channelNodes[c] = node;
    }
    // Frames at or past frameCount are skipped without an error, so their channel indices are not
    // checked. With a count of 10, frames 0 to 9 are read.
    for (size_t f = 0; f < a.frames.size() && f < static_cast<size_t>(frameCount); ++f) {
        for (const mw::AnimationFrameEvent& entry : a.frames[f].events) {
            if (entry.channelIndex >= channelNodes.size()) {
                return fail("frame %zu names animation channel %u of %zu", f, entry.channelIndex, channelNodes.size());
            }
            mwScene::KeyframeAnimationSerialization* s =
                channelNodes[entry.channelIndex]->getOrAddSerialization<mwScene::KeyframeAnimationSerialization>();
            // Zero means play, and every other action value means stop.
            s->addPlaybackFrame(static_cast<int>(f), entry.action == 0 ? mwScene::KeyframePlayback::Play
                                                                       : mwScene::KeyframePlayback::Stop);
            s->setMaxFrameCount(static_cast<size_t>(frameCount));
        }
    }
    return true;
}

// Adds the timeline's events to the nodes they name, with the timeline position as the frame
// number. Without animation records frameCount is still 0 here, and that is the maximum passed on.
bool PrefabLoader::readFrameEvents(const mw::QarRecords& records) {
    for (size_t f = 0; f < records.timeline.size(); ++f) {
        for (const mw::TimelineEventBlock& event : records.timeline[f].events) {
            if (event.nodeIndex >= nodePrefabs.size()) {
                return fail("timeline frame %zu names node %u of %zu", f, event.nodeIndex, nodePrefabs.size());
            }
            // A node may have events but no animation channel, so the serialization may have to be
            // created here.
            mwScene::KeyframeAnimationSerialization* s =
                nodePrefabs[event.nodeIndex]->getOrAddSerialization<mwScene::KeyframeAnimationSerialization>();
            s->setMaxFrameCount(static_cast<size_t>(frameCount));
            if (event.type == mw::TimelineEventBlock::FovChange || event.type == mw::TimelineEventBlock::CameraChange) {
                std::fputs("fov change and cam change events are NOT implemented\n", stdout);
            } else if (event.type == mw::TimelineEventBlock::Visibility) {
                // The start value is used as raw bits, not as a number, so its first four bytes
                // are copied out. Only the lowest bit counts: a word of 2 means hidden, 3 means
                // visible.
                uint32_t word = 0;
                std::memcpy(&word, event.startValue.data(), sizeof(word));
                s->addKeyframeEvent<mwScene::VisibilityEvent, size_t, bool>(f, (word & 1u) != 0);
            }
        }
    }
    return true;
}

// Passing each list, empty or not, means that a loaded root has an asset group even when the file
// has no assets.
void PrefabLoader::storeAssetGroup(Prefab& root, mw::AssetLoader& assets) {
    root.storeShaderModules(assets.getShaderModuleList().data(), assets.getShaderModuleList().size());
    root.storeEffects(assets.getEffects().data(), assets.getEffects().size());
    root.storeMaterials(assets.getMaterials().data(), assets.getMaterials().size());
    root.storeSamplers(assets.getSamplers().data(), assets.getSamplers().size());
    root.storeMeshes(assets.getMeshes().data(), assets.getMeshes().size());
    root.storeTextures(assets.getTextures().data(), assets.getTextures().size());
    root.storeCubemaps(assets.getCubemaps().data(), assets.getCubemaps().size());
    root.storeResourcePool(assets.takeResourcePool());
}

} // namespace NorvaneEngine::Loader
