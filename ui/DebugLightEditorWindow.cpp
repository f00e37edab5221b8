/*
 * Looks up the light culler in the pipeline and, if there is one, builds the editor on top of it.
 */
#include "ui/DebugLightEditorWindow.h"

#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "ui/LightEditorObject.h"
#include "ui/Widgets.h"

namespace mwUI {

DebugLightEditorWindow::DebugLightEditorWindow(std::string title, glm::vec2 position,
                                               mwRenderer::RenderPipelineBase* pipeline,
                                               mwRenderer::Renderer* renderer, NorvaneEngine::Scene::Scenario* scenario)
    : Window(std::move(title), position), pipeline_(pipeline), renderer_(renderer), scenario_(scenario) {
    initWindow();
}

void DebugLightEditorWindow::initWindow() {
    auto* culler = pipeline_ != nullptr ? pipeline_->getRoutine<mwRenderer::ClusteredLightCullerRoutine>() : nullptr;
    if (culler == nullptr) {
        // Without a culler editor_ stays null, so users of getEditor must check it.
        return;
    }
    // Created before the button, whose callback needs the pointer, but added after it, because the
    // order of adding puts the button on top.
    editor_ = new LightEditorObject("Light editor", &culler->getLightCuller(), renderer_, scenario_);
    LightEditorObject* editor = editor_;
    addUIObject(new Button("Export to json", [editor] { editor->saveData(); }));
    addUIObject(editor_);
}

} // namespace mwUI
