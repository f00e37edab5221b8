// Load time of the benchmark scene in its two forms on the device: the scene file "simple_bc7.qar"
// through the scene loader, and the package "simple_bc7.pkg" through the resource loader (mount, then
// the scene resource with its textures, cubemaps and shader modules, once on the calling thread and
// once queued for the loader's thread). Each load ends when the device has finished its uploads; the
// scenario is deleted (and the package's resources released) before the next one. Prints the best and
// the median of the iterations.
//
//   bench_package_load [iterations (9)] [asset folder (the build's assets)]

#include "gfx/MarrowGraphics.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/package/ResourceLoader.h"
#include "src/loader/package/Streamers.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Scenario.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace NorvaneEngine::Loader;
using Clock = std::chrono::steady_clock;
using Loader = ResourceLoader<StreamerContext>;

struct Times {
    std::vector<double> seconds;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// A loader over the streamers the scene source registers.
std::unique_ptr<Loader> makeLoader(StreamerContext& context) {
    Loader::Streamers types;
    types[3] = std::make_unique<CubemapStreamer>();
    types[4] = std::make_unique<TextureStreamer>();
    for (int32_t type = 5; type <= 10; ++type) {
        types[type] = std::make_unique<ShaderStreamer>();
    }
    types[25] = std::make_unique<Scene3Streamer>();
    return std::make_unique<Loader>(0x312, &context, types, std::make_unique<NullResourceLoaderThread>());
}

} // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string folder = argc > 2 ? argv[2] : MW_BENCH_ASSET_DIR;
    const std::string qar = folder + "/simple_bc7.qar";
    const std::string pkg = folder + "/simple_bc7.pkg";
    mwCommon::Logger::getInstance().setSink([](const std::string&) {}, false);

    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    if (handle == nullptr) {
        std::fprintf(stderr, "no device\n");
        return 1;
    }
    int status = 0;
    {
        mwRenderer::RenderResourceManager manager(mwGetResourceManager(handle));
        auto renderer = std::make_unique<mwRenderer::Renderer>(mwGetScheduler(handle), &manager);
        StreamerContext context{nullptr, &manager, {}, renderer.get()};

        // One timed load: `load` returns the scenario (or null) and `unload` undoes it after the clock.
        auto measure = [&](const char* what, Times& times,
                           const std::function<NorvaneEngine::Scene::Scenario*()>& load,
                           const std::function<void()>& unload) {
            NorvaneEngine::Scene::Camera::active_cam = nullptr;
            mwBeginFrame(handle);
            const Clock::time_point start = Clock::now();
            NorvaneEngine::Scene::Scenario* scenario = load();
            mwExecuteFrame(handle);
            mwWaitForPipelineCompletion(mwGetScheduler(handle));
            times.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (scenario == nullptr) {
                std::fprintf(stderr, "%s: the scene did not load\n", what);
                status = 1;
            }
            unload();
            mwBeginFrame(handle);
            mwExecuteFrame(handle);
            mwWaitForPipelineCompletion(mwGetScheduler(handle));
            manager.destroyPendingResources();
        };

        Times qarTimes, pkgTimes, threadTimes;
        for (int i = 0; i < iterations && status == 0; ++i) {
            std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario;
            measure(
                "qar", qarTimes,
                [&] { return (scenario.reset(loadScene(qar.c_str(), renderer.get())), scenario.get()); },
                [&] { scenario.reset(); });

            std::unique_ptr<Loader> loader;
            // Mount, then the scene resource: on this thread, or queued for the loader's thread.
            auto loadPackage = [&](bool queued) {
                loader = makeLoader(context);
                loader->mount(pkg);
                const std::vector<int32_t> scenes = loader->getResourcesWithType(25);
                if (scenes.size() != 1) {
                    return static_cast<NorvaneEngine::Scene::Scenario*>(nullptr);
                }
                if (queued) {
                    loader->wait(loader->load(scenes[0]));
                } else {
                    loader->blockingLoad(scenes[0]);
                }
                return static_cast<NorvaneEngine::Scene::Scenario*>(loader->getResource(scenes[0]));
            };
            auto unloadPackage = [&] {
                loader->release_all();
                loader.reset();
            };
            measure(
                "pkg", pkgTimes, [&] { return loadPackage(false); }, unloadPackage);
            measure(
                "pkg thread", threadTimes, [&] { return loadPackage(true); }, unloadPackage);
        }
        if (status == 0) {
            std::printf("scene file %s and package %s, %d iterations (times include the device's uploads)\n",
                        qar.c_str(), pkg.c_str(), iterations);
            std::printf("  .qar through the scene loader:               best %7.2f ms, median %7.2f ms\n",
                        qarTimes.best() * 1e3, qarTimes.median() * 1e3);
            std::printf(
                "  .pkg through the resource loader (blocking): best %7.2f ms, median %7.2f ms (%.2fx)\n",
                pkgTimes.best() * 1e3, pkgTimes.median() * 1e3, pkgTimes.median() / qarTimes.median());
            std::printf(
                "  .pkg queued for the loader thread:           best %7.2f ms, median %7.2f ms (%.2fx)\n",
                threadTimes.best() * 1e3, threadTimes.median() * 1e3,
                threadTimes.median() / qarTimes.median());
        }
        renderer->shutdown();
        renderer.reset();
        manager.destroyPendingResources();
    }
    mwShutdown(handle);
    return status;
}
