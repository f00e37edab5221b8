#pragma once

// Passes that draw one triangle covering the whole target with an effect: post-processing, sky and
// translucent passes are built on it. The utility owns the triangle (with and without texture
// coordinates) and three shared samplers; each routine keeps one FullscreenPass record per pass and walks
// it through initialize (render node and fixed-function state), post-initialize (effect, technique set,
// recorder), optional technique-set updates, execute once per frame and deinitialize.

#include "gfx/CommandBundle.h"
#include "gfx/CommandGroup.h"
#include "gfx/RenderNode.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/FullscreenPrimitive.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/SharedPtr.h"

#include <cstdint>
#include <string>

namespace mwRenderer {

class Effect;
class Renderer;
class RenderResourceManager;
class ResourcePool;

// The graphics-layer functions the passes call. By default the graphics layer's own; CPU-only tests
// install stand-ins.
struct PostProcessGfxFunctions {
    mwGfx::MwRenderNode* (*createRenderNode)(mwGfx::MwCommandGroup* group, const char* name,
                                             mwGfx::FrameGraphResourceDefinition const* definitions,
                                             std::uint64_t count) = nullptr;
    mwGfx::MwImageSlotResource (*getRenderNodeImageSlotDefinition)(mwGfx::MwRenderNode* node,
                                                                   std::uint64_t slot) = nullptr;
    mwGfx::MwRenderCommandRecorder* (*createRecorder)(
        mwGfx::MwRenderNode* node, MwRenderTechniqueData technique,
        MwCommandRecorderDescriptorLayoutDefinition const* layouts, std::uint64_t layoutCount,
        mwGfx::_MwGraphicsShaderPipeline* pipeline,
        mwGfx::MwCommandRecorderVertexLayout vertexLayout) = nullptr;
    void (*destroyRecorder)(mwGfx::MwRenderNode* node, mwGfx::MwRenderCommandRecorder* recorder) = nullptr;
    mwGfx::MwRenderCommandBundle* (*getTemporaryBundle)(mwGfx::MwRenderNode* node) = nullptr;
    void (*drawBatch)(mwGfx::MwRenderCommandRecorder* recorder, mwGfx::MwCommandBundle* bundle,
                      std::uint32_t const* indexCounts, mwGfx::_MwBuffer* const* vertexBuffers,
                      std::uint32_t const* vertexOffsets, mwGfx::_MwBuffer* const* indexBuffers,
                      mwGfx::_MwDescriptorSet* const* descriptorSets, std::uint32_t const* dynamicOffsets,
                      std::uint32_t const* firstIndices, std::uint32_t const* baseVertices,
                      std::uint64_t drawCount, std::uint64_t descriptorSetCount,
                      std::uint64_t dynamicOffsetCount) = nullptr;
    void (*finalizeBundle)(mwGfx::MwRenderNode* node, mwGfx::MwCommandBundle* bundle) = nullptr;
    void (*submitBundle)(mwGfx::MwRenderNode* node, mwGfx::MwCommandBundle* bundle) = nullptr;
};
// Installs a copy; null restores the graphics layer's functions.
void setPostProcessGfxFunctions(PostProcessGfxFunctions const* functions);

class PostProcessUtility {
public:
    struct FullscreenPass {
        FullscreenPass() = default;
        FullscreenPass(const FullscreenPass&) = delete;
        FullscreenPass& operator=(const FullscreenPass&) = delete;

        mwGfx::MwRenderNode* renderNode = nullptr;
        mwGfx::MwRenderCommandRecorder* recorder = nullptr;
        Effect const* effect = nullptr; // not counted: the resource manager keeps the effect
        RenderUtility::RenderTechniqueDescription description;
        RenderUtility::TechniqueDescriptorSetData techniqueSet;
        RenderUtility::DynamicMappableBuffer parameterBuffer; // pool null: the caller's pool
        // Vertex inputs of the effect the recorder was made for: 1 (position) or 2 (position and
        // texture coordinate); 0 before post-initialize and after a refused one.
        std::uint32_t vertexInputCount = 0;
    };

    struct PassInitializationInfo {
        mwGfx::MwCommandGroup* commandGroup = nullptr;
        std::uint32_t const* formats = nullptr;
        std::uint32_t formatCount = 0; // 1: every generated output uses formats[0]
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        ResourcePool* parameterPool = nullptr; // null: the utility makes a pool of its own
        std::uint64_t parameterBufferSize = 0; // 0: no parameter buffer
        mwGfx::FrameGraphResourceDefinition const* inputDefinitions = nullptr;
        std::uint64_t inputDefinitionCount = 0;
        mwGfx::FrameGraphResourceDefinition const* outputDefinitions = nullptr;
        std::uint64_t outputDefinitionCount = 0;
    };

    explicit PostProcessUtility(Renderer* renderer);
    PostProcessUtility(const PostProcessUtility&) = delete;
    PostProcessUtility& operator=(const PostProcessUtility&) = delete;
    ~PostProcessUtility();

    void init();
    // False, with a log line, when the triangles' buffers get no memory or their uploads are refused.
    bool createFullscreenQuads();
    void createSamplers();
    // Whether the constructor's (or init's) fullscreen triangles are in memory and uploaded.
    bool hasFullscreenQuads() const { return quadsReady_; }
    // Queues the pool of the meshes' buffers; the meshes and samplers stay until the utility is deleted,
    // which must happen before the queued pool is destroyed.
    void shutdown();

    Mesh* getFullscreenQuadPosUv() const { return fullscreenQuadPosUv.get(); }
    Mesh* getFullscreenQuadPos() const { return fullscreenQuadPos.get(); }
    Sampler* getSamplerLinearClamp() const { return samplerLinearClamp.get(); }
    Sampler* getSamplerPointClamp() const { return samplerPointClamp.get(); }
    Sampler* getSamplerPointMirror() const { return samplerPointMirror.get(); }

    // One output with additive blending when blend is set.
    void fullscreenPassInitialize(std::string const& name, FullscreenPass& pass,
                                  PassInitializationInfo const& info, std::uint32_t inputCount, bool blend);
    void fullscreenPassInitialize(std::string const& name, FullscreenPass& pass,
                                  PassInitializationInfo const& info, std::uint32_t inputCount,
                                  std::uint32_t outputCount,
                                  mwGfx::MwColorBlendAttachmentState const* states);
    // Needs pass.effect. False (with an error, and no recorder) for an effect without a graphics shader
    // pipeline (one of its shaders failed to translate), with no vertex input or more than two, or
    // writes the technique set cannot take.
    bool fullscreenPassPostInitialize(FullscreenPass& pass,
                                      RenderUtility::DescriptorSetBufferUpdate const* bufferUpdates,
                                      std::uint64_t bufferCount,
                                      RenderUtility::DescriptorSetImageUpdate const* imageUpdates,
                                      std::uint64_t imageCount);
    // Binds slot 1 of the node (with the sampler) at binding 0 and the parameter buffer, when there is
    // one, at binding 1. False (with an error) when the resource manager has no effect of that name.
    bool fullscreenPassPostInitialize(FullscreenPass& pass, std::string const& effectName, Sampler* sampler);
    bool fullscreenPassUpdateTechniqueDescriptor(
        FullscreenPass& pass, RenderUtility::DescriptorSetBufferUpdate const* bufferUpdates,
        std::uint64_t bufferCount, RenderUtility::DescriptorSetImageUpdate const* imageUpdates,
        std::uint64_t imageCount);
    // Records and submits the draw (command-group callback, any worker). An effect with one input is
    // drawn with withTexCoords false and one with two inputs with true; any other combination is refused
    // with an error and draws nothing. Allocates nothing in this layer.
    bool fullscreenPassExecute(FullscreenPass& pass, bool withTexCoords,
                               mwGfx::_MwDescriptorSet* extraSet) const;
    void deinitializeFullscreenPass(FullscreenPass& pass, mwGfx::MwCommandGroup* group);

    Renderer* renderer = nullptr;
    SharedPtr<Mesh> fullscreenQuadPosUv;
    SharedPtr<Mesh> fullscreenQuadPos;
    ResourcePool* resourcePool = nullptr;
    SharedPtr<Sampler> samplerLinearClamp;
    SharedPtr<Sampler> samplerPointClamp;
    SharedPtr<Sampler> samplerPointMirror;

private:
    RenderResourceManager* resourceManager() const;
    bool quadsReady_ = false;
    // The post-initialize; effectName (may be empty) names the effect in messages.
    bool postInitializeWithEffect(FullscreenPass& pass, std::string const& effectName,
                                  RenderUtility::DescriptorSetBufferUpdate const* bufferUpdates,
                                  std::uint64_t bufferCount,
                                  RenderUtility::DescriptorSetImageUpdate const* imageUpdates,
                                  std::uint64_t imageCount);

    RenderResourceManager* manager_ = nullptr; // the renderer's; kept for passes ended after shutdown
};

} // namespace mwRenderer
