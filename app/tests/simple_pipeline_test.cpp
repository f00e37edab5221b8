// The simple render pipeline and its opaque routine without a device: the stages, render-set handlers,
// image slots, depth state and frame-graph connections for the z-prepass configurations, the draw-call
// estimate keys, the render types that reach a routine, the output handed to the pipeline output, and
// the opaque routine's light record and connection semantics, and its set-up failing without its effect or
// the common technique data.

#include "app/SimpleOpaqueRoutine.h"
#include "app/SimpleRenderPipeline.h"
#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/ZPrePassRoutine.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace mwRenderer;
using Config = std::unordered_map<std::string, int>;

namespace {

// Stands in for the receiver of the pipeline's final image. Each hand-over is appended in call
// order, so a test can check the number of calls as well as their arguments. The tests share one
// recorder per fixture, so a test that builds several pipelines has to clear it between them.
class RecordingOutput : public RenderPipelineOutput {
public:
    void initialize(mwGfx::_MwExecutionPipeline*) override {}
    void setRenderPipelineOutput(std::uint64_t index, NodeSubresource const& subresource) override {
        calls.emplace_back(index, subresource);
    }
    std::vector<std::pair<std::uint64_t, NodeSubresource>> calls;
};

// Holds at most one pipeline at a time. build() replaces the execution pipeline before it replaces
// the render pipeline, and the old render pipeline was initialised with a raw pointer to the
// former. A test that builds more than once therefore deinitialises and resets the pipeline before
// the next build; after a single build TearDown does it.
class SimplePipelineTest : public ::testing::Test {
protected:
    SimplePipelineTest() {
        // The renderer's shutdown talks to a scheduler that these tests do not have.
        RendererGfxFunctions functions = getRendererGfxFunctions();
        // Only these three entries become no-ops; the table is read first and changed, so the
        // other functions stay as they were.
        functions.waitForPipelineCompletion = [](mwGfx::MwScheduler*) {};
        functions.setActivePipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {};
        functions.destroyExecutionPipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {};
        setRendererGfxFunctions(&functions);
    }
    // The pipeline goes first because it was initialised with a pointer to the renderer. The null
    // check covers tests that already reset it in a loop. The replaced functions are given up
    // last, since the renderer's shutdown still needs the no-ops.
    void TearDown() override {
        if (pipeline != nullptr) {
            pipeline->deinitialize();
            pipeline.reset();
        }
        renderer.shutdown();
        setRendererGfxFunctions(nullptr);
    }

    // Initialises the pipeline and, unless asked not to, runs its postInitialize as the renderer would
    // after compiling the frame graph (the resource pool is allocated there).
    SimpleRenderPipeline& build(Config const& config, bool postInitialize = true) {
        // A fresh execution pipeline for each build keeps the nodes of an earlier configuration
        // out of the graph, which compiledEdges() compares edge by edge.
        executionPipeline = std::make_unique<mwGfx::_MwExecutionPipeline>(nullptr, 0, 3, nullptr);
        pipeline = std::make_unique<SimpleRenderPipeline>(64, 32, config);
        // The output has to be known before set-up runs: when it is still absent by the end of
        // postInitialize(), an error is logged and nothing is handed over.
        pipeline->setRenderPipelineOutput(&output);
        RenderPipelineInitializeContext context;
        context.executionPipeline = executionPipeline.get();
        context.renderer = &renderer;
        pipeline->initialize(context);
        // With false the caller can check what initialize() alone produced, start a log capture
        // before the messages of postInitialize() appear, or only borrow the execution pipeline
        // and shared data for a routine of its own.
        if (postInitialize) {
            pipeline->postInitialize(); // logs the absent scene effects and the sky's missing utility
        }
        return *pipeline;
    }

    // The frame-graph edges as "from node:slot -> to node:slot", compiled without a device.
    std::vector<std::string> compiledEdges() {
        std::vector<std::string> out;
        // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
        // empty list returned here makes the caller's comparison fail too, but the test goes on.
        if (!executionPipeline->compileGraph()) {
            ADD_FAILURE() << "the frame graph does not compile";
            return out;
        }
        for (mwGfx::FrameGraphEdge const& edge : executionPipeline->getProcessedGraph().edges) {
            out.push_back(edge.from.node->name + ":" + std::to_string(edge.from.slot) + " -> " +
                          edge.to.node->name + ":" + std::to_string(edge.to.slot));
        }
        return out;
    }

    // Gives the ID of the first routine of each stage. A stage without routines adds an empty
    // string instead of being skipped, so an unexpected empty stage still shows in the comparison.
    // These are routine IDs, which differ from the node names in compiledEdges(): "SkyRoutine"
    // here is "Sky routine" there.
    std::vector<std::string> stageNames() const {
        std::vector<std::string> names;
        for (PipelineStageGroup const* stage : pipeline->getStages()) {
            names.push_back(stage->routines.empty() ? "" : stage->routines[0]->getID());
        }
        return names;
    }

    // Declared first, so it is constructed before the manager and renderer that are built on the
    // fake state and destroyed after them. The pipeline is declared last and so destroyed first,
    // before the output and execution pipeline it was given.
    fakegfx::Scope fake;
    RenderResourceManager manager{fakegfx::state().manager()};
    Renderer renderer{nullptr, &manager};
    std::unique_ptr<mwGfx::_MwExecutionPipeline> executionPipeline;
    RecordingOutput output;
    std::unique_ptr<SimpleRenderPipeline> pipeline;
};

// Only an explicit 0 turns the pre-pass on; a missing key, 1 and 7 all leave it out. Each case
// then checks that stages, depth state, clears and graph edges all agree with that one choice,
// because a mismatch between them would give wrong depth without any set-up error.
TEST_F(SimplePipelineTest, StagesHandlersAndDepthStateFollowSkipZPrepass) {
    struct Case {
        char const* name;
        Config config;
        bool prepass;
    };
    std::vector<Case> const cases = {
        {"no key", {}, false},
        {"SkipZPrepass 1", {{"SkipZPrepass", 1}}, false},
        {"SkipZPrepass 7", {{"SkipZPrepass", 7}}, false},
        {"SkipZPrepass 0", {{"SkipZPrepass", 0}}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SimpleRenderPipeline& p = build(c.config);
        std::vector<std::string> expected = {"SimpleOpaqueRoutine", "SkyRoutine", "TransparentRoutine"};
        if (c.prepass) {
            // The pre-pass has to be the first stage, since the opaque routine reads the depth it
            // leaves behind.
            expected.insert(expected.begin(), "ZPrePassRoutine");
        }
        EXPECT_EQ(stageNames(), expected);
        EXPECT_EQ(p.getRenderSetHandlerCount(), c.prepass ? 3u : 2u);
        EXPECT_EQ(p.getLightingFlags(), 2u);
        EXPECT_EQ(p.getUniform().getCpuData().pipelineConstant, 4.0f);

        auto* opaque = p.getRoutine<SimpleOpaqueRoutine>();
        // This pointer is null in three of the four cases, so it is compared with the expectation
        // below instead of being asserted like the other three.
        auto* prepass = p.getRoutine<ZPrePassRoutine>();
        auto* sky = p.getRoutine<SkyRoutine>();
        auto* transparent = p.getRoutine<TransparentRoutine>();
        ASSERT_NE(opaque, nullptr);
        ASSERT_NE(sky, nullptr);
        ASSERT_NE(transparent, nullptr);
        ASSERT_EQ(prepass != nullptr, c.prepass);
        EXPECT_FALSE(opaque->getExplicitSRGB());
        EXPECT_EQ(opaque->getColorFormat(), mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
        // Depth is written by exactly one of the two routines: by the opaque routine without a
        // pre-pass, and by the pre-pass otherwise.
        EXPECT_EQ(opaque->getWritesDepth(), !c.prepass);

        // The opaque node: colour written, depth written without a pre-pass and only read after one.
        mwGfx::MwRenderNode* node = opaque->getRenderNode();
        ASSERT_NE(node, nullptr);
        // The order of the definitions is the slot numbering used by the clears and edges further
        // down: 0 is colour and 1 is depth.
        std::vector<mwGfx::FrameGraphResourceDefinition> const& slots = node->frameGraphNode->definitions;
        ASSERT_EQ(slots.size(), 2u);
        EXPECT_EQ(slots[0].name, "SimpleOpaqueRoutine color");
        EXPECT_EQ(slots[0].format, 92u);
        EXPECT_EQ(slots[0].access, 2u);
        EXPECT_EQ(slots[0].imageUsage, 16u);
        EXPECT_EQ(slots[1].name, "SimpleOpaqueRoutine depth");
        EXPECT_EQ(slots[1].format, 93u);
        // The access value is 2 for an image the node writes and 1 for one it only reads. It has
        // to match the depth-write flag checked below, because the graph is built from the access
        // and the draw from the flag.
        EXPECT_EQ(slots[1].access, c.prepass ? 1u : 2u);
        EXPECT_EQ(slots[1].imageUsage, 32u);
        EXPECT_EQ(slots[0].width, 64u);
        EXPECT_EQ(slots[1].height, 32u);
        MwDepthStencilState const& depth = opaque->getDescription().depthStencil;
        // The write flag and the compare operation change together. After a pre-pass the depth
        // image is already filled, so the opaque draw only tests against it, with another
        // comparison than when it fills the image itself.
        EXPECT_EQ(depth.depthWriteEnable, c.prepass ? 0u : 1u);
        EXPECT_EQ(depth.depthCompareOp, c.prepass ? 2u : 3u);

        // Depth: cleared by whoever draws first; then opaque -> sky -> transparent for both images.
        ASSERT_EQ(node->clears.count(SimpleOpaqueRoutine::kColorSlot), 1u);
        // The clear value is a tagged one: kind 0 goes with the colour member and kind 1 with the
        // depth-stencil member, so the kind is checked before the member is read.
        mwGfx::MwClearValue const& colorClear = node->clears.at(SimpleOpaqueRoutine::kColorSlot);
        EXPECT_EQ(colorClear.kind, 0u);
        EXPECT_EQ(colorClear.color.float32[3], 1.0f);
        // After a pre-pass the opaque node must not clear depth, as that would wipe the values it
        // is about to test against. Without one it is the first to draw and clears to the far
        // value 1.0.
        if (c.prepass) {
            EXPECT_EQ(node->clears.count(SimpleOpaqueRoutine::kDepthSlot), 0u);
        } else {
            ASSERT_EQ(node->clears.count(SimpleOpaqueRoutine::kDepthSlot), 1u);
            EXPECT_EQ(node->clears.at(SimpleOpaqueRoutine::kDepthSlot).kind, 1u);
            EXPECT_EQ(node->clears.at(SimpleOpaqueRoutine::kDepthSlot).depthStencil.depth, 1.0f);
        }
        // The slot numbers cross over at the first hop. The opaque node has colour in 0 and depth
        // in 1, while the sky and transparent nodes have depth in 0 and colour in 1, so
        // "SimpleOpaqueRoutine:1 -> Sky routine:0" is the depth image.
        std::vector<std::string> expectedEdges = {
            "SimpleOpaqueRoutine:1 -> Sky routine:0",
            "SimpleOpaqueRoutine:0 -> Sky routine:1",
            "Sky routine:0 -> Transparent routine:0",
            "Sky routine:1 -> Transparent routine:1",
        };
        // The pre-pass adds one edge, from its only connected slot into the opaque depth slot,
        // which makes five edges instead of four.
        if (c.prepass) {
            expectedEdges.insert(expectedEdges.begin(), "ZPrePass:0 -> SimpleOpaqueRoutine:1");
        }
        std::vector<std::string> edges = compiledEdges();
        // Both lists are sorted, so the test checks which edges exist and not the order in which
        // the graph lists them.
        std::sort(edges.begin(), edges.end());
        std::sort(expectedEdges.begin(), expectedEdges.end());
        EXPECT_EQ(edges, expectedEdges);

        // The output is the transparent routine's colour image, handed over once as index 0.
        ASSERT_EQ(output.calls.size(), 1u);
        EXPECT_EQ(output.calls[0].first, 0u);
        // The transparent routine is the last stage, so its node holds the finished picture. An
        // opaque or sky node here would mean that later stages are missing from the output.
        EXPECT_EQ(output.calls[0].second.getNode().getBase(), transparent->getRenderNode());
        EXPECT_EQ(output.calls[0].second.getSlot(), TransparentRoutine::kColorSlot);

        // The light handler publishes the light data the lit routines read.
        ASSERT_NE(p.getLightHandler(), nullptr);
        EXPECT_EQ(p.getLightHandler()->getLightCapacity(), 256u);
        EXPECT_NE(p.getSharedDataSink().getSharedDataEntry<SinkSharedCommonLightData>(), nullptr);

        // Deinitialising inside the loop is needed before the next build. It also lets the test
        // see that the light handler is gone while the pipeline object itself still exists.
        pipeline->deinitialize();
        EXPECT_EQ(pipeline->getLightHandler(), nullptr);
        pipeline.reset();
        // The recorder outlives the pipeline. Without this the second case would find two calls
        // where exactly one is expected.
        output.calls.clear();
    }
}

// Covers how each estimate key reaches its routine. Without a key the opaque routine reserves 1024
// and the transparent one keeps its own default. A value of 0 or more is passed on unchanged, and
// a negative one becomes 0 with a message for each key.
TEST_F(SimplePipelineTest, DrawCallEstimateKeysSetTheRoutinesReservations) {
    struct Case {
        char const* name;
        Config config;
        std::uint64_t opaque;
        std::uint64_t transparent; // ~0: the routine's own default
        bool warns;
    };
    std::vector<Case> const cases = {
        {"no keys", {}, 1024, ~0ull, false},
        {"shipped map",
         {{"Opaque.DrawCallEstimates.Min", 0}, {"Transparent.DrawCallEstimates.Min", 0}},
         0,
         0,
         false},
        {"raised",
         {{"Opaque.DrawCallEstimates.Min", 5000}, {"Transparent.DrawCallEstimates.Min", 300}},
         5000,
         300,
         false},
        {"negative",
         {{"Opaque.DrawCallEstimates.Min", -1}, {"Transparent.DrawCallEstimates.Min", -2}},
         0,
         0,
         true},
    };
    // The default is read from a routine constructed directly with the same format, so the test
    // keeps holding when that default changes.
    std::uint64_t const transparentDefault =
        TransparentRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT).getSortedSet().drawCallEstimate;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture starts before build() because the message about a negative estimate is
        // logged while the pipeline is being built. The negative case sets both keys, hence two
        // messages; 0 is a valid estimate and gives none.
        LogCapture log;
        SimpleRenderPipeline& p = build(c.config);
        EXPECT_EQ(p.getRoutine<SimpleOpaqueRoutine>()->getMinimumDrawReservation(), c.opaque);
        EXPECT_EQ(p.getRoutine<TransparentRoutine>()->getSortedSet().drawCallEstimate,
                  c.transparent == ~0ull ? transparentDefault : c.transparent);
        // An estimate below zero would ask for an impossible reservation; it is taken as 0 and reported.
        EXPECT_EQ(log.count("a negative estimate is taken as 0"), c.warns ? 2u : 0u) << log.text();
        pipeline->deinitialize();
        pipeline.reset();
    }
}

// Offers one render set for each of eight render types and checks which ones a routine takes on.
// The pre-pass is switched on so that ZPREPASS sets have a routine as well.
TEST_F(SimplePipelineTest, OnlyPrepassOpaqueAndTransparentSetsReachARoutine) {
    SimpleRenderPipeline& p = build({{"SkipZPrepass", 0}});
    struct Type {
        char const* name;
        std::unique_ptr<RenderSet> set;
    };
    std::vector<Type> types;
    for (char const* name :
         {"ZPREPASS", "OPAQUE", "TRANSPARENT", "FOLIAGE", "TRANSLUCENT", "UI", "DEBUGDRAW", "SHADOWCASTER"}) {
        types.push_back({name, std::make_unique<RenderSet>(RenderSet::RenderSetData{}, 4)});
    }
    std::vector<RenderSet*> pointers;
    std::vector<RenderPipeline::RenderSetUpdate::Entry> entries;
    // The reservation is required for correctness: each entry stores the address of an element of
    // this vector, and a reallocation while it grows would leave the earlier entries dangling.
    pointers.reserve(types.size());
    for (Type& t : types) {
        pointers.push_back(t.set.get());
        // Each entry describes an array of one set, so a set can be followed through the update on
        // its own.
        entries.push_back({manager.getRenderTypeIDForName(t.name), &pointers.back(), 1});
    }
    RenderPipeline::RenderSetUpdate update;
    update.added = entries.data();
    update.addedCount = entries.size();
    p.updateRenderSets(update);

    // Counts the technique slots of a set that carry data. A routine that takes on a set attaches
    // its data there, so the count is 1 when one routine holds the set and 0 when none does.
    auto held = [](RenderSet& set) {
        std::uint64_t used = 0;
        for (auto const& slot : set.techniqueData) {
            used += slot.data != nullptr ? 1 : 0;
        }
        return used;
    };
    for (Type& t : types) {
        std::string const name = t.name;
        // The other five types go through the same update but must stay without data, because no
        // routine of this pipeline draws them.
        bool const drawn = name == "ZPREPASS" || name == "OPAQUE" || name == "TRANSPARENT";
        EXPECT_EQ(held(*t.set), drawn ? 1u : 0u) << name;
    }
    // The indices follow the list of names above: 0 is ZPREPASS and 1 is OPAQUE. A change to the
    // order of that list has to be repeated here.
    EXPECT_NE(p.getRoutine<SimpleOpaqueRoutine>()->getRenderSets().findHandle(types[1].set.get()), nullptr);
    EXPECT_NE(p.getRoutine<ZPrePassRoutine>()->getRenderSets().findHandle(types[0].set.get()), nullptr);

    // All eight sets are removed, including the five that no routine took, so removing an unknown
    // set has to be harmless. The removal also matters for lifetime: the sets die at the end of
    // this test, before TearDown deinitialises the pipeline that would still refer to them.
    RenderPipeline::RenderSetUpdate removal;
    removal.removed = entries.data();
    removal.removedCount = entries.size();
    p.updateRenderSets(removal);
    for (Type& t : types) {
        EXPECT_EQ(held(*t.set), 0u) << t.name;
    }
}

TEST_F(SimplePipelineTest, WithoutPipelineOutputNothingIsConnectedAndAnErrorIsLogged) {
    LogCapture log;
    // The set-up is written out here because build() gives every pipeline an output.
    executionPipeline = std::make_unique<mwGfx::_MwExecutionPipeline>(nullptr, 0, 3, nullptr);
    pipeline = std::make_unique<SimpleRenderPipeline>(64, 32, Config{});
    RenderPipelineInitializeContext context;
    context.executionPipeline = executionPipeline.get();
    context.renderer = &renderer;
    pipeline->initialize(context);
    pipeline->postInitialize();
    EXPECT_TRUE(log.contains("no pipeline output is set")) << log.text();
    // Now an output exists but the routine output passed in is empty, so there is no image to
    // connect. That must be reported without calling the recorder.
    pipeline->setRenderPipelineOutput(&output);
    pipeline->setupPipelineOutput({});
    EXPECT_TRUE(output.calls.empty());
    EXPECT_TRUE(log.contains("offers no colour image"));
}

// Reads back the light record as eight floats. By the expected values, floats 0 to 2 are the
// direction, 3 is zero, 4 to 6 are the intensity, and 7 stays 0.05 with or without a light.
TEST_F(SimplePipelineTest, OpaqueRoutineWritesTheFirstDirectionalLightEveryFrame) {
    LogCapture log; // the scene's effects and the sky's utility are absent here
    SimpleRenderPipeline& p = build({}, false);
    auto* opaque = p.getRoutine<SimpleOpaqueRoutine>();
    RenderUtility::DynamicMappableBuffer const& buffer = opaque->getLightBuffer();
    ASSERT_NE(buffer.buffer, nullptr);
    // 32 bytes are the eight floats that frameRecord copies; a change of the record's size has to
    // be made in both places.
    EXPECT_EQ(buffer.buffer->size, 32u);
    EXPECT_EQ(buffer.pool, p.getResourcePool());
    p.postInitialize();

    // Runs one update of the routine and copies what it wrote to slot 0 of the mapped buffer. The
    // fake keeps that memory readable, so no device is needed. The buffer has to be allocated
    // first, which is why postInitialize() runs before the first call.
    auto frameRecord = [&]() {
        RenderRoutineUpdateContext context;
        opaque->update(context);
        std::vector<float> floats(8);
        std::memcpy(floats.data(), fakegfx::state().mapSlot(buffer.buffer, 0), 32);
        return floats;
    };
    // No directional light yet: a light that adds nothing.
    EXPECT_EQ(frameRecord(), (std::vector<float>{0, -1, 0, 0, 0, 0, 0, 0.05f}));

    LightManager* lights = renderer.getLightManager();
    // The point light is created before the others, so a routine that took the first light of
    // whatever type would report intensity 7 and fail.
    Light* lamp = lights->createLight(Light::Point, false);
    lamp->setIntensity(glm::vec3(7.0f));
    Light* sun = lights->createLight(Light::Directional, false);
    // The direction already has length 1 (0.36 + 0.64), so the same numbers are expected back in
    // the record.
    sun->setDirection(glm::vec3(0.6f, -0.8f, 0.0f));
    sun->setIntensity(glm::vec3(3.0f, 2.0f, 1.0f));
    // A second directional light with a different intensity shows that the first one is used, and
    // that the two are not summed.
    Light* moon = lights->createLight(Light::Directional, false);
    moon->setIntensity(glm::vec3(0.1f));
    lights->update();
    EXPECT_EQ(frameRecord(), (std::vector<float>{0.6f, -0.8f, 0, 0, 3, 2, 1, 0.05f}));
    // The lights belong to the renderer's light manager and are given back while the renderer is
    // still running; TearDown shuts it down afterwards.
    lights->destroyLight(lamp);
    lights->destroyLight(sun);
    lights->destroyLight(moon);
}

// The buffer writes are complete after initialize() alone. Making the technique set itself also
// needs the effect, which is looked up in postInitialize(), so the two steps are checked one after
// the other.
TEST_F(SimplePipelineTest, OpaqueRoutineTechniqueSetBindsCommonDataAndLightBuffer) {
    SimpleRenderPipeline& p = build({}, false);
    auto* opaque = p.getRoutine<SimpleOpaqueRoutine>();
    std::vector<RenderUtility::DescriptorSetBufferUpdate> const& writes =
        opaque->getTechniqueSets().bufferUpdates;
    ASSERT_EQ(writes.size(), 2u);
    SinkSharedCommonTechniqueData const* common =
        p.getSharedDataSink().getSharedDataEntry<SinkSharedCommonTechniqueData>();
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(writes[0].binding, 0u);
    // Binding 0 is the buffer published in the shared data sink, not a copy owned by the routine,
    // so the routine sees the common data the pipeline keeps there.
    EXPECT_EQ(writes[0].buffer, common->buffer->buffer);
    EXPECT_EQ(writes[0].range, 292u);
    EXPECT_EQ(writes[1].binding, 1u);
    EXPECT_EQ(writes[1].buffer, opaque->getLightBuffer().buffer);
    EXPECT_EQ(writes[1].range, 32u);
    // Both buffers are bound as dynamic uniform buffers, so the write records offset 0 and not the
    // position of a particular frame.
    for (auto const& w : writes) {
        EXPECT_EQ(w.offset, 0u);
        EXPECT_EQ(w.descriptorType, std::uint32_t(mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER));
    }
    mwGfx::MwColorBlendAttachmentState const& blend =
        opaque->getDescription().colorBlendAttachmentStorage.at(0);
    EXPECT_EQ(blend.blendEnable, 1u);
    EXPECT_EQ(blend.srcColorBlendFactor, 6u);
    EXPECT_EQ(blend.dstColorBlendFactor, 7u);
    EXPECT_EQ(blend.srcAlphaBlendFactor, 1u);
    EXPECT_EQ(blend.dstAlphaBlendFactor, 1u);
    EXPECT_EQ(blend.colorWriteMask, 15u);

    // A scene without the routine's effect is reported by name; the routine then has no technique set.
    LogCapture log;
    // build() was told to skip this call so that it happens while the log is captured. The missing
    // effect is reported and leaves the list of sets empty, and the routine can still be taken
    // down normally.
    p.postInitialize();
    EXPECT_TRUE(log.contains("opaqueLitDefault")) << log.text();
    EXPECT_TRUE(opaque->getTechniqueSets().sets.empty());
}

TEST_F(SimplePipelineTest, OpaqueRoutineConnectsDepthAndColorOnly) {
    SimpleRenderPipeline& p = build({});
    auto* opaque = p.getRoutine<SimpleOpaqueRoutine>();
    struct Case {
        RenderRoutineDependencySemantic semantic;
        std::uint32_t index;
        std::int64_t slot; // -1: not handled
    };
    // Only the semantic decides the slot: depth gives 1 and colour gives 0. The index is ignored,
    // which the case with colour index 3 shows by expecting slot 0 as well.
    for (Case c : {Case{RenderRoutineDependencySemantic::Depth, 0, 1},
                   Case{RenderRoutineDependencySemantic::Color, 0, 0},
                   Case{RenderRoutineDependencySemantic::Color, 3, 0},
                   Case{RenderRoutineDependencySemantic::Normals, 0, -1},
                   Case{RenderRoutineDependencySemantic::LightData, 0, -1},
                   Case{RenderRoutineDependencySemantic::ShadowMap, 0, -1}}) {
        SCOPED_TRACE(static_cast<int>(c.semantic));
        LogCapture log;
        RenderRoutineOutput const out = opaque->getOutput({c.semantic, c.index});
        // An unsupported semantic gives an empty output and a message marked as fatal, yet the
        // call returns, so the test can go on to try the input side.
        if (c.slot < 0) {
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(log.contains("Case not handled in OpaqueRoutine::getOutputConnection", "[FATAL"))
                << log.text();
            // Both messages contain the shorter text counted below. Without clearing, the one from
            // getOutput would be counted too and the result would be 2.
            log.clear();
            opaque->setInput({c.semantic, c.index}, RenderRoutineInput(mwGfx::MwClearValue{}));
            EXPECT_EQ(log.count("Case not handled in OpaqueRoutine"), 1u) << log.text();
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].getNode().getBase(), opaque->getRenderNode());
            EXPECT_EQ(out[0].getSlot(), std::uint64_t(c.slot));
            EXPECT_EQ(out[0].getImageSubresource().mipLevel, 0u);
        }
    }
}

TEST_F(SimplePipelineTest, OpaqueRoutineSetUpFailsWithoutItsEffectOrTheTechniqueData) {
    // The routine's effect: set 0 with the two technique buffers.
    auto const makeEffect = [this] {
        // The two bindings have to match the two buffer writes of the routine, common data at 0
        // and the light record at 1. Being static, the table stays valid after the lambda has
        // returned.
        static const mwGfx::MwBindingDefinition set0[2] = {
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_FRAGMENT, 1, 0, 1},
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_FRAGMENT, 1, 1, 1}};
        std::uint64_t const counts[1] = {2};
        mwGfx::MwBindingDefinition const* sets[1] = {set0};
        // The name is what connects the effect to the routine, which asks the resource manager for
        // "opaqueLitDefault".
        SharedPtr<Effect> effect = manager.createEffect("opaqueLitDefault");
        effect->initialize(ShaderPipelineDefinition(), 1, counts, sets, nullptr, 0, 0);
        return effect;
    };
    struct Case {
        char const* what;
        bool effect;
        bool techniqueData;
        char const* error; // null: the set-up succeeds
    };
    for (Case const& c : {Case{"without its effect", false, true, "effect \"opaqueLitDefault\" not found"},
                          Case{"without the technique data", true, false, "the pipeline has no common technique data"},
                          Case{"with both", true, true, nullptr}}) {
        SCOPED_TRACE(c.what);
        // The handle keeps the effect alive for the whole case. In the first case it is empty, so
        // the lookup by name finds nothing.
        SharedPtr<Effect> effect = c.effect ? makeEffect() : SharedPtr<Effect>();
        SimpleRenderPipeline& p = build({}, false);
        // An empty sink plays the part of a pipeline that never published the common technique
        // data.
        SharedDataSink empty;
        SharedDataSink& sink = c.techniqueData ? p.getSharedDataSink() : empty;
        ResourcePool* pool = manager.createResourcePool(false);
        // The routine under test is a separate object beside the pipeline's own. That way it can
        // be given a chosen sink and its own resource pool, and only the execution pipeline,
        // renderer and shared data are borrowed from build().
        SimpleOpaqueRoutine opaque(false, mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, true);
        RenderRoutineInitContext context;
        context.renderer = &renderer;
        context.sharedDataSink = &sink;
        context.resourcePool = pool;
        context.executionPipeline = executionPipeline.get();
        context.commandGroup = mwCreateCommandGroup(executionPipeline.get(), "Opaque routine");
        context.renderWidth = 64;
        context.renderHeight = 32;
        // The capture starts after build(), so messages from setting up the surrounding pipeline
        // cannot satisfy or spoil the checks below.
        LogCapture log;
        opaque.initialize(context);
        // The pool is allocated between the two set-up steps: initialize() asks for the resources,
        // and postInitialize() works with them once they exist. The fixture's pipeline follows the
        // same order.
        pool->allocate();
        opaque.postInitialize(sink);
        EXPECT_EQ(opaque.hasSetupFailed(), c.error != nullptr) << log.text();
        if (c.error != nullptr) {
            EXPECT_TRUE(log.contains(std::string("SimpleOpaqueRoutine: ") + c.error, "[ERROR] ")) << log.text();
        } else {
            EXPECT_FALSE(log.contains("SimpleOpaqueRoutine")) << log.text();
        }
        // Taken down in reverse order of dependence: the routine before the pool that holds its
        // buffers, then the pipeline, then the effect handle. The pending resources are destroyed
        // last, so that an effect made for one case is not left for the next.
        opaque.deinitialize();
        manager.destroyResourcePool(pool);
        pipeline->deinitialize();
        pipeline.reset();
        effect.reset();
        manager.destroyPendingResources();
    }
}

} // namespace
