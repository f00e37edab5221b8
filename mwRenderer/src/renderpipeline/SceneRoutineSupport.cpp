/*
 * Holds steps that several scene routines share, as free functions without state of their own. A
 * routine collects its slot definitions in one vector, targets first and lighting inputs behind
 * them, and the position in that vector becomes the slot index used later. The connection and
 * output helpers then work on the indices the caller passes in. The lighting flags must be the
 * same when slots are appended and when inputs are connected, because they decide which slots
 * exist.
 */
#include "mwRenderer/src/renderpipeline/SceneRoutineSupport.h"

#include "mwRenderer/src/renderpipeline/RoutineConnections.h"
#include "mwRenderer/src/renderpipeline/SortedRenderSet.h"

namespace mwRenderer {

void appendDepthAndColorTargets(std::vector<mwGfx::FrameGraphResourceDefinition>& slots,
                                char const* depthName, char const* colorName, mwGfx::MwFormat colorFormat,
                                std::uint32_t width, std::uint32_t height) {
    // Depth goes in before colour, so on an empty vector depth is slot 0 and colour slot 1; the
    // callers' slot numbers depend on this order.
    slots.push_back(
        mwCreateImageDefinition(depthName, mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
                                mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D,
                                mwGfx::MW_FORMAT_D32_FLOAT, width, height, 1, 1, 1));
    slots.push_back(mwCreateImageDefinition(colorName, mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                            mwGfx::MW_ACCESS_WRITE, mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                                            mwGfx::MW_IMAGE_TYPE_2D, colorFormat, width, height, 1, 1, 1));
}

void appendLightingInputSlots(std::vector<mwGfx::FrameGraphResourceDefinition>& slots,
                              std::uint32_t lightingFlags, char const* lightDataName,
                              char const* shadowMapName) {
    // The two tests are independent: with the light-list flag clear, the shadow map moves up by
    // one slot, and the caller's shadow slot index has to follow.
    if ((lightingFlags & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0) {
        slots.push_back(mwCreateBufferDefinition(lightDataName, mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                                 mwGfx::MW_ACCESS_READ, mwGfx::MW_BUFFER_USAGE_STORAGE, 0));
    }
    if ((lightingFlags & LIGHTING_INPUT_SHADOWS) != 0) {
        slots.push_back(mwCreateImageDefinition(shadowMapName, mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                                mwGfx::MW_ACCESS_READ, mwGfx::MW_IMAGE_USAGE_SAMPLED,
                                                mwGfx::MW_IMAGE_TYPE_2D_ARRAY,
                                                mwGfx::MW_FORMAT_FROM_CONNECTED, 0, 0, 0, 0, 0));
    }
}

bool connectLightingInput(mwGfx::_MwExecutionPipeline* pipeline, RenderRoutineDependencySemantic semantic,
                          RenderRoutineInput const& input, mwGfx::MwRenderNode* node,
                          std::uint32_t lightingFlags, std::uint64_t lightDataSlot,
                          std::uint64_t shadowMapSlot) {
    switch (semantic) {
    case RenderRoutineDependencySemantic::LightData:
        // Without the flag no slot was appended, so lightDataSlot would name another slot or none
        // at all.
        if ((lightingFlags & LIGHTING_INPUT_TILED_LIGHT_LISTS) == 0) {
            return false;
        }
        createEdgeOrSetBufferClear(pipeline, input, node, lightDataSlot);
        return true;
    case RenderRoutineDependencySemantic::ShadowMap:
        if ((lightingFlags & LIGHTING_INPUT_SHADOWS) == 0) {
            return false;
        }
        createEdgesOrSetImageClearTextureArray(pipeline, input, node, shadowMapSlot);
        return true;
    default:
        return false;
    }
}

mwGfx::MwColorBlendAttachmentState sourceAlphaBlendAttachment(bool enable) {
    mwGfx::MwColorBlendAttachmentState blend;
    blend.blendEnable = enable ? 1 : 0;
    // With a source alpha of 0.25, a source of 1.0 over a destination of 0.5 gives 0.25 + 0.375 =
    // 0.625, while the alpha written is 0.25.
    blend.srcColorBlendFactor = 6;
    blend.dstColorBlendFactor = 7;
    blend.colorBlendOp = 0;
    blend.srcAlphaBlendFactor = 1;
    blend.dstAlphaBlendFactor = 0;
    blend.alphaBlendOp = 0;
    blend.colorWriteMask = 15;
    return blend;
}

void readFirstViewPose(RenderRoutineUpdateContext const& context, glm::vec3& cameraPosition,
                       glm::vec3& viewDirection) {
    // The count is tested first, so views is not read when there are none. A null first view also
    // leaves both outputs untouched, so the caller should give them a value beforehand.
    if (context.viewCount > 0 && context.views[0] != nullptr) {
        ViewSetup const& view = *context.views[0];
        cameraPosition = glm::vec3(view.cameraPosition);
        viewDirection = getViewForwardDirection(view.view);
    }
}

RenderRoutineOutput getDepthOrColorOutput(mwGfx::MwRenderNode* node, RenderRoutineDependencySemantic semantic,
                                          std::uint64_t depthSlot, std::uint64_t colorSlot, char const* file,
                                          int line) {
    switch (semantic) {
    case RenderRoutineDependencySemantic::Depth:
        return {NodeSubresource(Node(node), depthSlot, ImageSubresource{0, 0})};
    case RenderRoutineDependencySemantic::Color:
        return {NodeSubresource(Node(node), colorSlot, ImageSubresource{0, 0})};
    default:
        logCaseNotHandledAt(file, line);
        return {};
    }
}

} // namespace mwRenderer
