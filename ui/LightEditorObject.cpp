/*
 * Holds an editable record of each scenario light and pushes changes back to the light as they are
 * made. The constructor calls getLightDataFromScenario, which fills the records and the three
 * lists by type. Each render draws the list, looks up the selected light by renderer id and type,
 * lets the widgets write into its record and hands a changed record to applyRecord. saveData
 * exports the records rather than reading the lights again. The light pointers are not owned, so
 * the lights must outlive their use here.
 */
#include "ui/LightEditorObject.h"

#include "foundation/Log.h"
#include "mwRenderer/src/DebugDraw.h"
#include "mwRenderer/src/Light.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/post/LightDataSerializer.h"
#include "src/scenario/LightObject.h"
#include "src/scenario/Scenario.h"
#include "ui/Widgets.h"

#include <glm/geometric.hpp>
#include <imgui.h>

namespace mwUI {

using NorvaneEngine::Scene::LightObject;

LightEditorObject::LightEditorObject(std::string label, mwRenderer::ViewFrustumLightCuller* culler,
                                     mwRenderer::Renderer* renderer, NorvaneEngine::Scene::Scenario* scenario)
    : UIObject(std::move(label)), culler_(culler), renderer_(renderer), scenario_(scenario) {
    if (renderer_ != nullptr) {
        renderer_->enableDebugDrawing();
        // Without its effect debug drawing stays off and can make no marker; the editor works without one.
        mwRenderer::DebugDrawManager* debug = renderer_->getDebugDrawManager();
        if (debug != nullptr && debug->isInitialized()) {
            marker_ = debug->createSphere(glm::vec3(0.0f), 0.0f, glm::vec4(1.0f), true);
        }
    }
    getLightDataFromScenario();
}

LightEditorObject::~LightEditorObject() {
    // The marker was made by the debug draw manager and has to be destroyed through it; if the
    // manager is gone, the pointer is left alone.
    if (marker_ != nullptr && renderer_ != nullptr && renderer_->getDebugDrawManager() != nullptr) {
        renderer_->getDebugDrawManager()->destroyObject(marker_);
    }
}

// Meant to run once, since it appends to the lists without clearing them.
void LightEditorObject::getLightDataFromScenario() {
    if (scenario_ == nullptr) {
        return;
    }
    for (LightObject* object : scenario_->getLights()) {
        mwRenderer::Light* light = object != nullptr ? object->getLight() : nullptr;
        if (light == nullptr) {
            continue; // a hidden light has no renderer light to edit
        }
        LightRecord record;
        record.spotCosineFalloff = light->getSpotLightCosineFalloff();
        record.range = light->getPositionAndRadius().w;
        glm::vec3 const intensity = light->getIntensity();
        // The light stores colour times intensity as one vector, which is split here into its
        // length and a unit-length colour: (3, 4, 0) becomes intensity 5 and colour (0.6, 0.8, 0).
        // A black light gets white, which avoids dividing by zero and gives a later intensity edit
        // something to scale.
        record.intensity = glm::length(intensity);
        record.colour = record.intensity > 0.0f ? intensity / record.intensity : glm::vec3(1.0f);
        records_[object] = record;
        switch (object->getLightType()) {
        case LightObject::Point:
            pointLights_.push_back(object);
            break;
        case LightObject::Spot:
            spotLights_.push_back(object);
            break;
        // Every type other than point and spot is listed as directional.
        default:
            directionalLights_.push_back(object);
            break;
        }
    }
}

std::vector<LightObject*> LightEditorObject::listedLights() const {
    std::vector<LightObject*> all(directionalLights_);
    all.insert(all.end(), pointLights_.begin(), pointLights_.end());
    all.insert(all.end(), spotLights_.begin(), spotLights_.end());
    return all;
}

// The result points into records_, so later edits show through it; it is null for a light that has
// no record.
LightEditorObject::LightRecord const* LightEditorObject::getRecord(LightObject* light) const {
    auto const it = records_.find(light);
    return it == records_.end() ? nullptr : &it->second;
}

// An id of -1 means no selection, and a light that currently has no renderer light never matches.
bool LightEditorObject::isSelected(LightObject const* light) const {
    return selectedLight_ >= 0 && light->getLight() != nullptr &&
           std::int64_t(light->getLight()->id) == selectedLight_ && std::uint32_t(light->getLightType()) == selectedType_;
}

// Works as a toggle: choosing the selected light again clears the selection. The marker must be
// shrunk to nothing here, because render returns before reaching it when no light is selected. The
// old type may stay, as isSelected tests the id first.
void LightEditorObject::setSelected(std::int64_t lightId, std::uint32_t lightType) {
    if (selectedLight_ == lightId && selectedType_ == lightType) {
        selectedLight_ = -1;
        if (marker_ != nullptr) {
            marker_->setScale(glm::vec3(0.0f));
        }
        return;
    }
    selectedLight_ = lightId;
    selectedType_ = lightType;
}

// The light must have a renderer light; listAllLights checks this before calling.
void LightEditorObject::select(LightObject* light) {
    setSelected(std::int64_t(light->getLight()->id), std::uint32_t(light->getLightType()));
}

// Searches on each call instead of keeping a pointer, so a selected light that loses its renderer
// light simply stops being found.
LightObject* LightEditorObject::getSelectedLight() const {
    for (auto const& [light, record] : records_) {
        if (isSelected(light)) {
            return light;
        }
    }
    return nullptr;
}

void LightEditorObject::listAllLights() {
    std::vector<LightObject*> const* groups[] = {&directionalLights_, &pointLights_, &spotLights_};
    for (std::size_t g = 0; g < 3; ++g) {
        if (g > 0) {
            ImGui::Separator();
        }
        for (LightObject* light : *groups[g]) {
            if (light->getLight() == nullptr) {
                continue;
            }
            // The address serves as the widget id, which keeps lights with equal names apart.
            ImGui::PushID(light);
            if (ImGui::Selectable(light->getName().c_str(), isSelected(light))) {
                select(light);
            }
            ImGui::PopID();
        }
    }
}

// Joins colour and intensity again into the one vector the light expects: colour (1, 0.5, 0) at
// intensity 4 gives (4, 2, 0). The spot falloff is not sent to the light; it is only carried along
// for the export.
void LightEditorObject::applyRecord(LightObject* light, LightRecord const& record) {
    records_[light] = record; // the export writes what the editor holds
    light->setLightIntensity(record.colour * record.intensity);
    light->setLightRadius(record.range);
}

void LightEditorObject::render() {
    ImGui::BeginChild(label_.c_str(), ImVec2(0.0f, 200.0f), false, 0);
    listAllLights();
    ImGui::EndChild();
    ImGui::Separator();
    LightObject* light = getSelectedLight();
    if (light == nullptr) {
        return;
    }
    // A reference into the map, so the widgets edit the stored record in place and applyRecord
    // then assigns it to itself, which changes nothing.
    LightRecord& record = records_[light];
    ImGui::BeginGroup();
    bool changed = ImGui::ColorEdit3("Color", &record.colour.x, 0);
    // The |= always evaluates its right side; a short-circuiting || would leave out the sliders in
    // a frame where the colour changed.
    changed |= mwUI::sliderFinite("Intensity", &record.intensity, 1, 0.0f, 100.0f, "%.2f");
    changed |= mwUI::sliderFinite("Radius", &record.range, 1, 0.0f, 100.0f, "%.2f");
    // Read before applyRecord runs, so the text shows the light's value from before this frame's
    // edit.
    glm::vec3 const current = light->getLightIntensity();
    ImGui::Text("%.3f, %.3f, %.3f", double(current.x), double(current.y), double(current.z));
    ImGui::EndGroup();
    if (changed) {
        applyRecord(light, record);
    }
    // Updated every frame while a light is selected, so the sphere follows a moving light and a
    // changed radius.
    if (marker_ != nullptr && light->getLight() != nullptr) {
        glm::vec4 const positionRadius = light->getLight()->getPositionAndRadius();
        marker_->setPosition(glm::vec3(positionRadius));
        marker_->setScale(glm::vec3(positionRadius.w));
    }
}

bool LightEditorObject::saveData() {
    // The listing order (directional, point, spot) keeps the export stable from run to run.
    std::vector<mw::LightDataSerializer::LightData> lights;
    for (LightObject* object : listedLights()) {
        // at() throws for a missing key, but each listed light got its record in the same pass
        // that listed it, and records are never erased. A light hidden since then is still
        // exported.
        LightRecord const& record = records_.at(object);
        mw::LightDataSerializer::LightData data;
        data.spotCosineFalloff = record.spotCosineFalloff;
        data.range = record.range;
        data.intensity = record.intensity;
        data.color = record.colour;
        data.object = object;
        lights.push_back(data);
    }
    return mw::LightDataSerializer::serializeLightData(lights, "light_data.json");
}

} // namespace mwUI
