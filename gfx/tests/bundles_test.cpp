// Batch and dispatch recording without a device: descriptor sets resolved into per-stage Metal arrays
// (dynamic offsets, per-frame copies, vertex buffers after the stage's buffers), index offsets and the
// dynamic-state copies, with stand-in Metal objects.

#include "gfx/CommandBundle.h"
#include "gfx/CommandGroup.h"
#include "gfx/ComputeNode.h"
#include "gfx/DescriptorSets.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/GfxLog.h"
#include "gfx/RenderNode.h"
#include "gfx/Resources.h"
#include "gfx/ShaderPipeline.h"

#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace mwGfx;

// Stand-ins: only reference counting is used by recording.
struct FakeBuffer : mtl::Buffer {};
struct FakeTexture : mtl::Texture {};
struct FakeSampler : mtl::SamplerState {};

// The fixture builds a pipeline without a device and keeps alive what a recording points to:
// buffer records, fake Metal buffers, descriptor sets with their pools and layouts, and the render
// technique. A test fills the shader binding tables and dynamicStates first, then makes a
// recorder, records into a temporary bundle and inspects the bundle's fields directly.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 3 is the number of frames in flight. A mappable buffer's allocation is divided by
        // it, so 768 bytes hold copies of 256 bytes at offsets 0, 256 and 512.
        pipeline = std::make_unique<_MwExecutionPipeline>(nullptr, 0, 3, nullptr);
        group = pipeline->createCommandGroup();
    }
    void TearDown() override {
        // The pipeline goes first, while the sets and buffers used by the recordings still exist.
        // Pools are then destroyed before the layouts they were created from, the reverse of the
        // order in set().
        pipeline.reset();
        for (_MwDescriptorPool* pool : pools) {
            destroyDescriptorPool(pool);
        }
        for (_MwDescriptorSetLayout* layout : layouts) {
            destroyDescriptorSetLayout(layout);
        }
    }

    // Returns a record the fixture owns. The records sit behind unique_ptr, so the returned
    // address stays valid when the vector grows. The record carries a bare pointer to the fake
    // Metal buffer; the reference that keeps it alive is the one in fakeBuffers, which counts as
    // one in retainCount.
    _MwBuffer* buffer(std::uint32_t usage, std::uint64_t allocatedSize) {
        auto record = std::make_unique<_MwBuffer>();
        fakeBuffers.push_back(mtl::Ref<mtl::Buffer>::adopt(new FakeBuffer));
        record->buffer = fakeBuffers.back().get();
        record->usage = usage;
        record->size = record->allocatedSize = allocatedSize;
        records.push_back(std::move(record));
        return records.back().get();
    }
    // Each set gets its own layout and its own pool with room for one set, so a test can mix
    // layouts freely. An empty list gives a set without bindings, for draws whose shaders read no
    // resources.
    _MwDescriptorSet* set(std::vector<MwBindingDefinition> const& definitions) {
        layouts.push_back(createDescriptorSetLayout(definitions.size(), definitions.data()));
        std::uint64_t const one = 1;
        pools.push_back(createDescriptorPool(1, &one, &layouts.back()));
        _MwDescriptorSet* s = nullptr;
        EXPECT_TRUE(allocateDescriptorSets(pools.back(), layouts.back(), 1, &s));
        return s;
    }
    // The update holds addresses of this function's locals and parameters, so it is good only
    // until the function returns. The range size is fixed at 256, since the tests compare buffers
    // and offsets, not sizes.
    static void bindBuffer(_MwDescriptorSet* s, std::uint64_t binding, _MwBuffer* b, std::uint64_t offset) {
        std::uint64_t const size = 256;
        MwDescriptorUpdate update;
        update.buffers = &b;
        update.descriptorCount = 1;
        update.binding = binding;
        update.offsets = &offset;
        update.sizes = &size;
        setDescriptorBindings(s, 1, &update);
    }
    // vertexBuffers says how many of the two layouts are used, so it must be 0, 1 or 2. The shader
    // tables are handed over by address and the technique points into the fixture, so a test sets
    // both before it calls this.
    MwRenderCommandRecorder* recorder(MwRenderNode* node, std::uint32_t vertexBuffers) {
        MwRecorderVertexBufferLayout const layouts[2] = {{nullptr, nullptr, nullptr, 0, 0, 16},
                                                         {nullptr, nullptr, nullptr, 0, 0, 8}};
        MwCommandRecorderVertexLayout const vertexLayout{layouts, vertexBuffers,
                                                         MW_PRIMITIVE_TOPOLOGY_TRIANGLES};
        // No device: the recorder gets no pipeline state (logged), which recording does not need.
        LogCapture quiet;
        return node->createCommandRecorder(technique, 0, nullptr, &shaders, vertexLayout);
    }
    MwRenderNode* renderNode() { return group->createRenderNode("node", nullptr, 0); }

    std::unique_ptr<_MwExecutionPipeline> pipeline;
    MwCommandGroup* group = nullptr;
    std::vector<std::unique_ptr<_MwBuffer>> records;
    std::vector<mtl::Ref<mtl::Buffer>> fakeBuffers;
    std::vector<_MwDescriptorSetLayout*> layouts;
    std::vector<_MwDescriptorPool*> pools;
    _MwGraphicsShaderPipeline shaders;
    MwViewportState viewportState;
    MwScissorState scissorState;
    MwRasterizationState raster;
    MwMultisampleState multisample;
    MwDepthStencilState depthStencil;
    MwColorBlendState blend;
    std::uint32_t dynamicStates = 0;
    // These point at the fields above, so assigning dynamicStates changes what the next recorder
    // is made with.
    MwRenderTechniqueData technique{&viewportState, &scissorState, &raster,       &multisample,
                                    &depthStencil,  &blend,        &dynamicStates};
};

// Both draws bind the same three shader buffers, so their expected offsets differ only through the
// dynamic offsets. A recorded offset is the bound offset plus the dynamic offset plus, for a
// mappable buffer, the start of the current frame's copy.
TEST_F(BundleTest, DynamicOffsetsPerFrameCopiesAndVertexBuffersLandAtTheirMetalIndices) {
    // Vertex stage: buffers (0, 0) dynamic, (0, 1) dynamic and mappable, (1, 0) dynamic; three entries,
    // so the two vertex buffers sit at Metal indices 3 and 4.
    shaders.vertex.shader.buffers = {{0, 0, 0, 0}, {0, 1, 1, 1}, {1, 0, 2, 0}};
    shaders.vertex.shader.maxSet = 1;
    // The first two values of an entry are set and binding, the third is the Metal index. Indices
    // count separately per stage: (1, 0) sits at 2 in the vertex stage and at 0 here.
    shaders.fragment.shader.buffers = {{1, 0, 0, 0}};
    MwRenderNode* node = renderNode();
    // Slot 2 rather than 0: copy 0 starts at offset 0, so a forgotten frame offset would go
    // unnoticed there.
    node->currentFrame = 2;
    MwRenderCommandRecorder* r = recorder(node, 2);
    ASSERT_EQ(r->vertexBufferCount, 2u);

    // The fourth value of a definition is its binding number, so this pair covers bindings 0 and 1
    // of set 0.
    MwBindingDefinition const dynamicPair[2] = {
        {MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_VERTEX, 1, 0, 1},
        {MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_VERTEX, 1, 1, 1}};
    MwBindingDefinition const dynamicOne = {MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER,
                                            MW_SHADER_STAGE_VERTEX | MW_SHADER_STAGE_FRAGMENT, 1, 0, 3};
    // Sets are packed draw by draw: draw d takes entries 2 * d and 2 * d + 1 as its sets 0 and 1.
    _MwDescriptorSet* sets[4] = {set({dynamicPair[0], dynamicPair[1]}), set({dynamicOne}),
                                 set({dynamicPair[0], dynamicPair[1]}), set({dynamicOne})};
    _MwBuffer* plain = buffer(MW_BUFFER_USAGE_UNIFORM, 1024);
    _MwBuffer* perFrame = buffer(MW_BUFFER_USAGE_UNIFORM | MW_BUFFER_USAGE_MAPPABLE, 768);
    _MwBuffer* storage = buffer(MW_BUFFER_USAGE_STORAGE, 4096);
    for (int d = 0; d < 2; ++d) {
        bindBuffer(sets[2 * d], 0, plain, 128);
        bindBuffer(sets[2 * d], 1, perFrame, 0);
        bindBuffer(sets[2 * d + 1], 0, storage, 256);
    }
    // Vertex buffers are packed the same way, two per draw: draw 1 takes entries 2 and 3 with the
    // offsets 32 and 48.
    _MwBuffer* vertices[4] = {buffer(MW_BUFFER_USAGE_VERTEX, 64), buffer(MW_BUFFER_USAGE_VERTEX, 64),
                              buffer(MW_BUFFER_USAGE_VERTEX, 64), buffer(MW_BUFFER_USAGE_VERTEX, 64)};
    std::uint32_t const vertexOffsets[4] = {0, 16, 32, 48};
    _MwBuffer* index = buffer(MW_BUFFER_USAGE_INDEX, 64);
    _MwBuffer* const indexBuffers[2] = {index, index};
    // Three dynamic offsets per draw: set 0's two, then set 1's one.
    std::uint32_t const dynamicOffsets[6] = {1000, 2000, 3000, 4000, 5000, 6000};
    // First indices are given in indices but recorded in bytes, so 10 becomes 10 * 4 = 40. Base
    // vertices are recorded unchanged.
    std::uint32_t const counts[2] = {3, 6}, firsts[2] = {0, 10}, bases[2] = {0, 5};

    MwRenderCommandBundle* bundle = node->createTemporaryCommandBundle();
    // The last two arguments say how many entries the arrays hold: 2 draws * 2 sets = 4, and 2
    // draws * 3 dynamic offsets = 6.
    r->drawBatch(bundle, 2, counts, vertices, vertexOffsets, indexBuffers, sets, dynamicOffsets, firsts,
                 bases, 4, 6);
    ASSERT_EQ(bundle->batches.size(), 1u);
    MwRenderCommandBatch const& batch = bundle->batches[0];
    EXPECT_EQ(batch.indexByteOffsets, (std::vector<std::uint32_t>{0, 40}));
    EXPECT_EQ(batch.baseVertices, (std::vector<std::uint32_t>{0, 5}));
    EXPECT_TRUE(batch.dynamicStates.empty());

    struct Expect {
        int draw;
        std::uint64_t metalIndex;
        _MwBuffer* buffer;
        std::uint64_t offset;
    };
    // Take draw 1 at Metal index 1: its dynamic offsets start at entry 3, the second of them is
    // 5000, the bound offset is 0 and the third 256-byte copy starts at 512, which gives 5512.
    Expect const vertexExpect[] = {
        {0, 0, plain, 128 + 1000},    {0, 1, perFrame, 0 + 2000 + 512}, // 768 bytes over three frames, slot 2
        {0, 2, storage, 256 + 3000},  {0, 3, vertices[0], 0},
        {0, 4, vertices[1], 16},      {1, 0, plain, 128 + 4000},
        {1, 1, perFrame, 5000 + 512}, {1, 2, storage, 256 + 6000}, // set 1 of draw 1: entry 3 + 2
        {1, 3, vertices[2], 32},      {1, 4, vertices[3], 48},
    };
    for (Expect const& e : vertexExpect) {
        SCOPED_TRACE(testing::Message() << "draw " << e.draw << " vertex buffer " << e.metalIndex);
        MwRenderCommandBatch::PerStage const& p = batch.vertexStage[e.draw];
        // Three table entries plus two vertex buffers. This stops the test before the indexing
        // below could run past the end.
        ASSERT_EQ(p.buffers.size(), 5u);
        EXPECT_EQ(p.buffers[e.metalIndex].get(), e.buffer->buffer);
        EXPECT_EQ(p.offsets[e.metalIndex], e.offset);
    }
    // A size of 1 shows that vertex buffers are appended to the vertex stage only. Both stages
    // read the storage buffer with the same dynamic offset, 6000 in draw 1; the second stage does
    // not consume another one.
    EXPECT_EQ(batch.fragmentStage[1].buffers.size(), 1u);
    EXPECT_EQ(batch.fragmentStage[1].buffers[0].get(), storage->buffer);
    EXPECT_EQ(batch.fragmentStage[1].offsets[0], 256u + 6000u);
    // The batch holds its own references.
    EXPECT_GE(fakeBuffers[1]->retainCount(), 3u);
}

// The vertex table is empty here, so the single vertex buffer lands at Metal index 0.
TEST_F(BundleTest, MappableVertexAndIndexBuffersAreReadAtTheRecordedFramesCopy) {
    // One copy per frame in flight: 960 vertex bytes and 192 index bytes over three frames, slot 2.
    shaders.vertex.shader.buffers = {};
    MwRenderNode* node = renderNode();
    node->currentFrame = 2;
    MwRenderCommandRecorder* r = recorder(node, 1);
    _MwDescriptorSet* sets[1] = {set({})};
    _MwBuffer* vertices[1] = {buffer(MW_BUFFER_USAGE_VERTEX | MW_BUFFER_USAGE_MAPPABLE, 960)};
    std::uint32_t const vertexOffsets[1] = {24};
    _MwBuffer* index = buffer(MW_BUFFER_USAGE_INDEX | MW_BUFFER_USAGE_MAPPABLE, 192);
    std::uint32_t const count = 6, first = 3, base = 0;
    MwRenderCommandBundle* bundle = node->createTemporaryCommandBundle();
    r->drawBatch(bundle, 1, &count, vertices, vertexOffsets, &index, sets, nullptr, &first, &base, 1, 0);
    ASSERT_EQ(bundle->batches.size(), 1u);
    MwRenderCommandBatch const& batch = bundle->batches[0];
    // A copy is 192 / 3 = 64 bytes, so slot 2 starts at 128; first index 3 adds 12 bytes, giving
    // 140.
    EXPECT_EQ(batch.indexByteOffsets, (std::vector<std::uint32_t>{3 * 4 + 128}));
    ASSERT_EQ(batch.vertexStage[0].offsets.size(), 1u);
    // A copy is 960 / 3 = 320 bytes, so slot 2 starts at 640, and the caller's 24 is added to
    // that.
    EXPECT_EQ(batch.vertexStage[0].offsets[0], 24u + 640u);
}

// drawBatch takes the state that setDynamicStateData left on the recorder, so the state has to be
// set before the draw is recorded.
TEST_F(BundleTest, DynamicStateIsCopiedOnlyForTechniquesThatTakeIt) {
    shaders.vertex.shader.buffers = {};
    MwRenderNode* node = renderNode();
    _MwDescriptorSet* sets[1] = {set({})};
    _MwBuffer* index = buffer(MW_BUFFER_USAGE_INDEX, 64);
    std::uint32_t const count = 3, first = 0, base = 0;
    MwViewport viewport{1, 2, 3, 4, 0, 1};
    MwRect2D scissors[2] = {{-4, 5, 6, 7}, {1, 1, 2, 2}};
    MwDynamicStateData state;
    state.viewports = &viewport;
    state.viewportCount = 1;
    state.scissors = scissors;
    state.scissorCount = 2;

    // With no dynamic states in the technique, setDynamicStateData has no effect and the
    // recorder's array stays null.
    dynamicStates = 0;
    MwRenderCommandRecorder* fixed = recorder(node, 0);
    fixed->setDynamicStateData(&state);
    EXPECT_EQ(fixed->dynamicStateArray, nullptr);

    // Only the scissor is declared dynamic, yet the copy checked below carries the viewport too:
    // the flags decide whether state is copied, not which parts of it.
    dynamicStates = MW_DYNAMIC_STATE_SCISSOR;
    MwRenderCommandRecorder* dynamic = recorder(node, 0);
    dynamic->setDynamicStateData(&state);
    MwRenderCommandBundle* bundle = node->createTemporaryCommandBundle();
    // The vertex arrays may be null because this recorder was made with no vertex buffers.
    dynamic->drawBatch(bundle, 1, &count, nullptr, nullptr, &index, sets, nullptr, &first, &base,
                       std::size(sets), 0);
    // The caller's records may change afterwards: the batch keeps copies.
    scissors[0].x = 100;
    viewport.x = 100;
    ASSERT_EQ(bundle->batches[0].dynamicStates.size(), 1u);
    auto const& copy = bundle->batches[0].dynamicStates[0];
    ASSERT_EQ(copy.scissors.size(), 2u);
    // A batch that kept the caller's pointer would show 100 here. The value also shows that
    // recording does not clamp a negative scissor origin.
    EXPECT_EQ(copy.scissors[0].x, -4);
    ASSERT_EQ(copy.viewports.size(), 1u);
    EXPECT_EQ(copy.viewports[0].x, 1.0f);

    // Recorders leave null entries when destroyed, once; a foreign pointer changes nothing.
    node->destroyRecorder(fixed);
    node->destroyRecorder(fixed);
    node->destroyRecorder(reinterpret_cast<MwRenderCommandRecorder*>(&state));
    // The destroyed recorder's slot stays in place as null, so the other recorder keeps index 1.
    // The repeated call and the foreign pointer match no entry.
    EXPECT_EQ(node->recorders, (std::vector<MwRenderCommandRecorder*>{nullptr, dynamic}));
    // Only a temporary bundle was made on this node, so there is no static one to return.
    EXPECT_EQ(mwGetStaticRenderCommandBundle(node), nullptr);
}

// Dynamic offsets are handed out along the binding table, and entries that are not dynamic take
// none. (0, 1) is skipped, so the second offset, 2000, goes to (1, 2) in the next set.
TEST_F(BundleTest, ComputeDispatchTakesDynamicOffsetsInBindingTableOrderAcrossSets) {
    _MwComputeShaderPipeline shader;
    // (0, 0) dynamic, (0, 1) plain, (1, 2) dynamic and mappable.
    shader.shader.buffers = {{0, 0, 0, 0}, {0, 1, 1, 1}, {1, 2, 2, 0}};
    shader.shader.maxSet = 1;
    MwComputeNode* node = group->createComputeNode("compute", nullptr, 0);
    node->currentFrame = 2;
    // Making a recorder without a device is logged, and this keeps that out of the test output.
    LogCapture quiet;
    MwComputeCommandRecorder* r = node->newComputeCommandRecorder(&shader, nullptr, 0, 8, 4, 1);
    _MwDescriptorSet* sets[2] = {
        set({{MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER, MW_SHADER_STAGE_COMPUTE, 1, 0, 3},
             {MW_DESCRIPTOR_STORAGE_BUFFER, MW_SHADER_STAGE_COMPUTE, 1, 1, 3}}),
        set({{MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_COMPUTE, 1, 2, 1}})};
    _MwBuffer* a = buffer(MW_BUFFER_USAGE_STORAGE, 4096);
    _MwBuffer* b = buffer(MW_BUFFER_USAGE_STORAGE, 4096);
    _MwBuffer* c = buffer(MW_BUFFER_USAGE_UNIFORM | MW_BUFFER_USAGE_MAPPABLE, 768);
    bindBuffer(sets[0], 0, a, 128);
    bindBuffer(sets[0], 1, b, 256);
    bindBuffer(sets[1], 2, c, 0);
    std::uint32_t const dynamicOffsets[2] = {1000, 2000};
    MwComputeCommandBundle* bundle = node->createTemporaryCommandBundle();
    mwDispatchCompute(r, bundle, 1, 1, 1, sets, 2, dynamicOffsets, 2);
    mwDispatchCompute(r, bundle, 5, 6, 7, sets, 2, dynamicOffsets, 2); // replaces the first
    // The values are 1128, 256 and 2512. The last one is bound offset 0 plus 2000 plus 512, where
    // slot 2 of the 768-byte buffer starts.
    EXPECT_EQ(bundle->offsets, (std::vector<std::uint64_t>{128 + 1000, 256, 2000 + 512}));
    EXPECT_EQ(bundle->buffers[2].get(), c->buffer);
    // A compute bundle holds one dispatch, not a list like the render bundle's batches, so the
    // group counts are those of the second call.
    EXPECT_EQ(bundle->groupCountX, 5u);
    EXPECT_EQ(bundle->groupCountZ, 7u);
    // The local size comes from the recorder's creation and is not an argument of the dispatch.
    EXPECT_EQ(r->localSizeX, 8u);
    EXPECT_EQ(r->localSizeY, 4u);
}

// Each creation call without a shader pipeline returns null, logs one line and counts one refusal.
TEST_F(BundleTest, RecordersAreNotMadeWithoutAShaderPipeline) {
    MwRenderNode* node = renderNode();
    MwComputeNode* compute = group->createComputeNode("compute", nullptr, 0);
    MwCommandRecorderVertexLayout const noBuffers{nullptr, 0, MW_PRIMITIVE_TOPOLOGY_TRIANGLES};
    LogCapture log;
    // The counter is read as a difference, because earlier work may already have raised it.
    std::uint64_t const refusedBefore = mwGfx::refusedWorkCount();
    EXPECT_EQ(mwCreateRenderCommandRecorder(node, technique, nullptr, 0, nullptr, noBuffers), nullptr);
    EXPECT_EQ(mwCreateComputeCommandRecorder(compute, nullptr, nullptr, 0, 8, 1, 1), nullptr);
    // A refused recorder leaves no entry at all, while a destroyed one leaves a null.
    EXPECT_TRUE(node->recorders.empty());
    EXPECT_TRUE(compute->recorders.empty());
    EXPECT_EQ(log.count("no recorder is made without a shader pipeline"), 2u) << log.text();
    EXPECT_EQ(mwGfx::refusedWorkCount() - refusedBefore, 2u) << "a recorder never made is work refused";

    // The refused recorder's null reaches the recording calls as a no-op.
    MwRenderCommandBundle* bundle = node->createTemporaryCommandBundle();
    std::uint32_t const count = 3, first = 0, base = 0;
    _MwBuffer* index = buffer(MW_BUFFER_USAGE_INDEX, 64);
    mwSetRenderDynamicState(nullptr, nullptr);
    // The closing arguments are one draw, no sets and no dynamic offsets. With a null recorder not
    // even an empty batch is added.
    mwDrawBatch(nullptr, bundle, &count, nullptr, nullptr, &index, nullptr, nullptr, &first, &base, 1, 0, 0);
    EXPECT_TRUE(bundle->batches.empty());
    MwComputeCommandBundle* dispatch = compute->createTemporaryCommandBundle();
    mwDispatchCompute(nullptr, dispatch, 1, 1, 1, nullptr, 0, nullptr, 0);
    // A null recorder is how a dispatch bundle shows that it holds no work.
    EXPECT_EQ(dispatch->recorder, nullptr);
}

// Two draws over two sets: the vertex stage reads a dynamic uniform buffer at (0, 0) and a texture at
// (1, 0), the fragment stage a sampler at (1, 1). Each case takes away something of the second draw (or
// of both) that the shaders read; a refused draw keeps no index buffer and no bindings, so replay skips
// it, and the other draw is recorded whole. The refusal is reported once per recorder.
TEST_F(BundleTest, DrawsMissingASetOrAnOffsetTheirShadersReadAreRefusedOnce) {
    shaders.vertex.shader.buffers = {{0, 0, 0, 0}};
    shaders.vertex.shader.textures = {{1, 0, 0, 0}};
    // maxSet is the highest set index read, so each draw takes maxSet + 1 = 2 entries of the sets
    // array.
    shaders.vertex.shader.maxSet = 1;
    shaders.fragment.shader.samplers = {{1, 1, 0, 0}};
    shaders.fragment.shader.maxSet = 1;
    std::vector<MwBindingDefinition> const perDraw = {
        {MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_VERTEX, 1, 0, 1}};
    std::vector<MwBindingDefinition> const material = {
        {MW_DESCRIPTOR_SAMPLED_IMAGE, MW_SHADER_STAGE_VERTEX, 1, 0, 1},
        {MW_DESCRIPTOR_SAMPLER, MW_SHADER_STAGE_FRAGMENT, 1, 1, 1}};
    // Binding 0 is this layout's second dynamic binding: its offset would come after the one a draw gets.
    std::vector<MwBindingDefinition> const twoDynamic = {
        {MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_VERTEX, 1, 1, 1},
        {MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_VERTEX, 1, 0, 1}};
    _MwBuffer* uniforms = buffer(MW_BUFFER_USAGE_UNIFORM, 4096);
    _MwBuffer* index = buffer(MW_BUFFER_USAGE_INDEX, 64);

    // The cases cover two kinds of refusal. Something missing from one draw refuses that draw
    // alone, while a total that does not match the draws refuses the whole batch, because no
    // draw's share of the array can then be located reliably.
    struct Case {
        const char* what;
        // Entries 2 and 3 are the second draw's sets 0 and 1.
        int setToDrop;                   // entry of the sets array set to null, or -1
        bool wideSecondSet;              // the second draw's set 0 has the two-dynamic layout
        bool noOffsets;                  // the dynamic offsets array is null
        bool noIndexBuffer;              // the second draw has no index buffer
        bool keeps[2];                   // which draws are recorded
        const char* message;             // part of the one line reported, or null for none
        // The defaults fit the two draws: 2 * 2 sets and 2 * 1 dynamic offsets. Only the cases
        // about mismatched totals replace them.
        std::uint64_t setsHanded = 4;    // entries of the sets array the caller says it holds
        std::uint64_t offsetsHanded = 2; // the same for the dynamic offsets (one per draw)
    };
    // The first case is the control: the same recording with nothing taken away must log no error
    // and count no refusal.
    Case const cases[] = {
        {"everything given", -1, false, false, false, {true, true}, nullptr},
        {"second draw without set 0", 2, false, false, false, {true, false}, "descriptor set 0"},
        {"second draw without set 1", 3, false, false, false, {true, false}, "descriptor set 1"},
        {"no dynamic offsets", -1, false, true, false, {false, false}, "dynamic offset"},
        {"second draw's set wants more offsets", -1, true, false, false, {true, false}, "dynamic offset"},
        {"second draw without index buffer", -1, false, false, true, {true, false}, "index buffer"},
        // The caller packed by its own counts: reading by the layouts' would take another draw's entries
        // or run past the arrays.
        {"a set fewer than the draws read",
         -1,
         false,
         false,
         false,
         {false, false},
         "it was given 3 descriptor sets for 2 draws whose shaders read 2 each",
         3},
        {"an offset more than the layouts take",
         -1,
         false,
         false,
         false,
         {false, false},
         "it was given 3 dynamic offsets for 2 draws whose descriptor sets take 1 each",
         4,
         3},
        {"an offset fewer than the layouts take",
         -1,
         false,
         false,
         false,
         {false, false},
         "it was given 1 dynamic offsets for 2 draws whose descriptor sets take 1 each",
         4,
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new node and recorder per case, since the report is made once per recorder and a
        // shared one would stay silent after the first refusal.
        MwRenderNode* node = renderNode();
        MwRenderCommandRecorder* r = recorder(node, 0);
        ASSERT_NE(r, nullptr);
        // Nothing is ever bound to the material sets' image and sampler, and the control case
        // still records both draws: what gets a draw refused here is an absent set, not an
        // unfilled binding.
        _MwDescriptorSet* sets[4] = {set(perDraw), set(material), set(c.wideSecondSet ? twoDynamic : perDraw),
                                     set(material)};
        bindBuffer(sets[0], 0, uniforms, 0);
        bindBuffer(sets[2], 0, uniforms, 0);
        // Binding 1 exists only in the two-dynamic layout. The call comes before the log capture
        // starts, so nothing it logs counts towards the case.
        bindBuffer(sets[2], 1, uniforms, 0);
        if (c.setToDrop >= 0) {
            sets[c.setToDrop] = nullptr;
        }
        _MwBuffer* const indexBuffers[2] = {index, c.noIndexBuffer ? nullptr : index};
        // Three entries, so the case that hands over 3 offsets describes a real array; the draws
        // themselves use only the first two.
        std::uint32_t const dynamicOffsets[3] = {256, 512, 768};
        std::uint32_t const counts[2] = {3, 3}, firsts[2] = {0, 0}, bases[2] = {0, 0};

        LogCapture log;
        std::uint64_t const refusedBefore = mwGfx::refusedWorkCount();
        // The second pass repeats the same recording with the same recorder, which separates what
        // is reported once from what is counted each time.
        for (int frame = 0; frame < 2; ++frame) {
            MwRenderCommandBundle* bundle = node->createTemporaryCommandBundle();
            r->drawBatch(bundle, 2, counts, nullptr, nullptr, indexBuffers, sets,
                         c.noOffsets ? nullptr : dynamicOffsets, firsts, bases, c.setsHanded,
                         c.offsetsHanded);
            ASSERT_EQ(bundle->batches.size(), 1u);
            MwRenderCommandBatch const& batch = bundle->batches[0];
            // Refused draws keep their place in the arrays, so index d still means the same draw
            // for replay and for the checks below.
            ASSERT_EQ(batch.indexBuffers.size(), 2u);
            for (int d = 0; d < 2; ++d) {
                SCOPED_TRACE(testing::Message() << "draw " << d);
                MwRenderCommandBatch::PerStage const& v = batch.vertexStage[d];
                // A null index buffer is the mark of a refused draw, so it must be present exactly
                // for the draws the case keeps.
                EXPECT_EQ(batch.indexBuffers[d].get() != nullptr, c.keeps[d]);
                if (c.keeps[d]) {
                    ASSERT_EQ(v.buffers.size(), 1u);
                    EXPECT_EQ(v.buffers[0].get(), uniforms->buffer);
                    // The uniform buffer is bound at offset 0, so the recorded value is the draw's
                    // own dynamic offset: entry 0 for the first draw, entry 1 for the second.
                    EXPECT_EQ(v.offsets[0], d == 0 ? 256u : 512u);
                } else {
                    EXPECT_TRUE(v.buffers.empty());
                    EXPECT_TRUE(v.textures.empty());
                    EXPECT_TRUE(batch.fragmentStage[d].samplers.empty());
                }
            }
        }
        // One line, but every frame's refusal is counted: the timed run fails on the count.
        std::uint64_t const refused = mwGfx::refusedWorkCount() - refusedBefore;
        if (c.message == nullptr) {
            EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();
            EXPECT_EQ(refused, 0u);
        } else {
            // Counting every error line, not just the expected text, also catches a second message
            // with other wording.
            EXPECT_EQ(log.count("[ERROR]"), 1u) << log.text();
            EXPECT_EQ(log.count(c.message), 1u) << log.text();
            // A lower bound, because some cases refuse both draws in a frame.
            EXPECT_GE(refused, 2u) << "one refusal in each of the two frames";
        }
    }
}

// The technique asks for a dynamic viewport, but setDynamicStateData is never called on the
// recorder before the draw.
TEST_F(BundleTest, BatchesOfADynamicStateTechniqueWithoutPerDrawStateAreRefused) {
    shaders.vertex.shader.buffers = {};
    MwRenderNode* node = renderNode();
    dynamicStates = MW_DYNAMIC_STATE_VIEWPORT;
    MwRenderCommandRecorder* r = recorder(node, 0);
    _MwDescriptorSet* sets[1] = {set({})};
    _MwBuffer* index = buffer(MW_BUFFER_USAGE_INDEX, 64);
    std::uint32_t const count = 3, first = 0, base = 0;
    LogCapture log;
    MwRenderCommandBundle* bundle = node->createTemporaryCommandBundle();
    r->drawBatch(bundle, 1, &count, nullptr, nullptr, &index, sets, nullptr, &first, &base, 1, 0);
    ASSERT_EQ(bundle->batches.size(), 1u);
    // The batch is still appended, but with zero draws and empty arrays. This differs from a
    // single refused draw, which keeps its slot with a null index buffer.
    EXPECT_EQ(bundle->batches[0].drawCount, 0u);
    EXPECT_TRUE(bundle->batches[0].indexBuffers.empty());
    EXPECT_EQ(log.count("per-draw dynamic state"), 1u) << log.text();
}

// Dispatches of a shader reading (0, 0) dynamic, (1, 1) dynamic and a texture at (1, 0); each case gives
// less than the shader reads. A refused dispatch keeps no recorder, so replay encodes nothing.
TEST_F(BundleTest, DispatchesMissingASetOrAnOffsetTheirShaderReadsAreRefusedOnce) {
    // Buffers and textures have separate Metal indices, so the texture at (1, 0) and the buffer at
    // (0, 0) can both use index 0.
    _MwComputeShaderPipeline shader;
    shader.shader.buffers = {{0, 0, 0, 0}, {1, 1, 1, 0}};
    shader.shader.textures = {{1, 0, 0, 0}};
    shader.shader.maxSet = 1;
    MwComputeNode* node = group->createComputeNode("compute", nullptr, 0);
    _MwDescriptorSet* sets[2] = {
        set({{MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER, MW_SHADER_STAGE_COMPUTE, 1, 0, 3}}),
        set({{MW_DESCRIPTOR_SAMPLED_IMAGE, MW_SHADER_STAGE_COMPUTE, 1, 0, 1},
             {MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER, MW_SHADER_STAGE_COMPUTE, 1, 1, 3}})};
    _MwBuffer* storage = buffer(MW_BUFFER_USAGE_STORAGE, 4096);
    bindBuffer(sets[0], 0, storage, 0);
    bindBuffer(sets[1], 1, storage, 256);
    std::uint32_t const dynamicOffsets[2] = {512, 1024};
    // A null entry inside the given count must be refused just like a count that ends too early;
    // both cases below expect the same message.
    _MwDescriptorSet* const withSecondMissing[2] = {sets[0], nullptr};

    struct Case {
        const char* what;
        _MwDescriptorSet* const* sets;
        std::uint64_t setCount;
        std::uint64_t offsetCount;
        const char* message;
    };
    // Sets are checked from the lowest index, so with none given the report names set 0, although
    // set 1 is absent too.
    Case const cases[] = {
        {"everything given", sets, 2, 2, nullptr},
        {"one set given of two", sets, 1, 2, "descriptor set 1"},
        {"second set null", withSecondMissing, 2, 2, "descriptor set 1"},
        {"one offset given of two", sets, 2, 1, "dynamic offset"},
        {"no sets at all", nullptr, 0, 2, "descriptor set 0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own recorder because a refusal is reported once per recorder. The
        // inner scope ends the first capture before the second begins, so messages from creation
        // are not counted as errors of the dispatch.
        MwComputeCommandRecorder* r = nullptr;
        {
            LogCapture quiet; // no device: no pipeline state, which recording does not need
            r = node->newComputeCommandRecorder(&shader, nullptr, 0, 8, 1, 1);
        }
        ASSERT_NE(r, nullptr);
        LogCapture log;
        std::uint64_t const refusedBefore = mwGfx::refusedWorkCount();
        for (int frame = 0; frame < 2; ++frame) {
            MwComputeCommandBundle* bundle = node->createTemporaryCommandBundle();
            mwDispatchCompute(r, bundle, 4, 1, 1, c.sets, c.setCount, dynamicOffsets, c.offsetCount);
            if (c.message == nullptr) {
                EXPECT_EQ(bundle->recorder, r);
                // The first offset goes to (0, 0), bound at 0, and the second to (1, 1), bound at
                // 256: 256 + 1024 = 1280.
                EXPECT_EQ(bundle->offsets, (std::vector<std::uint64_t>{512, 256 + 1024}));
            } else {
                // A dispatch is refused as a whole, so the bundle also lacks the resources that
                // were given correctly.
                EXPECT_EQ(bundle->recorder, nullptr);
                EXPECT_TRUE(bundle->buffers.empty());
                EXPECT_TRUE(bundle->textures.empty());
            }
        }
        std::uint64_t const refused = mwGfx::refusedWorkCount() - refusedBefore;
        if (c.message == nullptr) {
            EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();
            EXPECT_EQ(refused, 0u);
        } else {
            EXPECT_EQ(log.count("[ERROR]"), 1u) << log.text();
            EXPECT_EQ(log.count(c.message), 1u) << log.text();
            // The count is exact here, unlike for draws, because each frame records a single
            // dispatch.
            EXPECT_EQ(refused, 2u) << "each frame's refused dispatch is counted";
        }
    }
}

} // namespace
