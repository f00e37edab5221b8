// CPU time per frame of the post-processing routines, update (this frame's parameter blocks and
// constant records) and execute (one draw per pass), with heap allocations counted per frame: the colour
// routines (tonemap with and without the average-luminance chain, bloom with and without the extra
// downsample, colour grading, vignette, chromatic aberration, and the five as the high-end chain) and
// the image-space ones (ambient occlusion, light rays, depth of field, anti-aliasing), at 1280 x 720,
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
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "testing/AllocationCounter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <glm/gtc/matrix_transform.hpp>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwRenderer;
using Clock = std::chrono::steady_clock;

// The colour routines, depth of field and the blend-pass anti-aliasing get kDisplay. Ambient
// occlusion and the light rays get kLinear.
constexpr auto kDisplay = mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT;
constexpr auto kLinear = mwGfx::MW_FORMAT_RGBA16_FLOAT;

// Each effect's set-0 bindings in order (C sampled image, U dynamic uniform block, S storage image) and
// whether it takes the position-only triangle.
struct EffectShape {
    char const* name;
    char const* bindings;
    bool positionOnly;
};
// The Bench constructor creates one effect per row under the row's name. A routine that needs
// another effect, or another binding order, needs its row changed here too.
EffectShape const kEffects[] = {
    {"tonemap", "CU", false},
    {"tonemapWithAverageLuminance", "CUC", false},
    {"calculateLogAvgLuminance2x2", "CU", false},
    {"downsampleLuminance2x2", "CU", false},
    {"luminanceCutoff", "CU", false},
    {"downsample2x2Block", "CU", false},
    {"gaussianBlurVertical", "CU", false},
    {"gaussianBlurHorizontal", "CU", false},
    {"textureToTextureWithMultiplier", "CU", false},
    {"colorGrading", "CC", false},
    {"vignette", "CU", false},
    {"chromaticAberration", "CU", false},
    {"textureToTexture", "C", false},
    {"generateLightRayColorMask", "CCU", false},
    {"generateLightRays", "CU", false},
    {"DOFGenerateCoCMap", "CU", false},
    {"DOFDownsampleCoCMap", "C", false},
    {"DOFDownsampleColor", "CC", false},
    {"DOFProcessNearFarLayers", "UCCC", false},
    {"DOFFloodFillBlur", "CCU", false},
    {"DOFCompositeFarField", "UCCC", false},
    {"DOFCompositeNearField", "UC", false},
    {"ASSAODeinterleaveFour", "UC", true},
    {"ASSAODeinterleaveTwo", "UC", true},
    {"ASSAOGenerateMip", "UCCCC", true},
    {"ASSAOCalculateAOQualityLow", "UUCC", true},
    {"ASSAOCalculateAOQualityMedium", "UUCC", true},
    {"ASSAOCalculateAOQualityHigh", "UUCC", true},
    {"ASSAOBlurEdgeAwareWide", "UC", false},
    {"ASSAOBlurEdgeAware", "UC", false},
    {"ASSAOBlurEdgeIgnorant", "UC", false},
    {"ASSAOApplyEdgeAware", "UC", false},
    {"ASSAOApplyEdgeIgnorant", "UC", false},
    {"ASSAOApplyEdgeIgnorantHalf", "UC", false},
    {"CMAAEdges0", "UCS", true},
    {"CMAAEdges1", "UCS", true},
    {"CMAACombineEdges", "UCS", true},
    {"CMAAProcessAndApply", "UCCSC", true},
};

// Counts over the whole program and is not reset between cases: main takes the difference around
// each run.
std::uint64_t g_draws = 0;

// The answer is slot 0 whatever the frame, so every frame writes to the same CPU memory and no GPU
// frame has to be waited for.
void* mapForThisFrame(mwGfx::GPUResourceManager*, mwGfx::_MwBuffer* buffer) {
    return fakegfx::state().mapSlot(buffer, 0);
}

// Replaces the calls through which the passes record. Creating render nodes still goes to
// mwCreateRenderNode, while recorders and bundles become tokens that the functions below ignore.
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
    // A batch adds its number of draws, not one per call, so a batch of three raises the counter
    // by 3.
    f.drawBatch = [](mwGfx::MwRenderCommandRecorder*, mwGfx::MwCommandBundle*, std::uint32_t const*,
                     mwGfx::_MwBuffer* const*, std::uint32_t const*, mwGfx::_MwBuffer* const*,
                     mwGfx::_MwDescriptorSet* const*, std::uint32_t const*, std::uint32_t const*,
                     std::uint32_t const*, std::uint64_t count, std::uint64_t,
                     std::uint64_t) { g_draws += count; };
    f.finalizeBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
    f.submitBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
    setPostProcessGfxFunctions(&f);
    RenderTechniqueRecordingFunctions r;
    r.imageSlotDefinition = [](mwGfx::MwRenderNode*, std::uint64_t) { return mwGfx::MwImageSlotResource{}; };
    setRenderTechniqueRecordingFunctions(&r);
}

// Called once the last Bench is gone. It also clears the renderer's function table, which
// installStandIns does not set.
void removeStandIns() {
    setPostProcessGfxFunctions(nullptr);
    setRenderTechniqueRecordingFunctions(nullptr);
    setRendererGfxFunctions(nullptr);
}

// The recording stand-in with plain mapped memory, a resource manager on it holding the routines'
// effects and textures, and what a pipeline stage hands its routines.
class Bench {
public:
    // The table has to be in place before renderer.init and before anything is created. The
    // effects and textures follow, so that they exist when run initialises the routines.
    Bench(std::uint32_t width, std::uint32_t height)
        : renderer(nullptr, &manager), width_(width), height_(height) {
        // Starts from the current table and changes a single entry, so the other calls keep their
        // present functions. The table is a member because setGfxFunctions receives its address.
        functions = gfx();
        functions.mwMapBufferForThisFrame = &mapForThisFrame;
        setGfxFunctions(&functions);
        renderer.init(nullptr, 0);
        group = mwCreateCommandGroup(&executionPipeline, "post");
        // Left unallocated on purpose: the routines add their own resources to it during
        // initialize, and run allocates it afterwards. The texture pool below is complete at once
        // and is allocated here.
        pool = manager.createResourcePool(false);
        for (EffectShape const& e : kEffects) {
            addEffect(e);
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
    // The order matters: the renderer shuts down first, then the references to effects and
    // textures are dropped, then their pools are destroyed and the pending resources released. The
    // function table goes last, so that those steps still run through it.
    ~Bench() {
        renderer.shutdown();
        effects.clear();
        textures.clear();
        for (ResourcePool* p : {pool, texturePool}) {
            // Covers a Bench that ends before run has allocated the routines' pool.
            if (!p->isAllocated()) {
                p->allocate();
            }
            manager.destroyResourcePool(p);
        }
        manager.destroyPendingResources();
        setGfxFunctions(nullptr);
    }

    // The result holds pointers into this Bench, so nothing initialised with it may outlive the
    // Bench. All routines of a run share one sink and one pool through it.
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
    // Turns a row of kEffects into an effect with one descriptor set, whose binding numbers are
    // the letters' positions.
    void addEffect(EffectShape const& e) {
        std::vector<mwGfx::MwBindingDefinition> set0;
        // Runs to the string's terminating zero. "UCCSC" gives five bindings: 0 a uniform block, 1
        // and 2 sampled images, 3 a storage image, 4 a sampled image.
        for (std::uint32_t b = 0; e.bindings[b] != 0; ++b) {
            // Any letter other than U and S falls through to a sampled image, so a mistyped letter
            // in the table goes unnoticed here.
            std::uint32_t const type = e.bindings[b] == 'U'   ? mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER
                                       : e.bindings[b] == 'S' ? mwGfx::MW_DESCRIPTOR_STORAGE_IMAGE
                                                              : mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER;
            set0.push_back({type, 16, 1, b, 1});
        }
        // The position comes first so that a position-only effect can take the same array with a
        // count of 1, which leaves the texture coordinate out.
        static Effect::VertexShaderInput const inputs[2] = {
            {makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0), 0},
            {makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0), 1}};
        std::uint64_t counts[1] = {set0.size()};
        mwGfx::MwBindingDefinition const* sets[1] = {set0.data()};
        // A vertex module, so that the effect has a graphics pipeline: passes refuse an effect without one.
        static std::uint32_t const words[2] = {0x07230203u, 0u};
        ShaderPipelineDefinition definition;
        definition.stages[0] = {manager.createShaderModule(std::string(e.name) + ".vert", words, sizeof(words)),
                                "main"};
        effects.push_back(manager.createEffect(e.name));
        effects.back()->initialize(definition, 1, counts, sets, inputs, e.positionOnly ? 1 : 2, 0);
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
    // Stays true only if every routine of the case reports ready after postInitialize; otherwise
    // the printed row is marked.
    bool ready = true;
};

// Needs at least one sample, which main ensures by asking for two frames or more. The default 2000
// frames leave 1999 samples and pick v[999]; for an even count it is the upper of the two middle
// values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double microseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

using Factory = std::function<std::vector<std::unique_ptr<PostProcessRoutine>>()>;

// Each call builds its own Bench and its own routines, so no case inherits resources or state from
// the one before. The phases are fixed: initialize all, allocate the pool, postInitialize all,
// then the frames.
Result run(Factory const& make, std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
    Bench bench(width, height);
    Result result;
    // Declared after the bench, so the routines are destroyed first even if the function is left
    // early.
    std::vector<std::unique_ptr<PostProcessRoutine>> routines = make();
    for (auto& r : routines) {
        r->initialize(bench.context());
    }
    // Has to stand between the two loops: every routine has added its resources by now, and
    // postInitialize may count on the pool being allocated.
    bench.pool->allocate();
    for (auto& r : routines) {
        r->postInitialize(bench.sink);
        result.ready = result.ready && r->isReady();
        // Summed over the routines, so a chain reports the passes of all its members.
        result.passes += r->getPasses().size();
    }
    std::vector<double> update, execute, total;
    std::uint64_t allocationsAfterFirst = 0;
    // A camera looking down -z with the light ahead of it, so that the light rays draw.
    ViewSetup view;
    view.cameraProjection =
        glm::perspective(glm::radians(60.0f), float(width) / float(height), 0.1f, 1000.0f);
    view.projection = getFromEngineToPlatformNDC() * view.cameraProjection;
    view.view = glm::mat4(1.0f);
    // The same near and far distances as in the projection above; change both places together.
    view.zNear = 0.1f;
    view.zFar = 1000.0f;
    ViewSetup const* views[1] = {&view};
    // Built once and reused, so every frame updates with the same view and the samples are
    // comparable.
    RenderRoutineUpdateContext context;
    context.views = views;
    context.viewCount = 1;
    for (std::uint32_t f = 0; f < frames; ++f) {
        ++fakegfx::state().frameCounter;
        mwtest::AllocationCount allocations{0};
        // The counter covers only update and execute. It is removed before the samples are stored,
        // so that growth of the sample vectors is not charged to the routines, and before the
        // local count it points to goes out of scope.
        mwtest::allThreadsAllocationCounter.store(&allocations);
        Clock::time_point const start = Clock::now();
        for (auto& r : routines) {
            r->update(context);
        }
        // One reading ends the update and starts the execution, so in each frame the two parts add
        // up exactly to the total.
        Clock::time_point const middle = Clock::now();
        for (auto& r : routines) {
            r->execute();
        }
        Clock::time_point const end = Clock::now();
        mwtest::allThreadsAllocationCounter.store(nullptr);
        // The first frame may still include one-time work, so neither its times nor its
        // allocations count. That is why the average below divides by frames - 1.
        if (f == 0) {
            continue;
        }
        allocationsAfterFirst += allocations.load();
        update.push_back(microseconds(start, middle));
        execute.push_back(microseconds(middle, end));
        total.push_back(microseconds(start, end));
    }
    // Done while the bench still holds the pool and the renderer that the routines were
    // initialised with.
    for (auto& r : routines) {
        r->deinitialize();
    }
    routines.clear();
    result.updateUs = median(update);
    result.executeUs = median(execute);
    // The median of the frame totals, not the sum of the other two medians. Updates of 1, 2, 9 and
    // executions of 5, 1, 1 have medians 2 and 1, but the totals 6, 3, 10 have the median 6.
    result.totalUs = median(total);
    result.allocationsPerFrame = double(allocationsAfterFirst) / double(frames - 1);
    return result;
}

// Makes a list of a single routine, so that single effects and chains share the Factory type. The
// arguments are copied, and each call builds a new routine.
template <class T, class... A> std::vector<std::unique_ptr<PostProcessRoutine>> one(A... args) {
    std::vector<std::unique_ptr<PostProcessRoutine>> v;
    v.push_back(std::make_unique<T>(args...));
    return v;
}

} // namespace

int main(int argc, char** argv) {
    std::uint32_t const frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 2000;
    // run drops the first frame, so two are the least that leave a sample for the medians and a
    // divisor above zero. Text without a number becomes 0 and is refused as well.
    if (frames < 2) {
        std::fprintf(stderr, "usage: bench_post_routines [frames >= 2]\n");
        return 1;
    }
    fakegfx::installExecutionStandIns();
    installStandIns();
    struct Case {
        char const* name;
        // A recipe rather than finished routines, because every case is built afresh for each
        // resolution.
        Factory make;
    };
    std::vector<Case> const cases = {
        {"tonemap", [] { return one<TonemapRoutine>(kDisplay, false, 1u, 1u); }},
        {"tonemap, average luminance", [] { return one<TonemapRoutine>(kDisplay, true, 1u, 1u); }},
        {"bloom", [] { return one<BloomRoutine>(false, kDisplay); }},
        {"bloom, extra downsample", [] { return one<BloomRoutine>(true, kDisplay); }},
        {"colour grading", [] { return one<ColorGradingRoutine>(kDisplay, false); }},
        {"vignette", [] { return one<VignetteRoutine>(kDisplay); }},
        {"chromatic aberration", [] { return one<ChromaticAberrationRoutine>(kDisplay); }},
        {"the five, high-end chain",
         [] {
             // Filled by push_back, since unique_ptr cannot be copied out of an initialiser list.
             // The order here is the order in which run initialises, updates and executes the
             // chain.
             std::vector<std::unique_ptr<PostProcessRoutine>> v;
             v.push_back(std::make_unique<TonemapRoutine>(kDisplay, false, 1u, 1u));
             v.push_back(std::make_unique<BloomRoutine>(false, kDisplay));
             v.push_back(std::make_unique<ColorGradingRoutine>(kDisplay, false));
             v.push_back(std::make_unique<ChromaticAberrationRoutine>(kDisplay));
             v.push_back(std::make_unique<VignetteRoutine>(kDisplay));
             return v;
         }},
        {"ambient occlusion, high, indirect",
         [] { return one<AdaptiveScreenSpaceAmbientOcclusionRoutine>(kLinear, true, ASSAO_QUALITY_HIGH); }},
        {"ambient occlusion, lowest",
         [] {
             return one<AdaptiveScreenSpaceAmbientOcclusionRoutine>(kLinear, false, ASSAO_QUALITY_LOWEST);
         }},
        {"light rays, 1 step",
         [] {
             std::vector<std::unique_ptr<PostProcessRoutine>> v;
             // Not made through one, because the light has to be set on the concrete type before
             // the routine is stored as a PostProcessRoutine. The direction goes with the camera
             // in run: changing either can leave the rays without draws.
             auto rays = std::make_unique<ScreenSpaceLightRaysRoutine>(kLinear, 1ul);
             rays->setLightInfo({0.0f, 0.0f, 1.0f}, true);
             v.push_back(std::move(rays));
             return v;
         }},
        {"light rays, 3 steps",
         [] {
             std::vector<std::unique_ptr<PostProcessRoutine>> v;
             // The same light as in the single-step case, so that the two rows differ only in the
             // number of steps.
             auto rays = std::make_unique<ScreenSpaceLightRaysRoutine>(kLinear, 3ul);
             rays->setLightInfo({0.0f, 0.0f, 1.0f}, true);
             v.push_back(std::move(rays));
             return v;
         }},
        {"depth of field, 5 corners", [] { return one<DepthOfFieldRoutine>(kDisplay, 5u); }},
        {"anti-aliasing, blend pass",
         [] { return one<ConservativeMorphologicalAARoutine>(kDisplay, false); }},
        {"anti-aliasing, RGBA8 direct",
         [] { return one<ConservativeMorphologicalAARoutine>(mwGfx::MW_FORMAT_RGBA8_UNORM, false); }},
    };
    std::printf("post-processing routines per frame on the recording stand-in, %u frames per case (the first "
                "one not counted); medians in microseconds\n",
                frames);
    for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}, std::pair{3840u, 2160u}}) {
        std::printf("%ux%u:\n", w, h);
        for (Case const& c : cases) {
            // g_draws keeps growing, so the case's share is the difference. It includes the first
            // frame and is therefore divided by all frames: 20000 draws over 2000 frames print as
            // 10.
            std::uint64_t const drawsBefore = g_draws;
            Result const r = run(c.make, w, h, frames);
            std::printf(
                "  %-36s %2llu passes  update %6.2f  execute %6.2f  total %6.2f  allocations/frame %.1f%s"
                "  (draws/frame %.0f)\n",
                c.name, static_cast<unsigned long long>(r.passes), r.updateUs, r.executeUs, r.totalUs,
                r.allocationsPerFrame, r.ready ? "" : "  NOT READY",
                double(g_draws - drawsBefore) / double(frames));
        }
    }
    // Every Bench has been destroyed by now, so nothing is left that would still call through the
    // tables.
    removeStandIns();
    return 0;
}
