// The simple render pipeline on the device (lavapipe, validation on), with the effects, materials, meshes
// and sky of the shipped scene file: one of the scene's opaque objects, alone in front of the camera and
// lit by one directional light, is rendered at 160x90 with and without the depth pre-pass, and the
// read-back output image is checked:
//   - the object covers a good part of the image and the sky the rest;
//   - with the light switched off the object gets darker, while the sky stays as it was;
//   - the pre-pass (equal depth test, no depth writes in the opaque pass) gives the same image.

#include "app/SimpleRenderPipeline.h"
#include "gfx/RenderNode.h"
#include "gfx/tests/gpu_test_support.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Camera.h"
#include "src/scenario/RenderObject.h"
#include "src/scenario/Scenario.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mwGfx;
using mwRenderer::SharedPtr;

constexpr std::uint32_t kWidth = 160;
constexpr std::uint32_t kHeight = 90;

// The scene file the build writes next to the test's own build folder (build/assets/simple_bc7.qar).
std::string sceneFile() {
#ifdef MW_CONTENT_SIMPLE_SCENE
    return MW_CONTENT_SIMPLE_SCENE;
#else
    std::error_code error;
    fs::path const exe = fs::read_symlink("/proc/self/exe", error);
    return (exe.parent_path().parent_path() / "assets" / "simple_bc7.qar").string();
#endif
}

class NullOutput : public mwRenderer::RenderPipelineOutput {
public:
    void initialize(_MwExecutionPipeline*) override {}
    void setRenderPipelineOutput(std::uint64_t index, mwRenderer::NodeSubresource const& image) override {
        indices.push_back(index);
        node = image.getNode().getBase();
        slot = image.getSlot();
    }
    std::vector<std::uint64_t> indices;
    _MetalBaseNode* node = nullptr;
    std::uint64_t slot = 0;
};

// BGRA bytes, rows top to bottom.
using Image = std::vector<std::uint8_t>;

struct Rendered {
    Image lit;
    Image dark;
    std::string log;
};

class SimplePipelineGpu : public nodetest::NodeGpuTest {
protected:
    // Loads the scene's resources, draws its first opaque object of the simple opaque effect through the
    // simple pipeline with config, and reads the output after some frames with the light on and again
    // with it off. With unwrittenMaterialSet the object is drawn with a material of the same effect whose
    // own set was allocated and never written.
    void render(std::unordered_map<std::string, int> const& config, Rendered& out,
                bool unwrittenMaterialSet = false) {
        gfxtest::LogCapture log;
        std::string const file = sceneFile();
        ASSERT_TRUE(fs::exists(file)) << file << " is missing: build the target mw_content_scenes";

        auto frameScheduler = std::make_unique<MwScheduler>(manager.get(), kFrames, queue);
        auto resources = std::make_unique<mwRenderer::RenderResourceManager>(manager.get());
        auto renderer = std::make_unique<mwRenderer::Renderer>(frameScheduler.get(), resources.get());
        renderer->init(nullptr, 0);
        NorvaneEngine::Scene::Camera::active_cam = nullptr;
        std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario(
            NorvaneEngine::Loader::loadScene(file.c_str(), renderer.get()));
        ASSERT_TRUE(scenario) << log.text();
        // An effect whose stages the shader tools could not translate has no vertex function, and its
        // draws would not be valid.
        ASSERT_FALSE(log.contains("could not be translated")) << log.text();

        SimpleRenderPipeline pipeline(kWidth, kHeight, config);
        NullOutput output;
        pipeline.setRenderPipelineOutput(&output);
        mwRenderer::RenderPipeline* pipelines[] = {&pipeline};
        ASSERT_TRUE(renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0)) << log.text();
        auto* transparent = pipeline.getRoutine<mwRenderer::TransparentRoutine>();
        ASSERT_NE(transparent, nullptr);
        ASSERT_EQ(output.indices, std::vector<std::uint64_t>{0});
        ASSERT_EQ(output.node, transparent->getRenderNode());

        // The scene's first opaque object drawn with the simple opaque effect (the ground plate).
        SharedPtr<mwRenderer::Effect> lit = resources->getEffectForName("opaqueLitDefault");
        SharedPtr<mwRenderer::Effect> zPrePass = resources->getEffectForName("zPrePass");
        ASSERT_TRUE(lit && zPrePass);
        std::uint64_t const opaqueType = resources->getRenderTypeIDForName("OPAQUE");
        SharedPtr<mwRenderer::Mesh> mesh;
        SharedPtr<mwRenderer::Material> material;
        for (NorvaneEngine::Scene::RenderObject* object : scenario->getRenderObjects()) {
            for (mwRenderer::MaterialHandle handle : object->getMaterials()) {
                SharedPtr<mwRenderer::Material> m = resources->getMaterial(handle);
                if (m && m->getEffect() == lit.get() && m->getRenderTypeId() == opaqueType) {
                    material = m;
                    mesh = resources->getMesh(object->getMesh());
                    break;
                }
            }
            if (material) {
                break;
            }
        }
        ASSERT_TRUE(material && mesh);
        if (unwrittenMaterialSet) {
            material = resources->createMaterial();
            material->initialize(lit.get(), opaqueType);
            material->allocateAndPopulateDescriptorSet(2, nullptr, 0);
        }
        SharedPtr<mwRenderer::Material> prepass = resources->createMaterial();
        prepass->initialize(zPrePass.get(), resources->getRenderTypeIDForName("ZPREPASS"));
        SharedPtr<mwRenderer::Material> materials[] = {material, prepass};

        glm::vec4 const sphere = mesh->getBoundingSphere();
        ASSERT_GT(sphere.w, 0.0f);
        mwRenderer::StaticRenderChunk* chunk = renderer->allocateStaticRenderChunk(1, 0);
        mwRenderer::RenderPrimitive& primitive = chunk->getPrimitives()[0];
        primitive.setMesh(mesh);
        primitive.setMaterials(materials, 2);
        float const scale = 1.0f / sphere.w; // the object fills a unit sphere at the origin
        primitive.setTransform(
            glm::translate(glm::scale(glm::mat4(1.0f), glm::vec3(scale)), -glm::vec3(sphere)));
        primitive.setVisibility(true);

        mwRenderer::Light* sun =
            renderer->getLightManager()->createLight(mwRenderer::Light::Directional, false);
        sun->setDirection(glm::normalize(glm::vec3(-0.2f, -1.0f, -0.5f))); // down and away from the camera
        sun->setIntensity(glm::vec3(3.0f));

        glm::mat4 const projection =
            glm::perspective(glm::radians(50.0f), float(kWidth) / float(kHeight), 0.05f, 50.0f);
        glm::vec3 const eye(0.0f, 1.7f, 1.7f); // 45 degrees above the object
        mwRenderer::ViewSetup view;
        view.projection = mwRenderer::getFromEngineToPlatformNDC() * projection;
        view.cameraProjection = projection;
        view.view = glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
        view.cameraPosition = glm::vec4(eye, 1.0f);
        view.zNear = 0.05f;
        view.zFar = 50.0f;
        mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
        mtl::Texture* texture = mwGetRenderNodeImageSlotDefinition(transparent->getRenderNode(),
                                                                   mwRenderer::TransparentRoutine::kColorSlot)
                                    .view->texture.get();
        auto frames = [&](int count) {
            for (int f = 0; f < count; ++f) {
                manager->frameStart();
                renderer->prepare();
                renderer->update(context);
                manager->frameEnd();
                frameScheduler->execute();
                context.time += context.deltaTime;
            }
            mwWaitForPipelineCompletion(frameScheduler.get());
            return gfxtest::readTexture(device.get(), texture, 0, 0);
        };
        out.lit = frames(4);
        sun->setIntensity(glm::vec3(0.0f));
        out.dark = frames(4);
        EXPECT_FALSE(renderer->getExecutionPipeline()->hasCommandBufferError())
            << renderer->getExecutionPipeline()->getFirstCommandBufferError();
        out.log = log.text();

        renderer->getLightManager()->destroyLight(sun);
        renderer->deallocateRenderChunk(chunk);
        renderer->shutdown();
        materials[0].reset();
        materials[1].reset();
        prepass.reset();
        material.reset();
        mesh.reset();
        lit.reset();
        zPrePass.reset();
        scenario.reset();
        renderer.reset();
        resources.reset();
        frameScheduler.reset();
    }
};

double luminance(Image const& image, std::size_t pixel) {
    return image[pixel * 4 + 0] + image[pixel * 4 + 1] + image[pixel * 4 + 2];
}

TEST_F(SimplePipelineGpu, DrawsTheSceneObjectLitBySunWithAndWithoutThePrepass) {
    gfxtest::Watchdog watchdog("simple pipeline renders a scene object", std::chrono::seconds(240));
    Rendered noPrepass;
    Rendered prepass;
    render({{"SkipZPrepass", 1}, {"Opaque.DrawCallEstimates.Min", 0}}, noPrepass);
    ASSERT_FALSE(HasFatalFailure());
    render({{"SkipZPrepass", 0}, {"Opaque.DrawCallEstimates.Min", 0}}, prepass);
    ASSERT_FALSE(HasFatalFailure());

    for (Rendered const* r : {&noPrepass, &prepass}) {
        EXPECT_EQ(r->log.find("[ERROR]"), std::string::npos) << r->log;
        EXPECT_EQ(r->log.find("[FATAL ERROR]"), std::string::npos) << r->log;
        ASSERT_EQ(r->lit.size(), kWidth * kHeight * 4u);
        ASSERT_EQ(r->dark.size(), r->lit.size());

        // Pixels that the light changes are the object's; the others (the sky) stay exactly as they were.
        std::size_t object = 0;
        double litSum = 0.0;
        double darkSum = 0.0;
        for (std::size_t p = 0; p < kWidth * kHeight; ++p) {
            double const a = luminance(r->lit, p);
            double const b = luminance(r->dark, p);
            if (std::abs(a - b) > 3.0) {
                ++object;
                litSum += a;
                darkSum += b;
            }
        }
        double const share = double(object) / (kWidth * kHeight);
        EXPECT_GT(share, 0.05) << "the object covers too little of the image";
        EXPECT_LT(share, 0.95) << "no sky around the object";
        EXPECT_GT(litSum, darkSum * 1.2) << "the light does not brighten the object";
        // The corners show the sky, drawn over the cleared colour (opaque black).
        for (std::size_t p : {std::size_t(0), std::size_t(kWidth - 1), std::size_t(kWidth * (kHeight - 1))}) {
            EXPECT_EQ(r->lit[p * 4 + 3], 255u);
            EXPECT_EQ(r->lit[p * 4 + 0], r->dark[p * 4 + 0]);
            EXPECT_GT(luminance(r->lit, p), 0.0) << "corner " << p;
        }
    }

    // The pre-pass gives the same image: the opaque pass's equal test keeps exactly the visible fragments.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < noPrepass.lit.size(); ++i) {
        differing += std::abs(int(noPrepass.lit[i]) - int(prepass.lit[i])) > 2 ? 1 : 0;
    }
    EXPECT_LT(differing, noPrepass.lit.size() / 200)
        << differing << " bytes differ between the two pipelines";
}

// A material whose own set was allocated and never written, as a routine could make one: its draws are
// skipped with the layer's message (no validation error, the frames complete) and the image is the sky.
TEST_F(SimplePipelineGpu, DrawsOverAnUnwrittenMaterialSetAreSkipped) {
    gfxtest::Watchdog watchdog("simple pipeline skips a draw", std::chrono::seconds(240));
    Rendered r;
    render({{"SkipZPrepass", 1}, {"Opaque.DrawCallEstimates.Min", 0}}, r, true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(
        r.log.find("[ERROR] Marrow: draw skipped: no usable texture/sampler at index 0 for binding (2, 0)"),
        std::string::npos)
        << r.log;
    ASSERT_EQ(r.lit.size(), kWidth * kHeight * 4u);
    EXPECT_TRUE(r.lit == r.dark) << "the light changed the image: the object was drawn";
}

} // namespace
