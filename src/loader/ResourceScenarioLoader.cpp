#include "src/loader/ResourceScenarioLoader.h"

#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Scenario.h"

namespace NorvaneEngine::Loader {

namespace {

template <typename... Args> void logFatal(const char* format, Args... args) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048, format, args...);
}

} // namespace

ResourceScenarioLoader::ResourceScenarioLoader(const mw::CVars& settings, mwRenderer::Renderer* renderer,
                                               mwRenderer::RenderResourceManager* resourceManager)
    : settings_(&settings), renderer_(renderer), resourceManager_(resourceManager) {}

ResourceScenarioLoader::~ResourceScenarioLoader() {
    delete scenario_;
    scenario_ = nullptr;
}

std::string ResourceScenarioLoader::setting(const char* name, const char* fallback) const {
    const mw::CVarString* var = settings_->get<mw::CVarString>(name);
    return var != nullptr ? var->value : std::string(fallback);
}

Scene::Scenario* ResourceScenarioLoader::loadScenario(bool unused) {
    (void)unused;
    if (scenario_ != nullptr) {
        return scenario_;
    }
    const std::string type = setting("Type", "qar");
    if (type == "qar") {
        loadQar();
    } else if (type == "pkg") {
        loadPkg();
    } else {
        logFatal("No valid file type given!");
    }
    if (scenario_ == nullptr) {
        logFatal("Failed to load scenario.");
    }
    return scenario_;
}

void ResourceScenarioLoader::loadQar() {
    const std::string path = setting("FilePath", "high_bc7.qar");
    if (path.empty()) {
        logFatal("FilePath must be specified when using a .qar file");
        return;
    }
    scenario_ = loadScene(path.c_str(), renderer_);
}

void ResourceScenarioLoader::loadPkg() {
    (void)resourceManager_;
    logFatal("Scene packages (Type \"pkg\") are not supported by this build; use Type \"qar\"");
}

} // namespace NorvaneEngine::Loader
