// CPU time per frame of the colour post-processing routines, update (this frame's parameter blocks) and
// execute (one fullscreen draw per pass), with heap allocations counted per frame: tonemap (with and
// without the average-luminance chain), bloom (with and without the extra downsample), colour grading,
// vignette and chromatic aberration, and the five together as the high-end pipeline runs them, at
// 1920 x 1080 and 3840 x 2160.
//
// The graphics layer is the recording stand-in of the renderer's tests: mapped buffers are plain CPU
// memory, bundles and draws are counted and dropped, so the figures are the routines' own CPU cost.
//
//   bench_post_routines [frames]
#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "testing/AllocationCounter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwRenderer;
using Clock = std::chrono::steady_clock;

constexpr auto kFormat = mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT;

std::uint64_t g_draws = 0;

void* mapForThisFrame(mwGfx::GPUResourceManager*, mwGfx::_MwBuffer* buffer) {
    return fakegfx::state().mapSlot(buffer, 0);
}

void installStandIns() {
    PostProcessGfxFunctions f;
    f.createRenderNode = &::mwCreateRenderNode;
    f.getRenderNodeImageSlotDefinition = [](mwGfx::MwRenderNode*, std::uint64_t) {
        return mwGfx::MwImageSlotResource{};
    };
    f.createRecorder = [](mwGfx::MwRenderNode*, MwRenderTechniqueData,
                          MwCommandRecorderDescriptorLayoutDefinition const*, std::uint64_t,
                          mwGfx::_MwGraphicsShaderPipeline*, mwGfx::MwCommandRecorderVertexLayout) {
        return reinterpret_cast<mwGfx::MwRenderCommandRecorder*>(0x60);
    };
    f.destroyRecorder = [](mwGfx::MwRenderNode*, mwGfx::MwRenderCommandRecorder*) {};
    f.getTemporaryBundle = [](mwGfx::MwRenderNode*) {
        return reinterpret_cast<mwGfx::MwRenderCommandBundle*>(0x70);
    };
    f.drawBatch = [](mwGfx::MwRenderCommandRecorder*, mwGfx::MwCommandBundle*, std::uint32_t const*,
                     mwGfx::_MwBuffer* const*, std::uint32_t const*, mwGfx::_MwBuffer* const*,
                     mwGfx::_MwDescriptorSet* const*, std::uint32_t const*, std::uint32_t const*,
                     std::uint32_t const*, std::uint64_t count) { g_draws += count; };
    f.finalizeBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
    f.submitBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
    setPostProcessGfxFunctions(&f);
    RenderTechniqueRecordingFunctions r;
    r.imageSlotDefinition = [](mwGfx::MwRenderNode*, std::uint64_t) { return mwGfx::MwImageSlotResource{}; };
    setRenderTechniqueRecordingFunctions(&r);
}

void removeStandIns() {
    setPostProcessGfxFunctions(nullptr);
    setRenderTechniqueRecordingFunctions(nullptr);
    setRendererGfxFunctions(nullptr);
}

// The recording stand-in with plain mapped memory, a resource manager on it holding the routines'
// effects and textures, and what a pipeline stage hands its routines.
class Bench {
public:
    Bench(std::uint32_t width, std::uint32_t height)
        : renderer(nullptr, &manager), width_(width), height_(height) {
        functions = gfx();
        functions.mwMapBufferForThisFrame = &mapForThisFrame;
        setGfxFunctions(&functions);
        renderer.init(nullptr, 0);
        group = mwCreateCommandGroup(&executionPipeline, "post");
        pool = manager.createResourcePool(false);
        for (char const* name :
             {"tonemap", "tonemapWithAverageLuminance", "calculateLogAvgLuminance2x2",
              "downsampleLuminance2x2", "luminanceCutoff", "downsample2x2Block", "gaussianBlurVertical",
              "gaussianBlurHorizontal", "textureToTextureWithMultiplier", "colorGrading", "vignette",
              "chromaticAberration"}) {
            addEffect(name);
        }
        texturePool = manager.createResourcePool(false);
        textures.push_back(texturePool->createTexture(mwGfx::MW_IMAGE_TYPE_3D, 16, 16, 16,
                                                      mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 1, "colorGradient",
                                                      mwGfx::MW_IMAGE_USAGE_SAMPLED));
        textures.push_back(texturePool->createTexture(mwGfx::MW_IMAGE_TYPE_2D, 64, 64, 1,
                                                      mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 1, "vignette",
                                                      mwGfx::MW_IMAGE_USAGE_SAMPLED));
        texturePool->allocate();
    }
    ~Bench() {
        renderer.shutdown();
        textures.clear();
        effects.clear();
        for (ResourcePool* p : {pool, texturePool}) {
            if (!p->isAllocated()) {
                p->allocate();
            }
            manager.destroyResourcePool(p);
        }
        manager.destroyPendingResources();
        setGfxFunctions(nullptr);
    }

    RenderRoutineInitContext context() {
        RenderRoutineInitContext c;
        c.renderer = &renderer;
        c.sharedDataSink = &sink;
        c.resourcePool = pool;
        c.executionPipeline = &executionPipeline;
        c.commandGroup = group;
        c.renderWidth = width_;
        c.renderHeight = height_;
        return c;
    }

    fakegfx::Scope fake;
    GfxFunctions functions;
    RenderResourceManager manager{fakegfx::state().manager()};
    Renderer renderer;
    mwGfx::_MwExecutionPipeline executionPipeline{nullptr, 0, 3, nullptr};
    mwGfx::MwCommandGroup* group = nullptr;
    ResourcePool* pool = nullptr;
    ResourcePool* texturePool = nullptr;
    SharedDataSink sink;
    std::vector<SharedPtr<Effect>> effects;
    std::vector<SharedPtr<Texture>> textures;

private:
    void addEffect(char const* name) {
        static mwGfx::MwBindingDefinition const set0[3] = {
            {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, 16, 1, 0, 1},
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 16, 1, 1, 1},
            {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, 16, 1, 2, 1}};
        static Effect::VertexShaderInput const inputs[2] = {
            {makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0), 0},
            {makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0), 1}};
        // The colour-grading effect binds its gradient, not a block, at binding 1.
        static mwGfx::MwBindingDefinition const grading[2] = {
            {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, 16, 1, 0, 1},
            {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, 16, 1, 1, 1}};
        bool const isGrading = std::string(name) == "colorGrading";
        bool const withAverage = std::string(name) == "tonemapWithAverageLuminance";
        std::uint64_t counts[1] = {isGrading ? 2u : withAverage ? 3u : 2u};
        mwGfx::MwBindingDefinition const* sets[1] = {isGrading ? grading : set0};
        effects.push_back(manager.createEffect(name));
        effects.back()->initialize(ShaderPipelineDefinition(), 1, counts, sets, inputs, 2, 0);
    }

    std::uint32_t width_;
    std::uint32_t height_;
};

struct Result {
    double updateUs = 0.0; // medians
    double executeUs = 0.0;
    double totalUs = 0.0;
    std::uint64_t passes = 0;
    double allocationsPerFrame = 0.0; // after the first frame
    bool ready = true;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double microseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

using Factory = std::function<std::vector<std::unique_ptr<PostProcessRoutine>>()>;

Result run(Factory const& make, std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
    Bench bench(width, height);
    Result result;
    std::vector<std::unique_ptr<PostProcessRoutine>> routines = make();
    for (auto& r : routines) {
        r->initialize(bench.context());
    }
    bench.pool->allocate();
    for (auto& r : routines) {
        r->postInitialize(bench.sink);
        result.ready = result.ready && r->isReady();
        result.passes += r->getPasses().size();
    }
    std::vector<double> update, execute, total;
    std::uint64_t allocationsAfterFirst = 0;
    RenderRoutineUpdateContext const context{};
    for (std::uint32_t f = 0; f < frames; ++f) {
        ++fakegfx::state().frameCounter;
        mwtest::AllocationCount allocations{0};
        mwtest::allThreadsAllocationCounter.store(&allocations);
        Clock::time_point const start = Clock::now();
        for (auto& r : routines) {
            r->update(context);
        }
        Clock::time_point const middle = Clock::now();
        for (auto& r : routines) {
            r->execute();
        }
        Clock::time_point const end = Clock::now();
        mwtest::allThreadsAllocationCounter.store(nullptr);
        if (f == 0) {
            continue;
        }
        allocationsAfterFirst += allocations.load();
        update.push_back(microseconds(start, middle));
        execute.push_back(microseconds(middle, end));
        total.push_back(microseconds(start, end));
    }
    for (auto& r : routines) {
        r->deinitialize();
    }
    routines.clear();
    result.updateUs = median(update);
    result.executeUs = median(execute);
    result.totalUs = median(total);
    result.allocationsPerFrame = double(allocationsAfterFirst) / double(frames - 1);
    return result;
}

template <class T, class... A> std::vector<std::unique_ptr<PostProcessRoutine>> one(A... args) {
    std::vector<std::unique_ptr<PostProcessRoutine>> v;
    v.push_back(std::make_unique<T>(args...));
    return v;
}

} // namespace

int main(int argc, char** argv) {
    std::uint32_t const frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 2000;
    if (frames < 2) {
        std::fprintf(stderr, "usage: bench_post_routines [frames >= 2]\n");
        return 1;
    }
    fakegfx::installExecutionStandIns();
    installStandIns();
    struct Case {
        char const* name;
        Factory make;
    };
    std::vector<Case> const cases = {
        {"tonemap", [] { return one<TonemapRoutine>(kFormat, false, 1u, 1u); }},
        {"tonemap, average luminance", [] { return one<TonemapRoutine>(kFormat, true, 1u, 1u); }},
        {"bloom", [] { return one<BloomRoutine>(false, kFormat); }},
        {"bloom, extra downsample", [] { return one<BloomRoutine>(true, kFormat); }},
        {"colour grading", [] { return one<ColorGradingRoutine>(kFormat, false); }},
        {"vignette", [] { return one<VignetteRoutine>(kFormat); }},
        {"chromatic aberration", [] { return one<ChromaticAberrationRoutine>(kFormat); }},
        {"the five, high-end chain",
         [] {
             std::vector<std::unique_ptr<PostProcessRoutine>> v;
             v.push_back(std::make_unique<TonemapRoutine>(kFormat, false, 1u, 1u));
             v.push_back(std::make_unique<BloomRoutine>(false, kFormat));
             v.push_back(std::make_unique<ColorGradingRoutine>(kFormat, false));
             v.push_back(std::make_unique<ChromaticAberrationRoutine>(kFormat));
             v.push_back(std::make_unique<VignetteRoutine>(kFormat));
             return v;
         }},
    };
    std::printf(
        "colour post-processing routines per frame on the recording stand-in, %u frames per case (the "
        "first one not counted); medians in microseconds\n",
        frames);
    for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{3840u, 2160u}}) {
        std::printf("%ux%u:\n", w, h);
        for (Case const& c : cases) {
            std::uint64_t const drawsBefore = g_draws;
            Result const r = run(c.make, w, h, frames);
            std::printf(
                "  %-28s %2llu passes  update %6.2f  execute %6.2f  total %6.2f  allocations/frame %.1f%s"
                "  (draws/frame %.0f)\n",
                c.name, static_cast<unsigned long long>(r.passes), r.updateUs, r.executeUs, r.totalUs,
                r.allocationsPerFrame, r.ready ? "" : "  NOT READY",
                double(g_draws - drawsBefore) / double(frames));
        }
    }
    removeStandIns();
    return 0;
}
