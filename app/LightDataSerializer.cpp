/*
 * Turns a list of lights into JSON text and writes it to a file. serializeLightData opens the
 * target and streams in what lightDataText builds: one "Lights" array with a colour, name and
 * range for each light, in input order.
 */
#include "app/LightDataSerializer.h"

#include <cmath>
#include <fstream>

#include "app/json/Json.h"
#include "src/scenario/LightObject.h"

namespace mw {

namespace {

// A light without intensity has no colour (its direction is 0 / 0); it exports as black.
double component(float colour, float intensity) {
    // A zero intensity with a NaN colour gives NaN here, and an overflowing product gives
    // infinity; JSON has no number for either, so both become 0.
    const float product = colour * intensity;
    return std::isfinite(product) ? static_cast<double>(product) : 0.0;
}

} // namespace

std::string LightDataSerializer::lightDataText(const std::vector<LightData>& lights) {
    mwCommon::Json array = mwCommon::Json::array();
    for (const LightData& light : lights) {
        array.push_back(mwCommon::Json::object({
            {"color", mwCommon::Json::array({component(light.color.r, light.intensity),
                                             component(light.color.g, light.intensity),
                                             component(light.color.b, light.intensity)})},
            {"name", light.object != nullptr ? light.object->getName() : std::string()},
            {"range", static_cast<double>(light.range)},
        }));
    }
    return mwCommon::dumpJson(mwCommon::Json::object({{"Lights", array}}));
}

void LightDataSerializer::serializeLightData(const std::vector<LightData>& lights, const std::string& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // A path that cannot be opened is skipped silently; the caller gets no result to test.
    if (file) {
        file << lightDataText(lights);
    }
}

} // namespace mw
