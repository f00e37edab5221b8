// The shadow map routine on the device (lavapipe, validation on): a pipeline built on
// DefaultRenderPipelineBase with the shadow routine alone draws one shadow-caster box into the two
// cascades of a directional light (side by side on shadow texture 0) and the frustum of a spot light (a
// rectangle inside shadow texture 1), in both recorder modes. The shadow textures are read back: where
// the box projects, the depth is below 1 (for the spot light the depth of the box's top face, mapped to
// [0, 1]); everywhere else in each texture, inside and outside the frusta's rectangles, it stays 1.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;
constexpr std::uint32_t kShadowWidth = 512;
constexpr std::uint32_t kShadowHeight = 256;

// Texture 0: the two cascades side by side; texture 1: the spot light's frustum in a rectangle of it.
constexpr mwRenderer::ShadowMapFrustumDistribution kCascades[2] = {{0, 0, 256, 256, 0},
                                                                   {256, 0, 256, 256, 0}};
constexpr mwRenderer::ShadowMapFrustumDistribution kSpot = {160, 64, 128, 128, 1};

class ShadowPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    explicit ShadowPipeline(bool dynamicViewports)
        : DefaultRenderPipelineBase(kWidth, kHeight), dynamicViewports_(dynamicViewports) {
        directional.addEntry(0, 1);
        directional.directionIntensityFalloff[0].direction = glm::normalize(glm::vec3(0.4f, -1.0f, 0.3f));
        spots.addEntry(1, 1);
        spots.positionAndRadius[0] = glm::vec4(0.0f, 4.0f, 0.0f, 12.0f);
        spots.directionIntensityFalloff[0].direction = glm::vec3(0.0f, -1.0f, 0.0f);
        spots.directionIntensityFalloff[0].falloff =
            glm::vec2(std::cos(glm::radians(30.0f)), std::cos(glm::radians(40.0f)));
    }

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        shadow = new mwRenderer::ShadowMapRoutine(glm::vec2(kShadowWidth, kShadowHeight), 2,
                                                  mwRenderer::ShadowMapRoutine::DepthOnly, dynamicViewports_,
                                                  MW_CULL_MODE_BACK);
        mwRenderer::SpotLightDistribution const spot{&kSpot};
        mwRenderer::DirectionalLightDistribution const sun{kCascades, 2};
        shadow->setupShadowAtlas(0, nullptr, 1, &spot, 1, &sun);
        mwRenderer::ShadowMapCascadedProjector& cascades = shadow->getAtlas().cascadedProjectors[0];
        glm::vec2 splits[2];
        mwRenderer::ShadowMapCascadedProjector::generateSplits(2, 0.5f, splits);
        cascades.setSplitPoints(splits);
        cascades.maxShadowDistance = 20.0f;
        cascades.lightSpaceDepthExtension = 20.0f;
        addPipelineStageGroup("Shadow Routine", shadow);
        addRenderSetHandler(shadow, "SHADOWCASTER");
    }

    // The light handler's request, before the routines update.
    void updateInternal(mwRenderer::RenderRoutineUpdateContext const& context) override {
        DefaultRenderPipelineBase::updateInternal(context);
        std::uint64_t const first = 0;
        mwRenderer::ShadowMapUpdateData data;
        data.lightIndices[1] = &first;
        data.lightIndices[2] = &first;
        data.lightData[1] = &spots;
        data.lightData[2] = &directional;
        data.answers[1] = &spotAnswer;
        data.answers[2] = &sunAnswer;
        data.counts[1] = 1;
        data.counts[2] = 1;
        shadow->updateShadowMapDataForLights(data);
    }

    mtl::Texture* shadowTexture(std::uint64_t t) const {
        return mwGetRenderNodeImageSlotDefinition(shadow->getRenderNodes()[t], 0).view->texture.get();
    }

    mwRenderer::ShadowMapRoutine* shadow = nullptr;
    mwRenderer::LightData directional;
    mwRenderer::LightData spots;
    mwRenderer::ShadowMapUpdateData::ShadowMapIndices sunAnswer;
    mwRenderer::ShadowMapUpdateData::ShadowMapIndices spotAnswer;

private:
    bool dynamicViewports_;
};

class ShadowRoutineGpu : public renderertest::ShaderCacheGpuTest {
protected:
    ShadowRoutineGpu() : ShaderCacheGpuTest("mw_shadow_routine_gpu_") {}
};

TEST_F(ShadowRoutineGpu, DrawsTheCasterIntoEachFrustumAndNothingElsewhere) {
    gfxtest::Watchdog watchdog("shadow routine draws a caster into three frusta");
    for (bool dynamicViewports : {false, true}) {
        SCOPED_TRACE(dynamicViewports ? "dynamic viewports" : "baked viewports");
        gfxtest::LogCapture log;

        pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
        ASSERT_TRUE(gpu.createEffects("shadow", cache)) << log.text();

        ShadowPipeline pipeline(dynamicViewports);
        ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();

        SharedPtr<mwRenderer::Material> caster = gpu.material("shadowCaster", "SHADOWCASTER");
        SharedPtr<mwRenderer::Mesh> cube =
            gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
        mwRenderer::StaticRenderChunk* chunk =
            pipelinegputest::placeBoxes(*gpu.renderer, cube, {{glm::vec3(0.0f), glm::vec3(1.0f), {caster}}});

        glm::mat4 const projection =
            glm::perspective(glm::radians(60.0f), float(kWidth) / float(kHeight), 0.1f, 100.0f);
        glm::vec3 const eye(0.0f, 2.0f, 5.0f);
        mwRenderer::ViewSetup view = pipelinegputest::cameraView(
            projection, glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0, 1, 0)), eye, 0.1f, 100.0f);
        mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
        gpu.runFrames(context);

        mwRenderer::ShadowMapRoutine const& shadow = *pipeline.shadow;
        EXPECT_EQ(pipeline.spotAnswer.firstFrustum, 0u);
        EXPECT_EQ(pipeline.spotAnswer.frustumCount, 1u);
        EXPECT_EQ(pipeline.sunAnswer.firstFrustum, 1u);
        EXPECT_EQ(pipeline.sunAnswer.frustumCount, 2u);
        ASSERT_EQ(shadow.getLastTaskThreads().size(), 3u);
        // One box in three frusta is far too little to hand to a worker: the updating thread did it all.
        for (std::thread::id const& id : shadow.getLastTaskThreads()) {
            EXPECT_EQ(id, std::this_thread::get_id());
        }

        // The read-back below needs each node's own image.
        ASSERT_NE(pipeline.shadowTexture(0), pipeline.shadowTexture(1));
        std::vector<std::vector<float>> depths;
        for (std::uint64_t t = 0; t < 2; ++t) {
            std::vector<std::uint8_t> const bytes =
                gfxtest::readTexture(device.get(), pipeline.shadowTexture(t), 0, 0);
            ASSERT_EQ(bytes.size(), kShadowWidth * kShadowHeight * 4u);
            depths.emplace_back(kShadowWidth * kShadowHeight);
            std::memcpy(depths.back().data(), bytes.data(), bytes.size());
        }

        // Per frustum, the texels the box covers: the box of its corners' projections, in pixels.
        struct Covered {
            std::uint64_t texture;
            int x0, y0, x1, y1; // inclusive pixel bounds, widened by one
        };
        std::vector<Covered> covered;
        mwRenderer::ShadowAtlas const& atlas = shadow.getAtlas();
        for (std::uint64_t f = 0; f < 3; ++f) {
            SCOPED_TRACE(testing::Message() << "frustum " << f);
            mwRenderer::ShadowMapFrustumDistribution const& d = atlas.distributions[f];
            glm::mat4 const caster = atlas.getFrustumMatrices(f).caster;
            glm::vec2 lo(1e9f), hi(-1e9f);
            for (int c = 0; c < 8; ++c) {
                glm::vec4 const corner((c & 1) ? 0.5f : -0.5f, (c & 2) ? 0.5f : -0.5f, (c & 4) ? 0.5f : -0.5f,
                                       1.0f);
                glm::vec4 const clip = caster * corner;
                ASSERT_GT(clip.w, 0.0f);
                glm::vec3 const ndc = glm::vec3(clip) / clip.w;
                ASSERT_LT(std::fabs(ndc.x), 1.0f) << "the box lies inside the frustum";
                ASSERT_LT(std::fabs(ndc.y), 1.0f) << "the box lies inside the frustum";
                ASSERT_GT(ndc.z, 0.0f);
                ASSERT_LT(ndc.z, 1.0f);
                // NDC y = 1 is the top row of the rectangle.
                glm::vec2 const pixel(float(d.x) + (ndc.x * 0.5f + 0.5f) * float(d.width),
                                      float(d.y) + (0.5f - ndc.y * 0.5f) * float(d.height));
                lo = glm::min(lo, pixel);
                hi = glm::max(hi, pixel);
            }
            Covered const box{d.textureIndex, int(std::floor(lo.x)) - 1, int(std::floor(lo.y)) - 1,
                              int(std::floor(hi.x)) + 1, int(std::floor(hi.y)) + 1};
            covered.push_back(box);
            std::vector<float> const& depth = depths[d.textureIndex];
            int const cx = (box.x0 + box.x1) / 2;
            int const cy = (box.y0 + box.y1) / 2;
            float const centre = depth[std::size_t(cy) * kShadowWidth + std::size_t(cx)];
            EXPECT_LT(centre, 1.0f) << "at the box's projection (" << cx << ", " << cy << ")";
            EXPECT_GT(centre, 0.0f);
            if (f == 0) {
                // The spot light (near 0.01, far 12) looks straight down at the top face, 3.5 away: a
                // perspective depth in [0, 1] of far (d - near) / (d (far - near)).
                float const n = 0.01f;
                float const r = 12.0f;
                float const d = 3.5f;
                EXPECT_NEAR(centre, r * (d - n) / (d * (r - n)), 1e-4f);
            }
        }

        // Every texel outside the boxes the caster covers keeps the clear value, inside and outside the
        // frusta's rectangles.
        for (std::uint64_t t = 0; t < 2; ++t) {
            std::uint64_t wrong = 0;
            std::uint64_t coveredTexels = 0;
            for (int y = 0; y < int(kShadowHeight); ++y) {
                for (int x = 0; x < int(kShadowWidth); ++x) {
                    bool inside = false;
                    for (Covered const& c : covered) {
                        inside |= c.texture == t && x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1;
                    }
                    float const value = depths[t][std::size_t(y) * kShadowWidth + std::size_t(x)];
                    if (inside) {
                        coveredTexels += value < 1.0f ? 1 : 0;
                    } else if (value != 1.0f) {
                        if (wrong++ < 5) {
                            ADD_FAILURE()
                                << "texture " << t << " texel (" << x << ", " << y << ") holds " << value;
                        }
                    }
                }
            }
            EXPECT_EQ(wrong, 0u) << "texture " << t;
            EXPECT_GT(coveredTexels, 0u) << "texture " << t;
        }

        pipelinegputest::expectNoErrors(log);

        gpu.renderer->deallocateRenderChunk(chunk);
        gpu.renderer->shutdown();
        caster.reset();
        cube.reset();
        gpu.release();
    }
}

} // namespace
