// Device time of each colour post-processing routine at 1280 x 720, as a finished-frame wall time: every
// frame is submitted and waited for, and a routine's time is the median frame with it (a source pass
// drawing a 1280 x 720 image, then the routine) less the median frame of the source pass alone. The figures include the per-pass submission and synchronisation
// cost of the graphics layer, not only the shading.
//
//   bench_post_routines_gpu [frames]      (lavapipe unless VK_ICD_FILENAMES says otherwise)
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "mwRenderer/src/renderpipeline/post/tests/PostGpuTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using namespace postgputest;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint64_t kFrames = 3;
constexpr MwFormat kLinear = MW_FORMAT_RGBA16_FLOAT;
constexpr MwFormat kDisplay = MW_FORMAT_BGRA8_SRGB_PRESENT;

struct Device {
    mtl::Ref<mtl::Device> device;
    mtl::Ref<mtl::CommandQueue> queue;
    std::unique_ptr<GPUResourceManager> manager;

    bool open() {
        std::string error;
        device = mtl::Device::create(0, &error);
        if (!device) {
            std::fprintf(stderr, "no device: %s\n", error.c_str());
            return false;
        }
        queue = device->newCommandQueue();
        std::vector<mtl::Ref<mtl::Fence>> fences;
        for (std::uint64_t k = 0; k < kFrames; ++k) {
            fences.push_back(device->newFence());
        }
        manager = std::make_unique<GPUResourceManager>(kFrames, device, fences, queue);
        return true;
    }
};

struct Times {
    double median = 0.0;
    double best = 0.0;
};

Times summary(std::vector<double> v) {
    if (v.empty()) {
        return {};
    }
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front()};
}

// Finished-frame times in milliseconds of the source pass followed by the routine (none: the source
// alone), and whether the routine was set up.
Times frameTime(Device& d, std::function<mwRenderer::PostProcessRoutine*()> const& make,
                MwFormat sourceFormat, int frames, bool& ready) {
    pipelinegputest::PipelineRenderer gpu(d.manager.get(), kFrames, d.queue);
    PostEffectFile effects;
    std::string error;
    if (!effects.load(*gpu.resources, error)) {
        std::fprintf(stderr, "effects: %s\n", error.c_str());
        ready = false;
        return {};
    }
    std::vector<SharedPtr<mwRenderer::Texture>> engine;
    mwRenderer::ResourcePool* pool = gpu.resources->createResourcePool(false);
    mwRenderer::createEngineTextures(pool, engine);
    pool->allocate();
    mwRenderer::uploadEngineTexturesData(*gpu.resources, engine, MW_TEST_ASSET_DIR);
    std::vector<glm::vec4> colors;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            float const v = float((x * 7 + y * 13) % 256) / 64.0f; // 0 to 4: some pixels above the bloom gate
            colors.push_back(glm::vec4(v, 0.5f * v, 0.25f * v, 1.0f));
        }
    }
    SharedPtr<mwRenderer::Texture> image = makeTexture(*gpu.resources, "image", MW_IMAGE_TYPE_2D, kWidth,
                                                       kHeight, 1, kLinear, halfTexels(colors));
    std::vector<mwRenderer::RenderRoutine*> routines = {new SourceRoutine(sourceFormat, image.get())};
    mwRenderer::PostProcessRoutine* routine = make ? make() : nullptr;
    if (routine != nullptr) {
        routines.push_back(routine);
    }
    ChainPipeline pipeline(kWidth, kHeight, routines);
    ready = gpu.setupPipeline(pipeline) && (routine == nullptr || routine->isReady());
    std::vector<double> times;
    mwRenderer::ViewSetup view{};
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    for (int f = 0; f < frames + 3 && ready; ++f) {
        Clock::time_point const start = Clock::now();
        gpu.runFrames(context, 1);
        double const ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (f >= 3) { // the first frames build pipelines and fill caches
            times.push_back(ms);
        }
    }
    gpu.renderer->shutdown();
    image.reset();
    engine.clear();
    effects.release();
    gpu.release();
    return summary(times);
}

} // namespace

int main(int argc, char** argv) {
    int const frames = argc > 1 ? std::atoi(argv[1]) : 30;
    if (frames < 1) {
        std::fprintf(stderr, "usage: bench_post_routines_gpu [frames >= 1]\n");
        return 1;
    }
    setenv("VK_ICD_FILENAMES", MW_LAVAPIPE_ICD, 0);
    // Timing without the validation layer (the shared device-test header turns it on when unset).
    setenv("MW_VULKAN_VALIDATION", std::getenv("MW_BENCH_VALIDATION") != nullptr ? "1" : "0", 1);
    Device d;
    if (!d.open()) {
        return 1;
    }
    struct Case {
        char const* name;
        MwFormat source;
        std::function<mwRenderer::PostProcessRoutine*()> make;
    };
    // The source format is what the routine reads in the high-end pipeline: linear colour for the
    // tonemap, the display format after it.
    std::vector<Case> const cases = {
        {"tonemap", kLinear, [] { return new mwRenderer::TonemapRoutine(kDisplay, false, 1, 1); }},
        {"tonemap, average luminance", kLinear,
         [] { return new mwRenderer::TonemapRoutine(kDisplay, true, 1, 1); }},
        {"bloom", kDisplay,
         [] {
             auto* b = new mwRenderer::BloomRoutine(false, kDisplay);
             b->setLuminanceGate({0.5f, 0.52f});
             b->blendRatio = 0.3f;
             return b;
         }},
        {"colour grading", kDisplay, [] { return new mwRenderer::ColorGradingRoutine(kDisplay, false); }},
        {"vignette", kDisplay, [] { return new mwRenderer::VignetteRoutine(kDisplay); }},
        {"chromatic aberration", kDisplay,
         [] { return new mwRenderer::ChromaticAberrationRoutine(kDisplay); }},
    };
    std::printf("finished-frame wall time at %ux%u over %d frames, best and median (no GPU timestamps in the "
                "graphics layer)\n",
                kWidth, kHeight, frames);
    bool ready = true;
    Times const linearBase = frameTime(d, {}, kLinear, frames, ready);
    Times const displayBase = frameTime(d, {}, kDisplay, frames, ready);
    std::printf("  source pass alone: best %.2f / median %.2f ms (linear), %.2f / %.2f ms (display format)\n",
                linearBase.best, linearBase.median, displayBase.best, displayBase.median);
    for (Case const& c : cases) {
        Times const t = frameTime(d, c.make, c.source, frames, ready);
        Times const& base = c.source == kLinear ? linearBase : displayBase;
        std::printf("  %-28s frame %.2f / %.2f ms, routine %.2f / %.2f ms%s\n", c.name, t.best, t.median,
                    t.best - base.best, t.median - base.median, ready ? "" : "  NOT READY");
    }
    return 0;
}
