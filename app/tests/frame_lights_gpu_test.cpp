// The sun's shadow and the street lamps in a frame of a shipped pipeline over its own scene file
// (lavapipe, validation on): one timeline frame rendered at 640x360 four times: as shipped; with every
// street lamp's intensity set to 0 through the scenario's light objects; with the shop signs' spot
// lights off as well (the sun and the sky alone); and then with the sun's shadow turned off. The probes
// are world points of the scene projected with the frame's camera:
//   - the pavement beside a street lamp: brighter with the lamps than without them;
//   - a point of the street in a building's sun shadow (a point inside the building moved along the
//     sun's direction down to the ground): brighter with the shadow off, darker than a sunlit point of
//     the same street as far from the camera, and about as bright as that point with the shadow off;
//   - that sunlit point: the same with and without the shadow.
// The frames are written as <build>/app/frame_lights_<pipeline>_<variant>_640x360.png.

#include "app/PipelineInitializer.h"
#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Camera.h"
#include "src/scenario/LightObject.h"
#include "src/scenario/Scenario.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Scenario = NorvaneEngine::Scene::Scenario;
using LightObject = NorvaneEngine::Scene::LightObject;
using NorvaneEngine::Scene::Object;
using pipelinegputest::Image;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;

// The scene's layout (content/lib/SceneBuilder.cpp): streets 12 m wide crossing at the origin, raised
// pavement blocks 0.15 m high beyond them.
constexpr float kStreetHalfWidth = 6.0f;
constexpr float kKerb = 0.15f;

// The pipelines and their scene files.
struct FrameCase {
    const char* pipeline;
    const char* sceneFile;
};

// Test names and failure messages show the pipeline.
void PrintTo(FrameCase const& c, std::ostream* os) {
    *os << c.pipeline;
}

const FrameCase kCases[] = {
    {"medium", "medium_bc7.qar"},
    {"highend", "high_bc7.qar"},
};

// Early on the flight down the main street: the low western sun comes over the buildings south of it
// (-z), whose shadows reach across the street; the street nearer the camera is in the sun.
constexpr std::uint64_t kTimelineFrame = 60;
// The lamp on the north pavement to the right of the camera, and the probed point beside its pole
// (metres along x and z from the point below the light).
constexpr char const* kLamp = "StreetLamp_02_Light";
constexpr glm::vec2 kPoolOffset{-1.5f, 0.0f};
// A point inside the building south of the street nearest the camera (every building is at least
// 11 m wide and deep and 10 m high), from the middle of its base; its shadow falls on the street.
constexpr char const* kBuilding = "Building_06";
constexpr glm::vec3 kInsideBuilding{-4.0f, 3.6f, 4.0f};
// From that point's shadow to a point of the street in the sun, as far from the camera, beyond the
// shadow's western edge.
constexpr glm::vec2 kToTheSun{-1.5f, 6.0f};

// The pipeline's image goes to a texture the test reads; no window presents it.
class FrameOutput final : public mwRenderer::RenderPipelineOutput {
public:
    void initialize(mwGfx::_MwExecutionPipeline*) override {}
    void setRenderPipelineOutput(std::uint64_t, mwRenderer::NodeSubresource const& output) override {
        node = output.getNode();
        slot = output.getSlot();
    }
    mtl::Texture* texture() const {
        return mwGetRenderNodeImageSlotDefinition(node.getRender(), slot).view->texture.get();
    }
    mwRenderer::Node node;
    std::uint64_t slot = 0;
};

// The height of the ground at a point: the street or a pavement block.
float groundHeight(glm::vec2 xz) {
    return std::fabs(xz.x) > kStreetHalfWidth && std::fabs(xz.y) > kStreetHalfWidth ? kKerb : 0.0f;
}

Object* findNode(Scenario& scenario, std::string const& name) {
    return scenario.root.findFromChildren(name, true);
}

LightObject* findLight(Scenario& scenario, std::string const& name) {
    for (LightObject* light : scenario.getLights()) {
        if (light->getName() == name) {
            return light;
        }
    }
    return nullptr;
}

class FrameLightsGpu : public renderertest::ShaderCacheGpuTest,
                       public ::testing::WithParamInterface<FrameCase> {
protected:
    FrameLightsGpu() : ShaderCacheGpuTest("mw_app_frame_lights_gpu_") {}
};

TEST_P(FrameLightsGpu, LampsAndTheSunShadowAreApplied) {
    FrameCase const& c = GetParam();
    gfxtest::Watchdog watchdog("lights and shadows in a pipeline frame", std::chrono::seconds(300));
    gfxtest::LogCapture log;
    std::string const sceneFile = std::string(MW_TEST_BINARY_DIR) + "/../assets/" + c.sceneFile;
    ASSERT_TRUE(std::filesystem::exists(sceneFile)) << "the build writes the scene file " << sceneFile;

    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    NorvaneEngine::Scene::Camera::active_cam = nullptr;
    std::unique_ptr<Scenario> scenario(
        NorvaneEngine::Loader::loadScene(sceneFile.c_str(), gpu.renderer.get()));
    ASSERT_TRUE(scenario) << log.text();
    ASSERT_TRUE(scenario->init()) << log.text();
    std::unique_ptr<mwRenderer::DefaultRenderPipelineBase> pipeline(
        createRenderPipeline(c.pipeline, kWidth, kHeight, {}, nullptr));
    ASSERT_NE(pipeline, nullptr);
    FrameOutput output;
    pipeline->setRenderPipelineOutput(&output);
    ASSERT_TRUE(gpu.setupPipeline(*pipeline)) << log.text();

    scenario->animator->jumpToFrame(kTimelineFrame);
    float const time = float(kTimelineFrame) / 60.0f;
    // Enough frames for every frame in flight to carry the change.
    auto render = [&](std::string const& variant) {
        for (std::uint64_t f = 0; f <= kFrames; ++f) {
            manager->frameStart();
            scenario->update(time, 0.0f);
            manager->frameEnd();
            gpu.frameScheduler->execute();
        }
        mwWaitForPipelineCompletion(gpu.frameScheduler.get());
        Image image = pipelinegputest::readImage(device.get(), output.texture(), kWidth, kHeight);
        EXPECT_TRUE(pipelinegputest::writePng(std::string(MW_TEST_BINARY_DIR) + "/frame_lights_" +
                                                  c.pipeline + "_" + variant + "_640x360.png",
                                              image));
        return image;
    };

    std::vector<LightObject*> lamps;
    std::vector<LightObject*> spots;
    LightObject* sun = nullptr;
    for (LightObject* light : scenario->getLights()) {
        if (light->getName().rfind("StreetLamp_", 0) == 0) {
            ASSERT_EQ(light->getLightType(), LightObject::Point) << light->getName();
            lamps.push_back(light);
        } else if (light->getLightType() == LightObject::Spot) {
            spots.push_back(light);
        } else if (light->getLightType() == LightObject::Directional && sun == nullptr) {
            sun = light;
        }
    }
    ASSERT_EQ(lamps.size(), 28u);
    ASSERT_FALSE(spots.empty());
    ASSERT_NE(sun, nullptr);
    ASSERT_TRUE(sun->getCastsShadow()) << "the first directional light casts the shadows";

    Image const shipped = render("shipped");
    ASSERT_EQ(shipped.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    for (LightObject* lamp : lamps) {
        lamp->setLightIntensity(glm::vec3(0.0f));
    }
    Image const lampsOff = render("lamps_off");
    // The sun and the sky alone, with and without the sun's shadow: the shop signs' spot lights off as
    // well, then the sun's renderer light made anew as one that casts no shadow.
    for (LightObject* spot : spots) {
        spot->setLightIntensity(glm::vec3(0.0f));
    }
    Image const sunAlone = render("sun_alone");
    sun->setVisible(false);
    sun->init(gpu.renderer->getLightManager(), false);
    ASSERT_NE(sun->getLight(), nullptr);
    Image const shadowOff = render("sun_alone_without_shadow");

    NorvaneEngine::Scene::Camera* camera = NorvaneEngine::Scene::Camera::active_cam;
    ASSERT_NE(camera, nullptr);
    glm::mat4 const viewProjection = camera->getProjectionMatrix() * camera->getViewMatrix();
    // The mean of red, green and blue (0 to 255) over the pixels of a 1 m square of the ground around
    // a point (5 x 5 points 0.25 m apart), which evens out the joints of the paving. Empty when a
    // point of the square is not in view.
    auto patch = [&](Image const& image, glm::vec3 centre) -> std::optional<double> {
        double sum = 0.0;
        for (int i = -2; i <= 2; ++i) {
            for (int j = -2; j <= 2; ++j) {
                glm::vec3 const p = centre + glm::vec3(0.25f * float(i), 0.0f, 0.25f * float(j));
                glm::vec4 const clip = viewProjection * glm::vec4(p, 1.0f);
                if (clip.w <= 0.0f || std::fabs(clip.x) >= clip.w || std::fabs(clip.y) >= clip.w) {
                    return std::nullopt;
                }
                pipelinegputest::Pixel const at =
                    pipelinegputest::pixelOf(viewProjection, p, kWidth, kHeight);
                std::uint8_t const* c = image.at(std::min(at.x, kWidth - 1), std::min(at.y, kHeight - 1));
                sum += (double(c[0]) + double(c[1]) + double(c[2])) / 3.0;
            }
        }
        return sum / 25.0;
    };
    auto where = [&](glm::vec3 p) {
        pipelinegputest::Pixel const at = pipelinegputest::pixelOf(viewProjection, p, kWidth, kHeight);
        return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.z) +
               ") at pixel (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ")";
    };

    // Beside the lamp.
    LightObject* lamp = findLight(*scenario, kLamp);
    ASSERT_NE(lamp, nullptr) << kLamp;
    glm::vec3 const lampAt(lamp->getModelMatrix()[3]);
    glm::vec2 const poolXZ = glm::vec2(lampAt.x, lampAt.z) + kPoolOffset;
    glm::vec3 const pool(poolXZ.x, groundHeight(poolXZ), poolXZ.y);
    std::optional<double> const poolWith = patch(shipped, pool);
    std::optional<double> const poolWithout = patch(lampsOff, pool);
    ASSERT_TRUE(poolWith && poolWithout) << "the pavement beside the lamp is in view: " << where(pool);
    EXPECT_GT(*poolWith, *poolWithout + 8.0) << "the lamp lights the pavement " << where(pool);

    // In the building's shadow, and in the sun beside it.
    Object* building = findNode(*scenario, kBuilding);
    ASSERT_NE(building, nullptr) << kBuilding;
    glm::vec3 const sunDirection =
        glm::normalize(glm::mat3(sun->getModelMatrix()) * sun->getLightDirection());
    ASSERT_LT(sunDirection.y, -0.05f) << "the sun shines down";
    glm::vec3 const inside = glm::vec3(building->getModelMatrix()[3]) + kInsideBuilding;
    glm::vec3 const shadowed = inside + sunDirection * (-inside.y / sunDirection.y);
    ASSERT_EQ(groundHeight({shadowed.x, shadowed.z}), 0.0f) << "the shadow point is on the street";
    glm::vec3 const inTheSun = shadowed + glm::vec3(kToTheSun.x, 0.0f, kToTheSun.y);
    ASSERT_EQ(groundHeight({inTheSun.x, inTheSun.z}), 0.0f) << "the sunlit point is on the street";
    std::optional<double> const shadeWith = patch(sunAlone, shadowed);
    std::optional<double> const shadeWithout = patch(shadowOff, shadowed);
    std::optional<double> const sunlitWith = patch(sunAlone, inTheSun);
    std::optional<double> const sunlitWithout = patch(shadowOff, inTheSun);
    ASSERT_TRUE(shadeWith && shadeWithout) << "the shadow point is in view: " << where(shadowed);
    ASSERT_TRUE(sunlitWith && sunlitWithout) << "the sunlit point is in view: " << where(inTheSun);
    // The dark asphalt shows the sun as a few levels only; the shadow takes at least 15% of the light.
    EXPECT_LT(*shadeWith, 0.85 * *shadeWithout) << "the shadow darkens the street " << where(shadowed);
    EXPECT_LT(*shadeWith, 0.85 * *sunlitWith) << "the shadowed street " << where(shadowed)
                                              << " is darker than the sunlit street " << where(inTheSun);
    EXPECT_NEAR(*sunlitWith, *sunlitWithout, 1.0) << "nothing shadows the sunlit point " << where(inTheSun);
    EXPECT_GT(*shadeWithout, 0.9 * *sunlitWithout) << "without the shadow the two points are about as bright";
    pipelinegputest::expectNoErrors(log);
    // The scenario's lights and chunks go back to the renderer, whose shutdown frees the pipeline's pools.
    scenario.reset();
    gpu.renderer->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Pipelines, FrameLightsGpu, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.pipeline);
                         });

} // namespace
