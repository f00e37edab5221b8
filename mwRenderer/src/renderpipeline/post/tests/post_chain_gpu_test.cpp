// The colour routines chained as the high-end pipeline chains them (tonemap, bloom, colour grading,
// chromatic aberration, vignette) behind the simple pipeline's scene routines, drawing one frame of our
// city scene (lavapipe, validation on). The scene routines render linear colour (RGBA16 float), the post
// routines the display format. The frame is read back and written as
// <build>/mwRenderer/src/renderpipeline/post/post_chain_640x360.png; the README's picture is a copy of it.
//
// Checked: every routine is set up and draws without an error; the picture is neither blank nor
// saturated; the vignette darkens the corners against the same frame without it; the bloom adds light,
// most of it on bright parts, against the same frame with a blend ratio of 0.

#include "app/SimpleOpaqueRoutine.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/DirectionalLightsOnlyHandler.h"
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "PostGpuTestSupport.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Scenario.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using namespace postgputest;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
// The animation frame that gets drawn. At 60 frames a second, 300 stands for 5 seconds, the time
// passed to the scenario update.
constexpr std::uint64_t kTimelineFrame = 300;
// The scene routines write kLinear and the post routines kDisplay. The tonemap is where the chain
// changes from one to the other, so it reads the first format and writes the second.
constexpr MwFormat kLinear = MW_FORMAT_RGBA16_FLOAT;
constexpr MwFormat kDisplay = MW_FORMAT_BGRA8_SRGB_PRESENT;

// The simple pipeline's scene routines in linear colour, then the post chain; withVignette false ends
// the chain after the chromatic aberration.
class PostChainPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    // The ratio is only stored here, because the bloom routine it belongs to does not exist before
    // initializePipelineImpl.
    PostChainPipeline(bool withVignette, float bloomRatio)
        : DefaultRenderPipelineBase(kWidth, kHeight), withVignette_(withVignette), bloomRatio_(bloomRatio) {}
    // Covers a pipeline that is destroyed without deinitialize. After deinitialize the pointer is
    // null and the delete does nothing.
    ~PostChainPipeline() override { delete lightHandler_; }

    // Creates the routines, registers them, sets their parameters and then wires them. The
    // parameters need the routine objects, and the wiring needs to know whether there is a
    // vignette.
    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 2;
        auto* opaque = new SimpleOpaqueRoutine(false, kLinear, true);
        auto* sky = new mwRenderer::SkyRoutine(kLinear);
        auto* transparent = new mwRenderer::TransparentRoutine(kLinear);
        tonemap = new mwRenderer::TonemapRoutine(kDisplay, false, 1, 1);
        bloom = new mwRenderer::BloomRoutine(false, kDisplay);
        grading = new mwRenderer::ColorGradingRoutine(kDisplay, false);
        aberration = new mwRenderer::ChromaticAberrationRoutine(kDisplay);
        // Null means the chain ends at the aberration. Code that touches the vignette has to test
        // for this, as the registration, the intensity, the last dependency and last() do.
        vignette = withVignette_ ? new mwRenderer::VignetteRoutine(kDisplay) : nullptr;

        // Made here and not in the constructor because it needs the renderer, the resource manager
        // and the data sink, and the pipeline is constructed before it is handed to a renderer.
        lightHandler_ =
            new mwRenderer::DirectionalLightsOnlyHandler(getRenderer()->getLightManager(), nullptr, 16);
        lightHandler_->initialize(getRenderResourceManager(), getSharedDataSink());
        addPipelineStageGroup("Opaque routine", opaque);
        addPipelineStageGroup("Sky routine", sky);
        addPipelineStageGroup("Transparent routine", transparent);
        addPipelineStageGroup("Bloom Routine", bloom);
        addPipelineStageGroup("Tonemap Routine", tonemap);
        addPipelineStageGroup("Color Grading Routine", grading);
        addPipelineStageGroup("Chromatic Aberration Routine", aberration);
        if (vignette != nullptr) {
            addPipelineStageGroup("Vignette Routine", vignette);
        }
        addRenderSetHandler(opaque, "OPAQUE");
        addRenderSetHandler(transparent, "TRANSPARENT");

        // The high-end pipeline's starting parameters.
        bloom->blendRatio = bloomRatio_;
        bloom->setLuminanceGate({0.5f, 0.52f});
        tonemap->autoExposureRatio = 1.0f;
        tonemap->luminanceKey = 0.8f;
        tonemap->whiteScale = 0.713f;
        tonemap->shoulderStrength = 0.4f;
        tonemap->linearStrength = 0.08f;
        tonemap->linearAngle = 0.1f;
        tonemap->toeStrength = 0.45f;
        tonemap->toeNumerator = 0.01f;
        tonemap->toeDenominator = 0.3f;
        aberration->setCabParameters({0.005f, 0.0f, -0.005f});
        if (vignette != nullptr) {
            vignette->setIntensity(0.5f);
        }

        // Depth and colour start from clears, then pass through opaque, sky and transparent. The
        // chain after that takes colour only.
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
        defineDependency(mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 0.0f), opaque, Sem::Color, 0);
        defineDependency(opaque, Sem::Depth, sky, Sem::Depth);
        defineDependency(opaque, Sem::Color, sky, Sem::Color);
        defineDependency(sky, Sem::Depth, transparent, Sem::Depth);
        defineDependency(sky, Sem::Color, transparent, Sem::Color);
        // The data order is set here: transparent, tonemap, bloom, grading, aberration. The bloom
        // therefore works on tonemapped colour, although its stage group is registered before that
        // of the tonemap.
        defineDependency(transparent, Sem::Color, tonemap, Sem::Color);
        defineDependency(tonemap, Sem::Color, bloom, Sem::Color);
        defineDependency(bloom, Sem::Color, grading, Sem::Color);
        defineDependency(grading, Sem::Color, aberration, Sem::Color);
        if (vignette != nullptr) {
            defineDependency(aberration, Sem::Color, vignette, Sem::Color);
        }
    }

    // The base is torn down first, while the light handler still exists. The pointer is then
    // cleared because the destructor deletes it too.
    void deinitialize() override {
        DefaultRenderPipelineBase::deinitialize();
        delete lightHandler_;
        lightHandler_ = nullptr;
    }

    // The routine whose colour is the finished picture. The cast gives the conditional a common
    // type, since the two branches are pointers to different classes.
    mwRenderer::PostProcessRoutine* last() const {
        return vignette != nullptr ? static_cast<mwRenderer::PostProcessRoutine*>(vignette) : aberration;
    }
    // Follows the routine's first colour output to its render node and slot, and from there to the
    // texture behind the view. It can be called only once the pipeline is set up, and the pointer
    // it returns is not an owning one.
    mtl::Texture* colorTexture(mwRenderer::RenderRoutine const* routine) const {
        mwRenderer::RenderRoutineOutput const out = routine->getOutput({Sem::Color, 0});
        return mwGetRenderNodeImageSlotDefinition(out[0].getNode().getRender(), out[0].getSlot())
            .view->texture.get();
    }

    // Null until initializePipelineImpl has run; the vignette stays null in a chain without it.
    mwRenderer::TonemapRoutine* tonemap = nullptr;
    mwRenderer::BloomRoutine* bloom = nullptr;
    mwRenderer::ColorGradingRoutine* grading = nullptr;
    mwRenderer::ChromaticAberrationRoutine* aberration = nullptr;
    mwRenderer::VignetteRoutine* vignette = nullptr;

private:
    bool withVignette_;
    float bloomRatio_;
    mwRenderer::DirectionalLightsOnlyHandler* lightHandler_ = nullptr;
};

// What is left of one render: the pixels and the log text as plain data, so that three renders can
// be compared after their renderers are gone.
struct Frame {
    SrgbImage image;
    std::string log;
};

class PostChainGpu : public nodetest::NodeGpuTest {
protected:
    // Draws the scene once with its own renderer, scenario and pipeline, and tears them down
    // again. The result goes through a reference because the fatal assertions need a function that
    // returns void, and the caller must check HasFatalFailure since they leave only this function.
    void render(bool withVignette, float bloomRatio, Frame& frame) {
        gfxtest::LogCapture log;
        std::string const sceneFile = std::string(MW_TEST_ASSET_DIR) + "simple_bc7.qar";
        ASSERT_TRUE(std::filesystem::exists(sceneFile)) << sceneFile;
        pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
        // This static outlives a single call, and render runs three times in one test, so it is
        // cleared before each scene is loaded.
        NorvaneEngine::Scene::Camera::active_cam = nullptr;
        // Declared after gpu, so if an assertion returns early the scenario is still destroyed
        // before the renderer it was loaded into.
        std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario(
            NorvaneEngine::Loader::loadScene(sceneFile.c_str(), gpu.renderer.get()));
        ASSERT_TRUE(scenario) << log.text();
        ASSERT_TRUE(scenario->init()) << log.text();
        PostEffectFile effects;
        std::string error;
        ASSERT_TRUE(effects.load(*gpu.resources, error)) << error;
        // The engine's neutral colour gradient; a vignette of the test's, 1 in the middle falling to 0.2
        // in the corners.
        std::vector<SharedPtr<mwRenderer::Texture>> engine;
        mwRenderer::ResourcePool* pool = gpu.resources->createResourcePool(true); // goes with its textures
        // The order matters: the textures are created against the pool, the pool gets its memory,
        // and only then can the texels be uploaded.
        mwRenderer::createEngineTextures(pool, engine);
        pool->allocate();
        ASSERT_TRUE(mwRenderer::uploadEngineTexturesData(*gpu.resources, engine, MW_TEST_ASSET_DIR));
        std::vector<std::uint8_t> texels;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                // Texel centres mapped to -1 to 1 across the 32 texels: x = 0 gives -0.969 and x =
                // 15 gives -0.031.
                float const dx = (x + 0.5f) / 16.0f - 1.0f;
                float const dy = (y + 0.5f) / 16.0f - 1.0f;
                // Falls with the squared distance from the middle. A corner texel has dx and dy of
                // -0.969, a squared distance of 1.877 and so keeps 0.249, stored as 64; a texel
                // next to the middle keeps 0.999, stored as 255.
                float const keep = std::clamp(1.0f - 0.4f * (dx * dx + dy * dy), 0.2f, 1.0f);
                std::uint8_t const v = std::uint8_t(std::lround(keep * 255.0f));
                texels.insert(texels.end(), {v, v, v, 255});
            }
        }
        // Nothing below passes this texture to the routine. It is made in the same resource
        // manager under the name "vignette", and the handle is held until the frames are drawn.
        SharedPtr<mwRenderer::Texture> vignetteTexture = makeTexture(
            *gpu.resources, "vignette", MW_IMAGE_TYPE_2D, 32, 32, 1, MW_FORMAT_RGBA8_UNORM, texels);

        PostChainPipeline pipeline(withVignette, bloomRatio);
        ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();
        // Set-up problems are expected per routine and not asserted, so one run reports the error
        // text of every routine that failed.
        for (mwRenderer::PostProcessRoutine* r :
             std::vector<mwRenderer::PostProcessRoutine*>{pipeline.tonemap, pipeline.bloom, pipeline.grading,
                                                          pipeline.aberration, pipeline.vignette}) {
            // The vignette entry is null in the renders without it.
            if (r != nullptr) {
                EXPECT_TRUE(r->isReady()) << r->getID() << ": " << r->getSetupError();
            }
        }
        // The animator is placed on the frame once; the loop then updates with a step of 0, so the
        // animation does not advance and the three renders show the same scene.
        scenario->animator->jumpToFrame(kTimelineFrame);
        float time = float(kTimelineFrame) / 60.0f;
        for (int f = 0; f < 4; ++f) {
            // The scenario is updated between the start and the end of the manager's frame, and
            // the scheduler executes the frame after that.
            manager->frameStart();
            scenario->update(time, 0.0f); // the same timeline frame each time
            manager->frameEnd();
            gpu.frameScheduler->execute();
        }
        // The texture may be read back, and the error flag of the command buffers asked for, only
        // after the submitted frames have finished.
        mwWaitForPipelineCompletion(gpu.frameScheduler.get());
        EXPECT_FALSE(gpu.renderer->getExecutionPipeline()->hasCommandBufferError());
        frame.image = readSrgb(device.get(), pipeline.colorTexture(pipeline.last()));
        // Copied before the teardown, so it holds the messages from set-up, drawing and the
        // read-back.
        frame.log = log.text();

        // The scenario's lights and chunks go back to the renderer before it shuts down.
        scenario.reset();
        // The renderer shuts down before the test drops its textures and effects, and gpu.release
        // comes last because those resources were made through it.
        gpu.renderer->shutdown();
        vignetteTexture.reset();
        engine.clear();
        effects.release();
        gpu.release();
    }
};

// Mean of the three colour channels over a rectangle, in linear light, so that ratios between two
// means are ratios of light and not of encoded bytes. The rectangle must not be empty and must lie
// inside the image, as neither is checked.
double meanLinear(SrgbImage const& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                  std::uint32_t h) {
    double sum = 0.0;
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
        for (std::uint32_t x = x0; x < x0 + w; ++x) {
            sum += image.linear(x, y, 0) + image.linear(x, y, 1) + image.linear(x, y, 2);
        }
    }
    return sum / (3.0 * w * h);
}

TEST_F(PostChainGpu, ChainsTheColourRoutinesOverAFrameOfTheScene) {
    // The limit covers three complete renders, scene loading included.
    gfxtest::Watchdog watchdog("post chain over the scene", std::chrono::seconds(300));
    // The high-end pipeline's blend ratio 0.3; without the vignette; and without the bloom's light.
    Frame with;
    // Each comparison changes one thing. The first two renders differ only in the vignette; the
    // last two both leave it out and differ only in the bloom ratio, so the darkened corners
    // cannot blur the bloom check.
    Frame without;
    Frame unbloomed;
    render(true, 0.3f, with);
    // An assertion that fails inside render returns only from there. Without this check the test
    // would go on with an empty image.
    ASSERT_FALSE(HasFatalFailure());
    render(false, 0.3f, without);
    ASSERT_FALSE(HasFatalFailure());
    render(false, 0.0f, unbloomed);
    ASSERT_FALSE(HasFatalFailure());
    for (Frame const* f : {&with, &without, &unbloomed}) {
        EXPECT_EQ(f->log.find("[ERROR]"), std::string::npos) << f->log;
        EXPECT_EQ(f->log.find("[FATAL ERROR]"), std::string::npos) << f->log;
        // Fatal, because the loops below index the images with kWidth and kHeight.
        ASSERT_EQ(f->image.width, kWidth);
        ASSERT_EQ(f->image.height, kHeight);
    }

    // Neither blank nor saturated, with some contrast.
    double const mean = meanLinear(with.image, 0, 0, kWidth, kHeight);
    EXPECT_GT(mean, 0.01);
    EXPECT_LT(mean, 0.9);
    int dark = 0;
    int bright = 0;
    // Every fourth pixel in both directions gives 160 x 90 = 14400 samples of encoded green. More
    // than 50 must be below 64 and more than 50 above 160, so a flat grey picture fails even when
    // its mean is in range.
    for (std::uint32_t y = 0; y < kHeight; y += 4) {
        for (std::uint32_t x = 0; x < kWidth; x += 4) {
            int const g = with.image.byte(x, y, 1);
            dark += g < 64 ? 1 : 0;
            bright += g > 160 ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 50);
    EXPECT_GT(bright, 50);

    // The vignette: the corners keep about 0.2 + of their light, the middle all of it (the
    // test's texture at intensity 0.5 keeps 0.6 in the corners).
    double const cornerWith = meanLinear(with.image, 0, 0, 16, 16);
    double const cornerWithout = meanLinear(without.image, 0, 0, 16, 16);
    double const middleWith = meanLinear(with.image, kWidth / 2 - 8, kHeight / 2 - 8, 16, 16);
    double const middleWithout = meanLinear(without.image, kWidth / 2 - 8, kHeight / 2 - 8, 16, 16);
    // The corner mean is a divisor below, so a black corner has to stop the test here.
    ASSERT_GT(cornerWithout, 0.0);
    // The limit of 0.8 lies well above the expected 0.6, which leaves room for rounding and for
    // the area the block covers. The middle may move by 3 percent at most.
    EXPECT_LT(cornerWith / cornerWithout, 0.8);
    EXPECT_NEAR(middleWith / middleWithout, 1.0, 0.03);

    // The bloom adds light: nowhere less, more on the whole, most near the brightest pixels.
    int lessLight = 0;
    double addedNearBright = 0.0;
    double addedElsewhere = 0.0;
    int nearBright = 0;
    int elsewhere = 0;
    // Here the render without the vignette is the one with bloom. Pixels are sorted by their green
    // value before bloom: above 0.6 counts as bright, below 0.1 as dark, and those in between
    // enter neither average.
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            double const a = without.image.linear(x, y, 1);
            double const b = unbloomed.image.linear(x, y, 1);
            // One byte step of loss is let through as rounding: 100 against 101 does not count,
            // 100 against 102 does.
            lessLight += without.image.byte(x, y, 1) + 1 < unbloomed.image.byte(x, y, 1) ? 1 : 0;
            if (b > 0.6) {
                addedNearBright += a - b;
                ++nearBright;
            } else if (b < 0.1) {
                addedElsewhere += a - b;
                ++elsewhere;
            }
        }
    }
    EXPECT_EQ(lessLight, 0);
    // The bloom must raise the mean of the whole picture by more than 1 percent, so rounding
    // differences alone do not pass.
    EXPECT_GT(meanLinear(without.image, 0, 0, kWidth, kHeight),
              meanLinear(unbloomed.image, 0, 0, kWidth, kHeight) * 1.01);
    // Both counts are divisors in the comparison below, so a scene without bright or without dark
    // pixels stops the test here.
    ASSERT_GT(nearBright, 0);
    ASSERT_GT(elsewhere, 0);
    // Compares the light added per pixel and not the sums, since the two groups can differ greatly
    // in size.
    EXPECT_GT(addedNearBright / nearBright, addedElsewhere / elsewhere);

    // The picture is written even when one of the EXPECT checks above has failed, which helps in
    // seeing why; a failed ASSERT skips it.
    std::vector<std::uint8_t> rgba(std::size_t(kWidth) * kHeight * 4);
    for (std::size_t p = 0; p < std::size_t(kWidth) * kHeight; ++p) {
        for (int c = 0; c < 3; ++c) {
            // Swaps blue and red for the PNG writer: c = 0 reads byte 2, red, and c = 2 reads byte
            // 0, blue.
            rgba[p * 4 + c] = with.image.bgra[p * 4 + std::size_t(2 - c)];
        }
        // The file is made fully opaque, whatever alpha the chain left in the image.
        rgba[p * 4 + 3] = 255;
    }
    std::string const png = std::string(MW_TEST_BINARY_DIR) + "/post_chain_640x360.png";
    // The writer returns 0 on failure. The last argument is the length of a row in bytes, 640 x 4
    // = 2560, as the rows are tightly packed.
    EXPECT_NE(stbi_write_png(png.c_str(), int(kWidth), int(kHeight), 4, rgba.data(), int(kWidth) * 4), 0)
        << png;
}

} // namespace
