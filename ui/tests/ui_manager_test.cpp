// The debug interface's manager over the recording graphics stand-in: its buffers and font texture need
// their memory and the font its upload, or the interface stays off.

#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/ExhaustedSets.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "foundation/Input.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "testing/LogCapture.h"
#include "ui/UIManager.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using fakegfx::state;

// Counts the blocks ImGui holds while it lives: the contexts of the managers made meanwhile must be gone
// with their managers.
class ImGuiBlockCount {
public:
    ImGuiBlockCount() {
        ImGui::GetAllocatorFunctions(&alloc_, &free_, &user_);
        ImGui::SetAllocatorFunctions(&allocate, &release, &live_);
    }
    ~ImGuiBlockCount() { ImGui::SetAllocatorFunctions(alloc_, free_, user_); }
    ImGuiBlockCount(const ImGuiBlockCount&) = delete;
    ImGuiBlockCount& operator=(const ImGuiBlockCount&) = delete;
    long live() const { return live_; }

private:
    static void* allocate(size_t size, void* user) {
        ++*static_cast<long*>(user);
        return std::malloc(size);
    }
    static void release(void* block, void* user) {
        if (block != nullptr) {
            --*static_cast<long*>(user);
        }
        std::free(block);
    }

    long live_ = 0;
    ImGuiMemAllocFunc alloc_ = nullptr;
    ImGuiMemFreeFunc free_ = nullptr;
    void* user_ = nullptr;
};

TEST(UiManager, WithoutMemoryOrTheFontUploadTheInterfaceStaysOff) {
    // Nothing fails in the first run: init then succeeds, so it is the staged failure that refuses it.
    for (const char* failing : {"", "mwCreateAllocBlock", "mwUploadImageArray"}) {
        SCOPED_TRACE(failing);
        fakegfx::Scope fake;
        fakegfx::ScopedExecutionStandIns standIns;
        mwRenderer::RenderResourceManager manager(state().manager());
        auto renderer = std::make_unique<mwRenderer::Renderer>(nullptr, &manager);
        mwRenderer::SharedPtr<mwRenderer::Effect> effect = manager.createEffect("imguiUIShader");
        mwInput::Manager input;
        if (*failing != '\0') {
            state().failCall(failing);
        }
        ImGuiBlockCount blocks;
        LogCapture log;
        auto ui =
            std::make_unique<mwUI::UIManager>(renderer.get(), glm::ivec2(640, 360), glm::ivec2(640, 360),
                                              glm::ivec2(1600, 900), 1u << 12, 1u << 12);
        ui->getIO().IniFilename = nullptr;
        const bool refused = *failing != '\0';
        EXPECT_EQ(ui->init(&input), !refused);
        EXPECT_EQ(ui->isActive(), !refused);
        EXPECT_EQ(log.contains("got no GPU memory or the font could not be uploaded", "[ERROR] "), refused)
            << log.text();
        ui.reset();
        EXPECT_EQ(blocks.live(), 0) << "the manager's ImGui context is destroyed with it";
        effect.reset();
        renderer->shutdown();
        renderer.reset();
        manager.destroyPendingResources();
    }
}

// A primitive whose material gets no descriptor set is not drawn: a new one is not made, and a drawn one
// whose texture cannot be bound again turns the interface off with nothing left to draw.
TEST(UiManager, APrimitiveWhoseMaterialGetsNoSetIsNotDrawn) {
    const struct {
        const char* what;
        int framesBefore; // rendered before the sets run out; ImGui shows a new window from its second frame
        const char* message;
        bool staysActive;
    } cases[] = {
        {"a new primitive", 1, "PrimitivePooler: the material of interface primitive 0 got no descriptor set",
         true},
        {"a drawn primitive's texture", 2,
         "UIManager: draw command 0 got no descriptor set for its texture; the debug interface is off",
         false},
    };
    static const mwGfx::MwBindingDefinition set2[1] = {
        {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, mwGfx::MW_SHADER_STAGE_FRAGMENT, 1, 0, 1}};
    const std::uint64_t counts[3] = {0, 0, 1};
    const mwGfx::MwBindingDefinition* bindings[3] = {nullptr, nullptr, set2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakegfx::Scope fake;
        fakegfx::ScopedExecutionStandIns standIns;
        mwRenderer::RenderResourceManager manager(state().manager());
        auto renderer = std::make_unique<mwRenderer::Renderer>(nullptr, &manager);
        mwRenderer::SharedPtr<mwRenderer::Effect> effect = manager.createEffect("imguiUIShader");
        effect->initialize(mwRenderer::ShaderPipelineDefinition{}, 3, counts, bindings, nullptr, 0, 0);
        mwInput::Manager input;
        auto ui =
            std::make_unique<mwUI::UIManager>(renderer.get(), glm::ivec2(640, 360), glm::ivec2(640, 360),
                                              glm::ivec2(1600, 900), 1u << 12, 1u << 12);
        ui->getIO().IniFilename = nullptr;
        ui->createWindow("w", {10, 10});
        ASSERT_TRUE(ui->init(&input));
        for (int frame = 0; frame < c.framesBefore; ++frame) {
            ui->update(1.0f / 60.0f);
            ui->render();
        }
        EXPECT_EQ(ui->getPrimitivePooler().getPrimitiveCount() != 0, c.framesBefore > 1);
        ASSERT_TRUE(fakegfx::exhaustDescriptorSets(manager, *effect, 2));
        LogCapture log;
        ui->update(1.0f / 60.0f);
        ui->render();
        EXPECT_TRUE(log.contains(c.message, "[ERROR] ")) << log.text();
        EXPECT_EQ(ui->getPrimitivePooler().getPrimitiveCount(), 0u);
        EXPECT_EQ(ui->isActive(), c.staysActive);
        ui.reset();
        effect.reset();
        renderer->shutdown();
        renderer.reset();
        manager.destroyPendingResources();
    }
}

} // namespace
