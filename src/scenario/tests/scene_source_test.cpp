// The scene source: the "Type" and "FilePath" settings pick the scene file, failures are logged at
// fatal-error severity and give no scenario, and the source owns the scenario it loaded. Also the scene
// name the scenario derives from the same settings.

#include "FlightScene.h"
#include "SceneTestSupport.h"

#include "foundation/CVars.h"
#include "mwRenderer/src/LightManager.h"
#include "src/loader/ResourceScenarioLoader.h"
#include "src/scenario/Scenario.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using NorvaneEngine::Loader::ResourceScenarioLoader;
using NorvaneEngine::Scene::Camera;
using NorvaneEngine::Scene::Scenario;

// Writes the flight scene into the test binary directory and returns its path. The stream is a
// temporary that closes at the end of its statement, so the bytes are on disk before a loader
// opens the file. The caller removes it.
std::string writeSceneFile() {
    const std::string path = std::string(MW_TEST_BINARY_DIR) + "/scene_source_flight.qar";
    const std::vector<uint8_t> bytes = flight::write(flight::makeScene());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

void setString(mw::CVars& settings, const char* name, const std::string& value) {
    settings.set(name, new mw::CVarString(value));
}

TEST(SceneSourceTest, LoadsTheFileTheSettingsNameOrSaysWhyNot) {
    const std::string scene = writeSceneFile();
    // The type is matched by exact case: "QAR" fails with the same two messages as an empty type,
    // although the path is good.
    const struct {
        const char* type;
        std::string path;
        // Each entry needs to be only a part of its log line, but the number of fatal lines must
        // match exactly.
        std::vector<const char*> messages; // fatal-error lines, in order; empty: the scene loads
    } rows[] = {
        {"qar", scene, {}},
        {"QAR", scene, {"No valid file type given!", "Failed to load scenario."}},
        {"", scene, {"No valid file type given!", "Failed to load scenario."}},
        {"qar", "", {"FilePath must be specified when using a .qar file", "Failed to load scenario."}},
        {"qar", scene + ".missing", {"Failed to load scenario."}},
        // A scene file is no package: it is not mounted, so there is no scene resource.
        {"pkg", scene, {"Failed to load scenario."}},
        {"pkg", "", {"is no valid FilePath", "Failed to load scenario."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("Type \"") + row.type + "\", FilePath \"" + row.path + "\"");
        // Every row gets its own rig, so no lights carry over between rows. It is declared before
        // the source, which is given pointers into it, and so is destroyed after it.
        scenetest::RendererRig rig;
        // The active camera is static and outlives a row; clearing it keeps one row's camera from
        // affecting the check in the next.
        Camera::active_cam = nullptr;
        mw::CVars settings;
        setString(settings, "Type", row.type);
        setString(settings, "FilePath", row.path);
        // Capture starts before the source is constructed, so messages from the constructor would
        // be counted too.
        LogCapture log;
        auto source = std::make_unique<ResourceScenarioLoader>(settings, &rig.renderer, &rig.manager);
        // This is a non-owning pointer; it dangles once the source is reset and must not be used
        // after that.
        Scenario* scenario = source->loadScenario(false);
        std::vector<std::string> fatal;
        for (const std::string& line : log.lines()) {
            if (line.find("[FATAL ERROR] ") != std::string::npos) {
                fatal.push_back(line);
            }
        }
        if (row.messages.empty()) {
            // ASSERT leaves the test here on null, because the checks below dereference the
            // scenario.
            ASSERT_NE(scenario, nullptr) << log.text();
            EXPECT_TRUE(fatal.empty()) << log.text();
            EXPECT_EQ(scenario->getCameras().size(), 2u);
            EXPECT_TRUE(scenario->init());
            // Asked again, the source hands out the same scenario.
            EXPECT_EQ(source->loadScenario(false), scenario);
            // Deleting the source deletes the scenario: its lights and cameras go.
            source.reset();
            // The update runs before the count is read, so the check sees the light manager after
            // a pass without the deleted scenario.
            rig.renderer.getLightManager()->update();
            EXPECT_EQ(rig.renderer.getLightManager()->lightCount, 0u);
            EXPECT_EQ(Camera::active_cam, nullptr);
            continue;
        }
        EXPECT_EQ(scenario, nullptr);
        EXPECT_EQ(source->getScenario(), nullptr);
        ASSERT_EQ(fatal.size(), row.messages.size()) << log.text();
        for (size_t i = 0; i < fatal.size(); ++i) {
            EXPECT_NE(fatal[i].find(row.messages[i]), std::string::npos) << fatal[i];
        }
    }
    std::remove(scene.c_str());
}

TEST(SceneSourceTest, TheSceneNameIsTheStemOfTheFileOrMountedResource) {
    // The scenario is constructed without a settings argument, so its name comes from this global
    // object, which has to be filled before each construction.
    mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton;
    // Without a type the name is empty even when FilePath is set. With an empty AssetPath the name
    // is FilePath without directories and extension, and the mount is ignored. With AssetPath set,
    // the mount alone decides: "city.qar" gives "city", and an empty mount gives an empty name,
    // with no fallback to FilePath.
    const struct {
        bool withType;
        const char* assetPath;
        const char* filePath;
        const char* mount;
        const char* expected;
    } rows[] = {
        {false, "", "high_bc7.qar", "", ""},
        {true, "", "high_bc7.qar", "", "high_bc7"},
        {true, "", "/work/build/assets/simple_bc7.qar", "city.qar", "simple_bc7"},
        {true, "packages", "high_bc7.qar", "city.qar", "city"},
        {true, "packages", "high_bc7.qar", "", ""},
    };
    for (const auto& row : rows) {
        settings.clear();
        // The first row leaves "Type" absent altogether, which differs from setting it to an empty
        // string.
        if (row.withType) {
            setString(settings, "Type", "qar");
        }
        setString(settings, "AssetPath", row.assetPath);
        setString(settings, "FilePath", row.filePath);
        setString(settings, "MountDefResource", row.mount);
        Scenario scenario(nullptr);
        EXPECT_EQ(scenario.getSceneName(), row.expected)
            << row.withType << " " << row.assetPath << " " << row.filePath << " " << row.mount;
    }
    // The settings object is shared by the process, so it is emptied to keep the last row's values
    // from reaching later tests.
    settings.clear();
}

} // namespace
