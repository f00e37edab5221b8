/*
 * Draws a window by walking its rows and their widgets between ImGui's Begin and End. Ownership
 * runs downwards: the window deletes its rows, and each row deletes its widgets. Setters only
 * store values and raise flags, which the next visible render() consumes, so changes made while
 * hidden wait until then.
 */
#include "ui/Window.h"

#include <imgui.h>

namespace mwUI {

void showTooltipIfHovered(UIObject const& object) {
    // ImGui tests the item submitted last, so this must directly follow the widget's own render().
    if (!object.getTooltip().empty() && ImGui::IsItemHovered()) {
        // The "%s" keeps percent signs in a tooltip from being read as format specifiers.
        ImGui::SetTooltip("%s", object.getTooltip().c_str());
    }
}

Window::Row::~Row() {
    for (UIObject* object : objects_) {
        delete object;
    }
}

void Window::Row::addUIObject(UIObject* object) { objects_.push_back(object); }

void Window::Row::render() {
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        if (i > 0) {
            ImGui::SameLine(0.0f, -1.0f);
        }
        objects_[i]->render();
        showTooltipIfHovered(*objects_[i]);
    }
}

Window::Window(std::string title, glm::vec2 position) : title_(std::move(title)), position_(position) {}

Window::~Window() { clearRows(); }

void Window::clearRows() {
    for (Row* row : rows_) {
        delete row;
    }
    // Emptying the list keeps the destructor from deleting the same rows again.
    rows_.clear();
}

Window::Row* Window::addRow() {
    rows_.push_back(new Row());
    // Rows are allocated singly, so this pointer survives later addRow() calls, until clearRows().
    return rows_.back();
}

void Window::addUIObject(UIObject* object) { addRow()->addUIObject(object); }

void Window::setSize(glm::vec2 size) {
    size_ = size;
    sizeChanged_ = true;
}

void Window::setPosition(glm::vec2 position) {
    position_ = position;
    positionChanged_ = true;
}

void Window::setStyle(Style const& style) {
    style_ = style;
    customStyle_ = true;
}

int Window::windowFlags() const {
    int flags = 0;
    if (!style_.titleBarVisible) {
        flags |= ImGuiWindowFlags_NoTitleBar;
    }
    if (!style_.scrollbar) {
        flags |= ImGuiWindowFlags_NoScrollbar;
    }
    if (!movable_) {
        flags |= ImGuiWindowFlags_NoMove;
    }
    if (!resizable_) {
        flags |= ImGuiWindowFlags_NoResize;
    }
    if (!inputEnabled_) {
        flags |= ImGuiWindowFlags_NoInputs;
    }
    return flags;
}

void Window::render() {
    if (!visible_) {
        return;
    }
    if (customStyle_) {
        style_.pushStyle();
    }
    if (sizeChanged_) {
        // Size and position apply to the next Begin, so both must be set before it.
        ImGui::SetNextWindowSize(ImVec2(size_.x, size_.y), ImGuiCond_None);
        sizeChanged_ = false;
    }
    if (positionChanged_) {
        ImGui::SetNextWindowPos(ImVec2(position_.x, position_.y), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
        positionChanged_ = false;
    }
    ImGui::Begin(title_.c_str(), nullptr, windowFlags());
    for (Row* row : rows_) {
        row->render();
    }
    ImVec2 const size = ImGui::GetWindowSize();
    // Picks up the user's resizing for getSize(); position_ keeps the last value set.
    size_ = glm::vec2(size.x, size.y);
    ImGui::End();
    if (customStyle_) {
        style_.popStyle();
    }
}

void Window::update(float) {}

} // namespace mwUI
