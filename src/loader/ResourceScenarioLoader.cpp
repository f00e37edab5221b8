/*
 * Loads the scenario that the settings name and keeps it until destruction. loadScenario takes one
 * of two roads: loadQar hands a file path to loadScene, while loadPkg builds a resource loader
 * with its streamers, mounts packages and takes the scene out of them. Either way the result lands
 * in scenario_, and a failed load leaves it null, which loadScenario reports. Teardown depends on
 * the road: once a resource loader exists, the scenario is freed through it.
 */
#include "src/loader/ResourceScenarioLoader.h"

#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "src/loader/AssetFile.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/package/ResourceLoader.h"
#include "src/loader/package/Streamers.h"
#include "src/scenario/Scenario.h"

#include <cstdarg>
#include <iterator>

namespace NorvaneEngine::Loader {

namespace {

void logFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logFatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    mwCommon::Logger::getInstance().LogV(mwCommon::Logger::FatalError, 2048, format, args);
    va_end(args);
}

// Whether `path` opens as a binary asset file (it is closed again).
bool opens(const std::string& path) {
    std::unique_ptr<IAssetFile> file(AssetFileLoader::create());
    if (file == nullptr || !file->open(path.c_str(), IAssetFile::Binary)) {
        return false;
    }
    file->close();
    return true;
}

// The streamer registration, the search for a default scene and the check before the cast to
// Scenario all use this number, so they have to agree on it.
constexpr int32_t kSceneResourceType = 25;

} // namespace

ResourceScenarioLoader::ResourceScenarioLoader(const mw::CVars& settings, mwRenderer::Renderer* renderer,
                                               mwRenderer::RenderResourceManager* resourceManager)
    : settings_(&settings), renderer_(renderer), resourceManager_(resourceManager) {}

ResourceScenarioLoader::~ResourceScenarioLoader() {
    // A scenario from a package belongs to the resource loader, so deleting it here as well would
    // free it twice. Without a resource loader it came from loadScene and is deleted directly.
    if (resourceLoader_ != nullptr) {
        resourceLoader_->release_all(); // the scene streamer deletes the scenario
        delete resourceLoader_;
    } else {
        delete scenario_;
    }
    resourceLoader_ = nullptr;
    scenario_ = nullptr;
    // The context goes last because the resource loader was built with a pointer to it.
    delete streamerContext_;
    streamerContext_ = nullptr;
}

// The fallback applies only when the variable does not exist. A variable set to an empty string
// comes back empty, which is why callers still test for that.
std::string ResourceScenarioLoader::setting(const char* name, const char* fallback) const {
    const mw::CVarString* var = settings_->get<mw::CVarString>(name);
    return var != nullptr ? var->value : std::string(fallback);
}

// A failed load leaves scenario_ null, so a later call tries again. On the package road that retry
// ends at once in loadPkg, because the resource loader already exists, and only the general
// failure message is logged.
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

void ResourceScenarioLoader::loadPkgResourceTypes(
    std::unordered_map<int32_t, std::unique_ptr<IStreaming<StreamerContext>>>& types) const {
    types[3] = std::make_unique<CubemapStreamer>();
    types[4] = std::make_unique<TextureStreamer>();
    // Types 5 to 10 each get a ShaderStreamer of their own, six in total.
    for (int32_t type = 5; type <= 10; ++type) {
        types[type] = std::make_unique<ShaderStreamer>();
    }
    types[kSceneResourceType] = std::make_unique<Scene3Streamer>();
}

// An empty list is not an error here: it tells loadPkg to fall back to the single package in
// "FilePath". That happens when a setting is empty, the manifest does not open or none of its
// entries is usable.
std::vector<std::unique_ptr<mw::CVarString>> ResourceScenarioLoader::loadPkgManifest() const {
    std::vector<std::unique_ptr<mw::CVarString>> list;
    std::string folder = setting("AssetPath", "");
    std::string manifest = setting("PkgManifestFile", "pkg.manifest");
    if (folder.empty() || manifest.empty()) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Debug, 2048,
                                            "No 'AssetPath' or 'PkgManifestFile' given. Loading single pkg "
                                            "from 'FilePath' ");
        return list;
    }
    // Exactly one slash must join the two parts: "assets" and "/pkg.manifest" become
    // "assets/pkg.manifest".
    if (folder.back() != '/') {
        folder += '/';
    }
    if (manifest.front() == '/') {
        manifest.erase(0, 1);
    }
    std::string text;
    {
        asset_istream file((folder + manifest).c_str(), IAssetFile::Binary);
        if (!file.good()) {
            return list;
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    for (const std::string& token : manifestTokens(text)) {
        std::string relative, why;
        // The token is checked before it is joined to the folder, so a rejected entry never
        // becomes a path that gets opened.
        if (!manifestTokenPath(token, relative, why)) {
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, 2048,
                                                "Manifest entry %s is left out: %s", token.c_str(),
                                                why.c_str());
            continue;
        }
        const std::string path = folder + relative;
        if (opens(path)) {
            list.push_back(std::make_unique<mw::CVarString>(path));
        } else {
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, 2048, "File %s not found!",
                                                path.c_str());
        }
    }
    return list;
}

void ResourceScenarioLoader::loadPkg() {
    if (resourceLoader_ != nullptr) {
        return; // the packages are mounted already; their scene, if any, is the scenario
    }
    std::unordered_map<int32_t, std::unique_ptr<IStreaming<StreamerContext>>> types;
    loadPkgResourceTypes(types);
    streamerContext_ = new StreamerContext{nullptr, resourceManager_, {}, renderer_};
    resourceLoader_ = new ResourceLoader<StreamerContext>(kPackageSceneFlags, streamerContext_, types,
                                                          std::make_unique<NullResourceLoaderThread>());

    const std::vector<std::unique_ptr<mw::CVarString>> list = loadPkgManifest();
    if (!list.empty()) {
        for (const auto& path : list) {
            resourceLoader_->mount(path->value);
        }
    } else {
        const std::string path = setting("FilePath", "high_bc7.qar");
        if (path.empty() || !opens(path)) {
            logFatal("%s, is no valid FilePath, this must be specified if using a single .pkg file, when no "
                     "(valid) pkg.manifest is given!",
                     path.c_str());
            return;
        }
        resourceLoader_->mount(path);
    }

    // An id of -1 means that no resource was chosen. With no name set and no scene in the packages
    // it stays -1 without a message here, and loadScenario logs the failure.
    int32_t id = -1;
    const std::string name = setting("MountDefResource", "");
    if (!name.empty()) {
        id = resourceLoader_->getResourceName(name);
        if (id == -1) {
            logFatal("Could not find scene %s", name.c_str());
        }
    } else {
        const std::vector<int32_t> scenes = resourceLoader_->getResourcesWithType(kSceneResourceType);
        if (scenes.size() == 1) {
            id = scenes.front();
        } else if (scenes.size() > 1) {
            logFatal("Multiple scenes found, please provide a scene name to load");
        }
    }
    if (id == -1) {
        return;
    }
    resourceLoader_->blockingLoad(id);
    // "MountDefResource" can name a resource of another type. The cast is valid only for a scene,
    // so for other types scenario_ stays null although the resource was loaded.
    if (resourceLoader_->getResourceType(id) == kSceneResourceType) {
        scenario_ = static_cast<Scene::Scenario*>(resourceLoader_->getResource(id));
    }
}

} // namespace NorvaneEngine::Loader
