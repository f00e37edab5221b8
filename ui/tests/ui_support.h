#pragma once

// A headless ImGui context for the widget tests: the default font atlas built, no settings file, a
// fixed display size. Frames run with NewFrame/Render and no back end.

#include <imgui.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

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

// A UI manager owned by a test; deleting it also destroys its ImGui context.
template <typename Manager> using OwnedManager = std::unique_ptr<Manager>;

// Runs the test in a fresh folder of its own, so that the files the windows write into the working
// directory neither meet those of a test running beside it nor survive it.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(std::string const& name)
        : previous_(std::filesystem::current_path()),
          folder_(std::filesystem::path(MW_TEST_BINARY_DIR) / (name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::filesystem::current_path(folder_);
    }
    ~ScopedWorkingFolder() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ScopedWorkingFolder(ScopedWorkingFolder const&) = delete;
    ScopedWorkingFolder& operator=(ScopedWorkingFolder const&) = delete;
    std::filesystem::path const& path() const { return folder_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path folder_;
};

// The names in the working folder, sorted: a write that leaves a temporary file behind shows in them.
inline std::vector<std::string> workingFolderNames() {
    std::vector<std::string> names;
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A left click at a point of the display: hover, press, release, one frame each.
template <class Frame>
void clickAt(ImVec2 point, Frame&& frame) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = point;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
}

} // namespace uitest
