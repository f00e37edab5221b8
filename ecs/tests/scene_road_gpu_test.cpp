// The entity-component road against the scenario road on the device (lavapipe, validation on): the
// shipped scene file is loaded once through the scenario loader and once through the prefab loader (then
// instantiated into a scene), both are brought to the same timeline frame with the same camera and drawn
// through the simple pipeline, and the two read-back images must agree. Each image must also show a
// picture, so that two blank frames cannot pass. A ray cast into the drawn scene meets what lies
// under it, tested against the spheres that the renderer computed for the scene's chunk.
// What the scene road does not play, by design: camera-change and field-of-view events (the prefab
// loader reports them as not implemented), so the test puts the camera that the timeline has active on
// the scene's view itself and keeps to frames outside the zoom; and the velocity pass, whose effects our
// content lacks (reported once, when the base materials are made).

#include "app/SimpleRenderPipeline.h"
#include "gfx/RenderNode.h"
#include "gfx/tests/gpu_test_support.h"
#include "gfx/tests/node_test_support.h"

#include "ecs/Camera.h"
#include "ecs/ComponentManager.h"
#include "ecs/KeyframeAnimationSystem.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/PrefabLoader.h"
#include "ecs/Raycaster.h"
#include "ecs/Scene.h"

#include "foundation/CVars.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Scenario.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mwGfx;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;
// Frames drawn with the clock held at that frame: the first ones upload the scene's resources.
constexpr int kFramesPerRoad = 4;

// The scene file the build writes into its assets folder (build/assets/simple_bc7.qar).
std::string sceneFile() {
    std::error_code error;
    fs::path const exe = fs::read_symlink("/proc/self/exe", error);
    return (exe.parent_path().parent_path() / "assets" / "simple_bc7.qar").string();
}

class NullOutput : public mwRenderer::RenderPipelineOutput {
public:
    void initialize(_MwExecutionPipeline*) override {}
    void setRenderPipelineOutput(std::uint64_t, mwRenderer::NodeSubresource const&) override {}
};

// BGRA bytes, rows top to bottom, and what the road looked through.
struct Rendered {
    std::vector<std::uint8_t> bgra;
    glm::mat4 view{0.0f};
    glm::mat4 projection{0.0f};
    std::string log;
    std::size_t missingVelocityEffect = 0;
    std::size_t missingVelocityFoliageEffect = 0;
    // A ray straight down onto the park's sculpture, against the spheres the renderer computed.
    std::set<std::string> hitBelow;
    std::string nearestBelow;
    std::size_t hitAbove = 0;
};

void writePng(std::string const& path, std::vector<std::uint8_t> const& bgra) {
    std::vector<std::uint8_t> rgba(bgra.size());
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        rgba[i + 0] = bgra[i + 2];
        rgba[i + 1] = bgra[i + 1];
        rgba[i + 2] = bgra[i + 0];
        rgba[i + 3] = 255;
    }
    stbi_write_png(path.c_str(), int(kWidth), int(kHeight), 4, rgba.data(), int(kWidth * 4));
}

class SceneRoadGpu : public nodetest::NodeGpuTest {
protected:
    void SetUp() override {
        nodetest::NodeGpuTest::SetUp();
        // Both loaders take the cameras' aspect from the window size.
        mwGfx::MarrowGlobalObject::singleton->set("WindowResolution",
                                                  new mw::CVarIVec2(glm::ivec2(int(kWidth), int(kHeight))));
    }

    struct Device {
        std::unique_ptr<MwScheduler> scheduler;
        std::unique_ptr<mwRenderer::RenderResourceManager> resources;
        std::unique_ptr<mwRenderer::Renderer> renderer;
        std::unique_ptr<SimpleRenderPipeline> pipeline;
        NullOutput output;
        mtl::Texture* colour = nullptr;
    };

    void open(Device& d) {
        d.scheduler = std::make_unique<MwScheduler>(manager.get(), kFrames, queue);
        d.resources = std::make_unique<mwRenderer::RenderResourceManager>(manager.get());
        d.renderer = std::make_unique<mwRenderer::Renderer>(d.scheduler.get(), d.resources.get());
        d.renderer->init(nullptr, 0);
    }

    // The simple pipeline, one view; with the depth pre-pass unless skipped (the official simple runs
    // skip it, a custom run keeps it).
    void setUpPipeline(Device& d, bool skipZPrepass) {
        d.pipeline = std::make_unique<SimpleRenderPipeline>(
            kWidth, kHeight, std::unordered_map<std::string, int>{{"SkipZPrepass", skipZPrepass ? 1 : 0}});
        d.pipeline->setRenderPipelineOutput(&d.output);
        mwRenderer::RenderPipeline* pipelines[] = {d.pipeline.get()};
        ASSERT_TRUE(d.renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0));
        auto* transparent = d.pipeline->getRoutine<mwRenderer::TransparentRoutine>();
        ASSERT_NE(transparent, nullptr);
        d.colour = mwGetRenderNodeImageSlotDefinition(transparent->getRenderNode(),
                                                      mwRenderer::TransparentRoutine::kColorSlot)
                       .view->texture.get();
    }

    template <typename Update> std::vector<std::uint8_t> frames(Device& d, Update update) {
        for (int f = 0; f < kFramesPerRoad; ++f) {
            manager->frameStart();
            update();
            manager->frameEnd();
            d.scheduler->execute();
        }
        mwWaitForPipelineCompletion(d.scheduler.get());
        EXPECT_FALSE(d.renderer->getExecutionPipeline()->hasCommandBufferError())
            << d.renderer->getExecutionPipeline()->getFirstCommandBufferError();
        return gfxtest::readTexture(device.get(), d.colour, 0, 0);
    }

    // The loaded scene and its resources go before the renderer shuts down, as in the benchmark.
    template <typename Release> void close(Device& d, Release release) {
        release();
        d.renderer->shutdown();
        d.pipeline.reset();
        d.renderer.reset();
        d.resources.reset();
        d.scheduler.reset();
    }

    // The benchmark's road: the scenario, its timeline jumped to the frame and held there.
    void renderScenario(std::uint32_t timelineFrame, bool skipZPrepass, Rendered& out) {
        gfxtest::LogCapture log;
        Device d;
        open(d);
        NorvaneEngine::Scene::Camera::active_cam = nullptr;
        std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario(
            NorvaneEngine::Loader::loadScene(sceneFile().c_str(), d.renderer.get()));
        ASSERT_TRUE(scenario) << log.text();
        ASSERT_NE(scenario->animator, nullptr);
        ASSERT_TRUE(scenario->init()) << log.text();
        setUpPipeline(d, skipZPrepass);
        ASSERT_FALSE(HasFatalFailure());

        scenario->animator->jumpToFrame(timelineFrame);
        scenario->animator->pause();
        float const time = float(timelineFrame) / 60.0f;
        out.bgra = frames(d, [&] { scenario->update(time, 1.0f / 60.0f); });
        ASSERT_NE(NorvaneEngine::Scene::Camera::active_cam, nullptr);
        out.view = NorvaneEngine::Scene::Camera::active_cam->getViewMatrix();
        out.projection = NorvaneEngine::Scene::Camera::active_cam->getProjectionMatrix();
        out.log = log.text();

        close(d, [&] { scenario.reset(); });
        NorvaneEngine::Scene::Camera::active_cam = nullptr;
    }

    // The entity-component road: prefab loader, one static (or dynamic) instance, the scene's animation
    // clock set to the frame's time and paused, the named camera on view 0 (the scene plays no camera
    // changes).
    void renderScene(std::uint32_t timelineFrame, char const* cameraName, bool skipZPrepass, bool dynamic,
                     Rendered& out) {
        gfxtest::LogCapture log;
        Device d;
        open(d);
        std::ifstream file(sceneFile(), std::ios::binary);
        ASSERT_TRUE(file) << sceneFile() << " is missing: build the target mw_content_scenes";
        std::map<int, void*> shared;
        NorvaneEngine::Loader::PrefabLoader loader(file, "simple_bc7", shared);
        std::unique_ptr<mwScene::Prefab> prefab(loader.load(d.renderer.get()));
        ASSERT_TRUE(prefab) << loader.error() << "\n" << log.text();
        setUpPipeline(d, skipZPrepass);
        ASSERT_FALSE(HasFatalFailure());
        {
            mwScene::Scene scene(d.renderer.get(), nullptr);
            ASSERT_NE(dynamic ? scene.createDynamicEntityFromPrefab(prefab.get())
                              : scene.createStaticEntityFromPrefab(prefab.get()),
                      nullptr);
            mwScene::Entity* cameraEntity = scene.getEntity(cameraName);
            ASSERT_NE(cameraEntity, nullptr);
            mwScene::ComponentManager::ComponentList* cameras =
                scene.getComponentManager()->getComponentVector<mwScene::Camera>(cameraEntity->getID());
            ASSERT_TRUE(cameras != nullptr && !cameras->empty());
            auto* camera = static_cast<mwScene::Camera*>((*cameras)[0]);
            camera->setAsActiveForViewIndex(0);

            mwScene::KeyframeAnimationSystem* clock = scene._getAnimationSystem();
            clock->setPaused(true);
            bool first = true;
            out.bgra = frames(d, [&] {
                scene.update();
                if (first) {
                    // The animations join the clock at the first update; move it to the frame once.
                    clock->setPaused(false);
                    clock->update(float(timelineFrame) / 60.0f, 0.0f);
                    clock->setPaused(true);
                    first = false;
                }
            });
            out.view = camera->getViewMatrix();
            out.projection = camera->getProjectionMatrix();

            auto name = [&](mwScene::Entity* entity) {
                auto* meta =
                    mwScene::firstComponentOf<mwScene::Meta>(scene.getComponentManager(), entity->getID());
                return meta != nullptr ? std::string(meta->getName()) : std::string();
            };
            glm::vec3 const aboveTheSculpture(38.0f, 50.0f, 38.0f);
            mwScene::Raycaster down = scene.createRaycaster();
            down.cast(aboveTheSculpture, glm::vec3(0.0f, -2.0f, 0.0f), 0xFFFFFFFFu);
            std::vector<mwScene::Entity*> hits(down.getResultCount());
            down.getAllResults(hits.data());
            for (mwScene::Entity* entity : hits) {
                out.hitBelow.insert(name(entity));
            }
            if (mwScene::Entity* nearest = down.getNearestEntity()) {
                out.nearestBelow = name(nearest);
            }
            mwScene::Raycaster up = scene.createRaycaster();
            up.cast(aboveTheSculpture, glm::vec3(0.0f, 1.0f, 0.0f), 0xFFFFFFFFu);
            out.hitAbove = up.getResultCount();
        }
        out.log = log.text();
        out.missingVelocityEffect = log.count("no effect \"velocityPassCommon\"");
        out.missingVelocityFoliageEffect = log.count("no effect \"velocityPassFoliage\"");

        close(d, [&] { prefab.reset(); });
    }
};

double maxAbsDifference(glm::mat4 const& a, glm::mat4 const& b) {
    double m = 0.0;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            m = std::max(m, double(std::abs(a[c][r] - b[c][r])));
        }
    }
    return m;
}

// The image shows objects, not just a cleared frame or the sky: the sky (and a clear) is a vertical
// gradient, the same along each row, so a pixel far from its row's median brightness is part of an
// object. Most of the city's frames have buildings, trees or the street across a large share of rows.
void expectObjectsInView(std::vector<std::uint8_t> const& bgra, char const* road) {
    std::size_t offRow = 0;
    std::vector<int> row(kWidth);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::size_t const p = (std::size_t(y) * kWidth + x) * 4;
            row[x] = int(bgra[p]) + int(bgra[p + 1]) + int(bgra[p + 2]);
        }
        std::vector<int> sorted = row;
        std::nth_element(sorted.begin(), sorted.begin() + kWidth / 2, sorted.end());
        int const median = sorted[kWidth / 2];
        for (int v : row) {
            offRow += std::abs(v - median) > 30 ? 1 : 0;
        }
    }
    double const share = double(offRow) / double(std::size_t(kWidth) * kHeight);
    EXPECT_GT(share, 0.15) << road << ": the image shows hardly anything but a gradient (" << share << ")";
}

// A pixel differs when one of its colour channels is more than this apart (0 to 255): room for the
// rounding of blending and of the sRGB store, far below any change of surface, material or light.
constexpr int kChannelTolerance = 2;
// Share of pixels that may differ. Both roads interpolate the same camera keys at the same time, but the
// scenario's clock is in double precision while the scene's is one float clock less its loop start, so
// the camera can sit a few ulps apart and flip single pixels on a silhouette (one such pixel was seen at
// frame 640). A missing object, a wrong material or light, or a shifted camera changes thousands.
constexpr double kMaxDifferingShare = 0.002;

struct Case {
    char const* what;
    std::uint32_t timelineFrame;
    char const* camera;
    bool skipZPrepass;
    bool dynamicInstance;
};

// Camera A down the main street (buildings on both sides, parked cars, lamps, the park ahead), and
// camera B after the cut circling the sculpture, before its zoom starts; each with and without the depth
// pre-pass (whose equal test draws only what the pre-pass materials put into the depth buffer); and the
// city once as a dynamic instance, its primitives in the shared chunks of 128.
const Case kCases[] = {
    {"main street", 500, "MainCamera", true, false},
    {"main street, depth pre-pass", 500, "MainCamera", false, false},
    {"park orbit", 2300, "OrbitCamera", true, false},
    {"park orbit, depth pre-pass", 2300, "OrbitCamera", false, false},
    {"main street, dynamic instance, depth pre-pass", 500, "MainCamera", false, true},
};

TEST_F(SceneRoadGpu, SceneFileDrawnThroughPrefabsMatchesTheScenarioAtTimelineFrames) {
    gfxtest::Watchdog watchdog("the two roads render the city", std::chrono::seconds(300));
    ASSERT_TRUE(fs::exists(sceneFile())) << sceneFile() << " is missing: build the target mw_content_scenes";
    for (Case const& c : kCases) {
        SCOPED_TRACE(c.what);
        Rendered scenario;
        Rendered scene;
        renderScenario(c.timelineFrame, c.skipZPrepass, scenario);
        ASSERT_FALSE(HasFatalFailure());
        renderScene(c.timelineFrame, c.camera, c.skipZPrepass, c.dynamicInstance, scene);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(scenario.bgra.size(), std::size_t(kWidth) * kHeight * 4);
        ASSERT_EQ(scene.bgra.size(), scenario.bgra.size());
        std::string const stem = std::string(MW_TEST_BINARY_DIR) + "/scene_road_" +
                                 std::to_string(c.timelineFrame) + (c.skipZPrepass ? "" : "_prepass") +
                                 (c.dynamicInstance ? "_dynamic" : "");
        writePng(stem + "_scenario.png", scenario.bgra);
        writePng(stem + "_scene.png", scene.bgra);

        EXPECT_EQ(scenario.log.find("[ERROR]"), std::string::npos) << scenario.log;
        EXPECT_EQ(scene.log.find("[FATAL ERROR]"), std::string::npos) << scene.log;
        // Our content has no velocity pass: each missing effect is reported once, not every frame.
        EXPECT_EQ(scene.missingVelocityEffect, 1u) << scene.log;
        EXPECT_EQ(scene.missingVelocityFoliageEffect, 1u) << scene.log;

        // Same camera: the one the timeline made active, at the same place and with the same lens.
        EXPECT_LT(maxAbsDifference(scene.view, scenario.view), 1e-3);
        EXPECT_LT(maxAbsDifference(scene.projection, scenario.projection), 1e-4);

        // The scene's chunks hold the spheres of the drawn city: the ray down from above the park meets the
        // sculpture (whose origin, on the pedestal, is the nearer) and its pedestal; nothing is above.
        EXPECT_EQ(scene.hitBelow.count("MainCamera_v2_Focus"), 1u);
        EXPECT_EQ(scene.hitBelow.count("Sculpture_Pedestal"), 1u);
        EXPECT_EQ(scene.nearestBelow, "MainCamera_v2_Focus");
        EXPECT_EQ(scene.hitAbove, 0u);

        expectObjectsInView(scenario.bgra, "scenario road");
        expectObjectsInView(scene.bgra, "entity-component road");

        std::size_t differing = 0;
        int largest = 0;
        for (std::size_t p = 0; p < std::size_t(kWidth) * kHeight; ++p) {
            int d = 0;
            for (int ch = 0; ch < 3; ++ch) {
                d = std::max(d, std::abs(int(scene.bgra[p * 4 + ch]) - int(scenario.bgra[p * 4 + ch])));
            }
            largest = std::max(largest, d);
            differing += d > kChannelTolerance ? 1 : 0;
        }
        double const share = double(differing) / double(std::size_t(kWidth) * kHeight);
        EXPECT_LE(share, kMaxDifferingShare)
            << differing << " pixels differ by more than " << kChannelTolerance << " (largest " << largest
            << "); the images are " << stem << "_scenario.png and " << stem << "_scene.png";
    }
}

} // namespace
