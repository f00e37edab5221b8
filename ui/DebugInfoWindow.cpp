/*
 * Counts frames and their time in update, and feeds the plot and its overlay text each time a full
 * batch has been gathered.
 */
#include "ui/DebugInfoWindow.h"

#include "ui/Widgets.h"

#include <cstdio>

namespace mwUI {

// Static because the radio buttons keep its address; all windows of this class share the one
// choice.
int DebugInfoWindow::s_plotType = 0;

DebugInfoWindow::DebugInfoWindow(std::string title, glm::vec2 position) : Window(std::move(title), position) {
    bufferMemory_ = new Text("Buffer memory usage");
    imageMemory_ = new Text("Image memory usage");
    addUIObject(bufferMemory_);
    addUIObject(imageMemory_);
    addUIObject(new Separator());
    plot_ = new Plot("FPS", 50, 200.0f, 0.0f, 500.0f, Plot::Lines);
    addUIObject(plot_);
    Row* row = addRow();
    Plot* plot = plot_;
    row->addUIObject(new RadioButton("Line", &s_plotType, 0, [plot](int v) { plot->setPlotType(Plot::PlotType(v)); }));
    row->addUIObject(
        new RadioButton("Histogram", &s_plotType, 1, [plot](int v) { plot->setPlotType(Plot::PlotType(v)); }));
}

void DebugInfoWindow::update(float dt) {
    accumulatedTime_ += dt;
    ++frameCount_;
    if (frameCount_ >= kFramesPerValue) {
        // With 51 frames in 0.85 seconds this gives 60. Dividing the count by the summed time
        // weights slow frames properly, unlike averaging per-frame rates.
        float const fps = float(kFramesPerValue) / accumulatedTime_;
        plot_->addValue(fps);
        char text[64];
        std::snprintf(text, sizeof(text), "Current FPS: %f", double(fps));
        plot_->setOverlayText(text);
        frameCount_ = 0;
        accumulatedTime_ = 0.0f;
    }
}

} // namespace mwUI
