#pragma once

// Where the application gets the scenario it plays. The "Type" setting picks the source: "qar" reads
// the scene asset file named by "FilePath" with the scene loader, on the calling thread; "pkg" mounts
// the resource packages the manifest lists (or the single package "FilePath") into a resource loader
// and loads the scene resource from them with its textures, cubemaps and shader modules.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/CVars.h"

namespace mwRenderer {
class RenderResourceManager;
class Renderer;
} // namespace mwRenderer

namespace NorvaneEngine::Scene {
class Scenario;
}

namespace NorvaneEngine::Loader {

struct StreamerContext;
template <class Context> class ResourceLoader;
template <class Context> class IStreaming;

class ResourceScenarioLoader {
public:
    // Nothing is owned but what loadScenario creates; the three must outlive this object.
    ResourceScenarioLoader(const mw::CVars& settings, mwRenderer::Renderer* renderer,
                           mwRenderer::RenderResourceManager* resourceManager);
    // Deletes the loaded scenario (on the "pkg" road: releases every loaded resource, then stops the
    // resource loader); it must not be used afterwards.
    ~ResourceScenarioLoader();

    ResourceScenarioLoader(const ResourceScenarioLoader&) = delete;
    ResourceScenarioLoader& operator=(const ResourceScenarioLoader&) = delete;

    // Loads the scenario the settings name and returns it (owned here), or null after logging why at
    // fatal-error severity. The flag has no effect. A second call returns the scenario already loaded.
    Scene::Scenario* loadScenario(bool unused);
    // The "qar" branch alone.
    void loadQar();
    // The "pkg" branch: creates the streamers, their context and the resource loader, mounts the
    // packages and loads the scene resource ("MountDefResource", or the only scene resource).
    void loadPkg();
    // The streamers of the package road, by resource type (3, 4, 5 to 10, 25).
    void loadPkgResourceTypes(
        std::unordered_map<int32_t, std::unique_ptr<IStreaming<StreamerContext>>>& types) const;
    // The package paths the manifest ("AssetPath" + "PkgManifestFile") lists that open, in its order.
    // Tokens that are absolute or step out of the asset folder are left out with a warning.
    std::vector<std::unique_ptr<mw::CVarString>> loadPkgManifest() const;

    Scene::Scenario* getScenario() const { return scenario_; }
    // The package road's loader; null on the "qar" road.
    ResourceLoader<StreamerContext>* getResourceLoader() const { return resourceLoader_; }

private:
    std::string setting(const char* name, const char* fallback) const;

    const mw::CVars* settings_ = nullptr;
    mwRenderer::Renderer* renderer_ = nullptr;
    mwRenderer::RenderResourceManager* resourceManager_ = nullptr;
    Scene::Scenario* scenario_ = nullptr;
    StreamerContext* streamerContext_ = nullptr;
    ResourceLoader<StreamerContext>* resourceLoader_ = nullptr;
};

} // namespace NorvaneEngine::Loader
