#pragma once

// Picks a light of the running scenario from a list, marks it with a debug-draw sphere and edits its
// colour, intensity and radius live.

#include "ui/UIObject.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwRenderer {
class DebugDrawObject;
class Renderer;
class ViewFrustumLightCuller;
} // namespace mwRenderer
namespace NorvaneEngine::Scene {
class LightObject;
class Scenario;
} // namespace NorvaneEngine::Scene

namespace mwUI {

class LightEditorObject final : public UIObject {
public:
    // What the editor holds of one light, read once from the scenario.
    struct LightRecord {
        glm::vec2 spotCosineFalloff{0.0f};
        float range = 0.0f;
        float intensity = 0.0f;
        glm::vec3 colour{1.0f};
    };

    LightEditorObject(std::string label, mwRenderer::ViewFrustumLightCuller* culler, mwRenderer::Renderer* renderer,
                      NorvaneEngine::Scene::Scenario* scenario);
    ~LightEditorObject() override;

    void render() override;
    void listAllLights();
    // Writes the edited lights as the light export file; false when nothing was written.
    bool saveData();
    void getLightDataFromScenario();

    NorvaneEngine::Scene::LightObject* getSelectedLight() const;
    void setSelected(std::int64_t lightId, std::uint32_t lightType);

    LightRecord const* getRecord(NorvaneEngine::Scene::LightObject* light) const;
    // Directional, point and spot lights, in scenario order within each.
    std::vector<NorvaneEngine::Scene::LightObject*> listedLights() const;
    // Applies an edited record to its light.
    void applyRecord(NorvaneEngine::Scene::LightObject* light, LightRecord const& record);

private:
    bool isSelected(NorvaneEngine::Scene::LightObject const* light) const;
    void select(NorvaneEngine::Scene::LightObject* light);

    mwRenderer::ViewFrustumLightCuller* culler_;
    mwRenderer::Renderer* renderer_;
    mwRenderer::DebugDrawObject* marker_ = nullptr;
    std::unordered_map<NorvaneEngine::Scene::LightObject*, LightRecord> records_;
    // Renderer light ids count per light type, so the type is part of the selection.
    std::int64_t selectedLight_ = -1;
    std::uint32_t selectedType_ = 0;
    NorvaneEngine::Scene::Scenario* scenario_;
    std::vector<NorvaneEngine::Scene::LightObject*> pointLights_;
    std::vector<NorvaneEngine::Scene::LightObject*> spotLights_;
    std::vector<NorvaneEngine::Scene::LightObject*> directionalLights_;
};

} // namespace mwUI
