// A scene file written with the scene writer becomes a scenario: its graph, cameras and lights, the
// materials each render object is drawn with, and the timeline played frame by frame. Files whose counts
// or indices point outside themselves are refused at load, and scenes that cannot be drawn fail init.

#include "FlightScene.h"
#include "SceneTestSupport.h"

#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/ImageView.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/Texture.h"
#include "mwRenderer/src/tests/fake/ExhaustedSets.h"
#include "src/loader/AssetLoader.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Scenario.h"
#include "testing/LogCapture.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace NorvaneEngine::Scene;
using NorvaneEngine::Loader::loadScene;

constexpr float kStep = 1.0f / 60.0f;

// Camera A's vertical field of view: 2 atan(tan(pi/4) / (16/9)).
constexpr float kFovA = 1.0247789f;
const float kFovB = 2.0f * std::atan(std::tan(0.6f) / 1.5f);

std::unique_ptr<Scenario> load(const std::vector<uint8_t>& bytes, mwRenderer::Renderer& renderer) {
    mw::QarMemoryStream stream(bytes.data(), bytes.size());
    return std::unique_ptr<Scenario>(loadScene(stream, &renderer));
}

Object* named(Scenario& scenario, const char* name) {
    return scenario.root.findFromChildren(name, true);
}

glm::vec3 worldPosition(const Object* object) {
    return glm::vec3(object->getModelMatrix()[3]);
}

void expectNear(const glm::vec3& actual, const glm::vec3& expected, const std::string& what) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-3f) << what << " component " << i;
    }
}

void expectMatrixNear(const glm::mat4& actual, const glm::mat4& expected, const std::string& what) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(actual[c][r], expected[c][r], 1e-4f) << what << " [" << c << "][" << r << "]";
        }
    }
}

class SceneLoadingTest : public ::testing::Test {
protected:
    SceneLoadingTest() { Camera::active_cam = nullptr; }

    std::unique_ptr<Scenario> loadFlight(const std::function<void(mw::QarScene&)>& change = nullptr) {
        mw::QarScene scene = flight::makeScene();
        if (change) {
            change(scene);
        }
        const std::vector<uint8_t> bytes = flight::write(scene);
        EXPECT_FALSE(bytes.empty()) << "the writer refused the scene";
        return load(bytes, rig.renderer);
    }

    scenetest::RendererRig rig;
};

TEST_F(SceneLoadingTest, BuildsTheGraphCamerasAndLightsFromTheRecords) {
    std::unique_ptr<Scenario> scenario = loadFlight();
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(scenario->init());

    // Each list holds, per top-level node, its descendants in pre-order and then the node itself.
    auto names = [](const auto& list) {
        std::vector<std::string> out;
        for (const Object* o : list) {
            out.push_back(o->getName());
        }
        return out;
    };
    EXPECT_EQ(names(scenario->getRenderObjects()),
              (std::vector<std::string>{"building", "tree", "hedge", "window", "shrub"}));
    EXPECT_EQ(names(scenario->getCameras()), (std::vector<std::string>{"camA", "camB"}));
    EXPECT_EQ(names(scenario->getLights()), (std::vector<std::string>{"lamp", "sun"}));
    ASSERT_EQ(scenario->root.getChildren().size(), 1u);
    EXPECT_EQ(scenario->root.getChildren()[0]->getName(), "root");
    EXPECT_EQ(named(*scenario, "camA")->getParent(), named(*scenario, "dolly"));

    // World transforms: the block turns its children a quarter about +y, the dolly turns camera A half.
    const struct {
        const char* node;
        Object::ObjectType type;
        glm::vec3 world;
    } expected[] = {
        {"building", Object::TypeRender, {10, 0, -2}}, {"tree", Object::TypeRender, {12, 0, 0}},
        {"lamp", Object::TypeLight, {11, 4, 0}},       {"hedge", Object::TypeRender, {-3, 0, 0}},
        {"camA", Object::TypeCamera, {0, 5, 0}},       {"camB", Object::TypeCamera, {50, 10, 50}},
        {"block", Object::TypePlain, {10, 0, 0}},      {"sun", Object::TypeLight, {0, 100, 0}},
    };
    auto* chunk = static_cast<mwRenderer::StaticRenderChunk*>(scenario->getRenderChunks().at(0));
    for (const auto& e : expected) {
        Object* object = named(*scenario, e.node);
        ASSERT_NE(object, nullptr) << e.node;
        EXPECT_EQ(object->Type(), e.type) << e.node;
        expectNear(worldPosition(object), e.world, e.node);
        if (e.type == Object::TypeRender) {
            // The primitive got the object's world matrix.
            const auto* primitive = static_cast<RenderObject*>(object)->getPrimitive();
            ASSERT_NE(primitive, nullptr);
            expectNear(glm::vec3(chunk->transforms.at(primitive->index)[3]), e.world, e.node);
        }
    }

    auto* camA = static_cast<Camera*>(named(*scenario, "camA"));
    auto* camB = static_cast<Camera*>(named(*scenario, "camB"));
    EXPECT_FLOAT_EQ(camA->getFoV(), kFovA);
    EXPECT_FLOAT_EQ(camB->getFoV(), kFovB);
    EXPECT_FLOAT_EQ(camA->getAspectRatio(), 1280.0f / 720.0f); // the window's, not the record's
    EXPECT_FLOAT_EQ(camB->getAspectRatio(), 1280.0f / 720.0f);
    EXPECT_FLOAT_EQ(camA->getClipNear(), 0.1f);
    EXPECT_FLOAT_EQ(camA->getClipFar(), 500.0f);
    EXPECT_EQ(Camera::active_cam, camA);

    // Lights: the first directional light casts shadows; the lamp follows the block.
    auto* sun = static_cast<LightObject*>(named(*scenario, "sun"));
    auto* lamp = static_cast<LightObject*>(named(*scenario, "lamp"));
    EXPECT_EQ(sun->getLightType(), LightObject::Directional);
    EXPECT_EQ(lamp->getLightType(), LightObject::Point);
    ASSERT_NE(sun->getLight(), nullptr);
    ASSERT_NE(lamp->getLight(), nullptr);
    EXPECT_TRUE(sun->getCastsShadow());
    EXPECT_FALSE(lamp->getCastsShadow());
    EXPECT_EQ(lamp->getLightRadius(), 7.5f);
    EXPECT_EQ(lamp->getLightIntensity(), glm::vec3(1, 0.5f, 0.25f));
    EXPECT_EQ(sun->getLightDirection(), glm::vec3(0, -1, 0));
    const glm::vec4 lampLight = lamp->getLight()->getPositionAndRadius();
    expectNear(glm::vec3(lampLight), {11, 4, 0}, "renderer lamp");
    EXPECT_EQ(lampLight.w, 7.5f);
    EXPECT_EQ(rig.renderer.getLightManager()->lightCount, 2u);

    // Deleting the scenario removes its renderer lights and clears the active camera.
    scenario.reset();
    rig.renderer.getLightManager()->update();
    EXPECT_EQ(rig.renderer.getLightManager()->lightCount, 0u);
    EXPECT_EQ(Camera::active_cam, nullptr);
}

TEST_F(SceneLoadingTest, TheActiveCameraIsTheLastMarkedOneOrElseTheLastOne) {
    const struct {
        uint8_t activeA, activeB;
        const char* expected;
    } rows[] = {{1, 0, "camA"}, {0, 1, "camB"}, {1, 1, "camB"}, {0, 0, "camB"}};
    for (const auto& row : rows) {
        Camera::active_cam = nullptr;
        std::unique_ptr<Scenario> scenario = loadFlight([&](mw::QarScene& s) {
            s.cameras[0].active = row.activeA;
            s.cameras[1].active = row.activeB;
        });
        ASSERT_TRUE(scenario);
        ASSERT_NE(Camera::active_cam, nullptr);
        EXPECT_EQ(Camera::active_cam->getName(), row.expected)
            << "active flags " << int(row.activeA) << ", " << int(row.activeB);
    }

    // Without a usable window size the record's aspect ratio is kept.
    scenetest::setWindowResolution(0, 0);
    std::unique_ptr<Scenario> scenario = loadFlight();
    ASSERT_TRUE(scenario);
    EXPECT_FLOAT_EQ(scenario->getCamera(0)->getAspectRatio(), 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(scenario->getCamera(1)->getAspectRatio(), 1.5f);
}

// Of two directional lights the first of the light list casts the shadows; the list is in graph order,
// where the lamp below the block comes before the sun, although the sun's record is first in the file.
TEST_F(SceneLoadingTest, OnlyTheFirstDirectionalLightOfTheListCastsShadows) {
    std::unique_ptr<Scenario> scenario =
        loadFlight([](mw::QarScene& s) { s.lights[1].type = mw::LightBlock::kDirectional; });
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(scenario->init());
    ASSERT_EQ(scenario->getLights().size(), 2u);
    EXPECT_EQ(scenario->getLights()[0]->getName(), "lamp");
    EXPECT_TRUE(scenario->getLights()[0]->getCastsShadow());
    EXPECT_FALSE(scenario->getLights()[1]->getCastsShadow());
}

// Look-at targets pair the i-th camera record with the i-th camera created; a record naming a node with
// materials creates no camera, so the last record has none to pair with and is skipped. A record without a
// target keeps its camera untargeted (a target past the nodes is refused by the reader).
TEST_F(SceneLoadingTest, LookAtTargetsWithoutACameraOrNodeAreSkipped) {
    LogCapture log;
    std::unique_ptr<Scenario> scenario = loadFlight([](mw::QarScene& s) {
        mw::CameraBlock onRenderNode = s.cameras[0];
        onRenderNode.nodeIndex = flight::kBuilding;
        onRenderNode.active = 0;
        onRenderNode.targetNodeIndex = flight::kSun;
        s.cameras.insert(s.cameras.begin(), onRenderNode);
        s.cameras[1].targetNodeIndex = mw::kQarNoIndex;
        s.cameras[2].targetNodeIndex = flight::kTree;
    });
    ASSERT_TRUE(scenario);
    EXPECT_EQ(named(*scenario, "building")->Type(), Object::TypeRender);
    ASSERT_EQ(scenario->getCameras().size(), 2u);
    EXPECT_EQ(scenario->getCamera(0)->getTarget(), named(*scenario, "sun"));
    EXPECT_EQ(scenario->getCamera(1)->getTarget(), nullptr);
    EXPECT_EQ(log.count("has no camera or node to pair with"), 1u);
}

// The material list of every primitive: the object's own materials, then the depth-pass pair.
TEST_F(SceneLoadingTest, InitGivesEachRenderObjectItsDepthPassMaterials) {
    std::unique_ptr<Scenario> scenario = loadFlight();
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(scenario->init());
    ASSERT_EQ(scenario->getRenderChunks().size(), 1u);
    auto* chunk = static_cast<mwRenderer::StaticRenderChunk*>(scenario->getRenderChunks()[0]);
    EXPECT_EQ(chunk->getPrimitiveCount(), 5u);

    auto effect = [&](const char* name) { return rig.manager.getEffectForName(name).get(); };
    const struct {
        const char* node;
        std::vector<const char*> effects;
    } rows[] = {
        {"building", {"opaqueLitDefault", "shadowCaster", "zPrePass"}},
        {"tree", {"foliageLit", "shadowCasterFoliage", "zPrePassFoliage"}},
        {"hedge", {"opaqueLitDefault", "foliageLit", "shadowCaster", "zPrePass"}}, // opaque wins
        {"window", {"transparentLit"}},
        {"shrub", {"transparentLit"}}, // foliage without an alpha texture: in no depth pass
    };
    const uint64_t shadowType = rig.manager.getRenderTypeIDForName("SHADOWCASTER");
    const uint64_t prepassType = rig.manager.getRenderTypeIDForName("ZPREPASS");
    mwGfx::_MwImageView* alphaView =
        scenario->getAssetLoader()->getTextures().at(0)->getImageView()->getMwImageView();
    const mwRenderer::Material* sharedShadow = nullptr;
    for (const auto& row : rows) {
        auto* object = static_cast<RenderObject*>(named(*scenario, row.node));
        ASSERT_NE(object, nullptr) << row.node;
        const mwRenderer::RenderPrimitive* primitive = object->getPrimitive();
        ASSERT_EQ(primitive, &chunk->getPrimitives()[primitive->index]);
        ASSERT_EQ(primitive->getMaterialCount(), row.effects.size()) << row.node;
        for (size_t i = 0; i < row.effects.size(); ++i) {
            const mwRenderer::Material* material = primitive->getMaterial(i);
            EXPECT_EQ(material->getEffect(), effect(row.effects[i])) << row.node << " material " << i;
            const std::string name = row.effects[i];
            if (name.rfind("shadowCaster", 0) == 0) {
                EXPECT_EQ(material->getRenderTypeId(), shadowType) << row.node;
            }
            if (name.rfind("zPrePass", 0) == 0) {
                EXPECT_EQ(material->getRenderTypeId(), prepassType) << row.node;
            }
            if (name == "shadowCaster") {
                // One shared material for every opaque object.
                if (sharedShadow == nullptr) {
                    sharedShadow = material;
                }
                EXPECT_EQ(material, sharedShadow) << row.node;
                EXPECT_EQ(material->getDescriptorSet(2), nullptr);
            }
            if (name.find("Foliage") != std::string::npos) {
                // The foliage depth materials alpha-test with the object's texture: set 2, binding 0.
                ASSERT_NE(material->getDescriptorSet(2), nullptr) << row.node;
                const auto& cache = material->getDescriptorCache(2);
                ASSERT_EQ(cache.size(), 1u);
                EXPECT_EQ(cache[0].binding, 0u);
                ASSERT_EQ(cache[0].imageViews.size(), 1u);
                EXPECT_EQ(cache[0].imageViews[0], alphaView) << row.node;
            }
        }
    }

    // The first update hands the render sets of every render type to the pipeline.
    scenario->update(0.0f, 0.0f);
    for (const char* type : {"OPAQUE", "FOLIAGE", "TRANSPARENT", "SHADOWCASTER", "ZPREPASS"}) {
        EXPECT_EQ(rig.pipeline.added.count(rig.manager.getRenderTypeIDForName(type)), 1u) << type;
    }

    LogCapture log;
    EXPECT_FALSE(scenario->init());
    EXPECT_TRUE(log.contains("Scenario::init() called more than once", "[FATAL ERROR] "));
    EXPECT_EQ(scenario->getRenderChunks().size(), 1u);
}

// Scenes that cannot be drawn fail init with a message, create no render chunk and do not crash the
// frame loop; a scene that needs no foliage depth pass does not need the foliage effects.
TEST_F(SceneLoadingTest, InitRefusesScenesItCannotDraw) {
    auto renameEffect = [](mw::QarScene& s, uint32_t effect) {
        s.names[s.materialDescriptors[effect].head.nameIndex] = "unused" + std::to_string(effect);
    };
    auto imageBinding = [](uint32_t set, uint32_t number) {
        mw::QarMaterialBinding b;
        b.block.setIndex = set;
        b.block.binding = number;
        b.block.stageMask = 2;
        b.block.kind = 1;
        b.block.count = 1;
        return b;
    };
    const struct {
        const char* what;
        std::function<void(mw::QarScene&)> change;
        const char* message; // null: init succeeds
    } rows[] = {
        {"no camera",
         [](mw::QarScene& s) {
             s.cameras.clear();
             for (auto& frame : s.timeline) {
                 frame.events.clear();
             }
         },
         "the scene has no camera"},
        {"no shadow caster effect", [&](mw::QarScene& s) { renameEffect(s, flight::kShadowCaster); },
         "the scene has no effect \"shadowCaster\""},
        {"no z-prepass effect", [&](mw::QarScene& s) { renameEffect(s, flight::kZPrePass); },
         "the scene has no effect \"zPrePass\""},
        {"no foliage depth effect for the tree",
         [&](mw::QarScene& s) { renameEffect(s, flight::kZPrePassFoliage); },
         "the scene has no effect \"zPrePassFoliage\""},
        {"a shadow caster effect that reads a set 2",
         [&](mw::QarScene& s) {
             s.materialDescriptors[flight::kShadowCaster].bindings.push_back(imageBinding(2, 0));
         },
         "the effect \"shadowCaster\" takes 1 bindings in set 2; its materials give none"},
        {"a foliage prepass effect that takes more than the alpha texture",
         [&](mw::QarScene& s) {
             s.materialDescriptors[flight::kZPrePassFoliage].bindings.push_back(imageBinding(2, 1));
         },
         "the effect \"zPrePassFoliage\" takes 2 bindings in set 2; its materials give only the foliage "
         "alpha "
         "texture with its sampler, as binding 0"},
        {"no foliage objects and no foliage effects",
         [&](mw::QarScene& s) {
             renameEffect(s, flight::kShadowCasterFoliage);
             renameEffect(s, flight::kZPrePassFoliage);
             s.materialExtras[1].renderTypeNameIndex = mw::qarAddName(s, "TRANSPARENT");
         },
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Effects are found by name in the renderer's manager: the previous row's must be gone.
        rig.renderer.handleRemovedChunks();
        rig.manager.destroyPendingResources();
        Camera::active_cam = nullptr;
        std::unique_ptr<Scenario> scenario = loadFlight(row.change);
        ASSERT_TRUE(scenario);
        LogCapture log;
        const size_t viewsBefore = rig.pipeline.views.size();
        if (row.message == nullptr) {
            EXPECT_TRUE(scenario->init());
            continue;
        }
        EXPECT_FALSE(scenario->init());
        EXPECT_TRUE(log.contains(row.message, "[FATAL ERROR] ")) << log.text();
        EXPECT_TRUE(scenario->getRenderChunks().empty());
        scenario->update(0.0f, 0.0f);
        scenario->update(kStep, kStep);
        if (Camera::active_cam == nullptr) {
            // No view to hand over: the renderer is not updated, and the reason is logged once.
            EXPECT_EQ(rig.pipeline.views.size(), viewsBefore);
            EXPECT_EQ(log.count("no camera is active"), 1u);
        }
    }

    // A foliage shadow effect that takes a uniform block for the alpha texture does not even load: the
    // shadow routine writes the texture there.
    rig.renderer.handleRemovedChunks();
    rig.manager.destroyPendingResources();
    LogCapture refusal;
    EXPECT_FALSE(loadFlight([&](mw::QarScene& s) {
        for (mw::QarMaterialBinding& b : s.materialDescriptors[flight::kShadowCasterFoliage].bindings) {
            b.block.kind = b.block.setIndex == 2 ? 5 : b.block.kind;
        }
    }));
    EXPECT_TRUE(refusal.contains("effect \"shadowCasterFoliage\" (material descriptor 5): binding 0 of set 2 has "
                                 "kind 5; the shadow map routine writes kind 1 there"))
        << refusal.text();
}

// A foliage depth material that the graphics layer gives no set fails init with the object named, before
// the chunk is built: no chunk, and no object points at a primitive.
TEST_F(SceneLoadingTest, InitFailsWhenAFoliageDepthMaterialGetsNoSet) {
    std::unique_ptr<Scenario> scenario = loadFlight();
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(
        fakegfx::exhaustDescriptorSets(rig.manager, *rig.manager.getEffectForName("shadowCasterFoliage"), 2));
    LogCapture log;
    EXPECT_FALSE(scenario->init());
    EXPECT_TRUE(
        log.contains("render object \"tree\" gets no descriptor set for its \"shadowCasterFoliage\" material",
                     "[FATAL ERROR] "))
        << log.text();
    EXPECT_TRUE(scenario->getRenderChunks().empty());
    for (const char* node : {"building", "tree", "hedge", "window", "shrub"}) {
        auto* object = static_cast<RenderObject*>(named(*scenario, node));
        ASSERT_NE(object, nullptr) << node;
        EXPECT_EQ(object->getPrimitive(), nullptr) << node;
    }
}

// A scene without a camera, taken because the application brings one: init draws its objects, and once a
// camera is inserted and made active the frames are viewed through it.
TEST_F(SceneLoadingTest, ASceneWithoutCameraIsViewedThroughTheCameraInsertedLater) {
    std::unique_ptr<Scenario> scenario = loadFlight([](mw::QarScene& s) {
        s.cameras.clear();
        for (auto& frame : s.timeline) {
            frame.events.clear();
        }
    });
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(scenario->getCameras().empty());
    LogCapture log;
    scenario->setCameraToCome(true);
    ASSERT_TRUE(scenario->init()) << log.text();
    EXPECT_EQ(scenario->getRenderChunks().size(), 1u);

    Camera camera(0.8f, 0.5f, 200.0f, 1.5f);
    camera.setPosition(glm::vec3(3.0f, 4.0f, 5.0f));
    scenario->insert(&camera, nullptr);
    scenario->setActiveCamera(0);
    const size_t viewsBefore = rig.pipeline.views.size();
    scenario->update(kStep, kStep);
    ASSERT_EQ(rig.pipeline.views.size(), viewsBefore + 1);
    EXPECT_EQ(rig.pipeline.views.back().cameraPosition, glm::vec4(3.0f, 4.0f, 5.0f, 1.0f));
    EXPECT_EQ(rig.pipeline.views.back().zNear, 0.5f);
    EXPECT_FALSE(log.contains("[ERROR] ")) << log.text();
    scenario->erase(&camera);
    Camera::active_cam = nullptr;
}

// Byte changes that make a count or an index point outside the file: the load is refused as a whole.
TEST_F(SceneLoadingTest, RefusesFilesWhoseCountsOrIndicesPointOutside) {
    const std::vector<uint8_t> good = flight::write(flight::makeScene());
    ASSERT_FALSE(good.empty());
    using mw::QarSection;
    const uint64_t anim = flight::sectionOffset(good, QarSection::Animations);
    const uint64_t timeline = flight::sectionOffset(good, QarSection::Timeline);
    const uint64_t cameras = flight::sectionOffset(good, QarSection::Cameras);
    const uint64_t lights = flight::sectionOffset(good, QarSection::Lights);
    // Frame entries follow the head (12), the channel head (28) and its keys (2 x 16 + 20).
    const uint64_t firstFrameEntry = anim + 12 + 28 + 2 * 16 + 20;
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    } rows[] = {
        {"negative channel count", [&](auto& b) { flight::put32(b, anim + 4, uint32_t(-1)); }},
        {"negative frame count", [&](auto& b) { flight::put32(b, anim + 8, uint32_t(-3000)); }},
        {"frame count past the section", [&](auto& b) { flight::put32(b, anim + 8, 0x7FFFFFFF); }},
        {"negative key count", [&](auto& b) { flight::put32(b, anim + 12 + 16, uint32_t(-2)); }},
        {"key count past the section", [&](auto& b) { flight::put32(b, anim + 12 + 16, 1u << 28); }},
        {"frame event count past the section",
         [&](auto& b) { flight::put32(b, firstFrameEntry + 4, 1u << 30); }},
        {"channel index past the channels", [&](auto& b) { flight::put32(b, firstFrameEntry + 8, 5); }},
        {"channel node past the nodes", [&](auto& b) { flight::put32(b, anim + 12, 12); }},
        {"timeline event count past the section", [&](auto& b) { flight::put32(b, timeline + 8, 1u << 26); }},
        {"timeline node past the nodes", [&](auto& b) { flight::put32(b, timeline + 12 + 4, 40); }},
        {"camera event on a node that is no camera",
         [&](auto& b) { flight::put32(b, timeline + 12 + 4, flight::kBuilding); }},
        {"camera node past the nodes", [&](auto& b) { flight::put32(b, cameras + 4, 12); }},
        {"light node past the nodes", [&](auto& b) { flight::put32(b, lights + 8, 0xFFFFFFFF); }},
        {"child index past the nodes",
         [&](auto& b) { flight::put32(b, flight::childEntry(b, flight::kRoot, 0), 12); }},
        {"node with two parents",
         [&](auto& b) { flight::put32(b, flight::childEntry(b, flight::kRoot, 1), flight::kBuilding); }},
        {"cycle below the root",
         [&](auto& b) {
             // The dolly becomes its own child and the root takes camera A instead.
             flight::put32(b, flight::childEntry(b, flight::kDolly, 0), flight::kDolly);
             flight::put32(b, flight::childEntry(b, flight::kRoot, 4), flight::kCamA);
         }},
        {"node blockSize 0", [&](auto& b) { flight::put32(b, flight::nodeRecord(b, 3), 0); }},
        {"truncated file", [&](auto& b) { b.resize(b.size() - 100); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> bytes = good;
        row.change(bytes);
        Camera::active_cam = nullptr;
        LogCapture log;
        std::unique_ptr<Scenario> scenario = load(bytes, rig.renderer);
        EXPECT_FALSE(scenario);
        EXPECT_TRUE(log.contains("SceneLoader::load: the scene file", "[ERROR] ")) << log.text();
        EXPECT_EQ(Camera::active_cam, nullptr);
    }
    // The unchanged file loads.
    EXPECT_TRUE(load(good, rig.renderer));
}

// A scene whose memory or uploads fail is not loaded, and the log names what failed.
TEST_F(SceneLoadingTest, ScenesWhoseMemoryOrUploadsFailAreNotLoaded) {
    const std::vector<uint8_t> good = flight::write(flight::makeScene());
    ASSERT_FALSE(good.empty());
    const struct {
        const char* call;
        const char* message;
    } rows[] = {
        {"mwCreateAllocBlock", "the GPU memory for the scene's 1 textures"},
        {"mwUploadImageArray", "texture 0 \"leafAlpha\" could not be uploaded"},
        {"mwUploadBuffer", "the vertices or indices of mesh 0 could not be uploaded"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        fakegfx::state().failCall(row.call);
        LogCapture log;
        EXPECT_FALSE(load(good, rig.renderer));
        EXPECT_TRUE(log.contains("SceneLoader::load: the scene file", "[ERROR] ")) << log.text();
        EXPECT_TRUE(log.contains(row.message, "[ERROR] ")) << log.text();
    }
    EXPECT_TRUE(load(good, rig.renderer));
}

// The flight, one update per 1/60 s, checked at chosen timeline frames: world transforms, the active
// camera, its field of view and the view handed to the renderer. Then the loop comes back to frame 0.
TEST_F(SceneLoadingTest, PlaysTheFlightFrameByFrameAndLoops) {
    std::unique_ptr<Scenario> scenario = loadFlight();
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(scenario->init());
    mwGfx::Animator* animator = scenario->animator;
    ASSERT_NE(animator, nullptr);
    EXPECT_EQ(animator->maxFrameCount(), uint64_t(flight::kFrames));
    auto* camA = static_cast<Camera*>(named(*scenario, "camA"));
    auto* camB = static_cast<Camera*>(named(*scenario, "camB"));
    Object* window = named(*scenario, "window");

    float time = 0.0f;
    scenario->update(time, 0.0f);
    ASSERT_EQ(rig.pipeline.views.size(), 1u);
    EXPECT_EQ(rig.pipeline.steps.back(), 0.0f);
    int steps = 0;
    auto step = [&] {
        time += kStep;
        scenario->update(time, kStep);
        ++steps;
    };

    // Camera A flies along its local -z, which the dolly's half turn makes world +z.
    auto expectedFov = [&](uint32_t frame, float t) {
        if (frame < flight::kCutFrame) {
            return kFovA;
        }
        if (frame < flight::kZoomFirst) {
            return kFovB;
        }
        const float s = std::min(1.0f, (t - flight::kZoomStart) / (flight::kZoomStop - flight::kZoomStart));
        return kFovB + (flight::kZoomTo - kFovB) * std::max(0.0f, s);
    };
    const struct {
        uint32_t frame;
        const Camera* camera;
        bool windowVisible;
    } rows[] = {
        {1, camA, true},     {41, camA, true},    {600, camA, true},   {601, camA, false},
        {1799, camA, false}, {1800, camB, false}, {2399, camB, false}, {2400, camB, false},
        {2550, camB, false}, {2699, camB, false}, {2800, camB, false}, {2999, camB, false},
    };
    for (const auto& row : rows) {
        while (animator->currentFrame() < row.frame && steps < 4 * flight::kFrames) {
            step();
        }
        SCOPED_TRACE("frame " + std::to_string(row.frame));
        ASSERT_EQ(animator->currentFrame(), row.frame);
        const float t = animator->frameTime();
        EXPECT_EQ(Camera::active_cam, row.camera);
        expectNear(worldPosition(camA), {0.0f, 5.0f, flight::kFlightSpeed * t}, "camera A");
        expectNear(worldPosition(camB), {50, 10, 50}, "camera B");
        EXPECT_NEAR(row.camera->getFoV(), expectedFov(row.frame, t), 1e-4f);
        EXPECT_EQ(window->isVisible(), row.windowVisible);

        const mwRenderer::ViewSetup& view = rig.pipeline.views.back();
        const glm::mat4 projection = row.camera->getProjectionMatrix();
        expectMatrixNear(view.cameraProjection, projection, "camera projection");
        expectMatrixNear(view.projection,
                         glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 0.5f)) *
                             glm::scale(glm::mat4(1.0f), glm::vec3(1, 1, 0.5f)) * projection,
                         "projection with z in [0, 1]");
        expectMatrixNear(view.view, glm::inverse(row.camera->getModelMatrix()), "view");
        expectNear(glm::vec3(view.cameraPosition), worldPosition(row.camera), "view position");
        EXPECT_EQ(view.cameraPosition.w, 1.0f);
        EXPECT_EQ(view.zNear, row.camera->getClipNear());
        EXPECT_EQ(view.zFar, row.camera->getClipFar());
        EXPECT_EQ(rig.pipeline.times.back(), time);
        EXPECT_EQ(rig.pipeline.steps.back(), kStep);
    }
    EXPECT_FLOAT_EQ(camB->getFoV(), flight::kZoomTo);

    // The loop ends after the file's 3000 frames and starts again at frame 0 with camera A.
    const int stepsBeforeWrap = steps;
    while (animator->loopCount() == 0 && steps < 4 * flight::kFrames) {
        step();
    }
    EXPECT_EQ(animator->loopCount(), 1u);
    EXPECT_EQ(animator->currentFrame(), 0u);
    EXPECT_EQ(animator->frameTime(), 0.0f);
    EXPECT_EQ(Camera::active_cam, camA);
    expectNear(worldPosition(camA), {0, 5, 0}, "camera A after the wrap");
    EXPECT_LE(steps - stepsBeforeWrap, 3);
    EXPECT_NEAR(steps, flight::kFrames, 2);
    // The update after a new loop makes the hidden window visible again.
    EXPECT_FALSE(window->isVisible());
    step();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(animator->currentFrame(), 1u);
}

TEST_F(SceneLoadingTest, PauseHoldsTheTimelineAndJumpsCatchUp) {
    std::unique_ptr<Scenario> scenario = loadFlight();
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(scenario->init());
    mwGfx::Animator* animator = scenario->animator;
    auto* camA = static_cast<Camera*>(named(*scenario, "camA"));
    auto* camB = static_cast<Camera*>(named(*scenario, "camB"));
    Object* window = named(*scenario, "window");
    scenario->update(0.0f, 0.0f);
    for (int i = 0; i < 10; ++i) {
        scenario->update(0.0f, kStep);
    }
    ASSERT_EQ(animator->currentFrame(), 10u);

    // Paused: the frame and the camera hold, the renderer still gets a view every update.
    animator->pause();
    const glm::vec3 held = worldPosition(camA);
    const size_t views = rig.pipeline.views.size();
    for (int i = 0; i < 5; ++i) {
        scenario->update(0.0f, kStep);
    }
    EXPECT_EQ(animator->currentFrame(), 10u);
    expectNear(worldPosition(camA), held, "held camera");
    EXPECT_EQ(rig.pipeline.views.size(), views + 5);
    animator->resume();
    scenario->update(0.0f, kStep);
    EXPECT_EQ(animator->currentFrame(), 11u);

    // Jumps: single precision lands 17 on 16; a jump forward integrates the frames passed (the cut and
    // the hide), and one backward goes on through the wrap to frame 0's camera change without counting
    // a loop.
    const struct {
        size_t target;
        uint64_t frame;
        const Camera* camera;
        bool windowVisible;
    } rows[] = {{17, 16, camA, true}, {2100, 2100, camB, false}, {100, 99, camA, false}, {0, 0, camA, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE("jump to " + std::to_string(row.target));
        animator->jumpToFrame(row.target);
        scenario->update(0.0f, 0.0f);
        EXPECT_EQ(animator->currentFrame(), row.frame);
        EXPECT_EQ(Camera::active_cam, row.camera);
        EXPECT_EQ(window->isVisible(), row.windowVisible);
        expectNear(worldPosition(camA), {0, 5, flight::kFlightSpeed * animator->frameTime()}, "camera A");
        EXPECT_EQ(animator->loopCount(), 0u);
    }
}

TEST_F(SceneLoadingTest, WithoutKeyframesTheTimelineDoesNotAdvance) {
    std::unique_ptr<Scenario> scenario = loadFlight([](mw::QarScene& s) { s.animations.reset(); });
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(scenario->init());
    EXPECT_EQ(scenario->animator->maxFrameCount(), 0u);
    for (int i = 0; i < 200; ++i) {
        scenario->update(i * kStep, kStep);
    }
    EXPECT_EQ(scenario->animator->currentFrame(), 0u);
    EXPECT_EQ(scenario->animator->loopCount(), 0u);
    EXPECT_EQ(Camera::active_cam->getName(), "camA");
}

// Keyframes with no timeline frame: the file is refused rather than played as a timeline of no frames.
TEST_F(SceneLoadingTest, KeyframesWithoutAnyFrameAreRefused) {
    LogCapture log;
    EXPECT_FALSE(loadFlight([](mw::QarScene& s) { s.animations->frames.clear(); }));
    EXPECT_TRUE(log.contains("was refused: the timeline has 0 frames; it needs at least one", "[ERROR] "))
        << log.text();
}

// Nodes that no child list reaches are not in the graph: the scenario keeps their objects for the records
// that name them but draws, lights and looks through none of them. A camera outside the graph is not made
// active by its mark, by being the last camera or by a camera change; a keyframe channel or a visibility
// event on a node outside still plays. Half a minute of timeline in one step passes both cuts and the
// window's hiding.
TEST_F(SceneLoadingTest, NodesNoChildListReachesStayOutOfTheGraph) {
    using List = std::vector<std::string>;
    const struct {
        const char* what;
        std::vector<uint32_t> rootChildren;
        uint8_t activeA, activeB;
        List renderObjects, cameras, lights;
        const char* active;
        size_t outside;
        uint32_t markedOutside; // the camera node whose active mark is not followed
    } rows[] = {
        {"the block with its children, the window, camera B and the sun",
         {flight::kHedge, flight::kShrub, flight::kDolly},
         0, 1, {"hedge", "shrub"}, {"camA"}, {}, "camA", 7, flight::kCamB},
        {"the dolly with camera A",
         {flight::kBlock, flight::kHedge, flight::kWindow, flight::kShrub, flight::kCamB, flight::kSun},
         1, 0, {"building", "tree", "hedge", "window", "shrub"}, {"camB"}, {"lamp", "sun"}, "camB", 2,
         flight::kCamA},
    };
    auto names = [](const auto& list) {
        List out;
        for (const Object* o : list) {
            out.push_back(o->getName());
        }
        return out;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Camera::active_cam = nullptr;
        LogCapture log;
        std::unique_ptr<Scenario> scenario = loadFlight([&](mw::QarScene& s) {
            s.nodes[flight::kRoot].childIndices = row.rootChildren;
            s.cameras[0].active = row.activeA;
            s.cameras[1].active = row.activeB;
        });
        ASSERT_TRUE(scenario) << log.text();
        EXPECT_EQ(names(scenario->getRenderObjects()), row.renderObjects);
        EXPECT_EQ(names(scenario->getCameras()), row.cameras);
        EXPECT_EQ(names(scenario->getLights()), row.lights);
        EXPECT_EQ(scenario->outsideGraphCount(), row.outside);
        ASSERT_NE(Camera::active_cam, nullptr);
        EXPECT_EQ(Camera::active_cam->getName(), row.active);
        EXPECT_TRUE(log.contains(std::to_string(row.outside) + " of the 12 nodes are not in the scene graph"))
            << log.text();
        EXPECT_TRUE(log.contains("the camera of node " + std::to_string(row.markedOutside) +
                                 " is marked active but is not in the scene graph"))
            << log.text();
        EXPECT_TRUE(log.contains("1 camera changes name a camera that is not in the scene graph")) << log.text();

        ASSERT_TRUE(scenario->init());
        auto* chunk = static_cast<mwRenderer::StaticRenderChunk*>(scenario->getRenderChunks().at(0));
        EXPECT_EQ(chunk->getPrimitiveCount(), row.renderObjects.size());
        EXPECT_EQ(rig.renderer.getLightManager()->lightCount, row.lights.size());
        const size_t views = rig.pipeline.viewCounts.size();
        scenario->update(0.0f, 31.0f);
        EXPECT_EQ(rig.pipeline.viewCounts.size(), views + 1);
        ASSERT_NE(Camera::active_cam, nullptr);
        EXPECT_EQ(Camera::active_cam->getName(), row.active);
        scenario.reset();
        rig.renderer.getLightManager()->update();
    }
}

TEST_F(SceneLoadingTest, EraseThenInsertKeepsTheObjectListedOnce) {
    std::unique_ptr<Scenario> scenario = loadFlight();
    ASSERT_TRUE(scenario);
    Camera* camB = scenario->getCamera(1);
    Object* sun = named(*scenario, "sun");
    EXPECT_TRUE(scenario->erase(camB));
    EXPECT_TRUE(scenario->erase(sun));
    EXPECT_EQ(camB->getParent(), nullptr);
    EXPECT_EQ(scenario->getCameras().size(), 1u);
    EXPECT_EQ(scenario->getLights().size(), 1u);
    EXPECT_TRUE(scenario->insert(camB, nullptr));
    EXPECT_TRUE(scenario->insert(sun, named(*scenario, "block")));
    EXPECT_EQ(camB->getParent(), &scenario->root);
    EXPECT_EQ(std::count(scenario->getCameras().begin(), scenario->getCameras().end(), camB), 1);
    EXPECT_EQ(scenario->getLights().size(), 2u);
    scenario->setActiveCamera(1);
    EXPECT_EQ(Camera::active_cam, camB);
    EXPECT_THROW(scenario->setActiveCamera(2), std::out_of_range);
    EXPECT_THROW(scenario->getCamera(2), std::out_of_range);
}

} // namespace
