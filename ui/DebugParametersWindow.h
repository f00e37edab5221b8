#pragma once

// Edits the post-processing parameters of the running pipeline live: one group per routine that the
// pipeline holds, one widget per parameter, each change written into the routine at once.

#include "mwRenderer/src/renderpipeline/post/PipelineParametersConfig.h"
#include "ui/Window.h"

#include <functional>
#include <string>

namespace mwRenderer {
class RenderPipelineBase;
}

namespace NorvaneEngine::Scene {
class Camera;
}

namespace mwUI {

class DebugParametersWindow final : public Window {
public:
    DebugParametersWindow(std::string title, glm::vec2 position, mwRenderer::RenderPipelineBase* pipeline,
                          std::string sceneName);

    void initWindow();
    void deInitWindow() { clearRows(); }
    // Applies a requested "Reset to defaults": the values captured when the window was first built go
    // back into the routines and the rows are rebuilt to show them.
    void update(float dt) override;
    // What "Save" does: "<scene name>_pipeline_parameters.json" in the working directory; false when
    // nothing was written.
    bool saveToJson() const;
    // Pushes a record into the routines and rebuilds the rows.
    void setAllParameters(mw::PipelineParametersConfig::PipelineParameters const& parameters);
    // Adds a row with the button "Save Player", which calls `savePlayer` (the caller saves the player's
    // pose file through the player). With a camera the row comes back whenever the rows are rebuilt.
    void addPlayerOptions(NorvaneEngine::Scene::Camera* camera, std::function<void()> savePlayer);
    NorvaneEngine::Scene::Camera* getPlayerCamera() const { return playerCamera_; }
    bool isResetRequested() const { return resetRequested_; }
    mw::PipelineParametersConfig::PipelineParameters const& defaultParameters() const { return defaults_; }

private:
    // The groups of the routines the pipeline holds.
    void addRoutineGroups();

    NorvaneEngine::Scene::Camera* playerCamera_ = nullptr;
    std::function<void()> playerCallback_;
    std::string sceneName_;
    mw::PipelineParametersConfig config_;
    mw::PipelineParametersConfig::PipelineParameters defaults_;
    mw::PipelineParametersConfig::PipelineParameters resetParameters_;
    mwRenderer::RenderPipelineBase* pipeline_;
    bool defaultsCaptured_ = false;
    bool resetRequested_ = false;
};

} // namespace mwUI
