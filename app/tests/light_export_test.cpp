// The light export text and file: the lights in list order, each {"color", "name", "range"} with the
// colour scaled by the intensity, in the compact layout; names escaped; a light without intensity black.

#include "mwRenderer/src/renderpipeline/post/LightDataSerializer.h"
#include "src/scenario/LightObject.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mw::LightDataSerializer;
using NorvaneEngine::Scene::LightObject;

std::unique_ptr<LightObject> named(const std::string& name) {
    auto light = std::make_unique<LightObject>(LightObject::Point);
    light->setName(name);
    return light;
}

TEST(LightExport, WritesEachLightInOrderWithItsScaledColour) {
    auto lamp = named("Lamp_01");
    auto quoted = named("say \"hi\"\n");
    auto dark = named("off");
    struct Case {
        const char* what;
        std::vector<LightDataSerializer::LightData> lights;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no lights", {}, R"({"Lights": []})"},
        {"colour times intensity",
         {{{0.9f, 0.8f}, 7.5f, 2.0f, {1.0f, 0.5f, 0.0f}, lamp.get(), 0}},
         R"({"Lights": [{"color": [2, 1, 0], "name": "Lamp_01", "range": 7.5}]})"},
        {"order kept, names escaped, floats with 17 digits",
         {{{}, 0.1f, 1.0f, {0.0f, 0.0f, 1.0f}, quoted.get(), 0},
          {{}, 3.0f, 1.0f, {0.3f, 0.0f, 0.0f}, lamp.get(), 0}},
         R"({"Lights": [{"color": [0, 0, 1], "name": "say \"hi\"\n", "range": 0.10000000149011612}, )"
         R"({"color": [0.30000001192092896, 0, 0], "name": "Lamp_01", "range": 3}]})"},
        // A light switched off has a colour of 0 / 0; it is written black, not as null.
        {"zero intensity",
         {{{}, 2.0f, 0.0f, {NAN, NAN, NAN}, dark.get(), 0}},
         R"({"Lights": [{"color": [0, 0, 0], "name": "off", "range": 2}]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LightDataSerializer::lightDataText(c.lights), c.text) << c.what;
    }

    TempFolder folder;
    const std::string path = folder.path("light_data.json");
    std::ofstream(path) << "an older, longer export that must not survive";
    EXPECT_TRUE(LightDataSerializer::serializeLightData(cases[1].lights, path));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), cases[1].text);
    // A folder that does not exist: nothing is written and the failure is reported.
    EXPECT_FALSE(LightDataSerializer::serializeLightData(cases[1].lights, folder.path("missing/light_data.json")));
    EXPECT_FALSE(std::ifstream(folder.path("missing/light_data.json")).good());
}

} // namespace
