#pragma once

// The frame rate as a scrolling plot: one value every 51 frames, the average rate over them.

#include "ui/Window.h"

namespace mwUI {

class Plot;
class Text;

class DebugInfoWindow final : public Window {
public:
    static constexpr int kFramesPerValue = 51;

    DebugInfoWindow(std::string title, glm::vec2 position);
    void update(float dt) override;

    Plot* getPlot() const { return plot_; }

private:
    Plot* plot_ = nullptr;
    Text* bufferMemory_ = nullptr;
    Text* imageMemory_ = nullptr;
    int frameCount_ = 0;
    float accumulatedTime_ = 0.0f;
    static int s_plotType;
};

} // namespace mwUI
