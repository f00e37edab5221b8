// Lights and shadows on the device (lavapipe, validation on): a pipeline wired like the high-end one (light
// culler in "Light Routine", shadow routine alone in "Shadow Routine", z-prepass, opaque pass with lighting
// flags 5, translucent pass) renders a small scene of the test's own at 256 x 144, and the read-back image,
// the light tile buffer and the shadow routine's task threads are checked against the scene's geometry.
//
// The scene, seen from (0, 4, 6) looking at (0, 0, -6):
//   - a ground slab whose top is the plane y = 0 (it casts no shadow);
//   - two shadow-casting boxes on the ground, one near the camera (its sun shadow falls in the first
//     cascade) and one far (second cascade);
//   - two small floating slabs, each under one shadow-casting spot light pointing straight down;
//   - an upright panel facing the camera, lit only by a plain directional light that shines along -z
//     (which the ground, facing up, does not receive), with black background above its top edge;
//   - a translucent quad in front of the middle of the panel's top edge that shows the translucent
//     routine's blurred scene chain.
// Lights: one shadow-casting directional light (the sun, green, two cascades side by side on shadow
// texture 0), one plain directional light (grey, the panel's), 64 point lights (one red near the camera,
// 48 blue ones in a grid at the back, 15 blue ones outside the view), 4 spot lights (blue; two plain, two
// shadow-casting whose frusta sit side by side on shadow texture 1). Channels keep the lights apart on the
// ground: red only from the red light, green only from the sun, blue from the blue lights and the spots.
//
// The lit test effect shades exactly like shadeOnCpu below, so every ground probe is compared with the CPU
// shading of the ground point that the probe's pixel centre sees, with shadows from ray casts against the
// shadow-casting boxes.

#include "foundation/Frustum.h"
#include "gfx/ComputeNode.h"
#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/Light.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/renderpipeline/TranslucentRoutine.h"
#include "mwRenderer/src/renderpipeline/ZPrePassRoutine.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::Light;
using mwRenderer::SharedPtr;
using pipelinegputest::Pixel;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;
constexpr std::uint32_t kTileSize = 32;
constexpr std::uint32_t kTilesX = (kWidth + kTileSize - 1) / kTileSize;
constexpr std::uint32_t kTilesY = (kHeight + kTileSize - 1) / kTileSize;
constexpr std::uint32_t kTileBytes = 1040;
constexpr std::uint32_t kTileMaxLights = 256;
constexpr float kNear = 0.1f;
constexpr float kFar = 100.0f;
constexpr float kFovY = 1.04719755f; // 60 degrees
glm::vec3 const kEye(0.0f, 4.0f, 6.0f);
glm::vec3 const kTarget(0.0f, 0.0f, -6.0f);

// Two shadow textures of 2048 x 1024, each holding two 1024 x 1024 frusta side by side.
constexpr float kShadowWidth = 2048.0f;
constexpr float kShadowHeight = 1024.0f;
constexpr float kMaxShadowDistance = 30.0f;
constexpr float kCascadeBias = 0.0005f;
constexpr std::uint64_t kFrustumCount = 4; // two spot frusta, then the two cascades

// ---- scene geometry ----

enum BoxKind { Ground, Caster, Receiver, Translucent };

struct Box {
    char const* name;
    glm::vec3 min;
    glm::vec3 max;
    BoxKind kind; // Caster: prepass, opaque and shadow caster; Ground, Receiver: prepass and opaque
};

Box const kBoxes[] = {
    {"ground", {-20.0f, -0.2f, -40.0f}, {20.0f, 0.0f, 10.0f}, Ground},
    {"near occluder", {-3.0f, 0.0f, -1.0f}, {-2.0f, 1.5f, 0.0f}, Caster},
    {"far occluder", {1.0f, 0.0f, -14.0f}, {2.0f, 1.5f, -13.0f}, Caster},
    {"slab under spot 0", {-5.4f, 2.0f, -4.4f}, {-4.6f, 2.2f, -3.6f}, Caster},
    {"slab under spot 1", {4.6f, 2.0f, -6.4f}, {5.4f, 2.2f, -5.6f}, Caster},
    {"panel", {-8.0f, 0.0f, -8.2f}, {0.0f, 5.0f, -8.0f}, Receiver},
    // In front of the panel's top edge (y 5 at z -8 is seen at y 4.71 at z -4 from the eye).
    {"translucent quad", {-4.0f, 2.9f, -4.01f}, {-0.3f, 6.5f, -3.99f}, Translucent},
};
float const kPanelTop = 5.0f;
float const kPanelFront = -8.0f;

struct SceneLight {
    Light::LightType type;
    bool castsShadow;
    glm::vec3 position;
    float radius;
    glm::vec3 direction; // the direction the light travels
    glm::vec3 intensity;
    glm::vec2 falloff; // spot cosines (inner, outer)
};

glm::vec2 const kSpotCone(0.8660254f, 0.7880108f); // cos 30 degrees, cos 38 degrees

std::vector<SceneLight> makeSceneLights() {
    std::vector<SceneLight> lights;
    glm::vec3 const down(0.0f, -1.0f, 0.0f);
    // The sun, and the panel's light, which no upward-facing surface receives.
    lights.push_back({Light::Directional, true, {}, 0.0f, {0.6f, -1.0f, 0.6f}, {0.0f, 0.9f, 0.0f}, {}});
    lights.push_back({Light::Directional, false, {}, 0.0f, {0.0f, 0.0f, -1.0f}, {0.6f, 0.6f, 0.6f}, {}});
    // Point lights: the red one first.
    lights.push_back({Light::Point, false, {2.0f, 0.5f, 2.0f}, 2.0f, {}, {1.2f, 0.0f, 0.0f}, {}});
    for (int row = 0; row < 6; ++row) {
        for (int column = 0; column < 8; ++column) {
            lights.push_back({Light::Point,
                              false,
                              {-7.0f + 2.0f * float(column), 0.4f, -16.0f - 2.0f * float(row)},
                              1.2f,
                              {},
                              {0.0f, 0.0f, 0.8f},
                              {}});
        }
    }
    // Outside the view: behind the camera.
    for (int i = 0; i < 15; ++i) {
        lights.push_back(
            {Light::Point, false, {-7.0f + float(i), 0.4f, 20.0f}, 0.9f, {}, {0.0f, 0.0f, 0.8f}, {}});
    }
    // Spot lights: two shadow-casting ones over the slabs, then two plain ones at the sides.
    lights.push_back({Light::Spot, true, {-5.0f, 4.0f, -4.0f}, 7.0f, down, {0.0f, 0.0f, 1.8f}, kSpotCone});
    lights.push_back({Light::Spot, true, {5.0f, 4.0f, -6.0f}, 7.0f, down, {0.0f, 0.0f, 1.8f}, kSpotCone});
    lights.push_back({Light::Spot, false, {-9.0f, 3.0f, -12.0f}, 5.0f, down, {0.0f, 0.0f, 0.8f}, kSpotCone});
    lights.push_back({Light::Spot, false, {9.0f, 3.0f, -12.0f}, 5.0f, down, {0.0f, 0.0f, 0.8f}, kSpotCone});
    return lights;
}

glm::mat4 projectionMatrix() {
    return glm::perspective(kFovY, float(kWidth) / float(kHeight), kNear, kFar);
}

glm::mat4 viewMatrix() {
    return glm::lookAt(kEye, kTarget, glm::vec3(0.0f, 1.0f, 0.0f));
}

// Whether the segment o + t d, t in (t0, t1), passes through the box.
bool segmentHitsBox(glm::vec3 o, glm::vec3 d, float t0, float t1, Box const& box) {
    for (int a = 0; a < 3; ++a) {
        if (std::fabs(d[a]) < 1e-9f) {
            if (o[a] < box.min[a] || o[a] > box.max[a]) {
                return false;
            }
            continue;
        }
        float n = (box.min[a] - o[a]) / d[a];
        float f = (box.max[a] - o[a]) / d[a];
        if (n > f) {
            std::swap(n, f);
        }
        t0 = std::max(t0, n);
        t1 = std::min(t1, f);
        if (t0 >= t1) {
            return false;
        }
    }
    return true;
}

// Whether a shadow-casting box lies between p and the light.
bool occluded(SceneLight const& light, glm::vec3 p) {
    glm::vec3 const d =
        light.type == Light::Directional ? -glm::normalize(light.direction) : light.position - p;
    float const end = light.type == Light::Directional ? 1000.0f : 1.0f;
    for (Box const& box : kBoxes) {
        if (box.kind == Caster && segmentHitsBox(p, d, 1e-4f, end, box)) {
            return true;
        }
    }
    return false;
}

float smoothStep(float e0, float e1, float x) {
    float const t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// One light's contribution at p with normal n, ignoring shadows (the lit test effect's formulas).
glm::vec3 unshadowedContribution(SceneLight const& light, glm::vec3 p, glm::vec3 n) {
    if (light.type == Light::Directional) {
        return light.intensity * std::max(glm::dot(n, -glm::normalize(light.direction)), 0.0f);
    }
    glm::vec3 const toLight = light.position - p;
    float const d = glm::length(toLight);
    if (d >= light.radius || d <= 0.0f) {
        return glm::vec3(0.0f);
    }
    glm::vec3 const l = toLight / d;
    float cone = 1.0f;
    if (light.type == Light::Spot) {
        cone = smoothStep(light.falloff.y, light.falloff.x, glm::dot(l, -glm::normalize(light.direction)));
    }
    return light.intensity * (std::max(glm::dot(n, l), 0.0f) * (1.0f - d / light.radius) * cone);
}

glm::vec3 shadeOnCpu(std::vector<SceneLight> const& lights, glm::vec3 p, glm::vec3 n) {
    glm::vec3 sum(0.0f);
    for (SceneLight const& light : lights) {
        if (!light.castsShadow || !occluded(light, p)) {
            sum += unshadowedContribution(light, p, n);
        }
    }
    return sum;
}

// ---- light order as the light culler publishes it ----

bool sphereInView(mwMath::Frustum const& frustum, glm::vec3 c, float r, float margin) {
    for (glm::vec4 const& plane : frustum.planes) {
        glm::vec3 const n(plane);
        if (glm::dot(n, c) + plane.w <= -(r + margin) * glm::length(n)) {
            return false;
        }
    }
    return true;
}

// Index of each scene light in the light array (-1: not in it), in the order plain point, plain spot,
// plain directional, shadow-casting point, spot, directional; within a group in creation order, which is
// the order of the light manager's stores. Point and spot lights must be clearly inside or outside the
// view, so that the expectation does not hang on the culler's rounding.
std::vector<int> lightArrayIndices(std::vector<SceneLight> const& lights) {
    mwMath::Frustum frustum;
    frustum.calculateFromMatrix(projectionMatrix() * viewMatrix());
    std::vector<int> index(lights.size(), -1);
    int next = 0;
    for (bool shadow : {false, true}) {
        for (Light::LightType type : {Light::Point, Light::Spot, Light::Directional}) {
            for (std::size_t i = 0; i < lights.size(); ++i) {
                SceneLight const& l = lights[i];
                if (l.type != type || l.castsShadow != shadow) {
                    continue;
                }
                if (type != Light::Directional) {
                    bool const in = sphereInView(frustum, l.position, l.radius, -0.5f);
                    bool const out = !sphereInView(frustum, l.position, l.radius, 0.5f);
                    EXPECT_TRUE(in || out) << "light " << i << " lies on the edge of the view";
                    if (!in) {
                        continue;
                    }
                }
                index[i] = next++;
            }
        }
    }
    return index;
}

// ---- tiles ----

// View-space direction through a point of the render target, in pixels with a top-left origin.
glm::vec3 viewRay(glm::mat4 const& projection, float x, float y) {
    float const ndcX = 2.0f * x / float(kWidth) - 1.0f;
    float const ndcY = 1.0f - 2.0f * y / float(kHeight);
    return glm::vec3(ndcX / projection[0][0], ndcY / projection[1][1], -1.0f);
}

enum class TileRelation { Reaches, Misses, Unclear };

// Whether a view-space sphere reaches the frustum of tile (tx, ty). Reaches: some pixel ray of the tile
// passes through the sphere by a margin (any culler must list the light). Misses: the sphere lies outside
// one side plane or the depth range by a margin (no culler that tests spheres may list it).
TileRelation tileRelation(glm::mat4 const& projection, std::uint32_t tx, std::uint32_t ty, glm::vec3 c,
                          float r) {
    float const margin = 0.1f;
    float const x0 = float(tx * kTileSize);
    float const y0 = float(ty * kTileSize);
    float const x1 = float(std::min((tx + 1) * kTileSize, kWidth));
    float const y1 = float(std::min((ty + 1) * kTileSize, kHeight));
    glm::vec3 const corners[4] = {viewRay(projection, x0, y0), viewRay(projection, x1, y0),
                                  viewRay(projection, x1, y1), viewRay(projection, x0, y1)};
    glm::vec3 const middle = viewRay(projection, 0.5f * (x0 + x1), 0.5f * (y0 + y1));
    bool misses = -c.z + r < kNear - margin || -c.z - r > kFar + margin;
    for (int k = 0; k < 4; ++k) {
        glm::vec3 n = glm::normalize(glm::cross(corners[k], corners[(k + 1) % 4]));
        if (glm::dot(n, middle) < 0.0f) {
            n = -n;
        }
        misses = misses || glm::dot(n, c) < -(r + margin);
    }
    if (misses) {
        return TileRelation::Misses;
    }
    for (int sy = 0; sy < 5; ++sy) {
        for (int sx = 0; sx < 5; ++sx) {
            float const x = x0 + 0.5f + (x1 - x0 - 1.0f) * float(sx) / 4.0f;
            float const y = y0 + 0.5f + (y1 - y0 - 1.0f) * float(sy) / 4.0f;
            glm::vec3 const u = glm::normalize(viewRay(projection, x, y));
            float const t = glm::dot(c, u);
            glm::vec3 const closest = t * u;
            if (t > 0.0f && -closest.z > kNear + margin && -closest.z < kFar - margin &&
                glm::length(c - closest) < r - margin) {
                return TileRelation::Reaches;
            }
        }
    }
    return TileRelation::Unclear;
}

// ---- pixels ----

Pixel pixelOf(glm::vec3 p) {
    return pipelinegputest::pixelOf(projectionMatrix() * viewMatrix(), p, kWidth, kHeight);
}

// Screen row (fractional, top-left origin) of a world point.
float rowOf(glm::vec3 p) {
    glm::vec4 const clip = projectionMatrix() * viewMatrix() * glm::vec4(p, 1.0f);
    return (0.5f - clip.y / clip.w * 0.5f) * float(kHeight);
}

// The point of the plane y = 0 seen through the centre of a pixel.
glm::vec3 groundPointAtPixelCentre(Pixel pixel) {
    glm::mat4 const inverse = glm::inverse(projectionMatrix() * viewMatrix());
    float const ndcX = (float(pixel.x) + 0.5f) / float(kWidth) * 2.0f - 1.0f;
    float const ndcY = 1.0f - (float(pixel.y) + 0.5f) / float(kHeight) * 2.0f;
    glm::vec4 a = inverse * glm::vec4(ndcX, ndcY, -1.0f, 1.0f);
    glm::vec4 b = inverse * glm::vec4(ndcX, ndcY, 1.0f, 1.0f);
    glm::vec3 const o = glm::vec3(a) / a.w;
    glm::vec3 const d = glm::vec3(b) / b.w - o;
    return o + d * (-o.y / d.y);
}

// Nothing but the ground between the eye and p.
bool seenFromEye(glm::vec3 p) {
    for (Box const& box : kBoxes) {
        if (box.kind != Ground && segmentHitsBox(kEye, p - kEye, 0.0f, 1.0f, box)) {
            return false;
        }
    }
    return true;
}

// ---- the pipeline ----

class LightsShadowsPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    LightsShadowsPipeline() : DefaultRenderPipelineBase(kWidth, kHeight) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = mwRenderer::LIGHTING_INPUT_TILED_LIGHT_LISTS | mwRenderer::LIGHTING_INPUT_SHADOWS;

        // The shadow routine is configured before it is initialised: two shadow-casting spot lights
        // on texture 1, one directional light with two cascades on texture 0.
        shadow = new mwRenderer::ShadowMapRoutine(glm::vec2(kShadowWidth, kShadowHeight), 2,
                                                  mwRenderer::ShadowMapRoutine::DepthOnly, false,
                                                  MW_CULL_MODE_BACK);
        mwRenderer::ShadowMapFrustumDistribution const spots[2] = {{0, 0, 1024, 1024, 1},
                                                                   {1024, 0, 1024, 1024, 1}};
        mwRenderer::ShadowMapFrustumDistribution const cascades[2] = {{0, 0, 1024, 1024, 0},
                                                                      {1024, 0, 1024, 1024, 0}};
        mwRenderer::SpotLightDistribution spotDistributions[2] = {{&spots[0]}, {&spots[1]}};
        mwRenderer::DirectionalLightDistribution directional{cascades, 2};
        atlasAccepted = shadow->setupShadowAtlas(0, nullptr, 2, spotDistributions, 1, &directional);
        mwRenderer::ShadowMapCascadedProjector& projector = shadow->getAtlas().cascadedProjectors[0];
        projector.maxShadowDistance = kMaxShadowDistance;
        for (std::uint64_t c = 0; c < 2; ++c) {
            projector.setShadowDepthBiasParams(c, kCascadeBias, 0.0f, 0.0f);
        }

        culler = new mwRenderer::ClusteredLightCullerRoutine(getRenderer()->getLightManager(), shadow, false,
                                                             2048);
        zPrePass = new mwRenderer::ZPrePassRoutine(MW_FORMAT_D32_FLOAT);
        opaque =
            new mwRenderer::OpaqueRoutine(MW_FORMAT_RGBA8_UNORM, mwRenderer::OpaqueRoutine::DepthColor, true);
        translucent = new mwRenderer::TranslucentRoutine(MW_FORMAT_RGBA8_UNORM, {true, true, true});
        addPipelineStageGroup("Light Routine", culler);
        addPipelineStageGroup("Shadow Routine", shadow);
        addPipelineStageGroup("ZPrePass Routine", zPrePass);
        addPipelineStageGroup("Opaque Routine", opaque);
        addPipelineStageGroup("Translucent Routine", translucent);
        addRenderSetHandler(shadow, "SHADOWCASTER");
        addRenderSetHandler(zPrePass, "ZPREPASS");
        addRenderSetHandler(opaque, "OPAQUE");
        addRenderSetHandler(translucent, "TRANSLUCENT");

        defineDependency(culler, Sem::LightData, opaque, Sem::LightData);
        defineDependency(shadow, Sem::ShadowMap, opaque, Sem::ShadowMap);
        defineDependency(culler, Sem::LightData, translucent, Sem::LightData);
        defineDependency(shadow, Sem::ShadowMap, translucent, Sem::ShadowMap);
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), zPrePass, Sem::Depth, 0);
        defineDependency(zPrePass, Sem::Depth, opaque, Sem::Depth);
        defineDependency(mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 1.0f), opaque, Sem::Color, 0);
        defineDependency(opaque, Sem::Depth, translucent, Sem::Depth);
        defineDependency(opaque, Sem::Color, translucent, Sem::Color);
    }

    // The final image: the translucent routine's colour target, which the opaque pass shares.
    mtl::Texture* colorTexture() const {
        return mwGetRenderNodeImageSlotDefinition(translucent->getRenderNode(),
                                                  mwRenderer::TranslucentRoutine::kColorSlot)
            .view->texture.get();
    }
    // The light tile buffer the culler writes.
    MwBufferSlotResource tileBuffer() const {
        return mwGetComputeNodeBufferSlotDefinition(culler->getComputeNode(), 0);
    }

    mwRenderer::ClusteredLightCullerRoutine* culler = nullptr;
    mwRenderer::ShadowMapRoutine* shadow = nullptr;
    mwRenderer::ZPrePassRoutine* zPrePass = nullptr;
    mwRenderer::OpaqueRoutine* opaque = nullptr;
    mwRenderer::TranslucentRoutine* translucent = nullptr;
    bool atlasAccepted = false;
};

class LightsShadowsGpu : public renderertest::ShaderCacheGpuTest {
protected:
    LightsShadowsGpu() : ShaderCacheGpuTest("mw_lights_shadows_gpu_") {}
};

TEST_F(LightsShadowsGpu, ShadowsLightListsBlurAndShadowTasksMatchTheSceneGeometry) {
    gfxtest::Watchdog watchdog("lights and shadows scene", std::chrono::seconds(240));
    gfxtest::LogCapture log;

    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    mwRenderer::Renderer* renderer = gpu.renderer.get();
    ASSERT_TRUE(gpu.createEffects("lights_shadows", cache)) << log.text();
    ASSERT_EQ(std::uint32_t(gpu.effect("litShadowed")->getEffectFlags()),
              std::uint32_t(mwRenderer::Effect::EFFECT_FLAG_DIRECT_LIGHTING |
                            mwRenderer::Effect::EFFECT_FLAG_SHADOWS));
    ASSERT_EQ(std::uint32_t(gpu.effect("sceneChain")->getEffectFlags()), 0u);

    std::vector<SceneLight> const sceneLights = makeSceneLights();
    ASSERT_EQ(std::count_if(sceneLights.begin(), sceneLights.end(),
                            [](SceneLight const& l) { return l.type == Light::Point; }),
              64);
    std::vector<Light*> handles;
    for (SceneLight const& l : sceneLights) {
        Light* light = renderer->getLightManager()->createLight(l.type, l.castsShadow);
        light->setPositionAndRadius(glm::vec4(l.position, l.radius));
        light->setDirection(l.direction);
        light->setIntensity(l.intensity);
        if (l.type == Light::Spot) {
            light->setSpotLightCosineFalloff(l.falloff);
        }
        handles.push_back(light);
    }

    LightsShadowsPipeline pipeline;
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();
    ASSERT_TRUE(pipeline.atlasAccepted);

    SharedPtr<mwRenderer::Material> prepass = gpu.material("zPrePass", "ZPREPASS");
    SharedPtr<mwRenderer::Material> caster = gpu.material("shadowCaster", "SHADOWCASTER");
    SharedPtr<mwRenderer::Material> lit = gpu.material("litShadowed", "OPAQUE");
    SharedPtr<mwRenderer::Material> chain = gpu.material("sceneChain", "TRANSLUCENT");

    std::vector<pipelinegputest::Box> placed;
    for (Box const& box : kBoxes) {
        std::vector<SharedPtr<mwRenderer::Material>> materials;
        switch (box.kind) {
        case Caster:
            materials = {prepass, lit, caster};
            break;
        case Ground:
        case Receiver:
            materials = {prepass, lit};
            break;
        case Translucent:
            materials = {chain};
            break;
        }
        placed.push_back({0.5f * (box.min + box.max), box.max - box.min, materials});
    }
    SharedPtr<mwRenderer::Mesh> cube =
        gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    mwRenderer::StaticRenderChunk* chunk = pipelinegputest::placeBoxes(*renderer, cube, placed);

    glm::mat4 const projection = projectionMatrix();
    mwRenderer::ViewSetup view = pipelinegputest::cameraView(projection, viewMatrix(), kEye, kNear, kFar);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    gpu.runFrames(context);

    pipelinegputest::Image const pixels =
        pipelinegputest::readImage(device.get(), pipeline.colorTexture(), kWidth, kHeight);
    ASSERT_EQ(pixels.bytes.size(), kWidth * kHeight * 4u);
    int const tolerance = 3;

    // (a), (b): ground probes against the CPU shading of the ground point each probe's pixel centre
    // sees. Each probe also says which light it is about and what the geometry makes of that light
    // there, so that the comparison means what its name says.
    std::size_t const sun = 0;
    std::size_t const red = 2;
    std::size_t const spot0 = 2 + 64;
    std::size_t const spot1 = spot0 + 1;
    std::size_t const blueGridLight = 2 + 1 + 5; // column 5 (x 3), row 0 (z -16)
    enum Expect { Shadowed, Lit, OutOfReach };
    struct Probe {
        char const* what;
        glm::vec3 at;
        std::size_t light;
        Expect expect;
    };
    // The sun travels along (0.6, -1, 0.6): a box of height h shadows the ground up to (0.6 h, 0.6 h)
    // beyond its footprint, so the near box (x -3..-2, z -1..0, h 1.5) shadows (-1.6, 0.3), while
    // (-0.6, 0.3) would need a box 2.3 high; the far box (x 1..2, z -14..-13) likewise shadows
    // (2.4, -13.2) and not (3.4, -13.2). The near probes lie about 6.6 deep in the view (first cascade,
    // which ends at 8.9), the far ones about 19 (second cascade). A spot light 4 above the ground
    // shadows, through a slab 2 to 2.2 high and 0.8 wide right below it, a square of about 1.6 around
    // its foot; 1.7 from its foot the ground is inside its inner cone (30 degrees) and unshadowed. The
    // red light (radius 2) is 0.5 above (2, 0, 2): it reaches the ground up to 1.94 from that point.
    Probe const probes[] = {
        {"sun shadow of the near box (first cascade)", {-1.6f, 0.0f, 0.3f}, sun, Shadowed},
        {"sunlit ground beside the near box's shadow", {-0.6f, 0.0f, 0.3f}, sun, Lit},
        {"sunlit ground in front of the near box's shadow", {-1.6f, 0.0f, 1.6f}, sun, Lit},
        {"sun shadow of the far box (second cascade)", {2.4f, 0.0f, -13.2f}, sun, Shadowed},
        {"sunlit ground beside the far box's shadow", {3.4f, 0.0f, -13.2f}, sun, Lit},
        {"red light's spot on the ground", {2.0f, 0.0f, 2.0f}, red, Lit},
        {"ground just outside the red light's radius", {4.1f, 0.0f, 2.0f}, red, OutOfReach},
        {"shadow of the slab under spot light 0", {-5.0f, 0.0f, -4.0f}, spot0, Shadowed},
        {"ground lit by spot light 0 beside the slab's shadow", {-5.0f, 0.0f, -2.3f}, spot0, Lit},
        {"shadow of the slab under spot light 1", {5.0f, 0.0f, -6.0f}, spot1, Shadowed},
        {"ground lit by spot light 1 beside the slab's shadow", {5.0f, 0.0f, -4.3f}, spot1, Lit},
        {"ground under a blue point light of the grid", {3.0f, 0.0f, -16.0f}, blueGridLight, Lit},
    };
    glm::vec3 const up(0.0f, 1.0f, 0.0f);
    for (Probe const& probe : probes) {
        Pixel const p = pixelOf(probe.at);
        ASSERT_LT(p.x, kWidth) << probe.what;
        ASSERT_LT(p.y, kHeight) << probe.what;
        glm::vec3 const seen = groundPointAtPixelCentre(p);
        ASSERT_TRUE(seenFromEye(seen)) << probe.what;
        SceneLight const& light = sceneLights[probe.light];
        glm::vec3 const alone = unshadowedContribution(light, seen, up);
        float const strength = std::max({alone.r, alone.g, alone.b});
        switch (probe.expect) {
        case Shadowed:
            ASSERT_TRUE(occluded(light, seen)) << probe.what;
            ASSERT_GT(strength, 0.3f) << probe.what;
            break;
        case Lit:
            ASSERT_FALSE(occluded(light, seen)) << probe.what;
            ASSERT_GT(strength, 0.3f) << probe.what;
            break;
        case OutOfReach:
            ASSERT_GT(glm::length(light.position - seen), light.radius) << probe.what;
            break;
        }
        glm::vec3 const expected = shadeOnCpu(sceneLights, seen, up);
        for (int c = 0; c < 3; ++c) {
            ASSERT_LT(expected[c], 1.0f) << probe.what << ": the expectation would saturate";
        }
        pipelinegputest::expectPixel(pixels, p, expected, tolerance, probe.what);
    }

    // The two sun shadows fall in different cascades: the first ends at split 0 of the projector's
    // default splits times the shadow distance (the view is deeper than that).
    glm::vec2 splits[2];
    mwRenderer::ShadowMapCascadedProjector::generateSplits(2, 0.5f, splits);
    float const firstCascadeEnd = splits[0].y * kMaxShadowDistance;
    auto depthBeyondNear = [](glm::vec3 p) { return -(viewMatrix() * glm::vec4(p, 1.0f)).z - kNear; };
    EXPECT_LT(depthBeyondNear(probes[0].at), firstCascadeEnd - 1.0f);
    EXPECT_GT(depthBeyondNear(probes[3].at), firstCascadeEnd + 1.0f);
    EXPECT_LT(depthBeyondNear(probes[3].at), kMaxShadowDistance - 1.0f);

    // (b): every tile's list against the CPU. A light that clearly reaches a tile must be listed, one
    // that clearly misses it must not be; lights near a tile's edge may be either. Every listed index
    // must be a point or spot light of the light array, once.
    std::vector<int> const arrayIndex = lightArrayIndices(sceneLights);
    int const lightArraySize = *std::max_element(arrayIndex.begin(), arrayIndex.end()) + 1;
    MwBufferSlotResource const tiles = pipeline.tileBuffer();
    ASSERT_NE(tiles.buffer, nullptr);
    ASSERT_GE(tiles.size, std::uint64_t(kTilesX) * kTilesY * kTileBytes);
    std::vector<std::uint8_t> const tileBytes =
        gfxtest::readBuffer(device.get(), tiles.buffer->buffer, tiles.offset, kTilesX * kTilesY * kTileBytes);
    glm::mat4 const view4 = viewMatrix();
    std::set<std::size_t> reachedSomewhere;
    Pixel const redSpot = pixelOf({2.0f, 0.0f, 2.0f});
    std::uint32_t const redTile = redSpot.x / kTileSize + (redSpot.y / kTileSize) * kTilesX;
    for (std::uint32_t ty = 0; ty < kTilesY; ++ty) {
        for (std::uint32_t tx = 0; tx < kTilesX; ++tx) {
            std::uint32_t const tile = tx + ty * kTilesX;
            std::uint32_t record[kTileBytes / 4];
            std::memcpy(record, &tileBytes[std::size_t(tile) * kTileBytes], kTileBytes);
            ASSERT_LE(record[0], kTileMaxLights) << "tile " << tile;
            std::set<std::uint32_t> const listed(record + 4, record + 4 + record[0]);
            EXPECT_EQ(listed.size(), record[0]) << "tile " << tile << " lists a light twice";
            for (std::size_t i = 0; i < sceneLights.size(); ++i) {
                SceneLight const& l = sceneLights[i];
                if (l.type == Light::Directional) {
                    EXPECT_EQ(listed.count(std::uint32_t(arrayIndex[i])), 0u)
                        << "tile " << tile << " lists directional light " << i;
                    continue;
                }
                if (arrayIndex[i] < 0) {
                    continue;
                }
                glm::vec3 const c = glm::vec3(view4 * glm::vec4(l.position, 1.0f));
                TileRelation const relation = tileRelation(projection, tx, ty, c, l.radius);
                bool const isListed = listed.count(std::uint32_t(arrayIndex[i])) != 0;
                if (relation == TileRelation::Reaches) {
                    reachedSomewhere.insert(i);
                    EXPECT_TRUE(isListed) << "tile (" << tx << ", " << ty << ") misses light " << i
                                          << " (light array index " << arrayIndex[i] << ")";
                } else if (relation == TileRelation::Misses) {
                    EXPECT_FALSE(isListed) << "tile (" << tx << ", " << ty << ") lists light " << i
                                           << " (light array index " << arrayIndex[i] << "), which misses it";
                }
            }
            for (std::uint32_t index : listed) {
                EXPECT_LT(int(index), lightArraySize) << "tile " << tile;
            }
            if (tile == redTile) {
                EXPECT_EQ(listed.count(std::uint32_t(arrayIndex[red])), 1u) << "the red light's own tile";
            }
        }
    }
    // The lists were put to the test: the red light, both shadow-casting spot lights (whose light array
    // indices come after the plain directional light's) and lights of the blue grid reach some tile.
    EXPECT_EQ(reachedSomewhere.count(red), 1u);
    EXPECT_EQ(reachedSomewhere.count(spot0), 1u);
    EXPECT_EQ(reachedSomewhere.count(spot1), 1u);
    EXPECT_EQ(reachedSomewhere.count(blueGridLight), 1u);

    // (c): the panel's top edge against the black background. Outside the translucent quad it is sharp;
    // inside, the quad shows level 1 of the routine's chain, a quarter of the render size. Bilinear
    // sampling of that level alone would spread the step over about 4 rows, with steps of a quarter of
    // its height; the 15-tap blur spreads it over more than twice as many rows in smaller steps.
    float const edgeRow = rowOf({-4.0f, kPanelTop, kPanelFront});
    Box const& quad = kBoxes[6];
    Pixel const quadTopLeft = pixelOf({quad.min.x, quad.max.y, quad.max.z});
    Pixel const quadBottomRight = pixelOf({quad.max.x, quad.min.y, quad.max.z});
    std::uint32_t const inside = (quadTopLeft.x + quadBottomRight.x) / 2;
    std::uint32_t const outside = pixelOf({-7.0f, kPanelTop, kPanelFront}).x;
    int const above = int(std::floor(edgeRow - 0.5f)); // the last row whose centre is above the edge
    int const reach = 12;
    ASSERT_LT(outside + 4, quadTopLeft.x);
    ASSERT_LT(quadTopLeft.y + reach + 2, std::uint32_t(above));
    ASSERT_GT(quadBottomRight.y, std::uint32_t(above + reach + 2));
    // The panel's light falls straight on its front; nothing else reaches it.
    int const panel = int(std::lround(0.6f * 255.0f));
    auto green = [&](std::uint32_t x, int y) { return int(pixels.at(x, std::uint32_t(y))[1]); };
    EXPECT_NEAR(green(outside, above), 0, tolerance) << "above the edge, outside the quad";
    EXPECT_NEAR(green(outside, above + 1), panel, tolerance) << "below the edge, outside the quad";
    EXPECT_NEAR(green(inside, above - reach), 0, 2 * tolerance) << "far above the edge, in the quad";
    EXPECT_NEAR(green(inside, above + 1 + reach), panel, 2 * tolerance) << "far below the edge, in the quad";
    int largestStep = 0;
    int rampRows = 0; // rows between 5 % and 95 % of the step
    for (int y = above - reach; y <= above + 1 + reach; ++y) {
        int const value = green(inside, y);
        rampRows += value * 20 > panel && value * 20 < panel * 19 ? 1 : 0;
        if (y <= above + reach) {
            int const step = green(inside, y + 1) - value;
            EXPECT_GE(step, -tolerance) << "row " << y << ": the ramp turns back";
            largestStep = std::max(largestStep, step);
        }
    }
    EXPECT_LT(largestStep, panel / 5) << "the edge behind the quad is not blurred";
    EXPECT_GE(rampRows, 8) << "the edge behind the quad is not blurred";
    EXPECT_GT(green(inside, above), panel / 8) << "just above the edge, in the quad";
    EXPECT_LT(green(inside, above + 1), panel * 7 / 8) << "just below the edge, in the quad";

    // (d): the shadow routine's last update wrote all four frusta (two spot lights and two cascades of
    // the sun), on this thread: a frame this small is not handed to the workers.
    std::vector<std::thread::id> const& threads = pipeline.shadow->getLastTaskThreads();
    ASSERT_EQ(threads.size(), kFrustumCount);
    for (std::size_t f = 0; f < threads.size(); ++f) {
        EXPECT_EQ(threads[f], std::this_thread::get_id()) << "frustum " << f;
    }

    pipelinegputest::expectNoErrors(log);

    renderer->deallocateRenderChunk(chunk);
    for (Light* light : handles) {
        renderer->getLightManager()->destroyLight(light);
    }
    renderer->shutdown();
    placed.clear();
    cube.reset();
    prepass.reset();
    caster.reset();
    lit.reset();
    chain.reset();
    gpu.release();
}

} // namespace
