#pragma once

// The light editor: an "Export to json" button above the editor of the scenario's lights. Empty when
// the pipeline has no clustered light culler.

#include "ui/Window.h"

namespace mwRenderer {
class RenderPipelineBase;
class Renderer;
} // namespace mwRenderer
namespace NorvaneEngine::Scene {
class Scenario;
}

namespace mwUI {

class LightEditorObject;

class DebugLightEditorWindow final : public Window {
public:
    DebugLightEditorWindow(std::string title, glm::vec2 position, mwRenderer::RenderPipelineBase* pipeline,
                           mwRenderer::Renderer* renderer, NorvaneEngine::Scene::Scenario* scenario);
    void initWindow();
    LightEditorObject* getEditor() const { return editor_; }

private:
    mwRenderer::RenderPipelineBase* pipeline_;
    mwRenderer::Renderer* renderer_;
    NorvaneEngine::Scene::Scenario* scenario_;
    LightEditorObject* editor_ = nullptr;
};

} // namespace mwUI
