#pragma once

// The widget base of the debug interface: a label, a tooltip and the ImGui calls of render().

#include <string>

namespace mwUI {

class UIObject {
public:
    UIObject() = default;
    explicit UIObject(std::string label) : label_(std::move(label)) {}
    virtual ~UIObject() = default;
    UIObject(UIObject const&) = delete;
    UIObject& operator=(UIObject const&) = delete;

    virtual void render() = 0;

    std::string const& getLabel() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }
    std::string const& getTooltip() const { return tooltip_; }
    void setTooltip(std::string tooltip) { tooltip_ = std::move(tooltip); }

protected:
    std::string label_;
    std::string tooltip_;
};

} // namespace mwUI
