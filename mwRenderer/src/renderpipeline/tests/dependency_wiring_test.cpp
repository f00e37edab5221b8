// Dependency wiring: small routine graphs wired with the pipeline's defineDependency forms, compiled as
// frame graphs without a device, and checked for the resources the connected slots share, the order of
// their nodes, the clears the target nodes receive and the errors of connections that cannot be made.

#include "PipelineTestSupport.h"

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <functional>
#include <memory>

// Wires fake routines together and compares the compiled frame graph with tables of expected
// sharing, separation, clears and errors. A parameterised test builds the same routines for each
// case, initialises the pipeline, runs the case's wiring, checks log and clears, then compiles and
// compares resources, since resources are read only from a compiled graph. Further tests look at
// the inputs a routine receives, the handles made from subresources and the default output. The
// manager pointer is shared state that must be set before a pipeline is initialised and nulled
// before the manager goes away.
mwRenderer::RenderResourceManager* mwRenderer::getRendererResourceManager(Renderer* renderer) {
    return renderer != nullptr ? pipelinetest::testManager() : nullptr;
}

namespace {

using namespace pipelinetest;
using mwRenderer::RenderRoutineDependencyDefinition;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

// These identifiers, not the routines' display names, appear in the wiring errors, so the expected
// texts further down depend on their spelling.
char const* const kDepthPassId = "FakeDepthPass";
char const* const kOpaqueId = "FakeOpaque";
char const* const kPostId = "FakePost";
char const* const kCullerId = "FakeCuller";
char const* const kLitId = "FakeLit";
char const* const kShadowId = "FakeShadow";

constexpr std::uint32_t kDepthFormat = 93;
constexpr std::uint32_t kColorFormat = 41;

// The values index the routine array and say nothing about execution order; RoutineCount must stay
// last because it gives the array its size.
enum RoutineIndex { DepthPass, Opaque, Post, Culler, Lit, Shadow, RoutineCount };

using Routines = std::array<FakeRoutine*, RoutineCount>;

// The same six routines in every case: a depth pass, an opaque pass, a post pass with two colour inputs,
// a compute light culler, a lit pass with light-data and shadow-map inputs, and a shadow pass with three
// shadow textures.
Routines makeRoutines() {
    Routines r{};
    r[DepthPass] = new FakeRoutine("depthPass", kDepthPassId);
    r[DepthPass]->slots = {imageSlot("depthPass depth", kDepthFormat)};
    // An input entry holds semantic and index, then the slot, then how the slot takes what it
    // receives. Depth uses slot 0 for input and output alike, so a target passed in is also the
    // one passed on.
    r[DepthPass]->inputs = {{{Sem::Depth, 0}, 0, InputMode::Image}};
    r[DepthPass]->outputs = {{{Sem::Depth, 0}, {0}}};

    r[Opaque] = new FakeRoutine("opaque", kOpaqueId);
    r[Opaque]->slots = {imageSlot("opaque depth", kDepthFormat), imageSlot("opaque color", kColorFormat),
                        imageSlot("opaque normals")};
    r[Opaque]->inputs = {{{Sem::Depth, 0}, 0, InputMode::Image}, {{Sem::Color, 0}, 1, InputMode::Image}};
    // Normals are offered as an output but not accepted as an input, so nothing can be wired into
    // slot 2.
    r[Opaque]->outputs = {{{Sem::Depth, 0}, {0}}, {{Sem::Color, 0}, {1}}, {{Sem::Normals, 0}, {2}}};

    r[Post] = new FakeRoutine("post", kPostId);
    r[Post]->slots = {imageSlot("post output"), imageSlot("post input 0", kColorFormat),
                      imageSlot("post input 1", kColorFormat)};
    // Semantic index and slot differ here: Color 0 as an input is slot 1, because slot 0 is the
    // output, which is also called Color 0.
    r[Post]->inputs = {{{Sem::Color, 0}, 1, InputMode::Image}, {{Sem::Color, 1}, 2, InputMode::Image}};
    r[Post]->outputs = {{{Sem::Color, 0}, {0}}};

    r[Culler] = new FakeRoutine("culler", kCullerId);
    // The node kind decides how subresources of this routine describe their node: Compute here,
    // Render for the shadow pass.
    r[Culler]->nodeKind = mwGfx::kComputeNodeType;
    r[Culler]->slots = {bufferSlot("Light Tile Data", 1040)};
    r[Culler]->outputs = {{{Sem::LightData, 0}, {0}}};

    r[Lit] = new FakeRoutine("lit", kLitId);
    r[Lit]->slots = {imageSlot("lit color", kColorFormat), bufferSlot("Light data input", 1040),
                     imageSlot("Shadow map input", kDepthFormat, 3)};
    // The three inputs cover the three modes: a single image, a buffer, and a texture array that
    // takes one producer image per layer.
    r[Lit]->inputs = {{{Sem::Color, 0}, 0, InputMode::Image},
                      {{Sem::LightData, 0}, 1, InputMode::Buffer},
                      {{Sem::ShadowMap, 0}, 2, InputMode::TextureArray}};

    r[Shadow] = new FakeRoutine("shadow", kShadowId);
    r[Shadow]->slots = {imageSlot("shadow 0", kDepthFormat), imageSlot("shadow 1", kDepthFormat),
                        imageSlot("shadow 2", kDepthFormat)};
    // One output with three slots: asking for ShadowMap 0 yields three subresources, in this
    // order, and the order later decides the array layer.
    r[Shadow]->outputs = {{{Sem::ShadowMap, 0}, {0, 1, 2}}};
    return r;
}

// The consumer's slot uses the producer's resource (at the producer's layer) and runs after it.
struct Shared {
    RoutineIndex producer;
    std::uint64_t producerSlot;
    RoutineIndex consumer;
    std::uint64_t consumerSlot;
    std::uint32_t layer;
};

// Two slots that must end on different resources after compilation, which shows that a wiring call
// connected no more than it should.
struct Separate {
    RoutineIndex a;
    std::uint64_t aSlot;
    RoutineIndex b;
    std::uint64_t bSlot;
};

struct ExpectedClear {
    RoutineIndex routine;
    std::uint64_t slot;
    std::uint32_t kind; // 0 colour, 1 depth-stencil
    float value;        // depth, or the red component
};

// One wiring scenario with its expected outcome. An empty error list is itself an expectation: the
// wiring must then log no error at all.
struct WiringCase {
    const char* name;
    // Runs after the pipeline is initialised, because dependencies are made between nodes that
    // must exist by then.
    std::function<void(TestPipeline&, Routines const&)> wire;
    std::vector<Shared> shared;
    std::vector<Separate> separate;
    std::vector<ExpectedClear> clears;
    std::vector<std::string> errors; // texts of error or fatal-error lines
    // When false, the test ends after checking the compile error, so shared and separate entries
    // of such a case would not be looked at.
    bool compiles = true;
};

// GoogleTest finds this by argument-dependent look-up and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(WiringCase const& c, std::ostream* os) {
    *os << c.name;
}

class DependencyWiringTest : public ::testing::TestWithParam<WiringCase> {
protected:
    // The manager is made here, after the fake member exists, because it is built from the fake's
    // state.
    void SetUp() override {
        events().clear();
        manager = std::make_unique<mwRenderer::RenderResourceManager>(fakegfx::state().manager());
        testManager() = manager.get();
    }
    void TearDown() override { testManager() = nullptr; }

    // Declared before the manager so that it is destroyed after it.
    fakegfx::Scope fake;
    std::unique_ptr<mwRenderer::RenderResourceManager> manager;
};

bool isImageSlot(FakeRoutine const* routine, std::uint64_t slot) {
    return routine->slots[slot].resourceType == mwGfx::kFrameGraphImageSlot;
}

// Meaningful only once compileGraph has run. The slot's declared type picks the accessor, since
// image and buffer subresources are read through different calls.
std::uint64_t resourceOf(FakeRoutine const* routine, std::uint64_t slot) {
    mwGfx::FrameGraphNode const* node = routine->node->frameGraphNode;
    return isImageSlot(routine, slot) ? node->getImageSubresource(slot)->resource
                                      : node->getBufferSubresource(slot)->resource;
}

TEST_P(DependencyWiringTest, ConnectsSlotsAsDeclared) {
    WiringCase const& c = GetParam();
    Routines const r = makeRoutines();
    mwGfx::_MwExecutionPipeline executionPipeline(nullptr, 0, 3, nullptr);
    TestPipeline pipeline(64, 32, [&](TestPipeline& p) {
        // The groups together hold all six routines, so each has a node even when a case wires
        // only two of them; the clear count below visits every node.
        mwRenderer::RenderRoutine* first[] = {r[Shadow], r[Culler], r[DepthPass]};
        p.addPipelineStageGroup("First", 3, first);
        mwRenderer::RenderRoutine* second[] = {r[Opaque], r[Lit], r[Post]};
        p.addPipelineStageGroup("Second", 3, second);
    });
    mwRenderer::RenderPipelineInitializeContext context{&executionPipeline, fakeRenderer()};
    pipeline.initialize(context);

    // Capture starts after initialisation, so the checks see only what wiring and compilation log.
    LogCapture log;
    c.wire(pipeline, r);
    for (std::string const& error : c.errors) {
        EXPECT_TRUE(log.contains(error)) << "missing \"" << error << "\" in:\n" << log.text();
    }
    // The cycle case passes here as well: its wiring calls are valid one by one, and the error
    // appears only when the graph is compiled.
    if (c.errors.empty()) {
        EXPECT_FALSE(log.contains("[ERROR] ") || log.contains("[FATAL ERROR] ")) << log.text();
    }

    for (ExpectedClear const& clear : c.clears) {
        auto const& clears = r[clear.routine]->node->clears;
        // Clears are kept as pairs of slot and value, so the entry is searched by slot and the
        // order of the wiring calls does not matter.
        auto found =
            std::find_if(clears.begin(), clears.end(), [&](auto const& e) { return e.first == clear.slot; });
        ASSERT_NE(found, clears.end()) << r[clear.routine]->name << " slot " << clear.slot << " has no clear";
        EXPECT_EQ(found->second.kind, clear.kind);
        // The kind says which member of the clear value was filled, so the depth is read for kind
        // 1 and the red component otherwise.
        float const value =
            clear.kind == 1 ? found->second.depthStencil.depth : found->second.color.float32[0];
        EXPECT_EQ(value, clear.value);
    }
    // The total over all routines catches clears nobody asked for. A case that expects none, such
    // as a clear sent to an input that does not exist, must leave every node's list empty.
    std::uint64_t clearCount = 0;
    for (FakeRoutine const* routine : r) {
        clearCount += routine->node->clears.size();
    }
    EXPECT_EQ(clearCount, c.clears.size());

    // Fatal on mismatch, because the checks that follow read resources which a failed compilation
    // does not provide.
    ASSERT_EQ(executionPipeline.compileGraph(), c.compiles) << log.text();
    if (!c.compiles) {
        // The compiler's error names the nodes on the cycle.
        EXPECT_TRUE(log.contains("cycle", "[ERROR] ") && log.contains("opaque") && log.contains("post")) << log.text();
        // The early return has to release the pipeline itself, as the release at the end of the
        // test is skipped.
        pipeline.deinitialize();
        return;
    }
    for (Shared const& s : c.shared) {
        FakeRoutine const* producer = r[s.producer];
        FakeRoutine const* consumer = r[s.consumer];
        SCOPED_TRACE(producer->name + " slot " + std::to_string(s.producerSlot) + " -> " + consumer->name +
                     " slot " + std::to_string(s.consumerSlot));
        EXPECT_EQ(resourceOf(producer, s.producerSlot), resourceOf(consumer, s.consumerSlot));
        // Equal resources alone would not show the direction of the edge; the strictly smaller
        // index shows that the producer comes first.
        EXPECT_LT(producer->node->frameGraphNode->index, consumer->node->frameGraphNode->index);
        if (isImageSlot(producer, s.producerSlot)) {
            // The layer is checked on the producer's side: shadow texture 1 writes layer 1 of the
            // array which the lit pass reads as a whole.
            EXPECT_EQ(producer->node->frameGraphNode->getImageSubresource(s.producerSlot)->baseLayer,
                      s.layer);
        }
    }
    for (Separate const& s : c.separate) {
        EXPECT_NE(resourceOf(r[s.a], s.aSlot), resourceOf(r[s.b], s.bSlot))
            << r[s.a]->name << " slot " << s.aSlot << " / " << r[s.b]->name << " slot " << s.bSlot;
    }
    pipeline.deinitialize();
}

// Depth 1.0 is the far plane in the 0..1 depth range, and stencil is 0.
mwGfx::MwClearValue depthClear() {
    return mwCreateDepthStencilClear(1.0f, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, DependencyWiringTest,
    ::testing::Values(
        WiringCase{"ClearIntoRoutine",
                   [](TestPipeline& p, Routines const& r) {
                       // The two calls use different forms for the same kind of target, semantic
                       // with index and a definition record. No edge is made, so the opaque depth
                       // stays apart from the depth pass's.
                       p.defineDependency(depthClear(), r[Opaque], Sem::Depth, 0);
                       p.defineDependency(mwCreateColorClearFloat(0.25f, 0, 0, 1), r[Opaque],
                                          RenderRoutineDependencyDefinition{Sem::Color, 0});
                   },
                   {},
                   {{Opaque, 0, DepthPass, 0}},
                   {{Opaque, 0, 1, 1.0f}, {Opaque, 1, 0, 0.25f}},
                   {}},
        WiringCase{"RoutineIntoRoutine",
                   [](TestPipeline& p, Routines const& r) {
                       p.defineDependency(depthClear(), r[DepthPass], Sem::Depth, 0);
                       // Only the first pass in the chain is cleared. The opaque pass receives its
                       // contents through the edge, and the clear count proves that it gets no
                       // clear of its own.
                       p.defineDependency(r[DepthPass], Sem::Depth, r[Opaque], Sem::Depth);
                       // Without indices the first output meets the first input: colour arrives in
                       // post slot 1, while slot 2 keeps a resource of its own.
                       p.defineDependency(r[Opaque], Sem::Color, r[Post], Sem::Color);
                   },
                   {{DepthPass, 0, Opaque, 0, 0}, {Opaque, 1, Post, 1, 0}},
                   {{Opaque, 1, Post, 2}},
                   {{DepthPass, 0, 1, 1.0f}},
                   {}},
        WiringCase{"ExplicitIndices",
                   [](TestPipeline& p, Routines const& r) {
                       // The inputs are filled crosswise: opaque slot 1 goes to post slot 2, and
                       // normals from slot 2 go to post slot 1. Source and target semantics need
                       // not match.
                       p.defineDependency(r[Opaque], Sem::Color, 0, r[Post], Sem::Color, 1);
                       p.defineDependency(r[Opaque], Sem::Normals, 0, r[Post], Sem::Color, 0);
                   },
                   {{Opaque, 1, Post, 2, 0}, {Opaque, 2, Post, 1, 0}},
                   {{Opaque, 1, Post, 1}},
                   {},
                   {}},
        WiringCase{"BufferIntoComputeFedSlot",
                   [](TestPipeline& p, Routines const& r) {
                       p.defineDependency(r[Culler], Sem::LightData, r[Lit], Sem::LightData);
                   },
                   {{Culler, 0, Lit, 1, 0}},
                   {},
                   {},
                   {}},
        WiringCase{"ShadowMapsIntoTextureArrayLayers",
                   [](TestPipeline& p, Routines const& r) {
                       // Three subresources meet one array input, so producer slot i becomes layer
                       // i of the lit pass's slot 2.
                       p.defineDependency(r[Shadow], Sem::ShadowMap, r[Lit], Sem::ShadowMap);
                   },
                   {{Shadow, 0, Lit, 2, 0}, {Shadow, 1, Lit, 2, 1}, {Shadow, 2, Lit, 2, 2}},
                   {},
                   {},
                   {}},
        WiringCase{"SingleEdgeInputTakesOnlyTheFirstSubresource",
                   [](TestPipeline& p, Routines const& r) {
                       // The same three-part output meets an input in single-image mode: shadow 0
                       // is connected, while shadows 1 and 2 keep separate resources.
                       p.defineDependency(r[Shadow], Sem::ShadowMap, r[Opaque], Sem::Depth);
                   },
                   {{Shadow, 0, Opaque, 0, 0}},
                   {{Shadow, 1, Opaque, 0}, {Shadow, 2, Opaque, 0}},
                   {},
                   {}},
        WiringCase{
            "SourceOffersNothing",
            [](TestPipeline& p, Routines const& r) {
                // The post pass has no Depth output. The target is still handed an empty list, so
                // three messages follow from one call, yet no edge is made and the graph compiles.
                p.defineDependency(r[Post], Sem::Depth, r[Opaque], Sem::Depth);
            },
            {},
            {{Post, 0, Opaque, 0}},
            {},
            {"[FATAL ERROR] Case not handled: FakePost::getOutput for semantic Depth",
             "FakePost offers nothing for Depth[0]; input Depth[0] of FakeOpaque receives an empty list",
             "createEdgeOrSetImageClear: no subresource to connect to slot 0 (\"opaque depth\") of node "
             "\"opaque\""}},
        WiringCase{"TargetDoesNotTakeTheSemantic",
                   [](TestPipeline& p, Routines const& r) {
                       // The target refuses before an edge exists, so naming the opaque pass as
                       // both source and target creates no cycle. The second call shows the same
                       // refusal for a clear value.
                       p.defineDependency(r[Opaque], Sem::Color, r[Opaque], Sem::AlbedoMetalness);
                       p.defineDependency(depthClear(), r[Post], Sem::Depth, 0);
                   },
                   {},
                   {},
                   {},
                   {"Case not handled: FakeOpaque::setInput for semantic AlbedoMetalness",
                    "Case not handled: FakePost::setInput for semantic Depth"}},
        WiringCase{"CycleAmongRoutinesFailsCompilation",
                   [](TestPipeline& p, Routines const& r) {
                       p.defineDependency(r[Opaque], Sem::Color, r[Post], Sem::Color);
                       // Closes the loop: opaque colour feeds post, and post's output feeds the
                       // opaque colour input, so neither node can come first.
                       p.defineDependency(r[Post], Sem::Color, r[Opaque], Sem::Color);
                   },
                   {},
                   {},
                   {},
                   {},
                   false}),
    [](::testing::TestParamInfo<WiringCase> const& info) { return std::string(info.param.name); });

TEST(DependencyWiringRecords, EveryInputReceivesAllSubresourcesOfTheOutput) {
    fakegfx::Scope fake;
    auto manager = std::make_unique<mwRenderer::RenderResourceManager>(fakegfx::state().manager());
    testManager() = manager.get();
    Routines const r = makeRoutines();
    mwGfx::_MwExecutionPipeline executionPipeline(nullptr, 0, 3, nullptr);
    TestPipeline pipeline(64, 32, [&](TestPipeline& p) {
        mwRenderer::RenderRoutine* all[] = {r[DepthPass], r[Opaque], r[Post], r[Culler], r[Lit], r[Shadow]};
        p.addPipelineStageGroup("All", RoutineCount, all);
    });
    mwRenderer::RenderPipelineInitializeContext context{&executionPipeline, fakeRenderer()};
    pipeline.initialize(context);

    // The received inputs are recorded in call order, which the indices 0, 1 and 2 below rely on.
    pipeline.defineDependency(r[Shadow], Sem::ShadowMap, r[Lit], Sem::ShadowMap);
    pipeline.defineDependency(r[Culler], Sem::LightData, r[Lit], Sem::LightData);
    pipeline.defineDependency(mwCreateColorClearFloat(0, 0, 0, 1), r[Lit], Sem::Color, 0);

    std::vector<ReceivedInput> const& got = r[Lit]->received;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].definition.semantic, Sem::ShadowMap);
    EXPECT_EQ(got[0].kind, mwRenderer::RenderRoutineInput::SubresourceList);
    ASSERT_EQ(got[0].subresources.size(), 3u);
    // The order of the list is part of the contract, because a texture-array input derives its
    // layers from it.
    for (std::uint64_t i = 0; i < 3; ++i) {
        mwRenderer::NodeSubresource const& s = got[0].subresources[i];
        EXPECT_EQ(s.getNode().getBase(), r[Shadow]->node);
        EXPECT_EQ(s.getNode().getType(), mwRenderer::Node::Render);
        EXPECT_EQ(s.getSlot(), i);
        EXPECT_EQ(s.getResourceType(), mwRenderer::NodeSubresource::ImageResource);
    }
    ASSERT_EQ(got[1].subresources.size(), 1u);
    EXPECT_EQ(got[1].subresources[0].getNode().getType(), mwRenderer::Node::Compute);
    EXPECT_EQ(got[1].subresources[0].getResourceType(), mwRenderer::NodeSubresource::BufferResource);
    // The range covers the whole buffer slot, whose declared size is 1040 bytes.
    EXPECT_EQ(got[1].subresources[0].getBufferRange().size, 1040u);
    EXPECT_EQ(got[2].kind, mwRenderer::RenderRoutineInput::ClearValue);
    // A clear value has no producer, so consumers must look at the kind before they read the list.
    EXPECT_TRUE(got[2].subresources.empty());
    pipeline.deinitialize();
    // The manager is a local here, so the shared pointer must not outlive it; the pipeline is
    // released first, while the pointer is still valid.
    testManager() = nullptr;
}

TEST(DependencyWiringHandles, SubresourceHandlesNameOneLayerAndLevelOrTheByteRange) {
    mwGfx::_MwExecutionPipeline executionPipeline(nullptr, 0, 3, nullptr);
    mwGfx::MwCommandGroup* group = mwCreateCommandGroup(&executionPipeline, "group");
    mwGfx::FrameGraphResourceDefinition const slots[] = {imageSlot("image", 3, 4), bufferSlot("buffer", 256)};
    FakeNode* node = group->createNode<FakeNode>("node", slots, 2);

    // The pair is layer, then level: {2, 3} becomes base layer 2 and base level 3, each with a
    // count of 1, although the slot declares 4 layers.
    mwGfx::_MwNodeConnectionMetal const image = mwRenderer::getNodeSubresourceHandle(
        mwRenderer::NodeSubresource(mwRenderer::Node(node), 0, mwRenderer::ImageSubresource{2, 3}));
    EXPECT_EQ(image.node, node);
    EXPECT_EQ(image.slot, 0u);
    EXPECT_EQ(image.range.isImage, 1u);
    EXPECT_EQ(image.range.baseLayer, 2u);
    EXPECT_EQ(image.range.layerCount, 1u);
    EXPECT_EQ(image.range.baseMip, 3u);
    EXPECT_EQ(image.range.mipCount, 1u);

    // The pair is offset, then size, in bytes: {64, 128} covers bytes 64 to 191 of the 256-byte
    // slot and passes through unchanged.
    mwGfx::_MwNodeConnectionMetal const buffer = mwRenderer::getNodeSubresourceHandle(
        mwRenderer::NodeSubresource(mwRenderer::Node(node), 1, mwRenderer::BufferRange{64, 128}));
    EXPECT_EQ(buffer.slot, 1u);
    EXPECT_EQ(buffer.range.isImage, 0u);
    EXPECT_EQ(buffer.range.offset, 64u);
    EXPECT_EQ(buffer.range.size, 128u);

    // Clears of the whole slot reach the node.
    mwRenderer::setNodeBufferResourceClear(&executionPipeline, node, 1, mwCreateColorClearFloat(0, 0, 0, 0));
    mwRenderer::setNodeImageResourceClear(&executionPipeline, node, 0, mwCreateColorClearFloat(1, 0, 0, 0));
    ASSERT_EQ(node->clears.size(), 2u);
    // Entries keep the order of the calls, not of the slots: the buffer in slot 1 was cleared
    // first.
    EXPECT_EQ(node->clears[0].first, 1u);
    EXPECT_EQ(node->clears[1].first, 0u);
    EXPECT_EQ(node->clears[1].second.color.float32[0], 1.0f);
}

TEST(DependencyWiringOutput, DefaultOutputConnectsTheFinalImageToTheNodeSlot) {
    mwGfx::_MwExecutionPipeline executionPipeline(nullptr, 0, 3, nullptr);
    mwGfx::AuxiliaryNodeMetal output;
    // The output node declares its image itself, in the same format as the producer's slot that
    // will be connected to it.
    output.getRequiredResources().push_back(imageSlot("presented", 3));
    mwRenderer::RenderPipelineDefaultOutput pipelineOutput(&output);

    mwGfx::MwCommandGroup* group = mwCreateCommandGroup(&executionPipeline, "group");
    mwGfx::FrameGraphResourceDefinition const slots[] = {imageSlot("final", 3)};
    FakeNode* node = group->createNode<FakeNode>("final", slots, 1);

    {
        // Until initialize has supplied an execution pipeline, the call logs an error; the scope
        // ends this capture before the valid attempt.
        LogCapture log;
        pipelineOutput.setRenderPipelineOutput(
            0, mwRenderer::NodeSubresource(mwRenderer::Node(node), 0, mwRenderer::ImageSubresource{0, 0}));
        EXPECT_TRUE(log.contains("before the output was initialised", "[ERROR] ")) << log.text();
    }
    // Also registers the output node with the execution pipeline, without which the compiler would
    // not know the node.
    pipelineOutput.initialize(&executionPipeline);
    EXPECT_EQ(executionPipeline.getAuxiliaryNodes(), (std::vector<mwGfx::AuxiliaryNodeMetal*>{&output}));
    pipelineOutput.setRenderPipelineOutput(
        0, mwRenderer::NodeSubresource(mwRenderer::Node(node), 0, mwRenderer::ImageSubresource{0, 0}));
    mwRenderer::Node const auxiliary(&output);
    EXPECT_EQ(auxiliary.getType(), mwRenderer::Node::Auxiliary);

    ASSERT_TRUE(executionPipeline.compileGraph());
    EXPECT_EQ(node->frameGraphNode->getImageSubresource(0)->resource,
              output.frameGraphNode->getImageSubresource(0)->resource);
    // The image must be finished before it is handed over, so the producing node precedes the
    // output node.
    EXPECT_LT(node->frameGraphNode->index, output.frameGraphNode->index);
}

} // namespace
