#pragma once

// Shared set-up of the routine tests that run without a device (on the recording graphics fake): renderer
// functions that do nothing, bundle counters, and a routine's surroundings in a pipeline stage (renderer,
// execution pipeline and command group, resource pools, shared-data sink with the common technique data)
// with the init context a routine receives.

#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace routinetest {

// Counts the bundles the routines would record; nothing reaches the graphics layer.
struct ScopedRecordingCounters {
    static int& bundles() {
        static int count = 0;
        return count;
    }
    ScopedRecordingCounters() {
        bundles() = 0;
        mwRenderer::RenderTechniqueRecordingFunctions f;
        f.getTemporaryBundle = [](mwGfx::MwRenderNode*) -> mwGfx::MwRenderCommandBundle* {
            ++bundles();
            return nullptr;
        };
        mwRenderer::setRenderTechniqueRecordingFunctions(&f);
        mwRenderer::PostProcessGfxFunctions p;
        p.getTemporaryBundle = [](mwGfx::MwRenderNode*) -> mwGfx::MwRenderCommandBundle* {
            ++bundles();
            return nullptr;
        };
        mwRenderer::setPostProcessGfxFunctions(&p);
    }
    ~ScopedRecordingCounters() {
        mwRenderer::setRenderTechniqueRecordingFunctions(nullptr);
        mwRenderer::setPostProcessGfxFunctions(nullptr);
    }
};

// Fullscreen passes on real frame-graph nodes of the fake: recorders and draws are stand-ins, every slot
// image of a pass has the view kFullscreenSlotView, and each submitted bundle is handed to onSubmit with
// its node.
inline mwGfx::_MwImageView* const kFullscreenSlotView = reinterpret_cast<mwGfx::_MwImageView*>(0x7700);

struct ScopedFullscreenStandIns {
    using SubmitHook = void (*)(mwGfx::MwRenderNode* node);
    static SubmitHook& onSubmit() {
        static SubmitHook hook = nullptr;
        return hook;
    }

    explicit ScopedFullscreenStandIns(SubmitHook hook) {
        onSubmit() = hook;
        mwRenderer::PostProcessGfxFunctions f;
        f.createRenderNode = &::mwCreateRenderNode;
        f.getRenderNodeImageSlotDefinition = [](mwGfx::MwRenderNode*, std::uint64_t) {
            mwGfx::MwImageSlotResource r;
            r.view = kFullscreenSlotView;
            return r;
        };
        f.createRecorder = [](mwGfx::MwRenderNode*, MwRenderTechniqueData,
                              MwCommandRecorderDescriptorLayoutDefinition const*, std::uint64_t,
                              mwGfx::_MwGraphicsShaderPipeline*, mwGfx::MwCommandRecorderVertexLayout) {
            return reinterpret_cast<mwGfx::MwRenderCommandRecorder*>(0x60);
        };
        f.destroyRecorder = [](mwGfx::MwRenderNode*, mwGfx::MwRenderCommandRecorder*) {};
        f.getTemporaryBundle = [](mwGfx::MwRenderNode*) {
            return reinterpret_cast<mwGfx::MwRenderCommandBundle*>(0x70);
        };
        f.drawBatch = [](mwGfx::MwRenderCommandRecorder*, mwGfx::MwCommandBundle*, std::uint32_t const*,
                         mwGfx::_MwBuffer* const*, std::uint32_t const*, mwGfx::_MwBuffer* const*,
                         mwGfx::_MwDescriptorSet* const*, std::uint32_t const*, std::uint32_t const*,
                         std::uint32_t const*, std::uint64_t, std::uint64_t, std::uint64_t) {};
        f.finalizeBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
        f.submitBundle = [](mwGfx::MwRenderNode* node, mwGfx::MwCommandBundle*) {
            if (onSubmit() != nullptr) {
                onSubmit()(node);
            }
        };
        mwRenderer::setPostProcessGfxFunctions(&f);
    }
    ~ScopedFullscreenStandIns() {
        mwRenderer::setPostProcessGfxFunctions(nullptr);
        onSubmit() = nullptr;
    }
    ScopedFullscreenStandIns(ScopedFullscreenStandIns const&) = delete;
    ScopedFullscreenStandIns& operator=(ScopedFullscreenStandIns const&) = delete;
};

// What a pipeline stage gives its routines, over a resource manager of the test's: a renderer, an
// execution pipeline with the stage's command group, a resource pool, and a shared-data sink that holds
// the common technique data (its buffer requested from the pool). setUpStage and tearDownStage belong in
// the fixture's SetUp and TearDown; a routine built in a test must be destroyed before tearDownStage.
class RoutineStage {
public:
    RoutineStage(mwRenderer::RenderResourceManager& manager, char const* groupName, std::uint32_t width,
                 std::uint32_t height)
        : renderer(nullptr, &manager), renderWidth(width), renderHeight(height), stageManager_(manager),
          groupName_(groupName) {}

    void setUpStage() {
        renderer.init(nullptr, 0);
        group = mwCreateCommandGroup(&executionPipeline, groupName_);
        pool = addPool();
        technique = sink.createSharedDataEntry<mwRenderer::SinkSharedCommonTechniqueData>();
        technique->buffer = &techniqueBuffer;
        mwRenderer::RenderUtility::requestMappableBuffer(pool,
                                                         mwRenderer::DefaultRenderPipelineUniform::kSize,
                                                         techniqueBuffer, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    }

    void tearDownStage() {
        renderer.shutdown();
        // A pool is freed whole only once it was allocated.
        for (mwRenderer::ResourcePool* p : pools_) {
            if (!p->isAllocated()) {
                p->allocate();
            }
            stageManager_.destroyResourcePool(p);
        }
        pools_.clear();
        pool = nullptr;
        stageManager_.destroyPendingResources();
        delete technique;
        technique = nullptr;
    }

    // Another pool, destroyed with the stage.
    mwRenderer::ResourcePool* addPool() {
        pools_.push_back(stageManager_.createResourcePool(false));
        return pools_.back();
    }

    // A technique-set binding of the common technique data: binding 0, the whole dynamic buffer.
    void expectCommonTechniqueBinding(mwRenderer::RenderUtility::DescriptorSetBufferUpdate const& u) const {
        EXPECT_EQ(u.binding, 0u);
        EXPECT_EQ(u.buffer, techniqueBuffer.buffer);
        EXPECT_EQ(u.range, mwRenderer::DefaultRenderPipelineUniform::kSize);
        EXPECT_EQ(u.offset, 0u);
        EXPECT_EQ(u.descriptorType, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER);
    }

    // The init context of a routine of this stage at the stage's render size.
    mwRenderer::RenderRoutineInitContext context(std::uint32_t lightingFlags = 0) {
        mwRenderer::RenderRoutineInitContext c;
        c.renderer = &renderer;
        c.sharedDataSink = &sink;
        c.resourcePool = pool;
        c.executionPipeline = &executionPipeline;
        c.commandGroup = group;
        c.renderWidth = renderWidth;
        c.renderHeight = renderHeight;
        c.lightingFlags = lightingFlags;
        return c;
    }

    fakegfx::ScopedExecutionStandIns rendererFunctions;
    mwRenderer::Renderer renderer;
    mwGfx::_MwExecutionPipeline executionPipeline{nullptr, 0, 3, nullptr};
    mwGfx::MwCommandGroup* group = nullptr;
    mwRenderer::ResourcePool* pool = nullptr; // the stage's first pool unless a test moves it on
    mwRenderer::SharedDataSink sink;
    mwRenderer::RenderUtility::DynamicMappableBuffer techniqueBuffer;
    mwRenderer::SinkSharedCommonTechniqueData* technique = nullptr;
    std::uint32_t renderWidth;
    std::uint32_t renderHeight;

private:
    mwRenderer::RenderResourceManager& stageManager_;
    std::vector<mwRenderer::ResourcePool*> pools_;
    char const* groupName_;
};

// The recording graphics fake and a resource manager on it, made before the stage that uses them.
struct FakeResources {
    fakegfx::Scope fake;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
};

// Fixture of the routine tests that need nothing else of the fake.
class RoutineTest : public ::testing::Test, public FakeResources, public RoutineStage {
protected:
    explicit RoutineTest(char const* groupName = "stage", std::uint32_t width = 256,
                         std::uint32_t height = 144)
        : RoutineStage(manager, groupName, width, height) {}

    void SetUp() override { setUpStage(); }
    void TearDown() override { tearDownStage(); }
};

// The names of a node's slots, in order.
inline std::vector<std::string> slotNames(mwGfx::MwRenderNode* node) {
    std::vector<std::string> names;
    for (mwGfx::FrameGraphResourceDefinition const& d : node->frameGraphNode->definitions) {
        names.push_back(d.name);
    }
    return names;
}

inline mwGfx::FrameGraphResourceDefinition const& slot(mwGfx::MwRenderNode* node, std::uint64_t i) {
    return node->frameGraphNode->definitions[i];
}

// The slots the node's clears were set on, in the order they were set.
inline std::vector<std::uint64_t> clearedSlots(mwGfx::MwRenderNode* node) {
    std::vector<std::uint64_t> slots;
    for (auto const& clear : node->clears) {
        slots.push_back(clear.first);
    }
    return slots;
}

// The light-data input slot of a lit pass: a storage buffer whose size comes from the connection.
inline void expectLightDataInputSlot(mwGfx::FrameGraphResourceDefinition const& light) {
    EXPECT_EQ(light.resourceType, mwGfx::kFrameGraphBufferSlot);
    EXPECT_EQ(light.bufferUsage, mwGfx::MW_BUFFER_USAGE_STORAGE);
    EXPECT_EQ(light.size, 0u);
}

// The shadow-map input slot of a lit pass: a sampled 2D array in the connected format.
inline void expectShadowMapInputSlot(mwGfx::FrameGraphResourceDefinition const& shadow) {
    EXPECT_EQ(shadow.imageType, mwGfx::MW_IMAGE_TYPE_2D_ARRAY);
    EXPECT_EQ(shadow.format, mwGfx::MW_FORMAT_FROM_CONNECTED);
    EXPECT_EQ(shadow.imageUsage, mwGfx::MW_IMAGE_USAGE_SAMPLED);
}

// A mesh of RGB32 float positions with 32-bit indices, 36 of them.
inline mwRenderer::SharedPtr<mwRenderer::Mesh> positionsMesh(mwRenderer::RenderResourceManager& manager) {
    static const mwRenderer::VertexAttribute attributes[1] = {
        {mwGfx::MW_FORMAT_RGB32_FLOAT,
         mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0)}};
    mwRenderer::VertexBufferLayout const layout{attributes, 1};
    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh = manager.createMesh();
    mesh->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3);
    mesh->setIndexCount(36);
    return mesh;
}

// An effect with sets 0 (technique dynamic buffers at bindings 0 .. set0Bindings - 1, at most 2) and 1
// (the two per-primitive memories), drawing positions.
inline mwRenderer::SharedPtr<mwRenderer::Effect> cameraViewEffect(mwRenderer::RenderResourceManager& manager,
                                                                  std::uint64_t set0Bindings) {
    static const mwGfx::MwBindingDefinition set0[2] = {
        {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 0, 1},
        {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 1, 1}};
    static const mwGfx::MwBindingDefinition set1[2] = {
        {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 0, 1},
        {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 1, 1}};
    std::uint64_t counts[2] = {set0Bindings, 2};
    mwGfx::MwBindingDefinition const* bindings[2] = {set0, set1};
    static const mwRenderer::Effect::VertexShaderInput inputs[1] = {
        {mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0), 0}};
    mwRenderer::ShaderPipelineDefinition definition;
    mwRenderer::SharedPtr<mwRenderer::Effect> effect = manager.createEffect();
    effect->initialize(definition, 2, counts, bindings, inputs, 1, 0);
    return effect;
}

// The translucent routine's chain effects, in the order "textureToTexture", "gaussianBlurVertical15x15",
// "gaussianBlurHorizontal15x15": set 0 holds the source image and, for the blurs, the parameters; each has
// a vertex module, so that it has a graphics pipeline to draw with.
inline std::vector<mwRenderer::SharedPtr<mwRenderer::Effect>>
translucentChainEffects(mwRenderer::RenderResourceManager& manager) {
    static const mwGfx::MwBindingDefinition set0[2] = {
        {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, 16, 1, 0, 1},
        {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 16, 1, 1, 1}};
    static const mwRenderer::Effect::VertexShaderInput inputs[2] = {
        {mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0), 0},
        {mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_TEXCOORD, 0), 1}};
    std::vector<mwRenderer::SharedPtr<mwRenderer::Effect>> effects;
    for (auto const& [name, bindings] : {std::pair<char const*, std::uint64_t>{"textureToTexture", 1},
                                         {"gaussianBlurVertical15x15", 2},
                                         {"gaussianBlurHorizontal15x15", 2}}) {
        std::uint64_t counts[1] = {bindings};
        mwGfx::MwBindingDefinition const* sets[1] = {set0};
        const std::uint32_t words[2] = {0x07230203u, 0u};
        mwRenderer::ShaderPipelineDefinition definition;
        definition.stages[0] = {manager.createShaderModule(std::string(name) + ".vert", words, sizeof(words)),
                                "main"};
        mwRenderer::SharedPtr<mwRenderer::Effect> effect = manager.createEffect(name);
        effect->initialize(definition, 1, counts, sets, inputs, 2, 0);
        effects.push_back(effect);
    }
    return effects;
}

// The blend state of a pass drawn over the image by the source's alpha, apart from whether blending is on:
// colour source alpha / one minus source alpha, alpha one / zero, both added, every channel written.
inline void expectAlphaOverFactors(mwGfx::MwColorBlendAttachmentState const& b) {
    EXPECT_EQ(b.srcColorBlendFactor, 6u);
    EXPECT_EQ(b.dstColorBlendFactor, 7u);
    EXPECT_EQ(b.colorBlendOp, 0u);
    EXPECT_EQ(b.srcAlphaBlendFactor, 1u);
    EXPECT_EQ(b.dstAlphaBlendFactor, 0u);
    EXPECT_EQ(b.alphaBlendOp, 0u);
    EXPECT_EQ(b.colorWriteMask, 15u);
}

// A message "[FATAL ERROR] Case not handled in <path ending in file>:<line>"; file ends with the colon.
inline void expectCaseNotHandledIn(std::string const& message, std::string const& file) {
    EXPECT_NE(message.find("[FATAL ERROR] Case not handled in "), std::string::npos) << message;
    std::size_t const at = message.find(file);
    ASSERT_NE(at, std::string::npos) << message;
    std::string const line = message.substr(at + file.size());
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << message;
}

} // namespace routinetest
