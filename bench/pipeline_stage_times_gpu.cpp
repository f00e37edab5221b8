// GPU time per stage of one frame of a shipped pipeline over its scene file, from timestamps: the
// execution pipeline brackets every node's work with two GPU timestamps (its timing hook, off in the
// product), and a stage's time is the sum over the nodes of its command group. Every frame is waited for
// before the next, so stages do not overlap frames in flight. The output node is not part of the
// pipeline: presenting is not counted.
//
//   bench_pipeline_stage_times_gpu [pipeline [scene-file [WxH [timeline-frame [frames [warm-up]]]]]]
//   defaults: highend high_bc7.qar 1280x720 300 30 5; "medium" takes medium_bc7.qar. A scene file without
//   a folder is looked for in the build's assets folder; an empty one is the pipeline's own. Lavapipe
//   unless VK_ICD_FILENAMES says otherwise.
#include "app/PipelineInitializer.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/Scheduler.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Scenario.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

// The scheduler, the resource manager and the fence loop in main all take this count, so they
// agree on how many frames there are.
constexpr std::uint64_t kFrames = 3;

// The initial values are what a shorter command line leaves in place. sceneFile has no fixed
// default, because parse derives it from the pipeline's name.
struct Options {
    std::string pipeline = "highend";
    std::string sceneFile;
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint64_t timelineFrame = 300;
    int frames = 30;
    int warmUp = 5;
};

// Arguments are positional, so giving a later one means giving those before it. On false, o may
// already be partly overwritten, and main stops there without using it.
bool parse(int argc, char** argv, Options& o) {
    if (argc > 1) {
        o.pipeline = argv[1];
    }
    // This has to follow the pipeline argument, since the default name is built from it. "highend"
    // is the exception to the pattern, with high_bc7.qar, while "medium" simply becomes
    // medium_bc7.qar.
    o.sceneFile = o.pipeline == "highend" ? "high_bc7.qar" : o.pipeline + "_bc7.qar";
    if (argc > 2 && argv[2][0] != '\0') { // empty: the pipeline's own file
        o.sceneFile = argv[2];
    }
    // Both numbers must convert: "640x360" gives 2 and passes, "640" gives 1 and is refused.
    if (argc > 3 && std::sscanf(argv[3], "%ux%u", &o.width, &o.height) != 2) {
        return false;
    }
    if (argc > 4) {
        o.timelineFrame = std::strtoull(argv[4], nullptr, 10);
    }
    if (argc > 5) {
        // atoi turns text without a number into 0, which the range check below refuses for the
        // frames. For the warm-up, 0 is a valid count.
        o.frames = std::atoi(argv[5]);
    }
    if (argc > 6) {
        o.warmUp = std::atoi(argv[6]);
    }
    if (o.sceneFile.find('/') == std::string::npos) {
        o.sceneFile = std::string(MW_BENCH_ASSET_DIR) + o.sceneFile;
    }
    // argc counts the program's name as well, so 7 stands for all six arguments.
    return o.width > 0 && o.height > 0 && o.frames >= 1 && o.warmUp >= 0 && argc <= 7;
}

// The pipeline's image stays in its last routine's target: nothing presents it.
class NoOutput final : public mwRenderer::RenderPipelineOutput {
public:
    void initialize(mwGfx::_MwExecutionPipeline*) override {}
    void setRenderPipelineOutput(std::uint64_t, mwRenderer::NodeSubresource const&) override {}
};

struct Summary {
    double min = 0.0, median = 0.0, max = 0.0, mean = 0.0;
};

// Takes a copy, because sorting must not disturb the caller's samples, which run passes in more
// than once. No samples give a summary of zeros.
Summary summarise(std::vector<double> v) {
    Summary s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    // An even count has no middle element, so the two around the middle are averaged: for 30
    // samples, v[14] and v[15].
    s.median = v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    return s;
}

// The scene, the pipeline and the frames; false (with a message) when any set-up step fails.
bool run(Options const& o, mtl::Ref<mtl::CommandQueue> const& queue, mwGfx::GPUResourceManager& manager) {
    // The renderer is built on the addresses of the scheduler and the resources. Declared after
    // them, it is destroyed before them.
    mwGfx::MwScheduler scheduler(&manager, kFrames, queue);
    mwRenderer::RenderResourceManager resources(&manager);
    mwRenderer::Renderer renderer(&scheduler, &resources);
    // createRenderPipeline gets the address of this value, and the result becomes the resources'
    // default anisotropy once the renderer is initialised.
    float anisotropy = 0.0f;
    PipelineConfigMap const config = {{"Opaque.DrawCallEstimates.Min", 0},
                                      {"Translucent.DrawCallEstimates.Min", 0},
                                      {"Transparent.DrawCallEstimates.Min", 0},
                                      {"Ui.DrawCallEstimates.Min", 0},
                                      {"Debug.Level", 0},
                                      {"SkipZPrepass", 0}};
    std::unique_ptr<mwRenderer::DefaultRenderPipelineBase> pipeline(
        createRenderPipeline(o.pipeline, o.width, o.height, config, &anisotropy));
    if (!pipeline) {
        std::fprintf(stderr, "unknown pipeline \"%s\" (highend, medium)\n", o.pipeline.c_str());
        return false;
    }
    NorvaneEngine::Scene::Camera::active_cam = nullptr;
    std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario(
        NorvaneEngine::Loader::loadScene(o.sceneFile.c_str(), &renderer));
    // The tests run from left to right: the pointer first, then the animator that jumpToFrame
    // needs later, and init only on a scene that has both.
    if (!scenario || scenario->animator == nullptr || !scenario->init()) {
        std::fprintf(stderr, "the scene file %s does not load\n", o.sceneFile.c_str());
        scenario.reset();
        renderer.shutdown();
        return false;
    }
    renderer.init(nullptr, 0);
    resources.setDefaultAnisotropy(anisotropy);
    NoOutput output;
    pipeline->setRenderPipelineOutput(&output);
    mwRenderer::RenderPipeline* pipelines[] = {pipeline.get()};
    bool ok = renderer.setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0);
    // A failed set-up leaves execution null, so the next test covers both failures. It does not
    // return: ok skips the frames and the report, and the clean-up at the end still runs.
    mwGfx::_MwExecutionPipeline* execution = ok ? pipeline->getExecutionPipeline() : nullptr;
    if (execution == nullptr || !execution->setGpuTiming(true)) {
        std::fprintf(stderr, "the pipeline could not be set up or timed\n");
        ok = false;
    }

    std::vector<std::string> names;
    std::vector<std::vector<double>> stageTimes;
    std::vector<double> frameTimes, wallTimes;
    // The animator is moved once, and every update below gets the same time and a zero step, so
    // the samples measure one repeated moment of the scene.
    scenario->animator->jumpToFrame(o.timelineFrame);
    // Timeline frames count at 60 per second here: frame 300 becomes 5.0.
    float const time = float(o.timelineFrame) / 60.0f;
    for (int f = 0; ok && f < o.warmUp + o.frames; ++f) {
        auto const start = std::chrono::steady_clock::now();
        manager.frameStart();
        scenario->update(time, 0.0f);
        manager.frameEnd();
        scheduler.execute();
        // The GPU has to be done with this frame before its timestamps are read below. The wait
        // also puts the whole GPU run inside the wall time.
        mwWaitForPipelineCompletion(&scheduler);
        // Taken before the timestamps are fetched, so that reading them is not part of the frame's
        // wall time.
        double const wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::vector<mwGfx::MwCommandGroupGpuTime> times;
        if (!execution->getCommandGroupGpuTimes(execution->getCurrentFrame(), times) ||
            execution->hasCommandBufferError()) {
            std::fprintf(stderr, "frame %d: no GPU times (%s)\n", f,
                         execution->getFirstCommandBufferError().c_str());
            ok = false;
            break;
        }
        if (f < o.warmUp) {
            continue; // pipelines, caches and the shadow maps settle first
        }
        // The stage names come from the first measured frame only. Later frames are matched by
        // position, so the command groups must keep their number and order from frame to frame.
        if (names.empty()) {
            for (mwGfx::MwCommandGroupGpuTime const& t : times) {
                names.push_back(t.group->name);
            }
            stageTimes.resize(times.size());
        }
        // The sum leaves out GPU time between the stages and all CPU work, which the wall time
        // includes.
        double total = 0.0;
        for (std::size_t s = 0; s < times.size(); ++s) {
            stageTimes[s].push_back(times[s].milliseconds);
            total += times[s].milliseconds;
        }
        frameTimes.push_back(total);
        wallTimes.push_back(wall);
    }
    if (ok) {
        Summary const frame = summarise(frameTimes);
        Summary const wall = summarise(wallTimes);
        std::printf("%s, %s, %ux%u, timeline frame %llu, %d frames after %d warm-up frames\n",
                    o.pipeline.c_str(), std::filesystem::path(o.sceneFile).filename().c_str(), o.width,
                    o.height, static_cast<unsigned long long>(o.timelineFrame), o.frames, o.warmUp);
        std::printf("%-34s %9s %9s %9s %7s\n", "stage (GPU ms)", "min", "median", "max", "share");
        std::size_t dominant = 0;
        for (std::size_t s = 0; s < names.size(); ++s) {
            Summary const t = summarise(stageTimes[s]);
            // The share uses means because they add up: the stage means sum to the frame mean, so
            // the shares sum to 100%. Medians would not guarantee that.
            double const share = frame.mean > 0.0 ? 100.0 * t.mean / frame.mean : 0.0;
            std::printf("%-34s %9.3f %9.3f %9.3f %6.1f%%\n", names[s].c_str(), t.min, t.median, t.max, share);
            // Strictly greater, so on a tie the earlier stage stays: means of 2.0, 3.5 and 3.5 ms
            // choose the second.
            if (t.mean > summarise(stageTimes[dominant]).mean) {
                dominant = s;
            }
        }
        std::printf("%-34s %9.3f %9.3f %9.3f\n", "frame (sum of the stages)", frame.min, frame.median,
                    frame.max);
        std::printf("%-34s %9.3f %9.3f %9.3f\n", "finished-frame wall time", wall.min, wall.median, wall.max);
        // Without any command group there is no stageTimes[0] for dominant to refer to.
        if (!names.empty()) {
            std::printf("dominant stage: %s (%.1f%% of the frame's GPU time)\n", names[dominant].c_str(),
                        frame.mean > 0.0 ? 100.0 * summarise(stageTimes[dominant]).mean / frame.mean : 0.0);
        }
    }
    // The scene goes before the renderer's shutdown, as the application has it.
    scenario.reset();
    renderer.shutdown();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_pipeline_stage_times_gpu [pipeline [scene-file [WxH [timeline-frame "
                     "[frames >= 1 [warm-up]]]]]]\n");
        return 1;
    }
    if (!std::filesystem::exists(o.sceneFile)) {
        std::fprintf(stderr, "no scene file %s\n", o.sceneFile.c_str());
        return 1;
    }
    // Both variables are set before the device is created, so that they are in place when Vulkan
    // starts. The last argument 0 keeps a driver the user has chosen.
    setenv("VK_ICD_FILENAMES", MW_LAVAPIPE_ICD, 0);
    // The last argument 1 replaces an existing value. Only the presence of MW_BENCH_VALIDATION
    // counts: even set to "0" it turns validation on.
    setenv("MW_VULKAN_VALIDATION", std::getenv("MW_BENCH_VALIDATION") != nullptr ? "1" : "0", 1);
    std::string error;
    mtl::Ref<mtl::Device> device = mtl::Device::create(0, &error);
    if (!device) {
        std::fprintf(stderr, "no device: %s\n", error.c_str());
        return 1;
    }
    mtl::Ref<mtl::CommandQueue> queue = device->newCommandQueue();
    std::vector<mtl::Ref<mtl::Fence>> fences;
    for (std::uint64_t k = 0; k < kFrames; ++k) {
        fences.push_back(device->newFence());
    }
    bool ok = false;
    {
        // The inner scope destroys the manager while the device, the queue and the fences it was
        // given still exist.
        mwGfx::GPUResourceManager manager(kFrames, device, fences, queue);
        ok = run(o, queue, manager);
    }
    device->waitIdle();
    return ok ? 0 : 1;
}
