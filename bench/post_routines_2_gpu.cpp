// Device time of the ambient-occlusion, light-ray, depth-of-field and anti-aliasing routines at
// 1280 x 720, as a finished-frame wall time: every frame is submitted and waited for, and a routine's
// time is the median frame with it (an opaque routine drawing a floor and a wall with colour, normals and
// indirect light, then the routine) less the median frame of the opaque routine alone. The figures
// include the per-pass submission and synchronisation cost of the graphics layer, not only the shading.
//
//   bench_post_routines_2_gpu [frames]      (lavapipe unless VK_ICD_FILENAMES says otherwise)
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;
using Sem = mwRenderer::RenderRoutineDependencySemantic;
using Clock = std::chrono::steady_clock;

// Times a set of screen-space routines by rendering the same small scene with and without each one
// and subtracting. main opens one Device, measures the opaque routine alone in the two colour
// formats, then runs each Case and subtracts the baseline of the same format. frameTime does the
// measuring: it builds a renderer and a BenchPipeline from the case, times single frames and
// returns their median. All calls share the device and one cache directory, while ready carries
// the set-up result of a call back to main.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
// One constant sets the number of fences, the resource manager's frame count and the
// PipelineRenderer's, so the three stay in step.
constexpr std::uint64_t kFrames = 3;

// Members are destroyed in reverse order of declaration, so the manager goes before the queue and
// the queue before the device; keep this order when adding members.
struct Device {
    mtl::Ref<mtl::Device> device;
    mtl::Ref<mtl::CommandQueue> queue;
    std::unique_ptr<GPUResourceManager> manager;

    // On failure the reason goes to stderr and queue and manager stay null, so the caller must
    // stop when this returns false.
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

// How a routine is made and wired behind the opaque routine.
struct Case {
    char const* name;
    // This must equal the format that make passes to the routine: frameTime gives it to the opaque
    // routine, and main uses it to pick the baseline.
    MwFormat format; // the colour format the routine works on
    std::function<mwRenderer::RenderRoutine*()> make;
    // Called once both routines are in the pipeline, with the opaque routine second and the
    // measured one last.
    std::function<void(mwRenderer::RenderPipelineBase&, mwRenderer::RenderRoutine*,
                       mwRenderer::RenderRoutine*)>
        wire;
};

class BenchPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    // Keeps the pointer and not a copy, so the Case must outlive the pipeline. A null case builds
    // the baseline with the opaque routine alone.
    BenchPipeline(Case const* c, MwFormat format)
        : DefaultRenderPipelineBase(kWidth, kHeight), case_(c), format_(format) {}

    // The opaque routine and its four clears are set up the same way for every measurement, so
    // that the difference between two frames comes from the case's routine.
    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 0;
        auto* opaque = new mwRenderer::OpaqueRoutine(
            format_, mwRenderer::OpaqueRoutine::DepthColorNormalsIndirect, false);
        addPipelineStageGroup("Opaque routine", opaque);
        addRenderSetHandler(opaque, "OPAQUE");
        // Depth starts at 1.0, the far end of the range, so that drawn surfaces can pass a
        // less-than depth test against it.
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
        defineDependency(mwCreateColorClearFloat(0.2f, 0.3f, 0.9f, 1.0f), opaque, Sem::Color, 0);
        defineDependency(mwCreateColorClearFloat(0.5f, 0.5f, 1.0f, 1.0f), opaque, Sem::Normals, 0);
        defineDependency(mwCreateColorClearFloat(1.0f, 1.0f, 1.0f, 1.0f), opaque, Sem::IndirectLighting, 0);
        if (case_ != nullptr) {
            // The routine is made, added and only then wired, because wire defines dependencies
            // between routines of this pipeline.
            routine = case_->make();
            addPipelineStageGroup(case_->name, routine);
            case_->wire(*this, opaque, routine);
        }
    }

    // Stays null for the baseline; frameTime reads it after set-up to ask the routine whether it
    // is ready.
    mwRenderer::RenderRoutine* routine = nullptr;

private:
    Case const* case_;
    MwFormat format_;
};

// Takes its argument by value so the sort leaves the caller's samples alone. An even count yields
// the upper of the two middle values: 20 samples give index 10, the eleventh smallest.
double median(std::vector<double> v) {
    // Happens when set-up failed and the timing loop never ran.
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median finished-frame time in milliseconds of the opaque routine followed by the case's routine (none:
// the opaque routine alone).
double frameTime(Device& d, Case const* c, MwFormat format, int frames, std::filesystem::path const& cache,
                 bool& ready) {
    pipelinegputest::PipelineRenderer gpu(d.manager.get(), kFrames, d.queue);
    if (!gpu.createEffects("post2_bench", cache)) {
        ready = false;
        return 0.0;
    }
    BenchPipeline pipeline(c, format);
    ready = gpu.setupPipeline(pipeline);
    // The cast gives null both for the baseline, where routine is null, and for a routine that is
    // not a PostProcessRoutine; in those cases the result of setupPipeline stands alone.
    if (auto* post = dynamic_cast<mwRenderer::PostProcessRoutine*>(pipeline.routine)) {
        ready = ready && post->isReady();
    }
    // "OPAQUE" must match the name that BenchPipeline registers with addRenderSetHandler, which
    // ties the boxes to the opaque routine.
    SharedPtr<mwRenderer::Material> surface = gpu.material("indirectWithNormals", "OPAQUE");
    std::vector<pipelinegputest::Box> objects = {
        {{0.0f, -0.5f, -10.0f}, glm::vec3(40.0f, 1.0f, 40.0f), {surface}},
        {{0.0f, 5.0f, -10.5f}, glm::vec3(40.0f, 10.0f, 1.0f), {surface}},
    };
    SharedPtr<mwRenderer::Mesh> cube =
        gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    mwRenderer::StaticRenderChunk* chunk = pipelinegputest::placeBoxes(*gpu.renderer, cube, objects);
    glm::vec3 const eye(0.0f, 6.0f, 0.0f);
    glm::mat4 const projection =
        glm::perspective(glm::radians(60.0f), float(kWidth) / float(kHeight), 0.1f, 100.0f);
    // The view drops 5 units over a distance of 10, about 27 degrees downwards. The near and far
    // values repeat those of the projection above and must change with them.
    mwRenderer::ViewSetup view = pipelinegputest::cameraView(
        projection, glm::lookAt(eye, glm::vec3(0.0f, 1.0f, -10.0f), glm::vec3(0.0f, 1.0f, 0.0f)), eye, 0.1f,
        100.0f);
    // The same context is passed on every frame, so view and time stay fixed and the samples
    // differ only by timing noise and warm-up.
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    std::vector<double> times;
    // Three extra rounds make up for the discarded ones: with 20 frames, 23 are rendered and 20
    // kept. If set-up failed the body is skipped and the median becomes 0.
    for (int f = 0; f < frames + 3 && ready; ++f) {
        Clock::time_point const start = Clock::now();
        gpu.runFrames(context, 1);
        double const ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (f >= 3) { // the first frames build pipelines and fill caches
            times.push_back(ms);
        }
    }
    // The chunk goes back while the renderer is still running, and the local references to mesh
    // and material are dropped before gpu.release().
    gpu.renderer->deallocateRenderChunk(chunk);
    gpu.renderer->shutdown();
    objects.clear();
    cube.reset();
    surface.reset();
    gpu.release();
    return median(times);
}

} // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number, so such an argument ends at the usage message
    // as well.
    int const frames = argc > 1 ? std::atoi(argv[1]) : 20;
    if (frames < 1) {
        std::fprintf(stderr, "usage: bench_post_routines_2_gpu [frames >= 1]\n");
        return 1;
    }
    // The last argument of 0 keeps a value already set by the user. Both variables are set before
    // the device is opened, so that they are in place when the driver is chosen.
    setenv("VK_ICD_FILENAMES", MW_LAVAPIPE_ICD, 0);
    // Timing without the validation layer (the shared device-test header turns it on when unset).
    setenv("MW_VULKAN_VALIDATION", std::getenv("MW_BENCH_VALIDATION") != nullptr ? "1" : "0", 1);
    Device d;
    if (!d.open()) {
        return 1;
    }
    // The process id keeps two benchmarks running at once out of each other's directory.
    std::filesystem::path const cache =
        std::filesystem::temp_directory_path() / ("mw_post2_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(cache);

    auto depthAndColor = [](mwRenderer::RenderPipelineBase& p, mwRenderer::RenderRoutine* opaque,
                            mwRenderer::RenderRoutine* r) {
        p.defineDependency(opaque, Sem::Depth, r, Sem::Depth);
        p.defineDependency(opaque, Sem::Color, r, Sem::Color);
    };
    // The mask reads the colour (index 0) that the rays are then added onto (index 1).
    auto raysWiring = [](mwRenderer::RenderPipelineBase& p, mwRenderer::RenderRoutine* opaque,
                         mwRenderer::RenderRoutine* r) {
        p.defineDependency(opaque, Sem::Depth, r, Sem::Depth);
        p.defineDependency(opaque, Sem::Color, 0, r, Sem::Color, 0);
        p.defineDependency(opaque, Sem::Color, 0, r, Sem::Color, 1);
    };
    std::vector<Case> const cases = {
        {"ambient occlusion, high, indirect", MW_FORMAT_RGBA16_FLOAT,
         [] {
             return new mwRenderer::AdaptiveScreenSpaceAmbientOcclusionRoutine(
                 MW_FORMAT_RGBA16_FLOAT, true, mwRenderer::ASSAO_QUALITY_HIGH);
         },
         [](mwRenderer::RenderPipelineBase& p, mwRenderer::RenderRoutine* opaque,
            mwRenderer::RenderRoutine* r) {
             p.defineDependency(opaque, Sem::Depth, r, Sem::Depth);
             p.defineDependency(opaque, Sem::Normals, r, Sem::Normals);
             p.defineDependency(opaque, Sem::Color, r, Sem::Color);
             // Of the cases here, only this one reads the normals and indirect-light outputs; the
             // opaque routine still writes them in the others, so the baseline stays comparable.
             p.defineDependency(opaque, Sem::IndirectLighting, r, Sem::IndirectLighting);
         }},
        {"light rays, 1 step", MW_FORMAT_RGBA16_FLOAT,
         [] {
             auto* rays = new mwRenderer::ScreenSpaceLightRaysRoutine(MW_FORMAT_RGBA16_FLOAT, 1);
             rays->setLightInfo({0.0f, -0.3f, 1.0f}, true);
             return rays;
         },
         raysWiring},
        {"light rays, 3 steps", MW_FORMAT_RGBA16_FLOAT,
         [] {
             // Same light as in the case above, so the two results differ by the step count alone.
             auto* rays = new mwRenderer::ScreenSpaceLightRaysRoutine(MW_FORMAT_RGBA16_FLOAT, 3);
             rays->setLightInfo({0.0f, -0.3f, 1.0f}, true);
             return rays;
         },
         raysWiring},
        {"depth of field, 5 corners", MW_FORMAT_BGRA8_SRGB_PRESENT,
         [] { return new mwRenderer::DepthOfFieldRoutine(MW_FORMAT_BGRA8_SRGB_PRESENT, 5); }, depthAndColor},
        {"anti-aliasing, blend pass", MW_FORMAT_BGRA8_SRGB_PRESENT,
         [] {
             return new mwRenderer::ConservativeMorphologicalAARoutine(MW_FORMAT_BGRA8_SRGB_PRESENT, false);
         },
         [](mwRenderer::RenderPipelineBase& p, mwRenderer::RenderRoutine* opaque,
            mwRenderer::RenderRoutine* r) { p.defineDependency(opaque, Sem::Color, r, Sem::Color); }},
    };
    std::printf("finished-frame wall time at %ux%u, median of %d frames (no GPU timestamps in the graphics "
                "layer)\n",
                kWidth, kHeight, frames);
    bool ready = true;
    // The colour format changes the cost of the opaque routine itself, hence one baseline per
    // format.
    double const linearBase = frameTime(d, nullptr, MW_FORMAT_RGBA16_FLOAT, frames, cache, ready);
    double const displayBase = frameTime(d, nullptr, MW_FORMAT_BGRA8_SRGB_PRESENT, frames, cache, ready);
    std::printf("  opaque routine alone: %.2f ms (RGBA16F colour), %.2f ms (display format)%s\n", linearBase,
                displayBase, ready ? "" : "  NOT READY");
    for (Case const& c : cases) {
        double const t = frameTime(d, &c, c.format, frames, cache, ready);
        // The difference can come out slightly negative when noise exceeds the routine's cost. A
        // failed set-up gives t = 0, so a baseline of 12 ms would print -12 ms beside the NOT
        // READY mark.
        double const base = c.format == MW_FORMAT_RGBA16_FLOAT ? linearBase : displayBase;
        std::printf("  %-36s frame %.2f ms, routine %.2f ms%s\n", c.name, t, t - base,
                    ready ? "" : "  NOT READY");
    }
    std::filesystem::remove_all(cache);
    return 0;
}
