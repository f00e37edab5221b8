/*
 * Exports lights as JSON text. lightDataText builds the whole document in memory, multiplying
 * colour and intensity back together, and serializeLightData hands the finished text to one
 * replacing write, logging a failure with the system's error text.
 */
#include "mwRenderer/src/renderpipeline/post/LightDataSerializer.h"

#include <cmath>
#include <cerrno>
#include <cstring>

#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/RegularFile.h"
#include "src/scenario/LightObject.h"

namespace mw {

namespace {

// A light without intensity has no colour (its direction is 0 / 0); it exports as black.
double component(float colour, float intensity) {
    // Undoes the split into direction and length: an intensity vector (3, 4, 0) is held as colour
    // (0.6, 0.8, 0) with intensity 5, and 0.8 * 5 gives back 4.
    const float product = colour * intensity;
    return std::isfinite(product) ? static_cast<double>(product) : 0.0;
}

} // namespace

std::string LightDataSerializer::lightDataText(const std::vector<LightData>& lights) {
    mwCommon::Json array = mwCommon::Json::array();
    for (const LightData& light : lights) {
        // A light without an object still gets an entry, with an empty name, so entry i belongs to
        // lights[i].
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

bool LightDataSerializer::serializeLightData(const std::vector<LightData>& lights, const std::string& path) {
    if (mwCommon::writeFileReplacing(path, lightDataText(lights))) {
        return true;
    }
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "Could not write the light data to %s: %s",
                                        path.c_str(), std::strerror(errno));
    return false;
}

} // namespace mw
