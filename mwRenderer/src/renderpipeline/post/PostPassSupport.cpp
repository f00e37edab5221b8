#include "mwRenderer/src/renderpipeline/post/PostPassSupport.h"

#include "foundation/Log.h"
#include "gfx/CommandGroup.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/Sampler.h"

#include <cmath>

namespace mwRenderer::postpass {

void connect(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::MwRenderNode* from, std::uint64_t fromSlot,
             mwGfx::MwRenderNode* to, std::uint64_t toSlot, std::uint32_t toLayer, std::uint32_t toMip) {
    if (from == nullptr || to == nullptr) {
        return;
    }
    mwCreateEdge(pipeline, getNodeSubresourceHandle(from, fromSlot, ImageSubresource{0, 0}),
                 getNodeSubresourceHandle(to, toSlot, ImageSubresource{toLayer, toMip}));
}

bool writeThisFrame(Renderer* renderer, RenderUtility::DynamicMappableBuffer const& buffer, void const* data,
                    std::size_t size) {
    if (renderer == nullptr || buffer.buffer == nullptr || size > buffer.size) {
        return false;
    }
    RenderResourceManager* manager = renderer->getRenderResourceManager();
    if (manager == nullptr) {
        return false;
    }
    void* mapped = gfx().mwMapBufferForThisFrame(manager->getGPUResourceManager(), buffer.buffer);
    if (mapped == nullptr) {
        return false;
    }
    std::memcpy(mapped, data, size);
    return true;
}

float guardedReciprocal(float d, float epsilon) {
    if (!(std::fabs(d) >= epsilon)) {
        d = d < 0.0f ? -epsilon : epsilon;
    }
    return 1.0f / d;
}

mwGfx::FrameGraphResourceDefinition colorTarget(char const* name, std::uint32_t format, std::uint32_t width,
                                                std::uint32_t height) {
    return mwCreateImageDefinition(name, mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
                                   mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D, format, width,
                                   height, 1, 1, 1);
}

mwGfx::FrameGraphResourceDefinition connectedInput(char const* name) {
    return mwCreateImageDefinition(name, mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_READ,
                                   mwGfx::MW_IMAGE_USAGE_SAMPLED, mwGfx::MW_IMAGE_TYPE_2D,
                                   mwGfx::MW_FORMAT_FROM_CONNECTED, 0, 0, 0, 0, 0);
}

RenderUtility::DescriptorSetBufferUpdate uniformBinding(std::uint32_t binding,
                                                        RenderUtility::DynamicMappableBuffer const& buffer) {
    RenderUtility::DescriptorSetBufferUpdate update;
    update.binding = binding;
    update.buffer = buffer.buffer;
    update.range = buffer.size;
    update.offset = 0;
    update.descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    return update;
}

RenderUtility::DescriptorSetImageUpdate slotBinding(std::uint32_t binding, mwGfx::MwRenderNode* node,
                                                    std::uint64_t slot, Sampler* sampler) {
    RenderUtility::DescriptorSetImageUpdate update;
    update.binding = binding;
    update.arrayWord = 0;
    update.entries.push_back({node != nullptr ? mwGetRenderNodeImageSlotDefinition(node, slot).view : nullptr,
                              sampler != nullptr ? sampler->getMwSampler() : nullptr});
    return update;
}

mwGfx::MwColorBlendAttachmentState blendState(bool enable, std::uint32_t sourceColor, std::uint32_t destinationColor,
                                              std::uint32_t sourceAlpha, std::uint32_t destinationAlpha) {
    mwGfx::MwColorBlendAttachmentState state{};
    state.blendEnable = enable ? 1 : 0;
    state.srcColorBlendFactor = sourceColor;
    state.dstColorBlendFactor = destinationColor;
    state.colorBlendOp = 0;
    state.srcAlphaBlendFactor = sourceAlpha;
    state.dstAlphaBlendFactor = destinationAlpha;
    state.alphaBlendOp = 0;
    state.colorWriteMask = 15;
    return state;
}

Effect const* findEffect(Renderer* renderer, char const* name) {
    RenderResourceManager* manager = renderer != nullptr ? renderer->getRenderResourceManager() : nullptr;
    Effect const* effect = nullptr;
    if (manager != nullptr) {
        // The resource manager keeps the effect; the pass holds it uncounted.
        effect = manager->getEffectForName(name).get();
    }
    if (effect == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "Post-processing: no effect named %s",
                                            name);
    }
    return effect;
}

void logPassesNotReady(char const* routine) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                        "%s: a pass could not be bound to its effect; the routine draws nothing.",
                                        routine);
}

} // namespace mwRenderer::postpass
