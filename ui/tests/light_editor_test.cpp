// The light editor's data path over a scenario of its own: lights listed by kind (directional, point,
// spot), records read from the renderer lights (a zero intensity keeps a white colour, a hidden light
// without a renderer light is left out), edits written back, the selection toggled, and "Export to json"
// writing the edited lights as "light_data.json".

#include "mwRenderer/src/Light.h"
#include "mwRenderer/src/LightManager.h"
#include "src/scenario/LightObject.h"
#include "src/scenario/Scenario.h"
#include "testing/LogCapture.h"
#include "ui/LightEditorObject.h"
#include "ui_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using NorvaneEngine::Scene::LightObject;

LightObject* addLight(NorvaneEngine::Scene::Scenario& scenario, mwRenderer::LightManager& lights,
                      LightObject::LightType type, const char* name, glm::vec3 intensity, float radius,
                      bool visible = true) {
    auto* light = new LightObject(type);
    light->setName(name);
    light->setVisibility(visible);
    light->init(&lights, false);
    light->setLightIntensity(intensity);
    light->setLightRadius(radius);
    EXPECT_TRUE(scenario.insert(light, nullptr));
    return light;
}

TEST(UiLightEditor, ListsRecordsEditsAndSelectsTheScenarioLights) {
    LogCapture log;
    mwRenderer::LightManager lights;
    NorvaneEngine::Scene::Scenario scenario(nullptr);
    LightObject* spot = addLight(scenario, lights, LightObject::Spot, "spot", {0, 0, 2}, 4.0f);
    LightObject* pointA = addLight(scenario, lights, LightObject::Point, "pointA", {3, 0, 4}, 10.0f);
    addLight(scenario, lights, LightObject::Point, "hidden", {1, 1, 1}, 1.0f, false);
    LightObject* sun = addLight(scenario, lights, LightObject::Directional, "sun", {0, 0, 0}, 0.0f);
    LightObject* pointB = addLight(scenario, lights, LightObject::Point, "pointB", {0, 1, 0}, 2.0f);

    mwUI::LightEditorObject editor("Light editor", nullptr, nullptr, &scenario);
    EXPECT_EQ(editor.listedLights(), (std::vector<LightObject*>{sun, pointA, pointB, spot}));

    mwUI::LightEditorObject::LightRecord const* a = editor.getRecord(pointA);
    ASSERT_NE(a, nullptr);
    EXPECT_FLOAT_EQ(a->intensity, 5.0f);
    EXPECT_FLOAT_EQ(a->colour.x, 0.6f);
    EXPECT_FLOAT_EQ(a->colour.z, 0.8f);
    EXPECT_FLOAT_EQ(a->range, 10.0f);
    mwUI::LightEditorObject::LightRecord const* s = editor.getRecord(sun);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->intensity, 0.0f);
    EXPECT_EQ(s->colour, glm::vec3(1.0f)) << "a light without intensity keeps a usable colour";

    // An edit: colour times intensity and the range reach the renderer light.
    mwUI::LightEditorObject::LightRecord edit = *a;
    edit.intensity = 10.0f;
    edit.range = 25.0f;
    editor.applyRecord(pointA, edit);
    EXPECT_FLOAT_EQ(pointA->getLight()->getIntensity().x, 6.0f);
    EXPECT_FLOAT_EQ(pointA->getLight()->getIntensity().z, 8.0f);
    EXPECT_FLOAT_EQ(pointA->getLight()->getPositionAndRadius().w, 25.0f);

    // Selecting by renderer light id and type; the same selection again clears it.
    EXPECT_EQ(editor.getSelectedLight(), nullptr);
    editor.setSelected(std::int64_t(pointB->getLight()->id), LightObject::Point);
    EXPECT_EQ(editor.getSelectedLight(), pointB);
    editor.setSelected(std::int64_t(spot->getLight()->id), LightObject::Spot);
    EXPECT_EQ(editor.getSelectedLight(), spot);
    editor.setSelected(std::int64_t(spot->getLight()->id), LightObject::Spot);
    EXPECT_EQ(editor.getSelectedLight(), nullptr);

    // The export, in listing order, holds the edit: colour times intensity and the range.
    {
        uitest::ScopedWorkingFolder folder("light_editor_export");
        std::ofstream("light_data.json") << "an older export, longer than the new one, that must not survive";
        ASSERT_TRUE(editor.saveData()) << log.text();
        EXPECT_EQ(uitest::workingFolderNames(), std::vector<std::string>{"light_data.json"})
            << "the export leaves nothing but the file it writes";
        std::ifstream in("light_data.json");
        nlohmann::json const written = nlohmann::json::parse(in, nullptr, false);
        ASSERT_FALSE(written.is_discarded());
        struct Expected {
            char const* name;
            glm::vec3 color;
            float range;
        };
        Expected const expected[] = {
            {"sun", {0, 0, 0}, 0.0f}, {"pointA", {6, 0, 8}, 25.0f}, {"pointB", {0, 1, 0}, 2.0f}, {"spot", {0, 0, 2}, 4.0f}};
        ASSERT_EQ(written["Lights"].size(), std::size(expected)) << written.dump();
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            nlohmann::json const& light = written["Lights"][i];
            SCOPED_TRACE(expected[i].name);
            EXPECT_EQ(light["name"], expected[i].name);
            ASSERT_EQ(light["color"].size(), 3u);
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(light["color"][c].get<double>(), expected[i].color[c], 1e-5);
            }
            EXPECT_NEAR(light["range"].get<double>(), expected[i].range, 1e-6);
        }
        // No folder to write into: the failure is reported and logged.
        std::filesystem::create_directory("blocked");
        std::filesystem::current_path("blocked");
        std::filesystem::create_directory("light_data.json");
        EXPECT_FALSE(editor.saveData());
        EXPECT_TRUE(log.contains("Could not write the light data to light_data.json")) << log.text();
        EXPECT_EQ(uitest::workingFolderNames(), std::vector<std::string>{"light_data.json"})
            << "a failed export leaves nothing behind";
    }
}

} // namespace
