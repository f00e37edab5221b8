#pragma once

// Where the application gets the scenario it plays. The "Type" setting picks the source: "qar" reads
// the scene asset file named by "FilePath" with the scene loader, on the calling thread.

#include <string>

namespace mw {
class CVars;
}

namespace mwRenderer {
class RenderResourceManager;
class Renderer;
} // namespace mwRenderer

namespace NorvaneEngine::Scene {
class Scenario;
}

namespace NorvaneEngine::Loader {

class ResourceScenarioLoader {
public:
    // Nothing is owned but what loadScenario creates; the three must outlive this object.
    ResourceScenarioLoader(const mw::CVars& settings, mwRenderer::Renderer* renderer,
                           mwRenderer::RenderResourceManager* resourceManager);
    // Deletes the loaded scenario; it must not be used afterwards.
    ~ResourceScenarioLoader();

    ResourceScenarioLoader(const ResourceScenarioLoader&) = delete;
    ResourceScenarioLoader& operator=(const ResourceScenarioLoader&) = delete;

    // Loads the scenario the settings name and returns it (owned here), or null after logging why at
    // fatal-error severity. The flag has no effect. A second call returns the scenario already loaded.
    Scene::Scenario* loadScenario(bool unused);
    // The "qar" branch alone.
    void loadQar();
    // The "pkg" branch: resource packages are not read by this build, so it logs and loads nothing.
    void loadPkg();

    Scene::Scenario* getScenario() const { return scenario_; }

private:
    std::string setting(const char* name, const char* fallback) const;

    const mw::CVars* settings_ = nullptr;
    mwRenderer::Renderer* renderer_ = nullptr;
    mwRenderer::RenderResourceManager* resourceManager_ = nullptr;
    Scene::Scenario* scenario_ = nullptr;
};

} // namespace NorvaneEngine::Loader
