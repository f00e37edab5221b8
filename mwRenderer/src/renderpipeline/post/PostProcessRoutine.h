#pragma once

// The shape every post-processing routine shares: a routine made of fullscreen passes that the renderer's
// fullscreen-pass utility creates, binds and draws. A routine derived from it only says which passes it
// has (name, size, inputs, parameter block, blending), which pass slots its dependency semantics reach,
// which effect each pass draws and what it writes into the parameter blocks every frame.
//
// Life cycle: constructed (no GPU work); initialize keeps the init context and creates the passes and the
// edges between them; setInput and getOutput connect the routine to its neighbours through the slot
// table; postInitialize binds every pass to its effect; then update (parameter blocks of this frame) and
// execute (the passes in creation order) every frame; deinitialize releases every pass.
//
// A missing effect or texture is a set-up failure: it is logged at fatal-error severity with its name,
// the routine draws nothing, isReady() answers false and hasSetupFailed() true, so that the pipeline's
// set-up fails.

#include "gfx/GfxTypes.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mwRenderer {

class Renderer;
class RenderResourceManager;
class ResourcePool;
class Texture;

class PostProcessRoutine : public RenderRoutine {
public:
    using FullscreenPass = PostProcessUtility::FullscreenPass;

    // Slot 0 of a pass is its (first) render target, slots 1, 2 ... its inputs in order.
    static constexpr std::uint64_t kRenderTargetSlot = 0;
    static constexpr std::uint64_t kFirstInputSlot = 1;
    // Smallest divisor the routines put into a parameter block or divide by.
    static constexpr float kMinimumDivisor = 1e-6f;

    // How one pass is made.
    struct PassShape {
        std::string name;
        std::uint32_t width = 1; // at least one pixel, whatever is asked for
        std::uint32_t height = 1;
        std::uint32_t inputCount = 1;
        std::uint64_t parameterSize = 0; // bytes; 0: no parameter block
        std::uint32_t outputCount = 1;
        // Render-target formats: empty, the routine's format for every target; one, that format for
        // every target; otherwise one per target.
        std::vector<std::uint32_t> formats;
        // One source plus one destination, colour and alpha, instead of no blending.
        bool additiveBlend = false;
        // Explicit blend states, one per render target; empty: the default above.
        std::vector<mwGfx::MwColorBlendAttachmentState> blends;
        // Drawn with the position-and-texture-coordinate triangle (false: position only).
        bool withTexCoords = true;
        // Input slots given explicitly (an array image, say) instead of inputCount connected ones.
        std::vector<mwGfx::FrameGraphResourceDefinition> inputDefinitions;
    };

    ~PostProcessRoutine() override = default;
    PostProcessRoutine(PostProcessRoutine const&) = delete;
    PostProcessRoutine& operator=(PostProcessRoutine const&) = delete;

    // Keeps the context, then createPasses.
    void initialize(RenderRoutineInitContext const& context) override;
    // Drops the readiness of an earlier set-up, then bindPasses; the routine is ready when nothing failed.
    void postInitialize(SharedDataSink& sink) override;
    // Releases every pass created through createPass and forgets the slot table.
    void deinitialize() override;
    // Connects the input to every pass slot the table gives for the semantic and index; none: the
    // routine's "Case not handled" line and nothing connected.
    void setInput(RenderRoutineDependencyDefinition const& definition,
                  RenderRoutineInput const& input) override;
    // The table's subresource (mip 0, layer 0) for the semantic and index; none: the routine's line and an
    // empty list.
    RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const override;
    // writeParameters, every frame.
    void update(RenderRoutineUpdateContext const& context) override;
    // Draws the passes in creation order; nothing when the set-up failed.
    void execute() override;

    mwGfx::MwFormat getFormat() const { return format_; }
    // False before postInitialize and after a set-up that failed.
    bool isReady() const { return ready_; }
    // The first set-up failure, naming what was missing; empty when there was none.
    std::string const& getSetupError() const { return setupError_; }
    // True once a pass's effect or a texture was found missing (or the renderer had no fullscreen-pass
    // utility): the pipeline's set-up check asks every routine this after postInitialize.
    bool hasSetupFailed() const { return failed_; }
    std::uint32_t getRenderWidth() const { return renderWidth_; }
    std::uint32_t getRenderHeight() const { return renderHeight_; }
    // The passes created through createPass, in creation order.
    std::vector<FullscreenPass*> const& getPasses() const { return passes_; }

    // The larger of 1 and value.
    static std::uint32_t atLeastOne(std::uint32_t value) { return value > 0 ? value : 1; }
    // value with its magnitude raised to kMinimumDivisor (keeping its sign; 0 becomes positive).
    static float guardedDivisor(float value);

protected:
    // unhandledMessage: the text of the routine's fatal-error line for a semantic it does not handle.
    PostProcessRoutine(mwGfx::MwFormat format, char const* unhandledMessage = "Case not handled");

    // Creates the routine's passes (createPass) and its internal edges (connectPasses).
    virtual void createPasses() = 0;
    // Binds every pass (bindPass, bindPassExplicit). A false result of one of them already recorded why.
    virtual void bindPasses() = 0;
    // Writes this frame's parameter blocks (writeParameters). Nothing by default.
    virtual void writeParameters() {}

    // Creates the pass through the utility and appends it to the drawing order.
    void createPass(FullscreenPass& pass, PassShape const& shape);
    // A pass whose render node the routine made itself: drawn in creation order and released like the
    // others.
    void addHandBuiltPass(FullscreenPass& pass, bool withTexCoords);
    // An edge from slot fromSlot (mip 0, layer 0) of one pass to slot toSlot of another.
    void connectPasses(FullscreenPass const& from, std::uint64_t fromSlot, FullscreenPass const& to,
                       std::uint64_t toSlot);
    // Table entries: the semantic and index reach this pass slot (inputs: one or more; outputs: one).
    void addInputSlot(RenderRoutineDependencySemantic semantic, std::uint32_t index,
                      FullscreenPass const& pass, std::uint64_t slot);
    void addOutputSlot(RenderRoutineDependencySemantic semantic, std::uint32_t index,
                       FullscreenPass const& pass, std::uint64_t slot);

    // Simple binding: binding 0 the image of input slot 1 with the linear-clamp sampler, binding 1 the
    // parameter block when there is one. False (recorded) when the effect is missing or does not bind.
    bool bindPass(FullscreenPass& pass, std::string const& effectName);
    // Explicit binding with the given updates. False (recorded) likewise.
    bool bindPassExplicit(FullscreenPass& pass, std::string const& effectName,
                          std::vector<RenderUtility::DescriptorSetBufferUpdate> const& buffers,
                          std::vector<RenderUtility::DescriptorSetImageUpdate> const& images);
    // Update records for explicit bindings: the image of a pass slot, a texture's whole image view, the
    // pass's parameter block. Null sampler: the linear-clamp one.
    RenderUtility::DescriptorSetImageUpdate slotImage(FullscreenPass const& pass, std::uint64_t slot,
                                                      std::uint32_t binding,
                                                      Sampler* sampler = nullptr) const;
    RenderUtility::DescriptorSetImageUpdate textureImage(Texture* texture, std::uint32_t binding,
                                                         Sampler* sampler = nullptr) const;
    RenderUtility::DescriptorSetBufferUpdate parameterBlock(FullscreenPass const& pass,
                                                            std::uint32_t binding) const;
    // The first of the names the resource manager has a texture for; none: recorded, null.
    Texture* findTexture(std::initializer_list<char const*> names);
    // Records a set-up failure: logged at fatal-error severity, the routine is not ready.
    void failSetup(std::string const& message);

    // Copies size bytes into this frame's copy of the pass's parameter block.
    void writeBlock(FullscreenPass const& pass, void const* data, std::size_t size) const;
    template <class T> void writeBlock(FullscreenPass const& pass, T const& data) const {
        writeBlock(pass, &data, sizeof(T));
    }

    // The routine's fatal-error line for a semantic it does not handle.
    virtual void logUnhandled() const;

    Renderer* renderer_ = nullptr;
    PostProcessUtility* utility_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    ResourcePool* resourcePool_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    std::uint32_t renderWidth_ = 0;
    std::uint32_t renderHeight_ = 0;

private:
    struct SlotEntry {
        RenderRoutineDependencySemantic semantic;
        std::uint32_t index;
        FullscreenPass const* pass;
        std::uint64_t slot;
    };
    struct PassRecord {
        FullscreenPass* pass;
        bool withTexCoords;
    };

    mwGfx::MwFormat format_;
    char const* unhandledMessage_;
    std::vector<FullscreenPass*> passes_;
    std::vector<PassRecord> drawOrder_;
    std::vector<SlotEntry> inputs_;
    std::vector<SlotEntry> outputs_;
    std::string setupError_;
    bool ready_ = false;
    bool failed_ = false;
};

} // namespace mwRenderer
