/*
 * Holds a colour theme with its defaults and puts it on ImGui's style stacks. pushStyle converts
 * each glm colour to ImGui's type and adds one entry for it, and popStyle takes the same number
 * off again. Both act on whichever ImGui context is current, so a push and its pop must run under
 * the same one.
 */
#include "ui/Style.h"

#include <imgui.h>

namespace mwUI {

Style::Style()
    : titleBar(0.0f, 0.009f, 0.538f, 0.9f), activeTitleBar(0.0f, 0.209f, 0.738f, 0.9f),
      windowBackground(0.1f, 0.1f, 0.1f, 0.85f), text(1.0f, 1.0f, 1.0f, 1.0f),
      frameBackground(0.5f, 0.5f, 0.5f, 0.5f), scrollbarGrab(0.3f, 0.3f, 0.3f, 1.0f),
      scrollbarBackground(0.2f, 0.2f, 0.2f, 0.8f), scrollbarGrabHovered(0.3f, 0.3f, 0.5f, 1.0f),
      scrollbarGrabActive(0.5f, 0.3f, 0.3f, 1.0f), button(0.0f, 0.009f, 0.538f, 0.9f),
      buttonHovered(0.0f, 0.209f, 0.738f, 0.9f), buttonActive(0.0f, 0.209f, 0.938f, 0.9f) {}

namespace {
ImVec4 im(glm::vec4 const& c) { return ImVec4(c.r, c.g, c.b, c.a); }
} // namespace

void Style::pushStyle() const {
    ImGui::PushStyleColor(ImGuiCol_TitleBg, im(titleBar));
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, im(activeTitleBar));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, im(windowBackground));
    ImGui::PushStyleColor(ImGuiCol_Text, im(text));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, im(frameBackground));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, im(scrollbarGrab));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, im(scrollbarBackground));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, im(scrollbarGrabHovered));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, im(scrollbarGrabActive));
    ImGui::PushStyleColor(ImGuiCol_Button, im(button));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, im(buttonHovered));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, im(buttonActive));
    // By name: the variables were renumbered between library versions.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding ? 5.0f : 0.0f);
}

void Style::popStyle() const {
    // Twelve colours and one variable, matching the pushes in pushStyle. A colour added there has
    // to raise this count too, or its entry stays behind on the stack.
    ImGui::PopStyleColor(12);
    ImGui::PopStyleVar(1);
}

} // namespace mwUI
