#pragma once

// The light export file: the lights of the light editor as {"Lights": [{"color", "name", "range"}, ...]}
// in the report writer's compact JSON layout. Nothing reads it back.

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace NorvaneEngine::Scene {
class LightObject;
}

namespace mw {

class LightDataSerializer {
public:
    struct LightData {
        glm::vec2 spotCosineFalloff{0.0f, 0.0f}; // not exported
        float range = 0.0f;
        float intensity = 0.0f;          // length of the light's intensity vector
        glm::vec3 color{0.0f, 0.0f, 0.0f}; // the intensity vector divided by its length
        NorvaneEngine::Scene::LightObject* object = nullptr; // not owned; its name is exported
        std::uint64_t reserved = 0;
    };

    // The export text of the lights, in their order.
    static std::string lightDataText(const std::vector<LightData>& lights);
    // Replaces the file at path with lightDataText as a whole; on failure the old file stays, the
    // failure is logged and the result is false.
    static bool serializeLightData(const std::vector<LightData>& lights, const std::string& path);
};

} // namespace mw
