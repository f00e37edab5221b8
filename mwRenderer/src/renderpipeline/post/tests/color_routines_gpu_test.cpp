// The five colour routines on the device (lavapipe, validation on), each fed a small known image by a
// source routine and read back; the expected values come from the curves and blend equations the
// routines' effects implement, computed here:
//   - tonemap: the filmic curve at chosen inputs, and the average-luminance variant's auto exposure;
//   - bloom: light added only around pixels above the gate, in proportion to the blend ratio;
//   - colour grading: known entries of a gradient of the test's, the engine's neutral gradient when the
//     scene has none, and the explicit sRGB encoding;
//   - vignette: darker at the corners than at the centre by the texture's and the intensity's factor;
//   - chromatic aberration: red and blue moved apart by the set parameters, green in place.

#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "PostGpuTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using namespace postgputest;
using mwRenderer::RenderRoutine;
using mwRenderer::Texture;

constexpr MwFormat kLinear = MW_FORMAT_RGBA16_FLOAT;
constexpr MwFormat kDisplay = MW_FORMAT_BGRA8_SRGB_PRESENT;

class ColorRoutinesGpu : public nodetest::NodeGpuTest {
protected:
    void SetUp() override {
        NodeGpuTest::SetUp();
        gpu = std::make_unique<pipelinegputest::PipelineRenderer>(manager.get(), kFrames, queue);
        std::string error;
        ASSERT_TRUE(effects.load(*gpu->resources, error)) << error << "\n" << log.text();
    }
    void TearDown() override {
        if (gpu) {
            gpu->renderer->shutdown();
            pipeline.reset();
            textures.clear();
            engineTextures.clear();
            effects.release();
            gpu->release();
            gpu.reset();
        }
        NodeGpuTest::TearDown();
    }

    Texture* texture(char const* name, MwImageType type, std::uint32_t w, std::uint32_t h, std::uint32_t d,
                     MwFormat format, std::vector<std::uint8_t> const& texels) {
        textures.push_back(makeTexture(*gpu->resources, name, type, w, h, d, format, texels));
        return textures.back().get();
    }
    // A linear RGBA16F image of w x h from a colour per pixel.
    Texture* linearImage(std::uint32_t w, std::uint32_t h,
                         std::function<glm::vec4(std::uint32_t, std::uint32_t)> f) {
        std::vector<glm::vec4> colors;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                colors.push_back(f(x, y));
            }
        }
        return texture("test input", MW_IMAGE_TYPE_2D, w, h, 1, kLinear, halfTexels(colors));
    }

    // The source routine (drawing the image into sourceFormat) followed by the routine, at the image's size.
    bool start(Texture* image, MwFormat sourceFormat, mwRenderer::PostProcessRoutine* routine) {
        std::uint32_t const w = image->getWidth();
        std::uint32_t const h = image->getHeight();
        pipeline = std::make_unique<ChainPipeline>(
            w, h, std::vector<RenderRoutine*>{new SourceRoutine(sourceFormat, image), routine});
        if (!gpu->setupPipeline(*pipeline)) {
            return false;
        }
        EXPECT_TRUE(routine->isReady()) << routine->getSetupError() << "\n" << log.text();
        return routine->isReady();
    }

    SrgbImage frames(int count = 4) {
        mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
        gpu->runFrames(context, count);
        return readSrgb(device.get(), pipeline->outputTexture());
    }

    void finish() {
        pipelinegputest::expectNoErrors(log);
        EXPECT_FALSE(log.contains("[WARNING]")) << log.text();
    }

    gfxtest::LogCapture log;
    std::unique_ptr<pipelinegputest::PipelineRenderer> gpu;
    PostEffectFile effects;
    std::unique_ptr<ChainPipeline> pipeline;
    std::vector<SharedPtr<Texture>> textures;
    std::vector<SharedPtr<Texture>> engineTextures;
    mwRenderer::ViewSetup view{};
};

// ---- Tonemap ---------------------------------------------------------------------------------------------

struct Curve {
    float key, white, a, b, c, d, e, f;
    // F(x) = (x (a x + c b) + d e) / (x (a x + b) + d f) - e / f
    double filmic(double x) const {
        return (x * (a * x + c * b) + d * e) / (x * (a * x + b) + d * f) - double(e) / f;
    }
    double map(double x) const { return std::clamp(filmic(x * key) / filmic(white), 0.0, 1.0); }
};

TEST_F(ColorRoutinesGpu, TonemapFollowsTheFilmicCurve) {
    gfxtest::Watchdog watchdog("tonemap curve");
    std::vector<float> const inputs = {0.0f,  0.01f, 0.03f, 0.06f, 0.1f, 0.18f, 0.3f,  0.5f,
                                       0.75f, 1.0f,  1.5f,  2.0f,  4.0f, 8.0f,  16.0f, 64.0f};
    Texture* image = linearImage(16, 4, [&](std::uint32_t x, std::uint32_t y) {
        // Row 0 grey; rows 1 to 3 one channel each, to see the curve applied per channel.
        float const v = inputs[x];
        return y == 0 ? glm::vec4(v, v, v, 1.0f)
                      : glm::vec4(y == 1 ? v : 0.0f, y == 2 ? v : 0.0f, y == 3 ? v : 0.0f, 1.0f);
    });
    auto* tonemap = new mwRenderer::TonemapRoutine(kDisplay, false, 1, 1);
    // The high-end pipeline's curve.
    Curve const highEnd{0.8f, 0.713f, 0.4f, 0.08f, 0.1f, 0.45f, 0.01f, 0.3f};
    tonemap->luminanceKey = highEnd.key;
    tonemap->whiteScale = highEnd.white;
    tonemap->shoulderStrength = highEnd.a;
    tonemap->linearStrength = highEnd.b;
    tonemap->linearAngle = highEnd.c;
    tonemap->toeStrength = highEnd.d;
    tonemap->toeNumerator = highEnd.e;
    tonemap->toeDenominator = highEnd.f;
    ASSERT_TRUE(start(image, kLinear, tonemap)) << log.text();
    SrgbImage const out = frames();
    for (std::uint32_t x = 0; x < inputs.size(); ++x) {
        int const expected = srgbByte(float(highEnd.map(inputs[x])));
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(out.byte(x, 0, c), expected, 2) << "grey " << inputs[x] << ", channel " << c;
            EXPECT_NEAR(out.byte(x, 1 + c, c), expected, 2) << "channel " << c << " alone at " << inputs[x];
        }
        EXPECT_NEAR(out.byte(x, 1, 1), srgbByte(float(highEnd.map(0.0))), 1) << "green of a red pixel";
    }

    // The default fields, written between frames, reach the next frames.
    Curve const defaults{1.0f, 11.0f, 0.22f, 0.3f, 0.1f, 0.2f, 0.01f, 0.3f};
    auto* live = static_cast<mwRenderer::TonemapRoutine*>(tonemap);
    live->luminanceKey = defaults.key;
    live->whiteScale = defaults.white;
    live->shoulderStrength = defaults.a;
    live->linearStrength = defaults.b;
    live->toeStrength = defaults.d;
    SrgbImage const later = frames();
    for (std::uint32_t x = 0; x < inputs.size(); ++x) {
        EXPECT_NEAR(later.byte(x, 0, 0), srgbByte(float(defaults.map(inputs[x]))), 2)
            << "default curve at " << inputs[x];
    }
    finish();
}

TEST_F(ColorRoutinesGpu, TonemapWithAverageLuminanceExposesForTheImage) {
    gfxtest::Watchdog watchdog("tonemap average luminance");
    Curve const curve{0.5f, 4.0f, 0.22f, 0.3f, 0.1f, 0.2f, 0.01f, 0.3f};
    // Two grey levels of a checkerboard: the average the chain finds is their geometric mean.
    for (float const scale : {0.05f, 2.0f}) {
        SCOPED_TRACE(scale);
        float const lo = 0.5f * scale;
        float const hi = 2.0f * scale;
        Texture* image = linearImage(64, 64, [&](std::uint32_t x, std::uint32_t y) {
            float const v = ((x + y) & 1) != 0 ? hi : lo;
            return glm::vec4(v, v, v, 1.0f);
        });
        auto* tonemap = new mwRenderer::TonemapRoutine(kDisplay, true, 1, 1);
        tonemap->luminanceKey = curve.key;
        tonemap->whiteScale = curve.white;
        tonemap->autoExposureRatio = 1.0f;
        ASSERT_TRUE(start(image, kLinear, tonemap)) << log.text();
        ASSERT_EQ(tonemap->getDownsamplePasses().size(), 3u); // 16, 4 and 1 pixels wide
        SrgbImage const out = frames();
        // Fully automatic exposure: key / average, so the mean level maps like the key itself, whatever
        // the image's brightness.
        double const average = std::sqrt(double(lo) * hi);
        Curve exposed = curve;
        exposed.key = float(curve.key / average);
        for (auto [x, y] : {std::pair{10u, 10u}, std::pair{11u, 10u}, std::pair{40u, 33u}}) {
            float const v = ((x + y) & 1) != 0 ? hi : lo;
            EXPECT_NEAR(out.byte(x, y, 0), srgbByte(float(exposed.map(v))), 3) << x << ", " << y;
        }
        gpu->renderer->shutdownRenderPipelines();
        pipeline.reset();
    }
    finish();
}

// ---- Bloom -----------------------------------------------------------------------------------------------

TEST_F(ColorRoutinesGpu, BloomAddsLightOnlyAroundPixelsAboveTheGate) {
    gfxtest::Watchdog watchdog("bloom");
    constexpr float kBackground = 0.1f;
    // A bright square (above the gate) at x 20..23 and a dim one (below it) at x 70..73, rows 30..33.
    Texture* image = linearImage(96, 64, [&](std::uint32_t x, std::uint32_t y) {
        bool const row = y >= 30 && y < 34;
        float v = kBackground;
        if (row && x >= 20 && x < 24) {
            v = 1.0f;
        } else if (row && x >= 70 && x < 74) {
            v = 0.45f;
        }
        return glm::vec4(v, v, v, 1.0f);
    });
    auto* bloom = new mwRenderer::BloomRoutine(false, kDisplay);
    bloom->setLuminanceGate({0.5f, 0.52f});
    bloom->blendRatio = 1.0f;
    ASSERT_TRUE(start(image, kDisplay, bloom)) << log.text();
    SrgbImage const full = frames();
    bloom->blendRatio = 0.5f;
    SrgbImage const half = frames();

    auto added = [&](SrgbImage const& img, std::uint32_t x, std::uint32_t y) {
        return img.linear(x, y, 1) - srgbToLinear(srgbByte(kBackground) / 255.0f);
    };
    // Around the bright square: light added, falling off with the distance.
    float const near = added(full, 27, 31);
    float const farther = added(full, 31, 31);
    EXPECT_GT(near, 0.02f);
    EXPECT_GT(farther, 0.002f);
    EXPECT_GT(near, farther);
    EXPECT_GT(added(full, 21, 26), 0.02f) << "above the square";
    // Beyond the blur's reach (7 half-size texels), around the dim square, and in the far corner: nothing.
    for (auto [x, y] : {std::pair{50u, 31u}, std::pair{78u, 31u}, std::pair{71u, 36u}, std::pair{90u, 5u},
                        std::pair{21u, 5u}}) {
        EXPECT_EQ(full.byte(x, y, 1), srgbByte(kBackground)) << x << ", " << y;
        EXPECT_EQ(full.byte(x, y, 0), srgbByte(kBackground)) << x << ", " << y;
    }
    EXPECT_EQ(full.byte(71, 31, 1), srgbByte(0.45f)) << "the dim square itself";
    // The blend ratio scales what is added.
    EXPECT_NEAR(added(half, 27, 31), 0.5f * near, 0.15f * near);
    EXPECT_NEAR(added(half, 31, 31), 0.5f * farther, 0.25f * farther + 0.002f);
    finish();
}

// ---- Colour grading
// ----------------------------------------------------------------------------------------

// A gradient of the test's: red inverted, green squared, blue halved, as RGBA8 texels.
glm::vec3 testGrade(glm::vec3 c) {
    return {1.0f - c.r, c.g * c.g, 0.5f * c.b};
}

std::vector<std::uint8_t> gradientTexels(std::function<glm::vec3(glm::vec3)> const& grade) {
    std::vector<std::uint8_t> texels;
    for (std::uint32_t b = 0; b < 16; ++b) {
        for (std::uint32_t g = 0; g < 16; ++g) {
            for (std::uint32_t r = 0; r < 16; ++r) {
                glm::vec3 const out = grade(glm::vec3(r, g, b) / 15.0f);
                for (int k = 0; k < 3; ++k) {
                    texels.push_back(std::uint8_t(std::lround(out[k] * 255.0f)));
                }
                texels.push_back(255);
            }
        }
    }
    return texels;
}

TEST_F(ColorRoutinesGpu, ColorGradingReadsTheGradientAtTheLatticeColours) {
    gfxtest::Watchdog watchdog("colour grading");
    // Pixel i shows the lattice colour (i, 2i, 15 - i) / 15, i = 0..7, and (15, 15, 15) / 15 at i = 8.
    auto lattice = [](std::uint32_t i) { return i == 8 ? glm::uvec3(15) : glm::uvec3(i, 2 * i, 15 - i); };
    struct Case {
        char const* what;
        bool sceneGradient; // else only the engine's neutral one
        bool srgb;
    };
    for (Case const& c : {Case{"scene gradient", true, false}, Case{"engine gradient", false, false},
                          Case{"scene gradient, explicit sRGB", true, true}}) {
        SCOPED_TRACE(c.what);
        textures.clear();
        engineTextures.clear();
        mwRenderer::ResourcePool* pool = gpu->resources->createResourcePool(true); // goes with its textures
        mwRenderer::createEngineTextures(pool, engineTextures);
        pool->allocate();
        ASSERT_TRUE(mwRenderer::uploadEngineTexturesData(*gpu->resources, engineTextures, MW_TEST_ASSET_DIR))
            << log.text();
        if (c.sceneGradient) {
            texture("colorGradient", MW_IMAGE_TYPE_3D, 16, 16, 16, MW_FORMAT_RGBA8_UNORM,
                    gradientTexels(testGrade));
        }
        Texture* image = linearImage(9, 2, [&](std::uint32_t x, std::uint32_t) {
            return glm::vec4(glm::vec3(lattice(x)) / 15.0f, 1.0f);
        });
        auto* grading = new mwRenderer::ColorGradingRoutine(kDisplay, c.srgb);
        ASSERT_TRUE(start(image, kLinear, grading)) << log.text();
        EXPECT_EQ(
            grading->getGradientTexture(),
            gpu->resources->getTextureForName(c.sceneGradient ? "colorGradient" : "mw_colorGradient").get());
        SrgbImage const out = frames();
        for (std::uint32_t i = 0; i < 9; ++i) {
            glm::vec3 const in = glm::vec3(lattice(i)) / 15.0f;
            glm::vec3 const entry = c.sceneGradient ? testGrade(in) : in;
            for (int k = 0; k < 3; ++k) {
                float const stored = std::lround(entry[k] * 255.0f) / 255.0f; // the texel's byte
                float const written = c.srgb ? linearToSrgb(stored) : stored;
                EXPECT_NEAR(out.byte(i, 1, k), srgbByte(written), 2) << "pixel " << i << ", channel " << k;
            }
        }
        gpu->renderer->shutdownRenderPipelines();
        pipeline.reset();
    }
    finish();
}

// ---- Vignette
// ----------------------------------------------------------------------------------------------

TEST_F(ColorRoutinesGpu, VignetteDarkensTheCornersByTheTexturesFactor) {
    gfxtest::Watchdog watchdog("vignette");
    // 3 x 3 texels: 1 in the centre, 0.5 at the edge middles, 64/255 in the corners. An odd target puts
    // its middle pixel on the centre texel and its corner pixels on the corner texels.
    std::vector<std::uint8_t> texels;
    for (std::uint8_t v : {64, 128, 64, 128, 255, 128, 64, 128, 64}) {
        texels.insert(texels.end(), {v, v, v, 255});
    }
    texture("vignette", MW_IMAGE_TYPE_2D, 3, 3, 1, MW_FORMAT_RGBA8_UNORM, texels);
    // The engine's plain white one must lose to the scene's.
    texture("mw_vignette", MW_IMAGE_TYPE_2D, 1, 1, 1, MW_FORMAT_RGBA8_UNORM, {255, 255, 255, 255});
    constexpr float kGrey = 0.6f;
    Texture* image =
        linearImage(63, 35, [](std::uint32_t, std::uint32_t) { return glm::vec4(kGrey, 0.3f, 0.9f, 1.0f); });
    auto* vignette = new mwRenderer::VignetteRoutine(kDisplay);
    vignette->setIntensity(0.5f);
    ASSERT_TRUE(start(image, kDisplay, vignette)) << log.text();
    for (float const intensity : {0.5f, 1.0f, 0.0f}) {
        SCOPED_TRACE(intensity);
        vignette->setIntensity(intensity);
        SrgbImage const out = frames();
        // The kept fraction: 1 - intensity (1 - texel).
        float const corner = 1.0f - intensity * (1.0f - 64.0f / 255.0f);
        glm::vec3 const stored(srgbToLinear(srgbByte(kGrey) / 255.0f), srgbToLinear(srgbByte(0.3f) / 255.0f),
                               srgbToLinear(srgbByte(0.9f) / 255.0f));
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(out.byte(31, 17, k), srgbByte(stored[k]), 1) << "centre, channel " << k;
            for (auto [x, y] :
                 {std::pair{0u, 0u}, std::pair{62u, 0u}, std::pair{0u, 34u}, std::pair{62u, 34u}}) {
                EXPECT_NEAR(out.byte(x, y, k), srgbByte(stored[k] * corner), 2)
                    << x << ", " << y << " channel " << k;
            }
        }
        if (intensity > 0.0f) {
            EXPECT_LT(out.linear(0, 0, 0), out.linear(31, 17, 0));
            EXPECT_NEAR(out.linear(0, 0, 0) / out.linear(31, 17, 0), corner, 0.03f);
        }
    }
    finish();
}

// ---- Chromatic aberration
// ----------------------------------------------------------------------------------

TEST_F(ColorRoutinesGpu, ChromaticAberrationMovesRedAndBlueApart) {
    gfxtest::Watchdog watchdog("chromatic aberration");
    constexpr std::uint32_t kW = 128;
    constexpr std::uint32_t kH = 8;
    // White one-pixel lines at columns 28 and 100 on black.
    Texture* image = linearImage(kW, kH, [](std::uint32_t x, std::uint32_t) {
        float const v = x == 28 || x == 100 ? 1.0f : 0.0f;
        return glm::vec4(v, v, v, 1.0f);
    });
    auto* aberration = new mwRenderer::ChromaticAberrationRoutine(kDisplay);
    glm::vec3 const parameters(0.1f, 0.0f, -0.1f);
    aberration->setCabParameters(parameters);
    ASSERT_TRUE(start(image, kDisplay, aberration)) << log.text();
    SrgbImage const out = frames();
    // A channel with parameter s reads the image at 0.5 + (u - 0.5)(1 + s): the line at column L shows
    // where that lands on L's centre.
    auto expectedColumn = [&](float line, float s) {
        float const u = 0.5f + ((line + 0.5f) / kW - 0.5f) / (1.0f + s);
        return u * kW - 0.5f;
    };
    auto brightest = [&](int c, std::uint32_t from, std::uint32_t to) {
        // The light-weighted centre of the channel over the columns.
        double sum = 0.0, weighted = 0.0;
        for (std::uint32_t x = from; x < to; ++x) {
            double const v = out.linear(x, kH / 2, c);
            sum += v;
            weighted += v * x;
        }
        return sum > 0.0 ? weighted / sum : -1.0;
    };
    for (float const line : {28.0f, 100.0f}) {
        SCOPED_TRACE(line);
        std::uint32_t const from = std::uint32_t(line) - 12;
        std::uint32_t const to = std::uint32_t(line) + 12;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(brightest(c, from, to), expectedColumn(line, parameters[c]), 0.6) << "channel " << c;
        }
        // Red and blue lie on either side of green, about 3.3 and 4 columns away.
        EXPECT_GT(std::abs(brightest(0, from, to) - brightest(2, from, to)), 6.0);
    }
    finish();
}

} // namespace
