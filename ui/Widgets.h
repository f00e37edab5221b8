#pragma once

// The widgets of the debug windows. Each keeps its state and callback and turns into one or a few ImGui
// calls in render(); callbacks run only when ImGui reports a change or a click.

#include "mwRenderer/src/RenderResourceHandle.h"
#include "ui/UIObject.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <functional>
#include <string>
#include <vector>

namespace mwUI {

// A collapsing header; its children, each on its own line, while it is open. Owns the children.
class Group final : public UIObject {
public:
    explicit Group(std::string label) : UIObject(std::move(label)) {}
    ~Group() override;
    void addUIObject(UIObject* object) { children_.push_back(object); }
    void render() override;

private:
    std::vector<UIObject*> children_;
};

class ChildRegion final : public UIObject {
public:
    explicit ChildRegion(std::string label) : UIObject(std::move(label)) {}
    ~ChildRegion() override;
    void render() override;

private:
    std::vector<UIObject*> children_;
};

class Separator final : public UIObject {
public:
    void render() override;
};

class Text final : public UIObject {
public:
    explicit Text(std::string text) : UIObject(std::move(text)) {}
    void render() override;
    void setText(std::string text) { label_ = std::move(text); }
    std::string const& getText() const { return label_; }
    void setFontSize(float size) { fontSize_ = size; }

private:
    float fontSize_ = 0.0f;
};

class TextBox final : public UIObject {
public:
    TextBox(std::string label, std::function<void(std::string const&)> callback, std::size_t bufferSize);
    void render() override;

private:
    std::function<void(std::string const&)> callback_;
    std::vector<char> buffer_;
};

class Button final : public UIObject {
public:
    Button(std::string label, std::function<void()> callback)
        : UIObject(std::move(label)), callback_(std::move(callback)) {}
    void render() override;

private:
    std::function<void()> callback_;
};

class RadioButton final : public UIObject {
public:
    RadioButton(std::string label, int* selection, int value, std::function<void(int)> callback)
        : UIObject(std::move(label)), selection_(selection), value_(value), callback_(std::move(callback)) {}
    void render() override;

private:
    int* selection_;
    int value_;
    std::function<void(int)> callback_;
};

// ImGui's float sliders with `components` values. A value typed in (Ctrl+click) that is not finite
// ("nan", "inf", too large for a float) is refused: the values stay as they were and false is returned.
bool sliderFinite(char const* label, float* values, int components, float min, float max, char const* format);

class Slider final : public UIObject {
public:
    // Bound to a float or int: the value is read before and written back after every frame.
    Slider(std::string label, float* bound, float min, float max);
    Slider(std::string label, int* bound, float min, float max);
    Slider(std::string label, float initial, float min, float max, std::function<void(float)> callback);
    Slider(std::string label, int initial, float min, float max, std::function<void(int)> callback);
    void render() override;

    void setValue(float value);
    void setValue(int value);
    float getValue() const { return value_; }

private:
    // An integer slider's value clamped into [min, max] (a float slider's as it is).
    float inIntegerRange(float value) const;

    float value_ = 0.0f;
    float min_;
    float max_;
    float* boundFloat_ = nullptr;
    int* boundInt_ = nullptr;
    bool integer_ = false;
    std::function<void(float)> callback_;
};

class SliderVector final : public UIObject {
public:
    SliderVector(std::string label, glm::vec2 value, float min, float max,
                 std::function<void(glm::vec2)> callback, bool normalized);
    SliderVector(std::string label, glm::vec3 value, float min, float max,
                 std::function<void(glm::vec3)> callback, bool normalized);
    SliderVector(std::string label, glm::vec4 value, float min, float max,
                 std::function<void(glm::vec4)> callback, bool normalized);
    void render() override;

    void setLimits(float min, float max) {
        min_ = min;
        max_ = max;
    }
    glm::vec2 getLimits() const { return {min_, max_}; }
    void setNormalized(bool normalized);
    glm::vec4 getValue() const { return value_; }

private:
    void normalize();

    int components_;
    glm::vec4 value_;
    float min_;
    float max_;
    std::function<void(glm::vec4)> callback_;
    bool normalized_;
};

class ComboBox final : public UIObject {
public:
    ComboBox(std::string label, std::vector<std::string> items,
             std::function<void(int, std::vector<std::string> const&)> callback, int initial);
    void render() override;
    std::string getSelectedItem() const;

private:
    std::vector<std::string> items_;
    std::function<void(int, std::vector<std::string> const&)> callback_;
    int selected_;
    int lastReported_ = 0;
};

class Checkbox final : public UIObject {
public:
    Checkbox(std::string label, std::function<void(bool)> callback, bool initial)
        : UIObject(std::move(label)), callback_(std::move(callback)), state_(initial) {}
    void render() override;
    bool getState() const { return state_; }

private:
    std::function<void(bool)> callback_;
    bool state_;
};

// The texture id handed to ImGui is the address of the stored handle.
class Image final : public UIObject {
public:
    Image(mwRenderer::TextureHandle texture, glm::vec2 size) : texture_(texture), size_(size) {}
    void render() override;

private:
    mwRenderer::TextureHandle texture_;
    glm::vec2 size_;
};

class ImageButton final : public UIObject {
public:
    ImageButton(mwRenderer::TextureHandle texture, glm::vec2 size, std::function<void()> callback)
        : texture_(texture), size_(size), callback_(std::move(callback)) {}
    void render() override;

private:
    mwRenderer::TextureHandle texture_;
    glm::vec2 size_;
    std::function<void()> callback_;
};

class ColorEditor final : public UIObject {
public:
    ColorEditor(std::string label, glm::vec4 colour, std::function<void(glm::vec4)> callback)
        : UIObject(std::move(label)), colour_(colour), callback_(std::move(callback)) {}
    void render() override;

private:
    glm::vec4 colour_;
    std::function<void(glm::vec4)> callback_;
};

class Plot final : public UIObject {
public:
    enum PlotType : int { Lines = 0, Histogram = 1 };

    Plot(std::string label, std::size_t valueCount, float height, float scaleMin, float scaleMax, PlotType type);
    void render() override;

    void addValue(float value);
    void setValues(std::vector<float> values) {
        values_ = std::move(values);
        count_ = values_.size();
    }
    std::vector<float> const& getValues() const { return values_; }
    void setOverlayText(std::string text) { overlay_ = std::move(text); }
    std::string const& getOverlayText() const { return overlay_; }
    void setHeight(float height) { height_ = height; }
    void setScale(float min, float max) {
        scaleMin_ = min;
        scaleMax_ = max;
    }
    float getScaleMin() const { return scaleMin_; }
    float getScaleMax() const { return scaleMax_; }
    void setPlotType(PlotType type) { type_ = type; }
    PlotType getPlotType() const { return type_; }
    void setAutoScaling(bool on) { autoScaling_ = on; }

private:
    std::vector<float> values_;
    std::size_t count_;
    float height_;
    float scaleMin_;
    float scaleMax_;
    PlotType type_;
    std::string overlay_;
    bool autoScaling_ = false;
};

// Scales the vector to unit length with the ~12-bit reciprocal square root; a (near) zero vector is
// kept as it is.
glm::vec4 normalizeApproximately(glm::vec4 v);

} // namespace mwUI
