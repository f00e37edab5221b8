#pragma once

// Edits the tonemap routine's six filmic curve coefficients with sliders and plots the curve they give.

#include "ui/UIObject.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {
class TonemapRoutine;
}

namespace mwUI {

class Slider;

class FilmicCurveEditorObject final : public UIObject {
public:
    FilmicCurveEditorObject(std::string label, mwRenderer::TonemapRoutine* tonemap, glm::vec2 size,
                            std::uint64_t curveSamples, std::uint64_t gridDivisions);
    ~FilmicCurveEditorObject() override;

    void render() override;
    float calculateYforXUncharted2(float x) const;

private:
    mwRenderer::TonemapRoutine* tonemap_;
    std::vector<Slider*> sliders_;
    glm::vec2 size_;
    std::uint64_t curveSamples_;
    std::uint64_t gridDivisions_;
};

} // namespace mwUI
