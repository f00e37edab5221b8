#pragma once

// Shared pieces of the render-pipeline device tests: a renderer on the fixture's device with the effects of
// a test data folder, materials by effect and render type, unit-cube boxes in a static chunk, a camera
// view, the frame loop, and the read-back image with its pixel checks.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pipelinegputest {

using mwRenderer::SharedPtr;

// A frame scheduler, resource manager and initialised renderer on a device test's resource manager, and
// the effects it builds. Destroyed in the reverse order of their creation, also when a test stops early.
class PipelineRenderer {
public:
    PipelineRenderer(mwGfx::GPUResourceManager* gpu, std::uint64_t framesInFlight,
                     mtl::Ref<mtl::CommandQueue> queue)
        : frameScheduler(std::make_unique<mwGfx::MwScheduler>(gpu, framesInFlight, queue)),
          resources(std::make_unique<mwRenderer::RenderResourceManager>(gpu)),
          renderer(std::make_unique<mwRenderer::Renderer>(frameScheduler.get(), resources.get())), gpu_(gpu) {
        renderer->init(nullptr, 0);
    }
    PipelineRenderer(PipelineRenderer const&) = delete;
    PipelineRenderer& operator=(PipelineRenderer const&) = delete;
    ~PipelineRenderer() { release(); }

    // Builds the effects of the test data folder's effects.json, caching the shaders in cacheFolder.
    bool createEffects(char const* dataFolder, std::filesystem::path const& cacheFolder) {
        std::string const file = std::string(MW_TEST_SOURCE_DIR) + "/data/" + dataFolder + "/effects.json";
        return mwRenderer::createEffects(*resources, {file}, modules, effects, cacheFolder.string() + "/");
    }

    SharedPtr<mwRenderer::Effect> effect(char const* name) const {
        SharedPtr<mwRenderer::Effect> e = resources->getEffectForName(name);
        EXPECT_TRUE(e) << name;
        return e;
    }

    SharedPtr<mwRenderer::Material> material(char const* effectName, char const* renderType) const {
        SharedPtr<mwRenderer::Material> m = resources->createMaterial();
        m->initialize(effect(effectName).get(), resources->getRenderTypeIDForName(renderType));
        return m;
    }

    bool setupPipeline(mwRenderer::RenderPipeline& pipeline) {
        mwRenderer::RenderPipeline* pipelines[] = {&pipeline};
        return renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0);
    }

    // Runs the frames (beforeFrame first in each) and waits until the device has finished them.
    void runFrames(mwRenderer::UpdateContext& context, int frames = 4,
                   std::function<void()> const& beforeFrame = {}) {
        for (int f = 0; f < frames; ++f) {
            if (beforeFrame) {
                beforeFrame();
            }
            gpu_->frameStart();
            renderer->prepare();
            renderer->update(context);
            gpu_->frameEnd();
            frameScheduler->execute();
            context.time += context.deltaTime;
        }
        mwWaitForPipelineCompletion(frameScheduler.get());
    }

    // The effects and shader modules, then the renderer, the resource manager and the scheduler. The
    // renderer must be shut down, and the test's materials, meshes and textures released, before.
    void release() {
        effects.clear();
        modules.clear();
        renderer.reset();
        resources.reset();
        frameScheduler.reset();
    }

    std::unique_ptr<mwGfx::MwScheduler> frameScheduler;
    std::unique_ptr<mwRenderer::RenderResourceManager> resources;
    std::unique_ptr<mwRenderer::Renderer> renderer;
    std::vector<SharedPtr<mwRenderer::ShaderModule>> modules;
    std::vector<SharedPtr<mwRenderer::Effect>> effects;

private:
    mwGfx::GPUResourceManager* gpu_;
};

// An opaque routine over a depth of 1 and a blue colour image, then one routine of the test drawing its
// render type over both: the device tests of a single scene routine draw through it.
template <class Routine>
class OverOpaquePipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    using Sem = mwRenderer::RenderRoutineDependencySemantic;

    OverOpaquePipeline(std::uint32_t width, std::uint32_t height, char const* stageName, char const* renderType,
                       std::function<Routine*()> makeRoutine)
        : DefaultRenderPipelineBase(width, height), stageName_(stageName), renderType_(renderType),
          makeRoutine_(std::move(makeRoutine)) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 0;
        opaque = new mwRenderer::OpaqueRoutine(mwGfx::MW_FORMAT_RGBA8_UNORM,
                                               mwRenderer::OpaqueRoutine::DepthColor, false);
        routine = makeRoutine_();
        addPipelineStageGroup("Opaque routine", opaque);
        addPipelineStageGroup(stageName_, routine);
        addRenderSetHandler(opaque, "OPAQUE");
        addRenderSetHandler(routine, renderType_);
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
        defineDependency(mwCreateColorClearFloat(0.0f, 0.0f, 1.0f, 1.0f), opaque, Sem::Color, 0);
        defineDependency(opaque, Sem::Depth, routine, Sem::Depth);
        defineDependency(opaque, Sem::Color, routine, Sem::Color);
    }

    // The texture of one image slot of the routine's render node.
    mtl::Texture* slotTexture(std::uint64_t slot) const {
        return mwGetRenderNodeImageSlotDefinition(routine->getRenderNode(), slot).view->texture.get();
    }

    mwRenderer::OpaqueRoutine* opaque = nullptr;
    Routine* routine = nullptr;

private:
    char const* stageName_;
    char const* renderType_;
    std::function<Routine*()> makeRoutine_;
};

// A box of the unit cube mesh: centred, scaled per axis, drawn with the materials.
struct Box {
    glm::vec3 centre;
    glm::vec3 scale;
    std::vector<SharedPtr<mwRenderer::Material>> materials;
};

// One visible primitive per box, in order.
inline mwRenderer::StaticRenderChunk* placeBoxes(mwRenderer::Renderer& renderer,
                                                 SharedPtr<mwRenderer::Mesh> const& cube,
                                                 std::vector<Box> const& boxes) {
    mwRenderer::StaticRenderChunk* chunk = renderer.allocateStaticRenderChunk(boxes.size(), 0);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        mwRenderer::RenderPrimitive& primitive = chunk->getPrimitives()[i];
        std::vector<SharedPtr<mwRenderer::Material>> materials = boxes[i].materials;
        primitive.setMesh(cube);
        primitive.setMaterials(materials.data(), materials.size());
        primitive.setTransform(glm::scale(glm::translate(glm::mat4(1.0f), boxes[i].centre), boxes[i].scale));
        primitive.setVisibility(true);
    }
    return chunk;
}

// A camera view of the projection (depth in [-1, 1], as the camera gives it) from a world-to-view matrix.
inline mwRenderer::ViewSetup cameraView(glm::mat4 const& projection, glm::mat4 const& view,
                                        glm::vec3 cameraPosition, float zNear, float zFar) {
    mwRenderer::ViewSetup setup;
    setup.projection = mwRenderer::getFromEngineToPlatformNDC() * projection;
    setup.cameraProjection = projection;
    setup.view = view;
    setup.cameraPosition = glm::vec4(cameraPosition, 1.0f);
    setup.zNear = zNear;
    setup.zFar = zFar;
    return setup;
}

struct Pixel {
    std::uint32_t x, y;
};

// The pixel (top-left origin) a world point projects to.
inline Pixel pixelOf(glm::mat4 const& viewProjection, glm::vec3 p, std::uint32_t width,
                     std::uint32_t height) {
    glm::vec4 const clip = viewProjection * glm::vec4(p, 1.0f);
    float const x = (clip.x / clip.w * 0.5f + 0.5f) * float(width);
    float const y = (0.5f - clip.y / clip.w * 0.5f) * float(height);
    return {std::uint32_t(x), std::uint32_t(y)};
}

// Source blended over destination with the source's alpha.
inline glm::vec3 over(glm::vec3 source, float alpha, glm::vec3 destination) {
    return source * alpha + destination * (1.0f - alpha);
}

// A read-back RGBA8 image.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;

    std::uint8_t const* at(std::uint32_t x, std::uint32_t y) const {
        return &bytes[(std::size_t(y) * width + x) * 4];
    }
};

inline Image readImage(mtl::Device* device, mtl::Texture* texture, std::uint32_t width,
                       std::uint32_t height) {
    return {width, height, gfxtest::readTexture(device, texture, 0, 0)};
}

// Writes a read-back BGRA image as an opaque PNG. A test that calls it defines
// STB_IMAGE_WRITE_IMPLEMENTATION before its own include of stb_image_write.h.
inline bool writePng(std::string const& path, Image const& bgra) {
    std::vector<std::uint8_t> rgba(bgra.bytes.size());
    for (std::size_t p = 0; p + 3 < bgra.bytes.size(); p += 4) {
        rgba[p + 0] = bgra.bytes[p + 2];
        rgba[p + 1] = bgra.bytes[p + 1];
        rgba[p + 2] = bgra.bytes[p + 0];
        rgba[p + 3] = 255;
    }
    return stbi_write_png(path.c_str(), int(bgra.width), int(bgra.height), 4, rgba.data(),
                          int(bgra.width) * 4) != 0;
}

// The pixel's red, green and blue within tolerance (of 255) of the expected colour in [0, 1].
inline void expectPixel(Image const& image, Pixel p, glm::vec3 expected, int tolerance,
                        std::string const& what) {
    std::uint8_t const* got = image.at(p.x, p.y);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(int(got[c]), int(std::lround(expected[c] * 255.0f)), tolerance)
            << what << " at pixel (" << p.x << ", " << p.y << "), channel " << c << ": got " << int(got[0])
            << " " << int(got[1]) << " " << int(got[2]);
    }
}

// No error of the renderer or the pipeline was logged.
inline void expectNoErrors(gfxtest::LogCapture const& log) {
    EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
    EXPECT_FALSE(log.contains("[FATAL ERROR]")) << log.text();
}

} // namespace pipelinegputest
