/*
 * Draws the widgets of the debug interface, each by handing its label and value to an ImGui call
 * in render. Containers pass render on to the children they own and delete them in their
 * destructors. Callbacks run from within render, and for Slider also from setValue; inside render
 * they must not add or remove widgets in the list being walked. Sliders and vector sliders edit
 * through sliderFinite, which undoes any edit that yields infinity or NaN.
 */
#include "ui/Widgets.h"

#include "ui/Window.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace mwUI {

namespace {
void renderChildren(std::vector<UIObject*> const& children) {
    for (UIObject* child : children) {
        child->render();
        // ImGui's hover test refers to the item submitted last, so this has to follow the child's
        // render directly.
        showTooltipIfHovered(*child);
    }
}
// The containers own their children, so a widget must come from new and sit in one container only.
void deleteChildren(std::vector<UIObject*>& children) {
    for (UIObject* child : children) {
        delete child;
    }
    children.clear();
}
} // namespace

Group::~Group() { deleteChildren(children_); }

void Group::render() {
    // A closed header skips its children entirely: they submit no items, but keep their values for
    // when it opens again.
    if (ImGui::CollapsingHeader(label_.c_str(), 0)) {
        renderChildren(children_);
    }
}

ChildRegion::~ChildRegion() { deleteChildren(children_); }

void ChildRegion::render() {
    ImGui::BeginChild(label_.c_str(), ImVec2(0.0f, 0.0f), false, 0);
    renderChildren(children_);
    // ImGui requires EndChild after every BeginChild, even when the region is clipped, so the
    // result of BeginChild is not used to skip it.
    ImGui::EndChild();
}

void Separator::render() { ImGui::Separator(); }

// Unformatted, so a percent sign in the label is shown as it is and not read as a format.
void Text::render() { ImGui::TextUnformatted(label_.c_str()); }

// The buffer has at least one byte, for the terminating zero. A size of 16 leaves room for 15
// bytes of text.
TextBox::TextBox(std::string label, std::function<void(std::string const&)> callback, std::size_t bufferSize)
    : UIObject(std::move(label)), callback_(std::move(callback)), buffer_(std::max<std::size_t>(bufferSize, 1), '\0') {}

void TextBox::render() {
    // The flag makes InputText return true on Enter alone, so the callback does not run at each
    // keystroke.
    if (ImGui::InputText(label_.c_str(), buffer_.data(), buffer_.size(), ImGuiInputTextFlags_EnterReturnsTrue)) {
        // The text only, not the zero bytes that fill the rest of the buffer.
        callback_(std::string(buffer_.data()));
    }
}

void Button::render() {
    if (ImGui::Button(label_.c_str(), ImVec2(0.0f, 0.0f))) {
        callback_();
    }
}

void RadioButton::render() {
    // ImGui stores value_ through selection_ before it returns true, so the callback already finds
    // the shared selection updated. Buttons given the same selection form one group.
    if (ImGui::RadioButton(label_.c_str(), selection_, value_)) {
        callback_(value_);
    }
}

// Returns true only for an edit that left all components finite. Otherwise the old values are
// restored as a whole, so one bad component does not leave the others half edited. The copy has
// room for four floats, so components must not exceed 4.
bool sliderFinite(char const* label, float* values, int components, float min, float max, char const* format) {
    float before[4] = {};
    std::memcpy(before, values, sizeof(float) * std::size_t(components));
    if (!ImGui::SliderScalarN(label, ImGuiDataType_Float, values, components, &min, &max, format,
                              ImGuiSliderFlags_None)) {
        return false;
    }
    for (int i = 0; i < components; ++i) {
        if (!std::isfinite(values[i])) {
            std::memcpy(values, before, sizeof(float) * std::size_t(components));
            return false;
        }
    }
    return true;
}

// The bound variable is read here and again in render, so the pointer must not be null and must
// outlive the slider.
Slider::Slider(std::string label, float* bound, float min, float max)
    : UIObject(std::move(label)), value_(*bound), min_(min), max_(max), boundFloat_(bound) {}

Slider::Slider(std::string label, int* bound, float min, float max)
    : UIObject(std::move(label)), value_(float(*bound)), min_(min), max_(max), boundInt_(bound), integer_(true) {}

Slider::Slider(std::string label, float initial, float min, float max, std::function<void(float)> callback)
    : UIObject(std::move(label)), value_(initial), min_(min), max_(max), callback_(std::move(callback)) {}

// The callback is wrapped so that both kinds of slider share one float callback. int() cuts the
// fraction off: 2.7 is passed on as 2.
Slider::Slider(std::string label, int initial, float min, float max, std::function<void(int)> callback)
    : UIObject(std::move(label)), value_(float(initial)), min_(min), max_(max), integer_(true),
      callback_([callback = std::move(callback)](float v) { callback(int(v)); }) {}

void Slider::render() {
    // The bound variable is the master copy: a change made elsewhere shows up in the next frame.
    if (boundFloat_ != nullptr) {
        value_ = *boundFloat_;
    } else if (boundInt_ != nullptr) {
        value_ = float(*boundInt_);
    }
    bool const changed = sliderFinite(label_.c_str(), &value_, 1, min_, max_, integer_ ? "%.0f" : "%.3f");
    if (changed) {
        value_ = inIntegerRange(value_);
    }
    if (boundFloat_ != nullptr) {
        *boundFloat_ = value_;
    } else if (boundInt_ != nullptr) {
        *boundInt_ = int(value_);
    } else if (changed && callback_) {
        callback_(value_);
    }
}

float Slider::inIntegerRange(float value) const {
    // A typed value may be finite yet far past what an int holds ("3e9"): int() of it is undefined, so
    // an integer slider's value is brought into its range while it is still a float.
    return integer_ ? std::clamp(value, min_, max_) : value;
}

// An integer slider from 0 to 100 turns 250 into 100, while a float slider keeps 250. The callback
// runs even if the value is unchanged, so it must not call setValue on the same slider, which
// would recurse without end.
void Slider::setValue(float value) {
    value = inIntegerRange(value);
    value_ = value;
    if (boundFloat_ != nullptr) {
        *boundFloat_ = value;
    } else if (boundInt_ != nullptr) {
        *boundInt_ = int(value);
    }
    if (callback_) {
        callback_(value);
    }
}

void Slider::setValue(int value) { setValue(float(value)); }

glm::vec4 normalizeApproximately(glm::vec4 v) {
    float const squared = v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w;
    // Vectors no longer than about 1e-6 have no usable direction and are returned unchanged.
    // Written as a negation, the test also catches NaN.
    if (!(squared > 1e-12f)) {
        return v;
    }
    // A reciprocal square root good to about 12 bits, as the hardware estimate gives it.
    float const r = 1.0f / std::sqrt(squared);
    // Scales r into 4096 to 8192, rounds to a whole number and scales back, for a relative error
    // of at most 1/8192. For (3, 4, 0, 0), r is 0.2 with exponent -3; 0.2 * 32768 = 6553.6 rounds
    // to 6554, giving 0.200012 and a result near (0.60004, 0.80005, 0, 0).
    float const rounded = std::ldexp(std::round(std::ldexp(r, 12 - std::ilogb(r))), std::ilogb(r) - 12);
    return v * rounded;
}

// The value is kept as four components with zeros behind it, so normalizing over all four gives
// the same result as over two. The wrapper cuts it back to two for the callback.
SliderVector::SliderVector(std::string label, glm::vec2 value, float min, float max,
                           std::function<void(glm::vec2)> callback, bool normalized)
    : UIObject(std::move(label)), components_(2), value_(value, 0.0f, 0.0f), min_(min), max_(max),
      callback_([callback = std::move(callback)](glm::vec4 v) { callback(glm::vec2(v)); }),
      normalized_(normalized) {}

SliderVector::SliderVector(std::string label, glm::vec3 value, float min, float max,
                           std::function<void(glm::vec3)> callback, bool normalized)
    : UIObject(std::move(label)), components_(3), value_(value, 0.0f), min_(min), max_(max),
      callback_([callback = std::move(callback)](glm::vec4 v) { callback(glm::vec3(v)); }),
      normalized_(normalized) {}

SliderVector::SliderVector(std::string label, glm::vec4 value, float min, float max,
                           std::function<void(glm::vec4)> callback, bool normalized)
    : UIObject(std::move(label)), components_(4), value_(value), min_(min), max_(max),
      callback_(std::move(callback)), normalized_(normalized) {}

void SliderVector::normalize() { value_ = normalizeApproximately(value_); }

// Turning the flag on normalizes the stored value at once, without running the callback.
void SliderVector::setNormalized(bool normalized) {
    normalized_ = normalized;
    if (normalized_) {
        normalize();
    }
}

void SliderVector::render() {
    if (sliderFinite(label_.c_str(), &value_.x, components_, min_, max_, "%.3f")) {
        // Normalizing comes before the callback, which thus receives the adjusted value. Dragging
        // one component therefore shifts the others too.
        if (normalized_) {
            normalize();
        }
        callback_(value_);
    }
}

ComboBox::ComboBox(std::string label, std::vector<std::string> items,
                   std::function<void(int, std::vector<std::string> const&)> callback, int initial)
    : UIObject(std::move(label)), items_(std::move(items)), callback_(std::move(callback)), selected_(initial) {}

void ComboBox::render() {
    // A choice made in the Combo call below is reported at the start of the next render. An
    // initial selection is reported the same way, without any click; -1 stands for no selection
    // and is not reported.
    if (selected_ != -1 && selected_ != lastReported_) {
        lastReported_ = selected_;
        callback_(selected_, items_);
    }
    // ImGui wants an array of C strings. The pointers refer to items_ and are used only within
    // this call, so the array is rebuilt in each frame.
    std::vector<char const*> texts;
    texts.reserve(items_.size());
    for (std::string const& item : items_) {
        texts.push_back(item.c_str());
    }
    ImGui::Combo(label_.c_str(), &selected_, texts.data(), int(texts.size()), -1);
}

// Returns an empty string for -1 or an index past the end.
std::string ComboBox::getSelectedItem() const {
    if (selected_ < 0 || std::size_t(selected_) >= items_.size()) {
        return {};
    }
    return items_[std::size_t(selected_)];
}

void Checkbox::render() {
    if (ImGui::Checkbox(label_.c_str(), &state_)) {
        callback_(state_);
    }
}

void Image::render() {
    // Passes the address of the handle, not the handle itself. UIManager::render reads it after
    // all windows have rendered, so the widget must live until then.
    ImGui::Image(static_cast<ImTextureID>(&texture_), ImVec2(size_.x, size_.y), ImVec2(0, 0), ImVec2(1, 1),
                 ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
}

void ImageButton::render() {
    if (ImGui::ImageButton(static_cast<ImTextureID>(&texture_), ImVec2(size_.x, size_.y), ImVec2(0, 0),
                           ImVec2(1, 1), -1, ImVec4(0, 0, 0, 0), ImVec4(1, 1, 1, 1))) {
        callback_();
    }
}

void ColorEditor::render() {
    // The HDR flag lifts the limit of 0 to 1, so the callback can receive components above 1.
    if (ImGui::ColorEdit4("Color pick", &colour_.x, ImGuiColorEditFlags_HDR)) {
        callback_(colour_);
    }
}

Plot::Plot(std::string label, std::size_t valueCount, float height, float scaleMin, float scaleMax, PlotType type)
    : UIObject(std::move(label)), values_(valueCount, 0.0f), count_(valueCount), height_(height), scaleMin_(scaleMin),
      scaleMax_(scaleMax), type_(type) {}

// Keeps the newest count_ values: the history starts as zeros, and each new value pushes the
// oldest out at the front.
void Plot::addValue(float value) {
    values_.push_back(value);
    while (values_.size() > count_) {
        values_.erase(values_.begin());
    }
    // The scale only grows, with a quarter of headroom: a value of 10 over a maximum of 8 sets it
    // to 12.5. It does not shrink when the peak has left the history.
    if (autoScaling_ && value > scaleMax_) {
        scaleMax_ = 1.25f * value;
    }
}

void Plot::render() {
    char const* overlay = overlay_.empty() ? nullptr : overlay_.c_str();
    int const count = int(values_.size());
    ImVec2 const size(0.0f, height_);
    if (type_ == Histogram) {
        ImGui::PlotHistogram(label_.c_str(), values_.data(), count, 0, overlay, scaleMin_, scaleMax_, size,
                             sizeof(float));
    } else {
        ImGui::PlotLines(label_.c_str(), values_.data(), count, 0, overlay, scaleMin_, scaleMax_, size,
                         sizeof(float));
    }
    // These refer to the plot just submitted, so no other item may come in between.
    ImVec2 const min = ImGui::GetItemRectMin();
    ImVec2 const itemSize = ImGui::GetItemRectSize();
    ImGuiStyle const& style = ImGui::GetStyle();
    float const labelWidth = ImGui::CalcTextSize(label_.c_str(), nullptr, true).x;
    // The item's rectangle includes the label to the right of the graph, which is taken off here.
    // With min.x 10, a width of 300, a label of 50 and a spacing of 4, the graph ends at 256.
    float const right = min.x + itemSize.x - labelWidth - style.ItemInnerSpacing.x;
    float const top = min.y + style.FramePadding.y;
    float const bottom = min.y + itemSize.y - style.ItemInnerSpacing.y;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImU32 const textColour = ImGui::GetColorU32(ImGuiCol_Text);
    ImU32 const black = IM_COL32(0, 0, 0, 255);
    char text[32];
    // snprintf cuts a very long number to the buffer instead of writing past it.
    std::snprintf(text, sizeof(text), "%.2f", scaleMax_);
    ImVec2 ts = ImGui::CalcTextSize(text);
    // Aligned to the right edge: with right at 256, a padding of 4 and text 30 wide, x is 222 and
    // the black box runs from 221 to 254. The box is drawn first so that the number stays readable
    // over the graph.
    float x = right - style.FramePadding.x - ts.x;
    draw->AddRectFilled(ImVec2(x - 1.0f, top), ImVec2(right + 2.0f - style.FramePadding.x, top + ts.y), black);
    draw->AddText(ImVec2(x, top), textColour, text);
    std::snprintf(text, sizeof(text), "%.2f", scaleMin_);
    // Measured again, since the minimum may be wider or narrower than the maximum.
    ts = ImGui::CalcTextSize(text);
    x = right - style.FramePadding.x - ts.x;
    draw->AddRectFilled(ImVec2(x - 1.0f, bottom - ts.y), ImVec2(right + 2.0f - style.FramePadding.x, bottom), black);
    draw->AddText(ImVec2(x, bottom - ts.y), textColour, text);
}

} // namespace mwUI
