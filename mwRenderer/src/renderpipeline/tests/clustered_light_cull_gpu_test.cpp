// The clustered light culler on the device (lavapipe, validation on): a pipeline holding only the culler
// routine runs through the renderer at 200 x 120 (a partial last tile column and row) with a handful of
// point and spot lights at known view-space positions, and the tile buffer read back is checked tile by
// tile against a reference on the CPU:
//   - every light whose sphere meets a ray through the tile's pixel area between the near and far planes
//     is listed (rays on a fine grid that includes the tile's edges);
//   - no light whose sphere, grown by a margin, lies outside one of the tile's frustum planes is listed;
//   - entries are light-array indices of point and spot lights, each once.
// Both variants (storage and uniform cull data) and two work-group sizes (64 and 7) give the same lists.

#include "gfx/ComputeNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using mwRenderer::SharedPtr;

constexpr std::uint32_t kWidth = 200;
constexpr std::uint32_t kHeight = 120;
constexpr std::uint32_t kTilesX = 7; // the last column is 8 pixels wide
constexpr std::uint32_t kTilesY = 4; // the last row is 24 pixels high
constexpr std::uint32_t kTileWords = 1040 / 4;
constexpr float kFovY = 1.0471976f; // 60 degrees
constexpr float kNear = 0.1f;
constexpr float kFar = 50.0f;
constexpr glm::vec3 kCamera(1.0f, 0.5f, 3.0f);

class CullerPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    CullerPipeline(mwRenderer::LightManager* lights, bool uniformVariant)
        : DefaultRenderPipelineBase(kWidth, kHeight), lights_(lights), uniformVariant_(uniformVariant) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        culler = new mwRenderer::ClusteredLightCullerRoutine(lights_, nullptr, uniformVariant_, 64);
        addPipelineStageGroup("Light Routine", culler);
    }

    mwRenderer::ClusteredLightCullerRoutine* culler = nullptr;

private:
    mwRenderer::LightManager* lights_;
    bool uniformVariant_;
};

struct SceneLight {
    char const* what;
    mwRenderer::Light::LightType type;
    bool castsShadows;
    float pixelX, pixelY; // where the centre projects to
    float depth;          // distance in front of the camera
    float radius;
};

// The view-space centre of a light that projects to the pixel at the depth.
glm::vec3 viewPosition(SceneLight const& l) {
    float const aspect = float(kWidth) / float(kHeight);
    float const t = std::tan(kFovY / 2);
    float const ndcX = 2.0f * l.pixelX / kWidth - 1.0f;
    float const ndcY = 1.0f - 2.0f * l.pixelY / kHeight;
    return {ndcX * t * aspect * l.depth, ndcY * t * l.depth, -l.depth};
}

SceneLight const kLights[] = {
    {"centre", mwRenderer::Light::Point, false, 100, 60, 10.0f, 1.0f},
    {"partial corner tile", mwRenderer::Light::Spot, false, 197, 115, 8.0f, 0.2f},
    {"partial column edge", mwRenderer::Light::Point, false, 191, 40, 5.0f, 0.1f},
    {"large on the left", mwRenderer::Light::Point, false, 10, 60, 6.0f, 3.0f},
    {"small and far", mwRenderer::Light::Spot, false, 100, 20, 30.0f, 0.5f},
    {"close to the near plane", mwRenderer::Light::Point, false, 50, 90, 0.3f, 0.25f},
    {"shadow-casting spot", mwRenderer::Light::Spot, true, 150, 70, 4.0f, 0.6f},
    {"shadow-casting point on a tile corner", mwRenderer::Light::Point, true, 64, 32, 12.0f, 0.4f},
};

struct Sphere {
    std::uint32_t lightIndex;
    glm::dvec3 centre;
    double radius;
};

// Planes of the tile's part of the view frustum (view space, unit normals, inside >= 0), from the
// projection with depth mapped to [0, 1].
std::vector<glm::dvec4> tilePlanes(glm::dmat4 const& p, std::uint32_t tx, std::uint32_t ty) {
    double const x0 = tx * 32.0, x1 = std::min(x0 + 32.0, double(kWidth));
    double const y0 = ty * 32.0, y1 = std::min(y0 + 32.0, double(kHeight));
    double const left = x0 / kWidth * 2 - 1, right = x1 / kWidth * 2 - 1;
    double const top = 1 - y0 / kHeight * 2, bottom = 1 - y1 / kHeight * 2;
    auto row = [&](int i) { return glm::dvec4(p[0][i], p[1][i], p[2][i], p[3][i]); };
    std::vector<glm::dvec4> planes = {row(0) - left * row(3),
                                      right * row(3) - row(0),
                                      row(1) - bottom * row(3),
                                      top * row(3) - row(1),
                                      row(2),
                                      row(3) - row(2)};
    for (glm::dvec4& plane : planes) {
        plane /= glm::length(glm::dvec3(plane));
    }
    return planes;
}

// Whether the sphere meets a ray through a point of the tile's pixel area between near and far.
bool sphereMeetsTile(Sphere const& s, std::uint32_t tx, std::uint32_t ty) {
    double const aspect = double(kWidth) / kHeight;
    double const t = std::tan(double(kFovY) / 2);
    int const steps = 32;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            double const px = std::min(tx * 32.0 + i, double(kWidth));
            double const py = std::min(ty * 32.0 + j, double(kHeight));
            // The ray's point at depth 1; points at depth d are d times it.
            glm::dvec3 const dir((2 * px / kWidth - 1) * t * aspect, (1 - 2 * py / kHeight) * t, -1.0);
            // Depths d in [near, far] with |d dir - c| <= r.
            double const a = glm::dot(dir, dir);
            double const b = glm::dot(dir, s.centre);
            double const c = glm::dot(s.centre, s.centre) - s.radius * s.radius;
            double const disc = b * b - a * c;
            if (disc < 0) {
                continue;
            }
            double const d0 = (b - std::sqrt(disc)) / a, d1 = (b + std::sqrt(disc)) / a;
            if (d1 >= kNear && d0 <= kFar) {
                return true;
            }
        }
    }
    return false;
}

// Whether the sphere, grown by margin, lies wholly outside one of the planes.
bool sphereClearlyOutside(std::vector<glm::dvec4> const& planes, Sphere const& s, double margin) {
    for (glm::dvec4 const& plane : planes) {
        if (glm::dot(glm::dvec3(plane), s.centre) + plane.w < -(s.radius + margin)) {
            return true;
        }
    }
    return false;
}

class ClusteredLightCullGpu : public renderertest::ShaderCacheGpuTest {
protected:
    ClusteredLightCullGpu() : ShaderCacheGpuTest("mw_clustered_cull_gpu_") {}

    struct Result {
        std::vector<std::vector<std::uint32_t>> at64; // per tile, the listed indices
        std::vector<std::vector<std::uint32_t>> at7;
        std::vector<Sphere> spheres; // every point and spot light of the light array
        std::uint32_t directionalIndex = 0;
        glm::mat4 projection;
    };

    // Runs the scene with one variant of the culler and reads the tiles back after a few frames at
    // work-group size 64, then at 7.
    void runScene(bool uniformVariant, Result& result) {
        gfxtest::LogCapture log;
        pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
        ASSERT_TRUE(gpu.createEffects("clustered", cache)) << log.text();

        mwRenderer::LightManager lights;
        std::vector<mwRenderer::Light*> handles;
        glm::mat4 const toWorld = glm::translate(glm::mat4(1.0f), kCamera);
        for (SceneLight const& l : kLights) {
            mwRenderer::Light* light = handles.emplace_back(lights.createLight(l.type, l.castsShadows));
            glm::vec3 const world = glm::vec3(toWorld * glm::vec4(viewPosition(l), 1.0f));
            light->setPositionAndRadius(glm::vec4(world, l.radius));
            light->setDirection(glm::vec3(0, 0, -1));
            light->setIntensity(glm::vec3(1.0f));
            light->setSpotLightCosineFalloff(glm::vec2(0.9f, 0.8f));
        }
        // A plain sun: the shadow-casting lights' indices lie behind it in the light array.
        handles.push_back(lights.createLight(mwRenderer::Light::Directional, false));
        handles.back()->setDirection(glm::vec3(0, -1, 0));

        CullerPipeline pipeline(&lights, uniformVariant);
        ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();
        mwRenderer::ClusteredLightCullerRoutine& culler = *pipeline.culler;
        ASSERT_NE(culler.getComputeRecorder(), nullptr) << log.text();
        ASSERT_EQ(culler.getTilesX(), kTilesX);
        ASSERT_EQ(culler.getTilesY(), kTilesY);

        glm::mat4 const projection = glm::perspective(kFovY, float(kWidth) / float(kHeight), kNear, kFar);
        mwRenderer::ViewSetup view =
            pipelinegputest::cameraView(projection, glm::inverse(toWorld), kCamera, kNear, kFar);
        result.projection = view.projection;
        mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};

        auto runAndRead = [&](std::vector<std::vector<std::uint32_t>>& tiles) {
            gpu.runFrames(context, 4, [&] { lights.update(); });
            mwGfx::MwBufferSlotResource const slot =
                mwGetComputeNodeBufferSlotDefinition(culler.getComputeNode(), 0);
            ASSERT_EQ(slot.size, std::uint64_t(kTilesX) * kTilesY * 1040);
            std::vector<std::uint8_t> const bytes =
                gfxtest::readBuffer(device.get(), slot.buffer->buffer, slot.offset, slot.size);
            std::vector<std::uint32_t> words(bytes.size() / 4);
            std::memcpy(words.data(), bytes.data(), bytes.size());
            tiles.assign(kTilesX * kTilesY, {});
            for (std::uint32_t t = 0; t < kTilesX * kTilesY; ++t) {
                std::uint32_t const* record = &words[t * kTileWords];
                EXPECT_LE(record[0], 256u) << "tile " << t;
                EXPECT_EQ(record[1] | record[2] | record[3], 0u) << "tile " << t;
                std::uint32_t const count = std::min(record[0], 256u);
                tiles[t].assign(record + 4, record + 4 + count);
            }
        };
        runAndRead(result.at64);
        culler.setLocalWorkGroupSize(7, 1, 1);
        ASSERT_EQ(culler.getComputeRecorder()->localSizeX, 7u);
        runAndRead(result.at7);

        // The light array as uploaded: the point and spot lights, by light-array index, in view space.
        mwRenderer::GpuLightParameters const& p = culler.getParameterBlock();
        EXPECT_EQ(p.plainCounts[0] + p.plainCounts[1] + p.shadowCounts[0] + p.shadowCounts[1],
                  std::size(kLights));
        EXPECT_EQ(p.plainCounts[2], 1u);
        std::uint32_t const plainCulled = p.plainCounts[0] + p.plainCounts[1];
        result.directionalIndex = plainCulled;
        result.spheres.clear();
        for (std::uint32_t i = 0; i < culler.getLightRecordCount(); ++i) {
            if (i == plainCulled) {
                continue;
            }
            float const* pr = culler.getLightStaging()[i].positionRadius;
            glm::dvec3 const v = glm::dvec3(view.view * glm::vec4(pr[0], pr[1], pr[2], 1.0f));
            result.spheres.push_back({i, v, double(pr[3])});
        }

        pipelinegputest::expectNoErrors(log);
        EXPECT_FALSE(log.contains("Validation")) << log.text();

        gpu.renderer->shutdown();
        gpu.release();
        for (mwRenderer::Light* light : handles) {
            lights.destroyLight(light);
        }
    }

    // Every tile's list against the reference.
    static void checkAgainstReference(Result const& r, char const* what) {
        SCOPED_TRACE(what);
        glm::dmat4 const projection(r.projection);
        for (std::uint32_t ty = 0; ty < kTilesY; ++ty) {
            for (std::uint32_t tx = 0; tx < kTilesX; ++tx) {
                std::vector<std::uint32_t> const& listed = r.at64[tx + ty * kTilesX];
                std::set<std::uint32_t> const unique(listed.begin(), listed.end());
                EXPECT_EQ(unique.size(), listed.size())
                    << "tile " << tx << "," << ty << " lists a light twice";
                EXPECT_EQ(unique.count(r.directionalIndex), 0u) << "tile " << tx << "," << ty;
                std::vector<glm::dvec4> const planes = tilePlanes(projection, tx, ty);
                for (Sphere const& s : r.spheres) {
                    bool const isListed = unique.count(s.lightIndex) != 0;
                    if (sphereMeetsTile(s, tx, ty)) {
                        EXPECT_TRUE(isListed)
                            << "light " << s.lightIndex << " reaches tile " << tx << "," << ty;
                    }
                    if (sphereClearlyOutside(planes, s, 0.05)) {
                        EXPECT_FALSE(isListed)
                            << "light " << s.lightIndex << " is far from tile " << tx << "," << ty;
                    }
                }
                for (std::uint32_t index : listed) {
                    bool const known = std::any_of(r.spheres.begin(), r.spheres.end(),
                                                   [&](Sphere const& s) { return s.lightIndex == index; });
                    EXPECT_TRUE(known) << "tile " << tx << "," << ty << " lists index " << index;
                }
            }
        }
        EXPECT_EQ(r.at7, r.at64) << "work-group size 7 gives other lists than 64";
    }
};

TEST_F(ClusteredLightCullGpu, TileListsMatchTheReferenceInBothVariantsAndWorkGroupSizes) {
    gfxtest::Watchdog watchdog("clustered light culling");
    Result storage;
    ASSERT_NO_FATAL_FAILURE(runScene(false, storage));
    checkAgainstReference(storage, "storage-buffer cull data");
    Result uniform;
    ASSERT_NO_FATAL_FAILURE(runScene(true, uniform));
    checkAgainstReference(uniform, "uniform-buffer cull data");
    EXPECT_EQ(uniform.at64, storage.at64);

    // The fixture is not trivial: the partial corner tile has its spot light, and most tiles do not
    // list every light.
    std::uint32_t const corner = (kTilesX - 1) + (kTilesY - 1) * kTilesX;
    EXPECT_FALSE(storage.at64[corner].empty());
    std::size_t shortLists = 0;
    for (auto const& tile : storage.at64) {
        shortLists += tile.size() < storage.spheres.size() ? 1 : 0;
    }
    EXPECT_GT(shortLists, storage.at64.size() / 2);
}

} // namespace
