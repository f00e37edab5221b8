#pragma once

// A headless ImGui context for the widget tests: the default font atlas built, no settings file, a
// fixed display size. Frames run with NewFrame/Render and no back end.

#include <imgui.h>

namespace uitest {

class HeadlessContext {
public:
    HeadlessContext() {
        previous_ = ImGui::GetCurrentContext();
        context_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(context_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800.0f, 600.0f);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessContext() {
        ImGui::DestroyContext(context_);
        ImGui::SetCurrentContext(previous_);
    }
    HeadlessContext(HeadlessContext const&) = delete;
    HeadlessContext& operator=(HeadlessContext const&) = delete;

private:
    ImGuiContext* context_;
    ImGuiContext* previous_;
};

} // namespace uitest
