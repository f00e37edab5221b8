/*
 * Runs an ImGui context of its own and turns its output into render primitives. The constructor
 * builds the context, buffers, sampler and font texture; init then finds the effect, registers the
 * input actions and sets ready_, without which render draws nothing. The actions write into
 * ImGui's IO state between frames, update adds the time step and mouse position, and render builds
 * the windows, converts the draw data, sets up one primitive per draw command and uploads vertices
 * and indices. Call update before render in a frame, since NewFrame reads what update stored.
 */
#include "ui/UIManager.h"

#include "foundation/Input.h"
#include "foundation/Log.h"
#include "foundation/shell/Window.h"
#include "gfx/GPUResourceManager.h"
#include "mwRenderer/src/Buffer.h"
#include "mwRenderer/src/ImageView.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/Texture.h"
#include "ui/Window.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace mwUI {

namespace {

constexpr std::uint64_t kPrimitivesPerChunk = 100;
constexpr std::uint64_t kLogLimit = 512;

// The setup methods register each action with the manager itself as the user pointer, which makes
// this cast valid.
UIManager* managerOf(void* user) { return static_cast<UIManager*>(user); }

// Makes the manager's context current for the ImGui calls of one operation.
struct ContextScope {
    // The context found here is put back by the destructor, on early returns too, so a host
    // program that uses ImGui itself keeps its own context across these calls.
    explicit ContextScope(ImGuiContext* context) : previous(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(context);
    }
    ~ContextScope() { ImGui::SetCurrentContext(previous); }
    ImGuiContext* previous;
};

// One row of the key table. The code serves both as the input code to listen for and as the index
// into io.KeysDown, so it has to fit within that array.
struct KeyEntry {
    std::uint32_t code;
    bool letter; // a letter sets Ctrl with it: it reaches its action only as a shortcut
};
// Every key the interface takes, in the order of their press and then their release actions.
constexpr KeyEntry kKeys[] = {
    {mwInput::Key::A, true},          {3, true},  {22, true}, {24, true}, {25, true}, {mwInput::Key::Z, true},
    {mwInput::Key::Left, false},      {mwInput::Key::Right, false},      {mwInput::Key::Down, false},
    {mwInput::Key::Up, false},        {mwInput::Key::Tab, false},        {mwInput::Key::Backspace, false},
    {mwInput::Key::Delete, false},    {mwInput::Key::Enter, false},      {mwInput::Key::Escape, false},
    {mwInput::Key::Home, false},      {mwInput::Key::End, false},
};

// The UTF-8 text of a code point; empty for values outside Unicode.
std::string utf8Of(unsigned codepoint) {
    std::string out;
    // Below 0x80 the code point is its own byte. The longer forms put the top bits in a lead byte
    // whose prefix gives the length, then six bits in each byte that follows. U+00E9 takes two:
    // 0xE9 >> 6 is 3, giving 0xC3, and the low bits 0x29 give 0xA9.
    if (codepoint < 0x80) {
        out += char(codepoint);
    } else if (codepoint < 0x800) {
        out += char(0xC0 | (codepoint >> 6));
        out += char(0x80 | (codepoint & 0x3F));
    } else if (codepoint < 0x10000) {
        // Surrogates are halves of UTF-16 pairs, not characters, and have no UTF-8 form, so the
        // result stays empty.
        if (codepoint >= 0xD800 && codepoint <= 0xDFFF) {
            return out;
        }
        out += char(0xE0 | (codepoint >> 12));
        out += char(0x80 | ((codepoint >> 6) & 0x3F));
        out += char(0x80 | (codepoint & 0x3F));
    } else if (codepoint < 0x110000) {
        // U+1F600, for example, becomes F0 9F 98 80. Values from 0x110000 up match no branch and
        // leave the string empty.
        out += char(0xF0 | (codepoint >> 18));
        out += char(0x80 | ((codepoint >> 12) & 0x3F));
        out += char(0x80 | ((codepoint >> 6) & 0x3F));
        out += char(0x80 | (codepoint & 0x3F));
    }
    return out;
}

} // namespace

float uiScaleFor(glm::ivec2 windowSize, glm::ivec2 renderSize, glm::ivec2 referenceSize) {
    // For a 3840x2160 window, a 2560x1440 render size and a 1920x1080 reference, w is 2560 and the
    // ratios are 1.33 and 2.37, so the scale is 1.33. A window 1280 wide would give 0.67, which is
    // raised to 1.
    float const w = float(std::min(windowSize.x, renderSize.x));
    float const s = std::min(w / float(referenceSize.x), w / float(referenceSize.y));
    return s > 1.0f ? s : 1.0f;
}

// Builds all that needs neither the effect nor the input. A failed allocation or upload is only
// recorded in resourcesReady_, and init reports it. Negative render sizes become 0 before they are
// stored as unsigned numbers.
UIManager::UIManager(mwRenderer::Renderer* renderer, glm::ivec2 windowSize, glm::ivec2 renderSize,
                     glm::ivec2 referenceSize, std::uint64_t vertexBufferBytes, std::uint64_t indexBufferBytes)
    : renderer_(renderer), resources_(renderer->getRenderResourceManager()),
      pooler_(renderer, kPrimitivesPerChunk), renderSize_(std::max(renderSize.x, 0), std::max(renderSize.y, 0)) {
    // Remembers the caller's context and puts it back when the constructor ends. The ImGui calls
    // below, down to pushStyle, therefore act on the new context.
    ContextScope scope(nullptr);
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    // Points into the context, so it is valid as long as context_ is, and can be used without
    // making that context current.
    io_ = &ImGui::GetIO();
    io_->DisplaySize = ImVec2(float(windowSize.x), float(windowSize.y));
    // Render pixels per window unit, applied to the clip rectangles in render: a window 1280 wide
    // rendered at 1920 gives 1.5. A window size of 0 gets 1 instead of a division by zero.
    io_->DisplayFramebufferScale =
        ImVec2(windowSize.x > 0 ? float(renderSize.x) / float(windowSize.x) : 1.0f,
               windowSize.y > 0 ? float(renderSize.y) / float(windowSize.y) : 1.0f);
    uiScale_ = uiScaleFor(windowSize, renderSize, referenceSize);
    if (uiScale_ > 1.0f) {
        // This multiplies the sizes already in the style, so a second call would compound the
        // scale.
        ImGui::GetStyle().ScaleAllSizes(uiScale_);
        io_->FontGlobalScale = uiScale_;
    }

    pool_ = resources_->createResourcePool(false);
    vertexBuffer_ = pool_->createBuffer(vertexBufferBytes, mwGfx::MW_BUFFER_USAGE_VERTEX | 1u);
    indexBuffer_ = pool_->createBuffer(indexBufferBytes, mwGfx::MW_BUFFER_USAGE_INDEX | 1u);

    mwGfx::MwSamplerParams params;
    params.mipMode = 1;
    params.minFilter = 1;
    params.magFilter = 1;
    params.addressModeU = 2;
    params.addressModeV = 2;
    params.addressModeW = 2;
    params.maxAnisotropy = 0.0f;
    params.minLod = 0.0f;
    params.maxLod = 0.0f;
    params.compareFunction = 0;
    params.borderColor = 4;
    sampler_ = resources_->createSampler(&params);

    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Builds the font atlas if needed, which has to happen before the first NewFrame. The pixels
    // belong to the atlas and are not freed here.
    io_->Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    fontTexture_ = pool_->createTexture(mwGfx::MW_IMAGE_TYPE_2D, std::uint32_t(width), std::uint32_t(height),
                                        1, mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 1, "DefaultFont",
                                        mwGfx::MW_IMAGE_USAGE_SAMPLED | mwGfx::MW_IMAGE_USAGE_UPLOAD);
    // Four bytes per RGBA texel: an atlas of 512x64 makes 131072 bytes.
    mwGfx::TexelData const texels(pixels, std::uint64_t(width) * std::uint64_t(height) * 4, std::uint64_t(width),
                                  std::uint64_t(height), mwGfx::MW_FORMAT_RGBA8_UNORM);
    mwGfx::TexelData const* texelList[] = {&texels};
    // The texture needs its memory before it can take data, so a failed allocate skips the upload.
    resourcesReady_ = pool_->allocate() && fontTexture_->upload(texelList);

    // Pushed once here and not per frame, so a later change to style_ has no effect on ImGui until
    // it is pushed again.
    style_.pushStyle();
}

// Goes from users to resources: the windows, the pooled primitives, the references to sampler,
// texture and buffers, and only then the pool from which the buffers and texture were created.
UIManager::~UIManager() {
    for (Window* window : windows_) {
        delete window;
    }
    windows_.clear();
    pooler_.releaseUnusedPrimitives(0);
    sampler_.reset();
    fontTexture_.reset();
    indexBuffer_.reset();
    vertexBuffer_.reset();
    resources_->destroyResourcePool(pool_);
    // The actions point at this manager; the window's handlers outlive it.
    for (mwInput::Action* action : mouseActions_) {
        mouse_->removeInputAction(action);
    }
    // Both lists stay empty until init has set the handlers, so the loops do not touch a null
    // mouse_ or keyboard_.
    for (mwInput::Action* action : keyActions_) {
        keyboard_->removeInputAction(action);
    }
    // The context is the manager's own, whether or not the interface ever started.
    ImGui::DestroyContext(context_);
    context_ = nullptr;
}

// The pointer is returned for filling the window with widgets; the manager owns it and deletes it.
Window* UIManager::createWindow(std::string const& title, glm::vec2 position) {
    Window* window = new Window(title, position);
    addWindow(window);
    return window;
}

// The window must come from new and be added only once, since the destructor deletes each entry.
// The order of adding is also the order of updating and rendering.
void UIManager::addWindow(Window* window) { windows_.push_back(window); }

bool UIManager::init(mw::Window* window) {
    // A null window becomes a null input manager, which the other init logs and refuses.
    std::shared_ptr<mwInput::Manager> input = window != nullptr ? window->getInput() : nullptr;
    return init(input.get());
}

// The checks come before any member is changed, so a call refused for its effect or input can be
// repeated. After a success it must not run again, as it would register a second set of actions.
bool UIManager::init(mwInput::Manager* input) {
    if (!resourcesReady_) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "UIManager: the UI buffers and the font texture \"DefaultFont\" got "
            "no GPU memory or the font could not be uploaded; the debug "
            "interface is off");
        return false;
    }
    mwRenderer::SharedPtr<mwRenderer::Effect> effect = resources_->getEffectForName("imguiUIShader");
    if (!effect) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "UIManager: no effect \"imguiUIShader\"; the debug interface is off");
        return false;
    }
    if (input == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "UIManager: no input handlers; the debug interface is off");
        return false;
    }
    effect_ = effect.get();
    renderType_ = resources_->getRenderTypeIDForName("UI");
    mouse_ = input->getMouseHandler();
    keyboard_ = input->getKeyboardHandler();
    ContextScope scope(context_);
    setupMouseInput();
    setupKeyboardInput();

    float const w = io_->DisplaySize.x;
    float const h = io_->DisplaySize.y;
    // Maps ImGui's coordinates, with the origin at the top left and y down, to clip space with y
    // up. glm is indexed by column, so transform[3] is the translation. At 1920x1080, (0, 0) goes
    // to (-1, 1), (960, 540) to (0, 0) and (1920, 1080) to (1, -1).
    glm::mat4 transform(1.0f);
    transform[0] = glm::vec4(2.0f / w, 0.0f, 0.0f, 0.0f);
    transform[1] = glm::vec4(0.0f, -2.0f / h, 0.0f, 0.0f);
    transform[2] = glm::vec4(0.0f, 0.0f, 1.0f, 0.0f);
    transform[3] = glm::vec4(-1.0f, 1.0f, 0.0f, 1.0f);
    pooler_.setDefaultTexture(fontTexture_.get());
    pooler_.setSampler(sampler_.get());
    pooler_.setEffect(effect_);
    pooler_.setRenderID(renderType_);
    pooler_.setIntialTransform(transform);
    // Set last: from here on isActive can be true, and the actions registered above start to feed
    // ImGui.
    ready_ = true;
    return true;
}


namespace {

// The button is a template argument because the callback receives nothing that names it. The
// result is ImGui's wish to have the mouse for itself, as worked out in its latest NewFrame, so it
// reflects the layout of that frame.
template <int Button, bool Down>
bool mouseButtonAction(void* user, glm::vec2, glm::vec2) {
    UIManager* manager = managerOf(user);
    ImGuiIO& io = manager->getIO();
    if (!manager->isActive()) {
        if (!Down) {
            io.MouseDown[Button] = false; // a release while hidden must not leave the button held
        }
        return false;
    }
    io.MouseDown[Button] = Down;
    return io.WantCaptureMouse;
}

// Direction is 1 or -1, one notch up or down. ImGui clears MouseWheel itself when a frame ends.
// While the interface is hidden nothing is stored, so no scrolling is waiting when it is shown
// again.
template <int Direction>
bool mouseWheelAction(void* user, glm::vec2, glm::vec2) {
    UIManager* manager = managerOf(user);
    if (!manager->isActive()) {
        return false;
    }
    manager->getIO().MouseWheel = float(Direction);
    return manager->getIO().WantCaptureMouse;
}

template <std::size_t I, bool Down>
bool keyAction(void* user) {
    constexpr KeyEntry key = kKeys[I];
    UIManager* manager = managerOf(user);
    ImGuiIO& io = manager->getIO();
    if (!manager->isActive()) {
        if (!Down) {
            io.KeysDown[key.code] = false;
            io.KeyCtrl = false;
        }
        return false;
    }
    io.KeysDown[key.code] = Down;
    // A letter's press turns Ctrl on and its release turns it off. The press of another key, such
    // as Left, leaves KeyCtrl as controlAction set it, so Ctrl+Left reaches ImGui as a
    // combination.
    if (!Down || key.letter) {
        io.KeyCtrl = Down;
    }
    return io.WantCaptureKeyboard;
}

// Handles the Ctrl key itself, which has no row in kKeys because it goes into KeyCtrl and not into
// KeysDown.
template <bool Down>
bool controlAction(void* user) {
    UIManager* manager = managerOf(user);
    ImGuiIO& io = manager->getIO();
    if (!manager->isActive()) {
        if (!Down) {
            io.KeyCtrl = false;
        }
        return false;
    }
    io.KeyCtrl = Down;
    return io.WantCaptureKeyboard;
}

bool characterAction(void* user, unsigned codepoint) {
    UIManager* manager = managerOf(user);
    if (!manager->isActive()) {
        return false;
    }
    std::string const text = utf8Of(codepoint);
    // Surrogates and values outside Unicode come back empty and are dropped. Code point 0 gives a
    // one-byte string that c_str() presents as empty text, so ImGui gets no character from it.
    if (!text.empty()) {
        manager->getIO().AddInputCharactersUTF8(text.c_str());
    }
    return manager->getIO().WantCaptureKeyboard;
}

// The fold over the comma operator runs the lambda once for each row of kKeys, in table order, and
// Ctrl follows as the last action. Each action also goes into the added list, from which the
// manager's destructor unregisters it.
template <bool Down, std::size_t... I>
void addKeyActions(mwInput::KeyboardHandler* keyboard, UIManager* manager, std::vector<mwInput::Action*>& added,
                   std::index_sequence<I...>) {
    mwInput::State const state = Down ? mwInput::State::Pressed : mwInput::State::Released;
    (
        [&] {
            auto* action = new mwInput::KeyAction(state, kKeys[I].code, manager, UIManager::kActionPriority,
                                                  &keyAction<I, Down>);
            keyboard->addInputAction(action);
            added.push_back(action);
        }(),
        ...);
    auto* control = new mwInput::KeyAction(state, mwInput::Key::Control, manager, UIManager::kActionPriority,
                                           &controlAction<Down>);
    keyboard->addInputAction(control);
    added.push_back(control);
}

} // namespace

void UIManager::setupMouseInput() {
    using mwInput::MouseAction;
    using mwInput::State;
    struct Entry {
        State state;
        std::uint32_t code;
        MouseAction::Callback callback;
    };
    // Wheel movement arrives as presses of codes 3 and 4, which become 1 and -1. They have no
    // release entries, as a notch is not held down.
    Entry const entries[] = {
        {State::Pressed, mwInput::MouseButton::Left, &mouseButtonAction<0, true>},
        {State::Pressed, mwInput::MouseButton::Right, &mouseButtonAction<1, true>},
        {State::Pressed, mwInput::MouseButton::Middle, &mouseButtonAction<2, true>},
        {State::Released, mwInput::MouseButton::Left, &mouseButtonAction<0, false>},
        {State::Released, mwInput::MouseButton::Right, &mouseButtonAction<1, false>},
        {State::Released, mwInput::MouseButton::Middle, &mouseButtonAction<2, false>},
        {State::Pressed, 3, &mouseWheelAction<1>},
        {State::Pressed, 4, &mouseWheelAction<-1>},
    };
    for (Entry const& e : entries) {
        auto* action = new MouseAction(e.state, e.code, this, kActionPriority, e.callback);
        mouse_->addInputAction(action);
        mouseActions_.push_back(action);
    }
}

void UIManager::setupKeyboardInput() {
    // Tells ImGui at which index of KeysDown to look for each of its keys. keyAction writes at the
    // code from kKeys, so a key works only if it has the same code in both places.
    io_->KeyMap[ImGuiKey_Tab] = int(mwInput::Key::Tab);
    io_->KeyMap[ImGuiKey_LeftArrow] = int(mwInput::Key::Left);
    io_->KeyMap[ImGuiKey_RightArrow] = int(mwInput::Key::Right);
    io_->KeyMap[ImGuiKey_UpArrow] = int(mwInput::Key::Up);
    io_->KeyMap[ImGuiKey_DownArrow] = int(mwInput::Key::Down);
    io_->KeyMap[ImGuiKey_Home] = int(mwInput::Key::Home);
    io_->KeyMap[ImGuiKey_End] = int(mwInput::Key::End);
    io_->KeyMap[ImGuiKey_Delete] = int(mwInput::Key::Delete);
    io_->KeyMap[ImGuiKey_Backspace] = int(mwInput::Key::Backspace);
    io_->KeyMap[ImGuiKey_Enter] = int(mwInput::Key::Enter);
    io_->KeyMap[ImGuiKey_Escape] = int(mwInput::Key::Escape);
    // The numbers 3, 22, 24 and 25 repeat the bare codes in kKeys; change them in both places
    // together.
    io_->KeyMap[ImGuiKey_A] = 1;
    io_->KeyMap[ImGuiKey_C] = 3;
    io_->KeyMap[ImGuiKey_V] = 22;
    io_->KeyMap[ImGuiKey_X] = 24;
    io_->KeyMap[ImGuiKey_Y] = 25;
    io_->KeyMap[ImGuiKey_Z] = 26;

    auto* character = new mwInput::CharacterAction(this, kActionPriority, &characterAction);
    keyboard_->addCharacterInputAction(character);
    keyActions_.push_back(character);
    // The table has 17 rows, so with Ctrl each call below adds 18 actions. Together with the
    // character action, keyActions_ ends up with 37.
    constexpr std::size_t kCount = sizeof(kKeys) / sizeof(kKeys[0]);
    addKeyActions<true>(keyboard_, this, keyActions_, std::make_index_sequence<kCount>{});
    addKeyActions<false>(keyboard_, this, keyActions_, std::make_index_sequence<kCount>{});
}

void UIManager::update(float dt) {
    ContextScope scope(context_);
    // ImGui requires a time step above zero. A zero, negative or NaN dt fails the comparison and
    // becomes 1/60 s; the windows still receive dt as it was passed.
    io_->DeltaTime = dt > 0.0f ? dt : 1.0f / 60.0f;
    // There is no handler until init has succeeded, while update may already be called.
    if (mouse_ != nullptr) {
        glm::vec2 const p = mouse_->getPosition();
        io_->MousePos = ImVec2(p.x, p.y);
    }
    for (Window* window : windows_) {
        window->update(dt);
    }
}

void UIManager::render() {
    // No ImGui frame is begun here, and the count of 0 gives back the primitives left from earlier
    // frames.
    if (!visible_ || !ready_) {
        pooler_.releaseUnusedPrimitives(0);
        return;
    }
    ContextScope scope(context_);
    ImGui::NewFrame();
    // Widgets may be submitted only between NewFrame and Render, so the windows draw here and not
    // in update.
    for (Window* window : windows_) {
        window->render();
    }
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    // Brings the clip rectangles from window units to render pixels, as the scissors need: at a
    // scale of 1.5, an edge at 100 moves to 150. The vertices stay in window units, for which
    // init's transform was made.
    data->ScaleClipRects(io_->DisplayFramebufferScale);

    UIDrawBatch const batch = convertDrawData(*data, renderSize_, vertexBuffer_->getSize(), indexBuffer_->getSize());
    // The flag is not reset, so the warning appears once per manager and does not fill the log
    // frame after frame.
    if (batch.droppedLists > 0 && !overflowLogged_) {
        overflowLogged_ = true;
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Warning, kLogLimit,
            "UIManager: %llu draw lists do not fit the interface's buffers and are not drawn",
            static_cast<unsigned long long>(batch.droppedLists));
    }

    for (std::size_t p = 0; p < batch.commands.size(); ++p) {
        UIDrawCommand const& command = batch.commands[p];
        mwRenderer::Texture* texture = fontTexture_.get();
        mwRenderer::SharedPtr<mwRenderer::Texture> own;
        // A texture id is the address of a TextureHandle, as the image widgets pass it, so the
        // handle must still exist when this loop runs. A null id means the font texture, which
        // also stands in when the handle finds no texture. The SharedPtr holds the texture while
        // it is bound.
        if (command.textureId != nullptr) {
            mwRenderer::TextureHandle const handle = *static_cast<mwRenderer::TextureHandle const*>(command.textureId);
            own = resources_->getTexture(handle);
            if (own) {
                texture = own.get();
            }
        }
        // One try a frame: asked again, the pool would make the refused primitive without this frame's draw.
        if (!pooler_.allocateIndexIfNeeded(p)) {
            // This command and those after it are left out of the frame, but the ones already set
            // up still get their data uploaded below.
            break;
        }
        mwRenderer::Material* material = pooler_.getMaterial(p);
        mwRenderer::Mesh* mesh = pooler_.getMesh(p);
        if (!bindInterfaceTexture(*material, *sampler_, *texture)) {
            // The primitive would be drawn with no set: the interface goes off and draws nothing.
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                                "UIManager: draw command %zu got no descriptor set for its "
                                                "texture; the debug interface is off",
                                                p);
            // isActive turns false with this as well, so the actions stop taking input from the
            // rest of the program.
            ready_ = false;
            pooler_.releaseUnusedPrimitives(0);
            return;
        }

        mwGfx::MwRect2D scissor = command.scissor;
        mwGfx::MwDynamicStateData state;
        state.scissors = &scissor;
        state.scissorCount = 1;
        material->setDynamicState(state);

        // All commands share the same two buffers, and the offsets select their part. With a
        // vertex base of 400, index 0 reads vertex 400.
        mesh->setVertexDrawOffset(command.vertexBase);
        mesh->setIndexDrawOffset(command.indexOffset);
        mesh->setVertexBuffer(0, vertexBuffer_, 0);
        mesh->setIndexBuffer(indexBuffer_, command.indexCount);
    }

    mwGfx::GPUResourceManager* gpu = resources_->getGPUResourceManager();
    if (!batch.vertices.empty()) {
        mwUploadBufferForThisFrame(gpu, vertexBuffer_->getMwBuffer(), 0, batch.vertices.data(), batch.vertices.size());
    }
    // The size is in bytes: six indices of 32 bits make 24. A frame without geometry uploads
    // nothing.
    if (!batch.indices.empty()) {
        mwUploadBufferForThisFrame(gpu, indexBuffer_->getMwBuffer(), 0, batch.indices.data(),
                                   batch.indices.size() * sizeof(std::uint32_t));
    }
    // Gives back what a busier frame needed: after 12 commands and then 8, four primitives are
    // left over.
    pooler_.releaseUnusedPrimitives(batch.commands.size());
}

} // namespace mwUI
