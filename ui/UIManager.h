#pragma once

// The root of the debug interface: its own ImGui context, the debug windows, and the resources through
// which ImGui's draw data is drawn by the engine's renderer (one pooled render primitive of render type
// "UI" per draw command). It feeds ImGui from the window's input handlers.

#include "mwRenderer/src/SharedPtr.h"
#include "ui/DrawDataConversion.h"
#include "ui/PrimitivePooler.h"
#include "ui/Style.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct ImGuiContext;
struct ImGuiIO;

namespace mw {
class Window;
}
namespace mwInput {
struct Action;
class KeyboardHandler;
class Manager;
class MouseHandler;
} // namespace mwInput
namespace mwRenderer {
class Buffer;
class Effect;
class RenderResourceManager;
class Renderer;
class ResourcePool;
class Sampler;
class Texture;
} // namespace mwRenderer

namespace mwUI {

class Window;

class UIManager {
public:
    static constexpr std::uint32_t kActionPriority = 2147483647u;

    UIManager(mwRenderer::Renderer* renderer, glm::ivec2 windowSize, glm::ivec2 renderSize,
              glm::ivec2 referenceSize, std::uint64_t vertexBufferBytes, std::uint64_t indexBufferBytes);
    ~UIManager();
    UIManager(UIManager const&) = delete;
    UIManager& operator=(UIManager const&) = delete;

    Window* createWindow(std::string const& title, glm::vec2 position);
    // Takes ownership.
    void addWindow(Window* window);

    // The effect, render type and input actions; false (and the interface stays off) when the effect
    // "imguiUIShader" is missing or the constructor's buffers and font texture got no memory or upload.
    bool init(mw::Window* window);
    bool init(mwInput::Manager* input);

    void update(float dt);
    void render();

    void setVisibility(bool visible) { visible_ = visible; }
    bool getVisibility() const { return visible_; }

    ImGuiIO& getIO() const { return *io_; }
    ImGuiContext* getContext() const { return context_; }
    PrimitivePooler const& getPrimitivePooler() const { return pooler_; }
    mwRenderer::Texture* getFontTexture() const { return fontTexture_.get(); }
    float getUIScale() const { return uiScale_; }

    // Initialised and shown: only then do the input actions feed ImGui and take events.
    bool isActive() const { return ready_ && visible_; }

private:
    void setupMouseInput();
    void setupKeyboardInput();

    ImGuiContext* context_ = nullptr;
    ImGuiIO* io_ = nullptr;
    mwRenderer::ResourcePool* pool_ = nullptr;
    mwRenderer::Renderer* renderer_;
    mwRenderer::RenderResourceManager* resources_;
    mwRenderer::Effect* effect_ = nullptr;
    std::uint64_t renderType_ = 0;
    mwRenderer::SharedPtr<mwRenderer::Buffer> vertexBuffer_;
    mwRenderer::SharedPtr<mwRenderer::Buffer> indexBuffer_;
    mwRenderer::SharedPtr<mwRenderer::Texture> fontTexture_;
    mwRenderer::SharedPtr<mwRenderer::Sampler> sampler_;
    std::vector<Window*> windows_;
    PrimitivePooler pooler_;
    mwInput::MouseHandler* mouse_ = nullptr;
    mwInput::KeyboardHandler* keyboard_ = nullptr;
    std::vector<mwInput::Action*> mouseActions_;
    std::vector<mwInput::Action*> keyActions_;
    Style style_;
    bool visible_ = true;
    bool ready_ = false;
    bool resourcesReady_ = false;
    bool overflowLogged_ = false;
    glm::uvec2 renderSize_;
    float uiScale_ = 1.0f;
};

// The scale of the interface for a window and render size: w = the smaller width, s = the smaller of
// w / reference width and w / reference height; 1 unless s is above 1.
float uiScaleFor(glm::ivec2 windowSize, glm::ivec2 renderSize, glm::ivec2 referenceSize);

} // namespace mwUI
