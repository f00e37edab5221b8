/*
 * Runs a post-processing routine as a list of fullscreen passes. initialize stores the context's
 * handles and calls createPasses, which can declare passes, edges and named slots; postInitialize
 * then calls bindPasses to attach effects, images and buffers. Errors in either step go through
 * failSetup, and execute draws only when both went through without one. The lists hold pointers to
 * passes owned elsewhere, so those must stay at the same address until deinitialize has run.
 */
#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

#include "foundation/Log.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/ImageView.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/Texture.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"

#include <cmath>
#include <cstring>

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

} // namespace

// The message is kept as a pointer and read on each unmatched slot, so its text must outlive the
// routine. The format is the fallback for passes that name none.
PostProcessRoutine::PostProcessRoutine(mwGfx::MwFormat format, char const* unhandledMessage)
    : format_(format), unhandledMessage_(unhandledMessage) {}

// Keeps the sign while pushing small magnitudes out to kMinimumDivisor. Zero, negative zero and
// NaN fail both comparisons and come back as the positive minimum.
float PostProcessRoutine::guardedDivisor(float value) {
    if (std::fabs(value) >= kMinimumDivisor) {
        return value;
    }
    return value < 0.0f ? -kMinimumDivisor : kMinimumDivisor;
}

void PostProcessRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    utility_ = renderer_ != nullptr ? renderer_->getPostProcessUtility() : nullptr;
    manager_ = getRendererResourceManager(context.renderer);
    resourcePool_ = context.resourcePool;
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;
    renderWidth_ = context.renderWidth;
    renderHeight_ = context.renderHeight;
    // The failure state is reset here, but the pass and slot lists are emptied only by
    // deinitialize. That has to run before a second initialize, or passes created again would be
    // listed and drawn twice.
    ready_ = false;
    failed_ = false;
    setupError_.clear();
    // A null manager_ is let through at this point; bindPass, bindPassExplicit and findTexture
    // turn it into a setup failure once they need it.
    if (utility_ == nullptr) {
        failSetup(std::string(getID()) + ": the renderer has no fullscreen-pass utility.");
        return;
    }
    createPasses();
}

void PostProcessRoutine::postInitialize(SharedDataSink&) {
    ready_ = false;
    if (failed_) {
        return; // initialize already failed and said why
    }
    bindPasses();
    // bindPasses returns nothing, so failed_ is the only sign of whether some binding went wrong.
    ready_ = !failed_;
}

void PostProcessRoutine::deinitialize() {
    // Without a utility, initialize stopped before createPasses. Otherwise the command group
    // stored by initialize is used again here and must still be valid.
    if (utility_ != nullptr) {
        for (FullscreenPass* pass : passes_) {
            utility_->deinitializeFullscreenPass(*pass, commandGroup_);
        }
    }
    passes_.clear();
    drawOrder_.clear();
    inputs_.clear();
    outputs_.clear();
    ready_ = false;
}

void PostProcessRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                                  RenderRoutineInput const& input) {
    bool connected = false;
    // The loop does not stop at the first match: when two passes registered the same semantic and
    // index, the one input is joined to both.
    for (SlotEntry const& e : inputs_) {
        if (e.semantic == definition.semantic && e.index == definition.index) {
            createEdgeOrSetImageClear(executionPipeline_, input, e.pass->renderNode, e.slot);
            connected = true;
        }
    }
    if (!connected) {
        logUnhandled();
    }
}

RenderRoutineOutput PostProcessRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    // Unlike setInput, the first matching entry wins, so a second output registered under the same
    // semantic and index is never returned.
    for (SlotEntry const& e : outputs_) {
        if (e.semantic == definition.semantic && e.index == definition.index) {
            return {NodeSubresource(Node(e.pass->renderNode), e.slot, ImageSubresource{0, 0})};
        }
    }
    logUnhandled();
    return {};
}

void PostProcessRoutine::update(RenderRoutineUpdateContext const&) {
    // This runs even when setup failed, so writeParameters must cope with passes that have no
    // buffer; writeBlock skips those.
    writeParameters();
}

void PostProcessRoutine::execute() {
    if (!ready_) {
        return;
    }
    for (PassRecord const& record : drawOrder_) {
        utility_->fullscreenPassExecute(*record.pass, record.withTexCoords, nullptr);
    }
}

void PostProcessRoutine::createPass(FullscreenPass& pass, PassShape const& shape) {
    std::uint32_t const outputs = atLeastOne(shape.outputCount);
    std::vector<std::uint32_t> formats = shape.formats;
    // An empty list means one attachment in the routine's own format, whatever the output count.
    if (formats.empty()) {
        formats.push_back(format_);
    }
    PostProcessUtility::PassInitializationInfo info;
    info.commandGroup = commandGroup_;
    // info borrows the data of the local vector and of shape, so these pointers are good only
    // until createPass returns.
    info.formats = formats.data();
    info.formatCount = static_cast<std::uint32_t>(formats.size());
    info.width = atLeastOne(shape.width);
    info.height = atLeastOne(shape.height);
    info.parameterPool = resourcePool_;
    info.parameterBufferSize = shape.parameterSize;
    if (!shape.inputDefinitions.empty()) {
        info.inputDefinitions = shape.inputDefinitions.data();
        info.inputDefinitionCount = shape.inputDefinitions.size();
    }
    if (!shape.blends.empty()) {
        std::vector<mwGfx::MwColorBlendAttachmentState> blends = shape.blends;
        // Fits the list to the output count by repeating the last state or cutting the surplus:
        // blends A, B with three outputs become A, B, B.
        blends.resize(outputs, blends.back());
        utility_->fullscreenPassInitialize(shape.name, pass, info, shape.inputCount, outputs, blends.data());
    } else if (outputs == 1) {
        utility_->fullscreenPassInitialize(shape.name, pass, info, shape.inputCount, shape.additiveBlend);
    } else {
        mwGfx::MwColorBlendAttachmentState state;
        state.blendEnable = shape.additiveBlend ? 1 : 0;
        // A destination factor of one keeps what the target already holds, which makes the enabled
        // blend additive.
        state.dstColorBlendFactor = 1;
        state.dstAlphaBlendFactor = 1;
        std::vector<mwGfx::MwColorBlendAttachmentState> blends(outputs, state);
        utility_->fullscreenPassInitialize(shape.name, pass, info, shape.inputCount, outputs, blends.data());
    }
    // The order of createPass and addHandBuiltPass calls is the order in which execute draws, so a
    // pass must be created after those whose results it reads.
    passes_.push_back(&pass);
    drawOrder_.push_back({&pass, shape.withTexCoords});
}

// For a pass the caller has initialized itself. From here on it is drawn in turn and released by
// deinitialize like the others, so the caller must not release it too.
void PostProcessRoutine::addHandBuiltPass(FullscreenPass& pass, bool withTexCoords) {
    passes_.push_back(&pass);
    drawOrder_.push_back({&pass, withTexCoords});
}

void PostProcessRoutine::connectPasses(FullscreenPass const& from, std::uint64_t fromSlot,
                                       FullscreenPass const& to, std::uint64_t toSlot) {
    // The render nodes are read at once, so both passes must have been created before they are
    // connected.
    mwCreateEdge(executionPipeline_,
                 getNodeSubresourceHandle(from.renderNode, fromSlot, ImageSubresource{0, 0}),
                 getNodeSubresourceHandle(to.renderNode, toSlot, ImageSubresource{0, 0}));
}

void PostProcessRoutine::addInputSlot(RenderRoutineDependencySemantic semantic, std::uint32_t index,
                                      FullscreenPass const& pass, std::uint64_t slot) {
    inputs_.push_back({semantic, index, &pass, slot});
}

void PostProcessRoutine::addOutputSlot(RenderRoutineDependencySemantic semantic, std::uint32_t index,
                                       FullscreenPass const& pass, std::uint64_t slot) {
    outputs_.push_back({semantic, index, &pass, slot});
}

bool PostProcessRoutine::bindPass(FullscreenPass& pass, std::string const& effectName) {
    // Looked up first so that a missing effect and one that does not fit its pass give different
    // messages.
    if (manager_ == nullptr || !manager_->getEffectForName(effectName)) {
        failSetup(std::string(getID()) + ": the scene has no effect \"" + effectName + "\".");
        return false;
    }
    if (!utility_->fullscreenPassPostInitialize(pass, effectName, utility_->getSamplerLinearClamp())) {
        failSetup(std::string(getID()) + ": the effect \"" + effectName + "\" does not fit its pass.");
        return false;
    }
    return true;
}

bool PostProcessRoutine::bindPassExplicit(
    FullscreenPass& pass, std::string const& effectName,
    std::vector<RenderUtility::DescriptorSetBufferUpdate> const& buffers,
    std::vector<RenderUtility::DescriptorSetImageUpdate> const& images) {
    SharedPtr<Effect> effect =
        manager_ != nullptr ? manager_->getEffectForName(effectName) : SharedPtr<Effect>();
    // The pass keeps a bare pointer while the local reference ends with this function, so the
    // effect lives on only as long as the manager holds it.
    pass.effect = effect.get();
    if (pass.effect == nullptr) {
        failSetup(std::string(getID()) + ": the scene has no effect \"" + effectName + "\".");
        return false;
    }
    if (!utility_->fullscreenPassPostInitialize(pass, buffers.data(), buffers.size(), images.data(),
                                                images.size())) {
        failSetup(std::string(getID()) + ": the effect \"" + effectName + "\" does not fit its pass.");
        return false;
    }
    return true;
}

RenderUtility::DescriptorSetImageUpdate PostProcessRoutine::slotImage(FullscreenPass const& pass,
                                                                      std::uint64_t slot,
                                                                      std::uint32_t binding,
                                                                      Sampler* sampler) const {
    Sampler* const s = sampler != nullptr ? sampler : utility_->getSamplerLinearClamp();
    RenderUtility::DescriptorSetImageUpdate update;
    update.binding = binding;
    update.arrayWord = 0;
    // The view is read from the node's slot as it stands now; a view replaced later would not
    // reach this update.
    update.entries.push_back({renderTechniqueRecording().imageSlotDefinition(pass.renderNode, slot).view,
                              s != nullptr ? s->getMwSampler() : nullptr});
    return update;
}

RenderUtility::DescriptorSetImageUpdate
PostProcessRoutine::textureImage(Texture* texture, std::uint32_t binding, Sampler* sampler) const {
    Sampler* const s = sampler != nullptr ? sampler : utility_->getSamplerLinearClamp();
    RenderUtility::DescriptorSetImageUpdate update;
    update.binding = binding;
    update.arrayWord = 0;
    // A null texture, as findTexture returns after a failure, gives an entry with a null view
    // instead of an error here.
    ImageView* view = texture != nullptr ? texture->getImageView() : nullptr;
    update.entries.push_back(
        {view != nullptr ? view->getMwImageView() : nullptr, s != nullptr ? s->getMwSampler() : nullptr});
    return update;
}

RenderUtility::DescriptorSetBufferUpdate PostProcessRoutine::parameterBlock(FullscreenPass const& pass,
                                                                            std::uint32_t binding) const {
    RenderUtility::DescriptorSetBufferUpdate update;
    update.binding = binding;
    update.buffer = pass.parameterBuffer.buffer;
    update.range = pass.parameterBuffer.size;
    update.offset = 0;
    update.descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    return update;
}

Texture* PostProcessRoutine::findTexture(std::initializer_list<char const*> names) {
    std::string tried;
    // Names are tried in order of preference and the first one found ends the search.
    for (char const* name : names) {
        if (manager_ != nullptr) {
            SharedPtr<Texture> texture = manager_->getTextureForName(name);
            if (texture) {
                return texture.get(); // the resource manager keeps it
            }
        }
        // Builds the list for the message: with a and b both missing it reads "a" nor "b".
        tried += (tried.empty() ? "\"" : " nor \"") + std::string(name) + "\"";
    }
    failSetup(std::string(getID()) + ": the scene has no texture " + tried + ".");
    return nullptr;
}

void PostProcessRoutine::failSetup(std::string const& message) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, kLogLimit, "%s", message.c_str());
    // Each failure is logged, but setupError_ keeps the first, since later ones may only follow
    // from it. Nothing is thrown, so the caller has to return by itself.
    if (!failed_) {
        setupError_ = message;
    }
    failed_ = true;
    ready_ = false;
}

void PostProcessRoutine::writeBlock(FullscreenPass const& pass, void const* data, std::size_t size) const {
    // A block larger than the buffer is skipped whole, which leaves this frame's copy unwritten.
    if (manager_ == nullptr || pass.parameterBuffer.buffer == nullptr || size > pass.parameterBuffer.size) {
        return;
    }
    void* mapped =
        gfx().mwMapBufferForThisFrame(manager_->getGPUResourceManager(), pass.parameterBuffer.buffer);
    if (mapped != nullptr) {
        std::memcpy(mapped, data, size);
    }
}

void PostProcessRoutine::logUnhandled() const {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, kLogLimit, "%s", unhandledMessage_);
}

} // namespace mwRenderer
