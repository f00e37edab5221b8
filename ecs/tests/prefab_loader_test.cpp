// Prefab loader: a written scene file becomes a prefab tree (names, transforms, primitives, cameras with
// the vertical field of view and the window's aspect, lights in the renderer's numbering, keyframe
// tracks and playback entries, visibility events, the asset group); corrupted files are refused with a
// message and no prefab; a camera without a usable window size keeps its aspect.

#include <gtest/gtest.h>

#include "SceneRenderSupport.h"
#include "src/scenario/tests/FlightScene.h"

#include "ecs/Camera.h"
#include "ecs/ComponentManager.h"
#include "ecs/KeyframeAnimation.h"
#include "ecs/Light.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/PrefabLoader.h"
#include "ecs/PrefabStreamer.h"
#include "ecs/RenderablePrimitive.h"
#include "ecs/RenderablePrimitiveSystem.h"
#include "ecs/Scene.h"

#include "mwRenderer/src/StaticRenderChunk.h"
#include "ecs/Transform.h"

#include "foundation/CVars.h"
#include "src/loader/package/ResourceLoader.h"
#include "src/loader/package/ResourceLoaderThread.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

using namespace mwScene;
using NorvaneEngine::Loader::PrefabLoader;

namespace {

// Stores the window size in the global CVars, where it outlasts the test; SetUp puts 1280 x 720
// back before each one.
void setWindowResolution(int width, int height) {
    mwGfx::MarrowGlobalObject::singleton->set("WindowResolution", new mw::CVarIVec2(glm::ivec2(width, height)));
}

class PrefabLoaderTest : public ::testing::Test {
protected:
    scenetest::FakeRenderer fake;

    void SetUp() override { setWindowResolution(1280, 720); }

    // Each call reads its own copy of the bytes with its own loader and shared map, so loads do
    // not affect each other. The result is null when the loader refuses the file; error, if asked
    // for, gets the loader's message in either case.
    std::unique_ptr<Prefab> load(const std::vector<uint8_t>& bytes, std::string* error = nullptr) {
        std::istringstream stream(std::string(bytes.begin(), bytes.end()));
        std::map<int, void*> shared;
        PrefabLoader loader(stream, "flight", shared);
        std::unique_ptr<Prefab> root(loader.load(&fake.renderer));
        if (error != nullptr) {
            *error = loader.error();
        }
        return root;
    }

    // Every prefab of the tree below root by its name.
    static std::map<std::string, Prefab*> byName(Prefab* root) {
        // root itself is not entered, so the size of the map is the number of file nodes in the
        // tree. Two nodes of one name would share an entry, the later one winning, so the names
        // have to be unique.
        std::map<std::string, Prefab*> out;
        std::function<void(Prefab*)> walk = [&](Prefab* p) {
            for (Prefab* c : p->getChildren()) {
                out[c->getSerialization<MetaSerialization>()->getName()] = c;
                walk(c);
            }
        };
        walk(root);
        return out;
    }
};

// Names of the direct children in list order, so comparing the result also checks the order.
std::vector<std::string> childNames(Prefab* p) {
    std::vector<std::string> out;
    for (Prefab* c : p->getChildren()) {
        out.push_back(c->getSerialization<MetaSerialization>()->getName());
    }
    return out;
}

} // namespace

TEST_F(PrefabLoaderTest, SceneFileBecomesAPrefabTree) {
    const mw::QarScene scene = flight::makeScene();
    const std::vector<uint8_t> bytes = flight::write(scene);
    ASSERT_FALSE(bytes.empty());
    std::unique_ptr<Prefab> root = load(bytes);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->getSerialization<MetaSerialization>()->getName(), "PrefabRoot");
    EXPECT_EQ(root->getSerialization<MetaSerialization>()->getTag(), 0xFFFFFFFFu);
    ASSERT_EQ(childNames(root.get()), std::vector<std::string>{"root"});
    std::map<std::string, Prefab*> nodes = byName(root.get());
    // The map leaves out PrefabRoot, the extra prefab above the file's own node "root", so the two
    // counts match one to one.
    EXPECT_EQ(nodes.size(), scene.nodes.size());
    EXPECT_EQ(childNames(nodes["root"]),
              (std::vector<std::string>{"block", "hedge", "window", "shrub", "dolly", "camB", "sun"}));
    EXPECT_EQ(childNames(nodes["dolly"]), std::vector<std::string>{"camA"});

    // camB at (50, 10, 50), no materials: a camera, vertical fov from 1.2 rad horizontal at aspect 1.5.
    Prefab* camB = nodes["camB"];
    EXPECT_EQ(camB->getSerialization<TransformSerialization>()->localPosition, glm::vec3(50, 10, 50));
    ASSERT_EQ(camB->getSerializationCount<CameraSerialization>(), 1u);
    const CameraSerialization* cb = camB->getSerialization<CameraSerialization>();
    // tan(0.6) is about 0.684, divided by 1.5 gives 0.456, and twice its arctangent is about 0.856
    // rad. The aspect 1.5 serves only this conversion; the camera's own aspect is the window's
    // 1280 / 720, about 1.78.
    EXPECT_NEAR(cb->fov, 2.0 * std::atan(std::tan(0.6) / 1.5), 1e-5);
    EXPECT_NEAR(cb->aspectRatio, 1280.0 / 720.0, 1e-5);
    EXPECT_EQ(cb->clipNear, 0.5f);
    EXPECT_EQ(cb->clipFar, 1000.0f);
    EXPECT_EQ(camB->getSerializationCount<RenderablePrimitiveSerialization>(), 0u);

    // The file's directional 0 and point 1 become the renderer's 2 and 0.
    ASSERT_NE(nodes["sun"]->getSerialization<LightSerialization>(), nullptr);
    EXPECT_EQ(nodes["sun"]->getSerialization<LightSerialization>()->type, mwRenderer::Light::Directional);
    EXPECT_EQ(nodes["sun"]->getSerialization<LightSerialization>()->intensity, glm::vec3(3, 3, 2.5f));
    ASSERT_NE(nodes["lamp"]->getSerialization<LightSerialization>(), nullptr);
    EXPECT_EQ(nodes["lamp"]->getSerialization<LightSerialization>()->type, mwRenderer::Light::Point);
    EXPECT_EQ(nodes["lamp"]->getSerialization<LightSerialization>()->radius, 7.5f);
    EXPECT_FALSE(nodes["lamp"]->getSerialization<LightSerialization>()->castShadows);

    // Drawn nodes carry mesh and materials as the file lists them.
    size_t drawn = 0;
    for (size_t i = 0; i < scene.nodes.size(); ++i) {
        Prefab* p = nodes[scene.names[scene.nodes[i].block.nameIndex]];
        const RenderablePrimitiveSerialization* r = p->getSerialization<RenderablePrimitiveSerialization>();
        // A node is drawn exactly if it lists materials. Both directions are checked: a primitive
        // on a node without materials fails as well as a missing one.
        EXPECT_EQ(r != nullptr, !scene.nodes[i].materialIndices.empty()) << i;
        if (r != nullptr) {
            ++drawn;
            EXPECT_EQ(r->getMaterials().size(), scene.nodes[i].materialIndices.size());
            EXPECT_NE(r->getMesh(), nullptr);
            EXPECT_EQ(p->getSerializationCount<CameraSerialization>(), 0u);
        }
    }
    EXPECT_GT(drawn, 0u);

    // camA's flight channel: all three tracks, its playback entries at frame 0, 3000 frames.
    const KeyframeAnimationSerialization* flightAnim = nodes["camA"]->getSerialization<KeyframeAnimationSerialization>();
    ASSERT_NE(flightAnim, nullptr);
    EXPECT_EQ(flightAnim->getMaxFrameCount(), 3000u);
    EXPECT_EQ(flightAnim->getTracks().size(), 3u);
    ASSERT_EQ(flightAnim->getPlaybacks().size(), 2u);
    EXPECT_EQ(flightAnim->getPlaybacks()[0].frame, 0);
    // The entries keep their order, stop before play. They share a frame, so the order is all that
    // tells which comes last.
    EXPECT_EQ(flightAnim->getPlaybacks()[0].status, KeyframePlayback::Stop);
    EXPECT_EQ(flightAnim->getPlaybacks()[1].status, KeyframePlayback::Play);

    // The window is hidden at frame 600; camB's zoom events only give it an animation record.
    const KeyframeAnimationSerialization* window = nodes["window"]->getSerialization<KeyframeAnimationSerialization>();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->getEvents().size(), 1u);
    EXPECT_EQ(window->getEvents()[0]->frame, 600u);
    const KeyframeAnimationSerialization* zoom = camB->getSerialization<KeyframeAnimationSerialization>();
    ASSERT_NE(zoom, nullptr);
    // The record carries the length of the animation but no event for the zoom.
    EXPECT_TRUE(zoom->getEvents().empty());
    EXPECT_EQ(zoom->getMaxFrameCount(), 3000u);

    ASSERT_NE(root->getAssetGroup(), nullptr);
    // The group on the root holds the materials and meshes of the whole file, counted once each
    // and not per node that uses them.
    EXPECT_EQ(root->getAssetGroup()->materials.size(), scene.materials.size());
    EXPECT_EQ(root->getAssetGroup()->meshes.size(), scene.meshes.size());
}

TEST_F(PrefabLoaderTest, CorruptedFilesAreRefusedWithAMessage) {
    const std::vector<uint8_t> good = flight::write(flight::makeScene());
    ASSERT_FALSE(good.empty());
    using Patch = std::function<void(std::vector<uint8_t>&)>;
    // Offsets are taken from the unpatched file. They hold for the copies too, since the patches
    // that use them overwrite 32-bit values in place and move nothing.
    const auto at = [&](mw::QarSection s) { return flight::sectionOffset(good, s); };
    struct Case {
        const char* what;
        Patch patch;
    } cases[] = {
        {"top-level node number 0", [&](auto& b) { flight::put32(b, at(mw::QarSection::Nodes), 0); }},
        {"top-level node number past the nodes", [&](auto& b) { flight::put32(b, at(mw::QarSection::Nodes), 13); }},
        {"node record size 0", [&](auto& b) { flight::put32(b, flight::nodeRecord(b, 0), 0); }},
        {"node name past the names", [&](auto& b) { flight::put32(b, flight::nodeRecord(b, 2) + 56, 5000); }},
        {"child past the nodes", [&](auto& b) { flight::put32(b, flight::childEntry(b, flight::kRoot, 0), 40); }},
        {"node reached twice", [&](auto& b) {
             // Root's second entry gets the number in its first, so one node would have two places
             // in the tree and the node it replaced none.
             flight::put32(b, flight::childEntry(b, flight::kRoot, 1), flight::get32(b, flight::childEntry(b, flight::kRoot, 0)));
         }},
        {"cycle outside the tree", [&](auto& b) {
             flight::put32(b, flight::childEntry(b, flight::kDolly, 0), flight::kDolly);
             // Dolly is now its own only child, and root's entry 4, which named dolly, names camA.
             // A walk down from the top would not meet the cycle any more, so finding it takes a
             // look at the nodes outside the tree too.
             flight::put32(b, flight::childEntry(b, flight::kRoot, 4), flight::kCamA);
         }},
        {"camera names no node", [&](auto& b) { flight::put32(b, at(mw::QarSection::Cameras) + 4, 99); }},
        {"camera record size 0", [&](auto& b) { flight::put32(b, at(mw::QarSection::Cameras), 0); }},
        {"light names no node", [&](auto& b) { flight::put32(b, at(mw::QarSection::Lights) + 8, 99); }},
        {"negative channel count", [&](auto& b) { flight::put32(b, at(mw::QarSection::Animations) + 4, 0xFFFFFFFFu); }},
        {"channel names no node", [&](auto& b) { flight::put32(b, at(mw::QarSection::Animations) + 12, 99); }},
        {"timeline frame bytes 0", [&](auto& b) { flight::put32(b, at(mw::QarSection::Timeline), 0); }},
        {"truncated file", [&](auto& b) { b.resize(b.size() / 2); }},
        {"empty stream", [&](auto& b) { b.clear(); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.patch(bytes);
        scenetest::LogCapture log;
        std::string error;
        std::unique_ptr<Prefab> root = load(bytes, &error);
        EXPECT_EQ(root, nullptr) << c.what;
        // A refusal has to be told in both ways: through error() for the caller and as one log
        // line that names the file.
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(log.countContaining("PrefabLoader: flight: the scene file was refused"), 1u) << c.what;
    }
}

// Nodes that no child list reaches are left out of the tree, with what the keyframe and timeline records
// give them (the window's visibility event, camera B's zoom); the rest of the tree is as in the file.
TEST_F(PrefabLoaderTest, NodesNoChildListReachesAreLeftOutOfTheTree) {
    mw::QarScene scene = flight::makeScene();
    // Root keeps 3 of its 7 children. Dolly still lists camA, so the tree holds root, hedge,
    // shrub, dolly and camA, 5 nodes, and 12 - 5 = 7 are left out.
    scene.nodes[flight::kRoot].childIndices = {flight::kHedge, flight::kShrub, flight::kDolly};
    const std::vector<uint8_t> bytes = flight::write(scene);
    ASSERT_FALSE(bytes.empty());
    scenetest::LogCapture log;
    std::string error;
    std::unique_ptr<Prefab> root = load(bytes, &error);
    ASSERT_NE(root, nullptr) << error;
    ASSERT_EQ(childNames(root.get()), std::vector<std::string>{"root"});
    std::map<std::string, Prefab*> nodes = byName(root.get());
    EXPECT_EQ(childNames(nodes["root"]), (std::vector<std::string>{"hedge", "shrub", "dolly"}));
    EXPECT_EQ(childNames(nodes["dolly"]), std::vector<std::string>{"camA"});
    EXPECT_EQ(nodes.size(), 5u);
    EXPECT_EQ(log.countContaining("7 of the 12 nodes are not in the tree"), 1u);
    // Keyframe channels name their node by number, so leaving out other nodes must not shift
    // camA's tracks to another one.
    ASSERT_NE(nodes["camA"]->getSerialization<KeyframeAnimationSerialization>(), nullptr);
    EXPECT_EQ(nodes["camA"]->getSerialization<KeyframeAnimationSerialization>()->getTracks().size(), 3u);
}

TEST_F(PrefabLoaderTest, CameraWithoutAUsableWindowSizeKeepsItsAspect) {
    // Replaces the size that SetUp stored. An aspect of 0 / 0 would be NaN, which the isfinite
    // check below would catch.
    setWindowResolution(0, 0);
    scenetest::LogCapture log;
    std::unique_ptr<Prefab> root = load(flight::write(flight::makeScene()));
    ASSERT_NE(root, nullptr);
    // The map is a temporary, but the prefab it points to belongs to root, so the pointer stays
    // valid after this line.
    const CameraSerialization* cb = byName(root.get())["camB"]->getSerialization<CameraSerialization>();
    EXPECT_TRUE(std::isfinite(cb->aspectRatio));
    EXPECT_EQ(cb->aspectRatio, CameraSerialization().aspectRatio);
    EXPECT_EQ(log.countContaining("no usable \"WindowResolution\""), 2u); // both cameras
}

TEST_F(PrefabLoaderTest, LoadedSceneInstantiatesAndDrawsIntoOneStaticChunk) {
    const mw::QarScene scene = flight::makeScene();
    std::unique_ptr<Prefab> root = load(flight::write(scene));
    ASSERT_NE(root, nullptr);
    fake.addBaseEffects();
    fake.setViewCount(1);
    size_t drawn = 0;
    for (const mw::QarNode& node : scene.nodes) {
        drawn += node.materialIndices.empty() ? 0 : 1;
    }
    {
        // The inner block destroys the scene ahead of root, whose prefabs its entities were made
        // from, and of the renderer in the fixture.
        Scene world(&fake.renderer, nullptr);
        Entity* instance = world.createStaticEntityFromPrefab(root.get());
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(firstComponentOf<Meta>(world.getComponentManager(), instance->getID())->getPrefabStatus(),
                  Meta::PrefabStatus::StaticRoot);
        RenderablePrimitiveSystem* system = world._getRenderablePrimitiveSystem();
        ASSERT_EQ(system->getStaticRenderChunkCount(), 1u);
        // Created as static, the whole instance is gathered in a single chunk, whatever node a
        // primitive belongs to.
        EXPECT_EQ(system->getStaticRenderChunks()[0]->getPrimitiveCount(), drawn);
        Entity* camB = world.getEntity("camB");
        ASSERT_NE(camB, nullptr);
        Camera* camera = firstComponentOf<Camera>(world.getComponentManager(), camB->getID());
        ASSERT_NE(camera, nullptr);
        // Gives the one view a camera ahead of world.update; the log check after it shows that the
        // camera was found.
        camera->setAsActiveForViewIndex(0);
        Entity* lamp = world.getEntity("lamp");
        ASSERT_NE(lamp, nullptr);
        EXPECT_NE(firstComponentOf<Light>(world.getComponentManager(), lamp->getID()), nullptr);
        scenetest::LogCapture log;
        world.update();
        EXPECT_EQ(log.countContaining("no active camera"), 0u);
        EXPECT_TRUE(world.removeEntity(instance));
        // Removing the instance drops its chunk at once, before the next update, and leaves a null
        // entry in the list. Code that walks the chunks has to expect such entries; the update
        // that follows runs with one present.
        EXPECT_EQ(system->getStaticRenderChunks()[0], nullptr);
        world.update();
    }
}

TEST_F(PrefabLoaderTest, StreamerHoldsThePrefabOfAStreamedResourceUntilReleased) {
    using namespace NorvaneEngine::Loader;
    StreamerContext context;
    context.renderer = &fake.renderer;
    ResourceLoader<StreamerContext>::Streamers none;
    // A loader with no streamers and a null thread; it is here to carry the context, from which
    // the streamer takes the renderer.
    ResourceLoader<StreamerContext> resources(0, &context, none, std::make_unique<NullResourceLoaderThread>());
    PrefabStreamer streamer;
    EXPECT_EQ(streamer.ToStream(), &streamer);

    const std::vector<uint8_t> bytes = flight::write(flight::makeScene());
    PackageRequest request;
    request.name = "flight";
    request.loader = &resources;
    std::istringstream stream(std::string(bytes.begin(), bytes.end()));
    streamer.ReceiveStream(request, stream);
    // GetData hands out an untyped pointer, so the cast relies on this streamer storing a Prefab.
    auto* prefab = static_cast<Prefab*>(streamer.GetData(request));
    ASSERT_NE(prefab, nullptr);
    EXPECT_STREQ(prefab->getSerialization<MetaSerialization>()->getName(), "PrefabRoot");
    EXPECT_EQ(byName(prefab).count("camB"), 1u);
    // The pointer taken above must not be used after this call: the streamer gives up the prefab,
    // and asking for it again yields null.
    streamer.ReleaseData(request);
    EXPECT_EQ(streamer.GetData(request), nullptr);

    // A refused resource, or one without a loader to take the renderer from, gives no prefab.
    std::istringstream broken(std::string(bytes.begin(), bytes.begin() + 100));
    // The same request is used again, now with only the first 100 bytes of the file: it ends up
    // without data, not with a half-built prefab.
    streamer.ReceiveStream(request, broken);
    EXPECT_EQ(streamer.GetData(request), nullptr);
    PackageRequest alone;
    std::istringstream again(std::string(bytes.begin(), bytes.end()));
    // The bytes are complete here, so the missing loader is the sole reason for the null result.
    streamer.ReceiveStream(alone, again);
    EXPECT_EQ(streamer.GetData(alone), nullptr);
}
