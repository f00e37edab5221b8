#pragma once

// Edits the post-processing parameters of the running pipeline live: one group per routine that the
// pipeline holds, one widget per parameter, each change written into the routine at once.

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
    void update(float dt) override;
    // What "Save" does; false when nothing was written.
    bool saveToJson() const;
    bool isResetRequested() const { return resetRequested_; }

private:
    std::string sceneName_;
    mwRenderer::RenderPipelineBase* pipeline_;
    bool resetRequested_ = false;
};

} // namespace mwUI
