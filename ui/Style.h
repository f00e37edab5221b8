#pragma once

// The debug windows' colours and flags, pushed onto ImGui's style stack.

#include <glm/vec4.hpp>

namespace mwUI {

struct Style {
    Style();

    // The twelve colours in this order, then the window rounding.
    void pushStyle() const;
    void popStyle() const;

    glm::vec4 titleBar;
    glm::vec4 activeTitleBar;
    glm::vec4 windowBackground;
    glm::vec4 text;
    glm::vec4 frameBackground;
    glm::vec4 scrollbarGrab;
    glm::vec4 scrollbarBackground;
    glm::vec4 scrollbarGrabHovered;
    glm::vec4 scrollbarGrabActive;
    glm::vec4 button;
    glm::vec4 buttonHovered;
    glm::vec4 buttonActive;
    bool rounding = true;
    bool scrollbar = true;
    bool titleBarVisible = true;
};

} // namespace mwUI
