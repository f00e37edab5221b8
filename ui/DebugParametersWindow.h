#pragma once

// Edits the post-processing parameters of the running pipeline live: one group per routine that the
// pipeline holds, one widget per parameter, each change written into the routine at once.

#include "mwRenderer/src/renderpipeline/post/PipelineParametersConfig.h"
#include "ui/Window.h"

#include <string>

namespace mwRenderer {
class RenderPipelineBase;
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
    bool isResetRequested() const { return resetRequested_; }
    mw::PipelineParametersConfig::PipelineParameters const& defaultParameters() const { return defaults_; }

private:
    std::string sceneName_;
    mw::PipelineParametersConfig config_;
    mw::PipelineParametersConfig::PipelineParameters defaults_;
    mw::PipelineParametersConfig::PipelineParameters resetParameters_;
    mwRenderer::RenderPipelineBase* pipeline_;
    bool defaultsCaptured_ = false;
    bool resetRequested_ = false;
};

} // namespace mwUI
