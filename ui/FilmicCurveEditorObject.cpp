/*
 * Shows six sliders for the tonemap routine's coefficients, followed by a plot of the curve they
 * produce. The constructor hands each slider the address of a field in the routine, so the routine
 * must outlive this object. render draws the sliders first and then samples
 * calculateYforXUncharted2, which reads those same fields, so the plot follows the routine's
 * current values without a copy of its own.
 */
#include "ui/FilmicCurveEditorObject.h"

#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "ui/Widgets.h"

#include <imgui.h>

#include <cstdio>

namespace mwUI {

namespace {
// The lower limit sits just above zero because the curve divides by the toe denominator; a slider
// at its minimum still gives a finite result.
constexpr float kSliderMin = 0.00001f;
constexpr float kSliderMax = 1.0f;

// Halves each of the four 8-bit channels, alpha included, so grid lines look fainter than the
// curve. Masking before the division keeps a channel's low bit out of its neighbour: 0xFF804020
// becomes 0x7F402010.
ImU32 halved(ImU32 colour) {
    ImU32 out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        out |= (((colour >> shift) & 0xFFu) / 2u) << shift;
    }
    return out;
}
} // namespace

FilmicCurveEditorObject::FilmicCurveEditorObject(std::string label, mwRenderer::TonemapRoutine* tonemap,
                                                 glm::vec2 size, std::uint64_t curveSamples,
                                                 std::uint64_t gridDivisions)
    : UIObject(std::move(label)), tonemap_(tonemap), size_(size), curveSamples_(curveSamples),
      gridDivisions_(gridDivisions) {
    sliders_.push_back(new Slider("Shoulder Strength", &tonemap_->shoulderStrength, kSliderMin, kSliderMax));
    sliders_.push_back(new Slider("Linear Strength", &tonemap_->linearStrength, kSliderMin, kSliderMax));
    sliders_.push_back(new Slider("Linear Angle", &tonemap_->linearAngle, kSliderMin, kSliderMax));
    sliders_.push_back(new Slider("Toe Strength", &tonemap_->toeStrength, kSliderMin, kSliderMax));
    sliders_.push_back(new Slider("Toe Numerator", &tonemap_->toeNumerator, kSliderMin, kSliderMax));
    sliders_.push_back(new Slider("Toe Denominator", &tonemap_->toeDenominator, kSliderMin, kSliderMax));
}

// The sliders are held by raw pointers that this object owns, so they are freed here.
FilmicCurveEditorObject::~FilmicCurveEditorObject() {
    for (Slider* slider : sliders_) {
        delete slider;
    }
}

// Subtracting e / f pulls the curve through the origin: at x = 0 the fraction is d * e / (d * f),
// which equals e / f. With a = 0.2, b = 0.3, c = 0.1, d = 0.2, e = 0.02 and f = 0.3, x = 1 gives
// 0.234 / 0.56 - 0.0667, about 0.351.
float FilmicCurveEditorObject::calculateYforXUncharted2(float x) const {
    float const a = tonemap_->shoulderStrength;
    float const b = tonemap_->linearStrength;
    float const c = tonemap_->linearAngle;
    float const d = tonemap_->toeStrength;
    float const e = tonemap_->toeNumerator;
    float const f = tonemap_->toeDenominator;
    return (x * (a * x + c * b) + d * e) / (x * (a * x + b) + d * f) - e / f;
}

void FilmicCurveEditorObject::render() {
    for (Slider* slider : sliders_) {
        slider->render();
    }
    ImGui::BeginGroup();
    // Draw-list calls take absolute screen coordinates, so everything below is offset from this
    // top left corner, with y growing downwards.
    ImVec2 const p = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 const padding = ImGui::GetStyle().FramePadding;
    float const w = size_.x;
    float const h = size_.y;
    draw->AddRectFilled(p, ImVec2(p.x + w, p.y + h), ImGui::GetColorU32(ImGuiCol_FrameBg), 0.0f);

    ImU32 const lineColour = ImGui::GetColorU32(ImGuiCol_PlotLines);
    ImU32 const textColour = ImGui::GetColorU32(ImGuiCol_Text);
    // Only inner lines are drawn, so fewer than two divisions give none; ten divisions give lines
    // labelled 0.1 to 0.9.
    if (gridDivisions_ >= 2) {
        float const n = float(gridDivisions_);
        for (std::uint64_t i = 1; i < gridDivisions_; ++i) {
            char label[8];
            std::snprintf(label, sizeof(label), "%.1f", double(float(i) / n));
            ImVec2 const ts = ImGui::CalcTextSize(label);
            float const x = p.x + w / n * float(i);
            draw->AddLine(ImVec2(x, p.y), ImVec2(x, p.y + h), halved(lineColour), 1.0f);
            draw->AddText(ImVec2(x - ts.x / 2.0f, p.y + h - ts.y - padding.y), textColour, label);
            float const y = p.y + h / n * float(i);
            draw->AddLine(ImVec2(p.x, y), ImVec2(p.x + w, y), halved(lineColour), 1.0f);
            // The label is placed from the bottom while the line above is placed from the top.
            // Even spacing makes them meet anyway: with four divisions, label 0.2 or 0.3 for i = 1
            // lands on the line drawn for i = 3.
            draw->AddText(ImVec2(p.x + w - ts.x - padding.x, p.y + h - h / n * float(i) - ts.y / 2.0f), textColour,
                          label);
        }
    }
    if (curveSamples_ > 0) {
        std::vector<ImVec2> points;
        points.reserve(curveSamples_);
        float const n = float(curveSamples_);
        // Samples run from 0 up to, but not including, 1: with 100 samples the last x is 0.99. The
        // curve value is subtracted from the bottom edge because screen y points down.
        for (std::uint64_t i = 0; i < curveSamples_; ++i) {
            float const x = float(i) / n;
            points.emplace_back(p.x + padding.x + float(i) * w / n, p.y + h - padding.y - calculateYforXUncharted2(x) * h);
        }
        draw->AddPolyline(points.data(), int(points.size()), lineColour, ImDrawFlags_None, 2.0f);
    }
    // Draw-list calls do not move the layout cursor, so it is set by hand to the plot's bottom
    // edge.
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + h));
    ImGui::EndGroup();
}

} // namespace mwUI
