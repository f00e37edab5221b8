// Execution-pipeline compilation without a device: submit-group merging, fence wiring (with token fences
// made here), slot tables, clears, command-buffer failure reports and node ownership.

#include "gfx/AuxiliaryNode.h"
#include "gfx/BaseNode.h"
#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/RenderNode.h"
#include "gfx/Resources.h"

#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace mwGfx;

namespace {

// A fence that is only an identity: the pipeline never looks inside one.
struct TokenFence : mtl::Fence {};

// adopt() takes over the reference that new creates, so a fresh fence has a retain count of 1.
// FenceListsFollowTheFrameCount relies on this when it expects 2 after one further copy.
mtl::Ref<mtl::Fence> newTokenFence() {
    return mtl::Ref<mtl::Fence>::adopt(new TokenFence());
}

// The position in the list is the frame slot. Each entry is a separate object because the tests
// tell slots apart by comparing fence identity alone.
std::vector<mtl::Ref<mtl::Fence>> transferFences(std::uint64_t n) {
    std::vector<mtl::Ref<mtl::Fence>> fences;
    for (std::uint64_t i = 0; i < n; ++i) {
        fences.push_back(newTokenFence());
    }
    return fences;
}

// Counted up by ~TestNode in whichever test runs, so a test that reads it has to reset it first
// and must destroy its pipeline before it checks the total.
int g_nodesDeleted = 0;

// A group node of a chosen kind that records what the pipeline does to it.
class TestNode : public _MetalBaseNode {
public:
    TestNode(MwCommandGroup* group, FrameGraphNode* node) : _MetalBaseNode(node), group(group) {}
    ~TestNode() override { ++g_nodesDeleted; }
    // The kind comes from a field rather than a constant, so a test can change it on a node that
    // already exists; ClearsReachRenderAndComputeNodesOnly does this after createNode.
    std::uint32_t getType() const override { return type; }
    void frameStart(MwFrameStartParams const&) override {}
    // Only the slot number is kept, since the tests ask whether a clear arrived and not which
    // value it carried.
    void setClear(std::uint64_t slot, MwClearValue const&) override { clearedSlots.push_back(slot); }

    MwCommandGroup* group;
    std::uint32_t type = kComputeNodeType;
    std::vector<std::uint64_t> clearedSlots;
};

// Write access makes this the producing end of an edge, just as the read access in bufferIn()
// makes that the consuming end.
FrameGraphResourceDefinition bufferOut(std::uint64_t size = 64) {
    return createBufferDefinition("out", MW_SHADER_STAGE_COMPUTE, MW_ACCESS_WRITE, MW_BUFFER_USAGE_STORAGE,
                                  size);
}

FrameGraphResourceDefinition bufferIn() {
    return createBufferDefinition("in", MW_SHADER_STAGE_COMPUTE, MW_ACCESS_READ, MW_BUFFER_USAGE_STORAGE, 0);
}

// This count has to agree in three places: the pipeline's constructor, the length of the transfer
// fence list, and the number of command buffers expected in each submit group.
constexpr std::uint64_t kFrames = 3;

// A pipeline without a device, built from a layout: the group of each node in creation order (which is
// also the execution order, since every edge runs from an earlier node to a later one), and edges by node.
// Every node has one output buffer slot (slot 0) and one input slot per incoming edge (slots 1, 2, ...).
struct Fixture {
    // Each layout character is one decimal digit naming a group, so there can be at most ten
    // groups and groupCount must be above the highest digit used. "0101" with 2 groups puts n0 and
    // n2 in group 0, n1 and n3 in group 1. A groupCount larger than the digits need leaves groups
    // without nodes, which two merge cases use.
    explicit Fixture(std::string const& layout, std::uint64_t groupCount,
                     std::vector<std::pair<int, int>> const& edges = {})
        : pipeline(nullptr, 0, kFrames, nullptr) {
        for (std::uint64_t g = 0; g < groupCount; ++g) {
            groups.push_back(pipeline.createCommandGroup());
        }
        // Incoming edges are counted before any node is made, because createNode takes the whole
        // slot list at once. With edges {6,7}, {5,7} and {2,4}, n7 gets two inputs and so three
        // slots, n4 gets one input, and the others keep just their output.
        std::vector<int> inputs(layout.size(), 0);
        for (auto const& e : edges) {
            ++inputs[e.second];
        }
        for (std::size_t i = 0; i < layout.size(); ++i) {
            std::vector<FrameGraphResourceDefinition> slots{bufferOut()};
            for (int k = 0; k < inputs[i]; ++k) {
                slots.push_back(bufferIn());
            }
            std::string const name = "n" + std::to_string(i);
            nodes.push_back(
                groups[layout[i] - '0']->createNode<TestNode>(name.c_str(), slots.data(), slots.size()));
        }
        // Counting starts at 1 because slot 0 is the output. Edges take a node's inputs in list
        // order: of {6,7} and {5,7}, the first joins n6 to slot 1 of n7 and the second joins n5 to
        // slot 2.
        std::vector<int> nextInput(layout.size(), 1);
        for (auto const& e : edges) {
            pipeline.createNodeEdge(nodes[e.first]->getNodeResourceSlot(0),
                                    nodes[e.second]->getNodeResourceSlot(nextInput[e.second]++));
        }
    }

    // The device-free steps of compile(); false when one of them fails.
    bool compile() {
        // The graph has to come first: fences are made per edge of the processed graph, and the
        // submit groups are checked against those same edges. It returns false on a second call,
        // which ends this function before any fence is assigned again.
        if (!pipeline.compileGraph()) {
            return false;
        }
        pipeline.assignFences(transfer, newTokenFence);
        return pipeline.buildSubmitGroups();
    }

    // A group the fixture did not create gives the largest 64-bit value. No expected list holds
    // that number, so a stray group shows up as a failed comparison instead of passing for group
    // 0.
    std::uint64_t groupIndex(MwCommandGroup const* group) const {
        for (std::uint64_t g = 0; g < groups.size(); ++g) {
            if (groups[g] == group) {
                return g;
            }
        }
        return ~0ull;
    }

    _MwExecutionPipeline pipeline;
    // These pointers are borrowed, and so are those in nodes: the nodes are deleted when the
    // pipeline goes, so neither list may be used after that.
    std::vector<MwCommandGroup*> groups;
    std::vector<TestNode*> nodes;
    // One fence per frame slot. The list keeps a reference to each, so the fences stay valid
    // however the pipeline stores them.
    std::vector<mtl::Ref<mtl::Fence>> transfer = transferFences(kFrames);
};

// Positions are frame graph indices. In a Fixture they equal the creation numbers of the nodes,
// which is why the expected lists can be read straight off the layout string.
struct ExpectedSubmitGroup {
    std::vector<std::uint64_t> positions;     // of its nodes, in encoding order
    std::vector<std::uint64_t> commandGroups; // in callback order
};

struct MergeCase {
    const char* name;
    const char* layout;
    std::uint64_t groupCount;
    // Pairs of producer and consumer by creation number, the producer always being the lower one.
    // The fixture's claim that creation order equals execution order depends on this.
    std::vector<std::pair<int, int>> edges;
    // In queue order: the entry at index 0 is submitted first.
    std::vector<ExpectedSubmitGroup> expected;
};

// A command group covers the range from its lowest to its highest position. A later created group
// whose range lies inside an earlier one joins it. Ranges that merely overlap stay apart unless an
// edge would make a submit group wait for one behind it in the queue. In "001211" the ranges are
// G0 [0,1], G1 [2,5] and G2 [3,3], so G2 joins G1 and two submit groups remain.
TEST(SubmitGroups, MergeAndOrder) {
    // Edge traces: in "0101" G0 holds 0 and 2, G1 holds 1 and 3. Edge {1,2} makes G0, which goes
    // first, wait for G1, so they merge. In "012012" edge {1,3} merges G0 with G1, and then {2,4}
    // makes that merged group wait for G2, so G2 joins too. A group without nodes acts as if it
    // ended at 0: it joins [0,1] but not [0,0], and then sorts last.
    std::vector<MergeCase> const cases = {
        {"disjoint ranges", "0011", 2, {}, {{{0, 1}, {0}}, {{2, 3}, {1}}}},
        {"nested range joins (G2 [3,3] inside G1 [2,5])",
         "001211",
         3,
         {},
         {{{0, 1}, {0}}, {{2, 3, 4, 5}, {1, 2}}}},
        {"three levels of nesting join the outermost",
         "0122210",
         3,
         {},
         {{{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}}}},
        {"overlapping ranges [0,2] and [1,3] stay apart", "0101", 2, {}, {{{0, 2}, {0}}, {{1, 3}, {1}}}},
        {"one node inside another group's range joins it", "0010", 2, {}, {{{0, 1, 2, 3}, {0, 1}}}},
        {"sorted by lowest position, not creation order", "1100", 2, {}, {{{0, 1}, {1}}, {{2, 3}, {0}}}},
        {"an inner group created first joins nothing", "110011", 2, {}, {{{0, 1, 4, 5}, {1}}, {{2, 3}, {0}}}},
        {"a group without nodes joins the first group reaching past 0", "00", 2, {}, {{{0, 1}, {0, 1}}}},
        {"a group without nodes and no group reaching past 0 sorts last",
         "0",
         2,
         {},
         {{{0}, {0}}, {{}, {1}}}},
        {"overlap, forward edges only: still apart",
         "0101",
         2,
         {{0, 1}, {2, 3}},
         {{{0, 2}, {0}}, {{1, 3}, {1}}}},
        {"overlap, a node waits for a later submit group: merged",
         "0101",
         2,
         {{1, 2}},
         {{{0, 1, 2, 3}, {0, 1}}}},
        {"nested groups with inner and forward edges: nothing more merges",
         "00122033",
         4,
         {{6, 7}, {5, 7}, {2, 4}},
         {{{0, 1, 2, 3, 4, 5}, {0, 1, 2}}, {{6, 7}, {3}}}},
        {"merging cascades over three overlapping groups",
         "012012",
         3,
         {{1, 3}, {2, 4}},
         {{{0, 1, 2, 3, 4, 5}, {0, 1, 2}}}},
    };
    for (MergeCase const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.layout, c.groupCount, c.edges);
        // An ASSERT leaves the whole test function, so a case that fails here also stops the cases
        // after it. The size check below works the same way and keeps c.expected[s] within bounds.
        ASSERT_TRUE(f.compile());
        auto const& submitGroups = f.pipeline.getSubmitGroups();
        ASSERT_EQ(submitGroups.size(), c.expected.size());
        for (std::size_t s = 0; s < submitGroups.size(); ++s) {
            SCOPED_TRACE("submit group " + std::to_string(s));
            // The positions are collected in encoding order and not sorted, so the comparison also
            // catches nodes that are in the right submit group but encoded in the wrong order.
            std::vector<std::uint64_t> positions;
            for (_MetalBaseNode const* node : submitGroups[s].nodes) {
                positions.push_back(node->frameGraphNode->index);
            }
            std::vector<std::uint64_t> groups;
            for (MwCommandGroup const* group : submitGroups[s].commandGroups) {
                groups.push_back(f.groupIndex(group));
            }
            EXPECT_EQ(positions, c.expected[s].positions);
            EXPECT_EQ(groups, c.expected[s].commandGroups);
            // This also holds for the submit group that has no nodes at all: it still gets one
            // command buffer entry per frame slot.
            EXPECT_EQ(submitGroups[s].commandBuffers.size(), kFrames);
        }
        // Whatever the merging, every edge runs forward in the queue.
        std::map<_MetalBaseNode const*, std::size_t> submitGroupOf;
        for (std::size_t s = 0; s < submitGroups.size(); ++s) {
            for (_MetalBaseNode const* node : submitGroups[s].nodes) {
                submitGroupOf[node] = s;
            }
        }
        // The edges name frame graph nodes, while the submit groups hold pipeline nodes; the node
        // table, indexed by frame graph index, leads from one to the other.
        for (FrameGraphEdge const& edge : f.pipeline.getProcessedGraph().edges) {
            auto const* from = f.pipeline.getNodeTable()[edge.from.node->index];
            auto const* to = f.pipeline.getNodeTable()[edge.to.node->index];
            // Equality is allowed because nodes of one submit group are encoded in position order,
            // which already puts the producer first. After the merge in "0101" with edge {1,2},
            // both ends are in submit group 0.
            EXPECT_LE(submitGroupOf[from], submitGroupOf[to])
                << edge.from.node->name << " -> " << edge.to.node->name;
        }
    }
}

// Both ends of a range are inclusive positions. G2 sits at position 3 only, so when it joins G1
// the submit group still spans 2 to 5.
TEST(SubmitGroups, RangesAreThoseOfTheFirstCommandGroup) {
    Fixture f("001211", 3);
    ASSERT_TRUE(f.compile());
    auto const& s = f.pipeline.getSubmitGroups();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].minIndex, 0u);
    EXPECT_EQ(s[0].maxIndex, 1u);
    EXPECT_EQ(s[1].minIndex, 2u);
    EXPECT_EQ(s[1].maxIndex, 5u);
}

TEST(SubmitGroups, WithoutCommandGroupsCompilationFails) {
    LogCapture log;
    Fixture f("", 0);
    // The pipeline borrows auxiliary nodes and does not delete them. This one is on the stack and
    // declared after the fixture, so it is already gone when the pipeline's destructor runs. Its
    // slots are filled in before registration, an order the other tests keep as well.
    AuxiliaryNodeMetal aux;
    aux.getRequiredResources().push_back(bufferOut());
    f.pipeline.registerAuxiliaryNode(&aux);
    // An auxiliary node does not stand in for a command group. The failure leaves no submit groups
    // behind and the pipeline does not count as compiled.
    EXPECT_FALSE(f.compile());
    EXPECT_TRUE(f.pipeline.getSubmitGroups().empty());
    EXPECT_FALSE(f.pipeline.isCompiled());
    EXPECT_TRUE(log.contains("no command group", "[ERROR] "));
}

TEST(SubmitGroups, CompilesOnlyOnce) {
    LogCapture log;
    Fixture f("0", 1);
    ASSERT_TRUE(f.compile());
    // The second attempt is refused with a message and leaves the result of the first in place, as
    // the submit group count at the end confirms.
    EXPECT_FALSE(f.pipeline.compileGraph());
    EXPECT_TRUE(log.contains("compile called a second time", "[ERROR] "));
    EXPECT_EQ(f.pipeline.getSubmitGroups().size(), 1u);
}

TEST(SubmitGroups, FrameGraphErrorFailsCompilation) {
    LogCapture log;
    Fixture f("00", 1);
    // An image slot joined to a buffer slot.
    FrameGraphResourceDefinition image =
        createImageDefinition("img", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_READ, MW_IMAGE_USAGE_SAMPLED,
                              MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1, 1, 4, 4, 1);
    // This node is added to a fixture group but not to f.nodes, so its edge has to be made by
    // hand. Its only slot, slot 0, is an input, unlike slot 0 of the fixture's own nodes.
    TestNode* reader = f.groups[0]->createNode<TestNode>("reader", &image, 1);
    f.pipeline.createNodeEdge(f.nodes[0]->getNodeResourceSlot(0), reader->getNodeResourceSlot(0));
    // createNodeEdge accepts the mismatched pair; the error surfaces only once the graph is
    // compiled.
    EXPECT_FALSE(f.pipeline.compileGraph());
    EXPECT_TRUE(log.contains("frame graph could not be compiled", "[ERROR] "));
}

// Auxiliary command buffers run after every submit group, in registration order.
TEST(SubmitGroups, AuxiliaryProducersMustNotFeedEarlierWork) {
    // An edge out of an auxiliary node can only lead to an auxiliary node registered later. Two
    // command groups in the wrong order can be merged into one submit group, but an auxiliary node
    // has its own command buffer, so here compilation fails instead.
    struct Case {
        const char* name;
        bool feedsGroupNode;          // aux -> group node, else aux -> aux
        bool producerRegisteredFirst; // aux -> aux only
        bool compiles;
    } const cases[] = {
        {"auxiliary node feeds a group node", true, false, false},
        {"auxiliary node feeds an auxiliary node registered before it", false, false, false},
        {"auxiliary node feeds an auxiliary node registered after it", false, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        _MwExecutionPipeline pipeline(nullptr, 0, kFrames, nullptr);
        MwCommandGroup* group = pipeline.createCommandGroup();
        // When the group node is not fed it gets an output that nothing reads. The pipeline then
        // still has a command group with a node, so the outcome depends on the auxiliary nodes
        // alone.
        FrameGraphResourceDefinition const groupSlot = c.feedsGroupNode ? bufferIn() : bufferOut();
        TestNode* groupNode = group->createNode<TestNode>("group node", &groupSlot, 1);
        AuxiliaryNodeMetal producer, consumer;
        producer.getRequiredResources().push_back(bufferOut());
        consumer.getRequiredResources().push_back(bufferIn());
        if (c.feedsGroupNode) {
            pipeline.registerAuxiliaryNode(&producer);
            pipeline.createNodeEdge(producer.getNodeResourceSlot(0), groupNode->getNodeResourceSlot(0));
        } else {
            // Registration order is the only difference between the two auxiliary cases, and it
            // alone decides whether the producer's command buffer runs before the consumer's.
            if (c.producerRegisteredFirst) {
                pipeline.registerAuxiliaryNode(&producer);
                pipeline.registerAuxiliaryNode(&consumer);
            } else {
                pipeline.registerAuxiliaryNode(&consumer);
                pipeline.registerAuxiliaryNode(&producer);
            }
            pipeline.createNodeEdge(producer.getNodeResourceSlot(0), consumer.getNodeResourceSlot(0));
        }
        // The graph itself is valid in all three cases, since none has a cycle. It is
        // buildSubmitGroups() that compares the edges with the order of the command buffers, and
        // when it fails it leaves no submit groups, even though a command group exists.
        ASSERT_TRUE(pipeline.compileGraph());
        pipeline.assignFences(transferFences(kFrames), newTokenFence);
        EXPECT_EQ(pipeline.buildSubmitGroups(), c.compiles);
        EXPECT_EQ(log.contains("whose command buffer runs after its own", "[ERROR] "), !c.compiles);
        EXPECT_EQ(pipeline.getSubmitGroups().empty(), !c.compiles);
    }
}

// What one node waits for and updates in one frame slot: "T" the slot's transfer fence, "E<i>" the fence
// of processed edge i.
struct FenceNames {
    std::vector<std::string> waits;
    std::vector<std::string> updates;
};

// The rule under test: a group node without any incoming edge waits for the transfer fence of its
// frame slot, and a node with incoming edges waits for those edges' fences instead. Each producer
// updates the fence of its outgoing edge. Fences belong to one frame slot, so frames in flight do
// not wait on each other's.
TEST(PipelineFences, TransferAndEdgeFencesPerFrameSlot) {
    // P and Q have no inputs, R reads both, S has no slot at all; the auxiliary node X reads R.
    _MwExecutionPipeline pipeline(nullptr, 0, kFrames, nullptr);
    MwCommandGroup* g0 = pipeline.createCommandGroup();
    MwCommandGroup* g1 = pipeline.createCommandGroup();
    FrameGraphResourceDefinition out = bufferOut();
    // Here the inputs come first and the output is slot 2, the reverse of the Fixture layout, so
    // the edges below name their slots explicitly.
    FrameGraphResourceDefinition rSlots[] = {bufferIn(), bufferIn(), bufferOut()};
    TestNode* p = g0->createNode<TestNode>("P", &out, 1);
    TestNode* q = g0->createNode<TestNode>("Q", &out, 1);
    TestNode* r = g1->createNode<TestNode>("R", rSlots, 3);
    TestNode* s = g1->createNode<TestNode>("S", nullptr, 0);
    AuxiliaryNodeMetal x;
    x.getRequiredResources().push_back(bufferIn());
    pipeline.registerAuxiliaryNode(&x);
    pipeline.createNodeEdge(p->getNodeResourceSlot(0), r->getNodeResourceSlot(0));
    pipeline.createNodeEdge(q->getNodeResourceSlot(0), r->getNodeResourceSlot(1));
    pipeline.createNodeEdge(r->getNodeResourceSlot(2), x.getNodeResourceSlot(0));

    std::vector<mtl::Ref<mtl::Fence>> const transfer = transferFences(kFrames);
    std::vector<mtl::Ref<mtl::Fence>> made;
    ASSERT_TRUE(pipeline.compileGraph());
    // The callback keeps its own reference to each fence in the order of creation. That order is
    // all the test has later to tell which edge and frame slot a fence belongs to.
    pipeline.assignFences(transfer, [&made] {
        made.push_back(newTokenFence());
        return made.back();
    });
    ASSERT_TRUE(pipeline.buildSubmitGroups());

    auto const& edges = pipeline.getProcessedGraph().edges;
    ASSERT_EQ(edges.size(), 3u);
    // Three edges times three frame slots gives nine fences.
    EXPECT_EQ(made.size(), edges.size() * kFrames); // created once, per edge and frame slot

    std::map<_MetalBaseNode const*, std::string> names{{p, "P"}, {q, "Q"}, {r, "R"}, {s, "S"}, {&x, "X"}};
    for (std::uint64_t k = 0; k < kFrames; ++k) {
        SCOPED_TRACE("frame slot " + std::to_string(k));
        // Fences have no content, so they are named by identity. A trailing "?" on a name means
        // the right fence was stored with the wrong kind, which makes the comparisons below fail
        // with a readable hint.
        auto nameOf = [&](InternalMetalFence const& f) -> std::string {
            if (f.fence == transfer[k]) {
                return f.kind == kTransferFenceKind ? "T" : "T?";
            }
            for (std::size_t e = 0; e < edges.size(); ++e) {
                // Fences are made edge by edge, and within an edge by frame slot. The fence of
                // edge 1 in frame slot 2 is therefore made[1 * 3 + 2], the sixth one.
                if (f.fence == made[e * kFrames + k]) {
                    return (f.kind == kEdgeFenceKind ? "E" : "E?") + std::to_string(e);
                }
            }
            return "?"; // a fence of another slot
        };
        // Looking up a name creates an empty entry, so a node without waits or updates, such as S
        // with its updates, reads as empty lists.
        std::map<std::string, FenceNames> seen;
        for (auto const& [node, name] : names) {
            for (InternalMetalFence const& f : node->getWaitFences(k)) {
                seen[name].waits.push_back(nameOf(f));
            }
            for (InternalMetalFence const& f : node->getUpdateFences(k)) {
                seen[name].updates.push_back(nameOf(f));
            }
        }
        // Edge numbers follow the processed edge list; find them by their ends.
        auto edgeName = [&](FrameGraphNode const* from, FrameGraphNode const* to) {
            // The edge number found here is also the one used to index the made fences, so equal
            // names mean the fence belongs to exactly this pair of nodes. "missing" equals no
            // fence name and fails the comparison.
            for (std::size_t e = 0; e < edges.size(); ++e) {
                if (edges[e].from.node == from && edges[e].to.node == to) {
                    return "E" + std::to_string(e);
                }
            }
            return std::string("missing");
        };
        std::string const pr = edgeName(p->frameGraphNode, r->frameGraphNode);
        std::string const qr = edgeName(q->frameGraphNode, r->frameGraphNode);
        std::string const rx = edgeName(r->frameGraphNode, x.frameGraphNode);
        EXPECT_EQ(seen["P"].waits, (std::vector<std::string>{"T"}));
        EXPECT_EQ(seen["P"].updates, (std::vector<std::string>{pr}));
        EXPECT_EQ(seen["Q"].waits, (std::vector<std::string>{"T"}));
        EXPECT_EQ(seen["Q"].updates, (std::vector<std::string>{qr}));
        std::vector<std::string> rWaits = seen["R"].waits;
        // Both sides are sorted because the order in which R waits for its two inputs does not
        // matter and follows the processed edge list.
        std::sort(rWaits.begin(), rWaits.end());
        std::vector<std::string> rExpected{pr, qr};
        std::sort(rExpected.begin(), rExpected.end());
        EXPECT_EQ(rWaits, rExpected); // an input edge on any slot: no transfer fence
        EXPECT_EQ(seen["R"].updates, (std::vector<std::string>{rx}));
        EXPECT_EQ(seen["S"].waits, (std::vector<std::string>{"T"}));
        EXPECT_TRUE(seen["S"].updates.empty());
        EXPECT_EQ(seen["X"].waits, (std::vector<std::string>{rx})); // auxiliary: never the transfer fence
        EXPECT_TRUE(seen["X"].updates.empty());
    }
}

TEST(NodeBase, PrepareFillsSlotTablesByKind) {
    _MwExecutionPipeline pipeline(nullptr, 0, kFrames, nullptr);
    MwCommandGroup* group = pipeline.createCommandGroup();
    FrameGraphResourceDefinition slots[] = {
        createImageDefinition("a", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE, MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                              MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1, 1, 16, 8, 1),
        createBufferDefinition("b", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE, MW_BUFFER_USAGE_STORAGE, 256),
        createImageDefinition("c", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE, MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                              MW_IMAGE_TYPE_2D, MW_FORMAT_R32_FLOAT, 1, 1, 4, 2, 1),
    };
    TestNode* node = group->createNode<TestNode>("node", slots, 3);
    ASSERT_TRUE(pipeline.compileGraph());
    auto const& graph = pipeline.getProcessedGraph();
    ASSERT_EQ(graph.buffers.size(), 1u);
    ASSERT_EQ(graph.imageSubresources.size(), 2u);
    // Records standing in for the graph resources.
    std::vector<_MwBuffer> bufferRecords(graph.buffers.size());
    std::vector<_MwImageView> viewRecords(graph.imageSubresources.size());
    // The pointers lead into the two record vectors, which were given their final size above.
    // Growing either one after this would leave them dangling.
    std::vector<_MwBuffer*> bufferPtrs;
    std::vector<_MwImageView*> viewPtrs;
    for (auto& b : bufferRecords) {
        bufferPtrs.push_back(&b);
    }
    for (auto& v : viewRecords) {
        viewPtrs.push_back(&v);
    }
    // prepare() looks up this node's resources in the two lists, which must be in the order of the
    // processed graph's buffers and image subresources.
    node->prepare(bufferPtrs, viewPtrs);

    // Each kind has its own table, and slotIndex gives a slot's place in the table of its kind.
    // Slot 0 is the first image, slot 1 the first buffer and slot 2 the second image, hence 0, 0,
    // 1.
    EXPECT_EQ(node->slotIndex, (std::vector<std::uint64_t>{0, 0, 1}));
    ASSERT_EQ(node->bufferSlots.size(), 1u);
    ASSERT_EQ(node->imageSlots.size(), 2u);
    MwBufferSlotResource const b = node->getBufferSlotDefinition(1);
    // Buffers are found through the resource of the subresource, while the image views below are
    // found through the index of the subresource itself, because the view list has one entry per
    // image subresource.
    EXPECT_EQ(b.buffer, bufferPtrs[node->frameGraphNode->getBufferSubresource(1)->resource]);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.size, 256u);
    MwImageSlotResource const a = node->getImageSlotDefinition(0);
    MwImageSlotResource const c = node->getImageSlotDefinition(2);
    EXPECT_EQ(a.view, viewPtrs[node->frameGraphNode->getImageSubresource(0)->index]);
    EXPECT_EQ(c.view, viewPtrs[node->frameGraphNode->getImageSubresource(2)->index]);
    EXPECT_NE(a.view, c.view);
    EXPECT_EQ(a.width, 16u);
    EXPECT_EQ(a.height, 8u);
    EXPECT_EQ(c.width, 4u);
    EXPECT_EQ(c.height, 2u);
}

TEST(NodeBase, ConnectionHandles) {
    _MwExecutionPipeline pipeline(nullptr, 0, kFrames, nullptr);
    MwCommandGroup* group = pipeline.createCommandGroup();
    FrameGraphResourceDefinition slots[] = {
        createImageDefinition("img", MW_SHADER_STAGE_COMPUTE, MW_ACCESS_READ, MW_IMAGE_USAGE_STORAGE,
                              MW_IMAGE_TYPE_2D_ARRAY, MW_FORMAT_RGBA8_UNORM, 4, 1, 8, 8, 1),
        createBufferDefinition("buf", MW_SHADER_STAGE_COMPUTE, MW_ACCESS_READ, MW_BUFFER_USAGE_STORAGE, 256),
    };
    TestNode* node = group->createNode<TestNode>("node", slots, 2);
    EXPECT_STREQ(node->getDebugName(), "node");
    node->setDebugName("renamed");
    EXPECT_STREQ(node->getDebugName(), "renamed");

    // The expected range reads: image flag, offset, size, base layer, layer count, base mip, mip
    // count. Handles can be had before compilation because they are derived from the slot
    // definitions. The whole image slot gives 4 layers and 1 mip, the whole buffer slot gives
    // offset 0 and size 256. The image range case asks for mip 2 on slot 1, which is a buffer, and
    // gets it back unchanged.
    struct Case {
        const char* name;
        _MwNodeConnectionMetal got;
        std::uint64_t slot;
        MwNodeResourceConnection want;
    } const cases[] = {
        {"whole image slot", node->getNodeResourceSlot(0), 0, {1, 0, 0, 0, 4, 0, 1}},
        {"whole buffer slot", node->getNodeResourceSlot(1), 1, {0, 0, 256, 0, 0, 0, 0}},
        {"buffer range", node->getNodeBufferSubResourceSlot(1, 64, 32), 1, {0, 64, 32, 0, 0, 0, 0}},
        // Ranges are taken as given, whatever the definition says.
        {"image range", node->getNodeImageSubResourceSlot(1, 0, 1, 2, 1), 1, {1, 0, 0, 0, 1, 2, 1}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.node, node);
        EXPECT_EQ(c.got.slot, c.slot);
        EXPECT_EQ(c.got.range.isImage, c.want.isImage);
        EXPECT_EQ(c.got.range.offset, c.want.offset);
        EXPECT_EQ(c.got.range.size, c.want.size);
        EXPECT_EQ(c.got.range.baseLayer, c.want.baseLayer);
        EXPECT_EQ(c.got.range.layerCount, c.want.layerCount);
        EXPECT_EQ(c.got.range.baseMip, c.want.baseMip);
        EXPECT_EQ(c.got.range.mipCount, c.want.mipCount);
    }
    // The null is given a type so that EXPECT_EQ compares two node pointers. The handle of this
    // download node names no node at all.
    _MetalBaseNode const* none = nullptr;
    EXPECT_EQ(mwGetDownloadNodeImageResourceHandle(mwCreateDownloadNode(group, "d", 0, 0), 0).node, none);
}

// Slot numbers come from callers: one the node does not have, one of the other kind, or one asked for
// before compilation gives an empty record and a message instead of reading past the slot tables.
TEST(NodeBase, SlotsTheNodeDoesNotHaveGiveEmptyRecords) {
    _MwExecutionPipeline pipeline(nullptr, 0, kFrames, nullptr);
    MwCommandGroup* group = pipeline.createCommandGroup();
    FrameGraphResourceDefinition slots[] = {
        createImageDefinition("a", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE, MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                              MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1, 1, 16, 8, 1),
        createBufferDefinition("b", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE, MW_BUFFER_USAGE_STORAGE, 256),
    };
    TestNode* node = group->createNode<TestNode>("node", slots, 2);
    MwRenderNode* render = group->createRenderNode("render", slots, 2);
    AuxiliaryNodeMetal aux;
    aux.getRequiredResources().assign(slots, slots + 2);
    pipeline.registerAuxiliaryNode(&aux);
    // Capturing starts after the setup, so the counts below contain only messages from the
    // lookups.
    LogCapture log;
    EXPECT_EQ(node->getBufferSlotDefinition(1).buffer, nullptr);
    EXPECT_EQ(aux.getImageSlotDefinition(0).width, 0u);
    // One message from each of the two lookups above: group nodes and auxiliary nodes report the
    // same condition.
    EXPECT_EQ(log.count("has no resource before the pipeline is compiled"), 2u) << log.text();

    ASSERT_TRUE(pipeline.compileGraph());
    _MwBuffer buffer;
    _MwImageView view;
    // A single record of each kind is enough only while both resources of this node have index 0
    // in the processed graph, which the two ASSERTs that follow confirm. The auxiliary node has
    // its image size without a prepare() call.
    node->prepare({&buffer}, {&view});
    ASSERT_EQ(node->getBufferSlotDefinition(1).buffer, &buffer);
    ASSERT_EQ(node->getImageSlotDefinition(0).view, &view);
    ASSERT_EQ(aux.getImageSlotDefinition(0).width, 16u);
    // Drops the two earlier messages, so that each lookup in the table can be matched to exactly
    // one.
    log.clear();
    // The lookups run while the table is being built, so all messages are in the log before the
    // loop starts. Each pairs a node name, slot and kind that occurs only once, which is what
    // makes a count of 1 meaningful. The unnamed auxiliary node appears as 'AuxiliaryNode'.
    struct Case {
        const char* what;
        bool empty;
        const char* message;
    } const cases[] = {
        {"buffer record of an image slot", node->getBufferSlotDefinition(0).buffer == nullptr,
         "'node': slot 0 is no buffer slot"},
        {"image record of a buffer slot", node->getImageSlotDefinition(1).view == nullptr,
         "'node': slot 1 is no image"},
        {"buffer record past the slots", node->getBufferSlotDefinition(2).buffer == nullptr,
         "'node': slot 2 is no buffer"},
        {"image record past the slots", node->getImageSlotDefinition(7).view == nullptr,
         "'node': slot 7 is no image"},
        {"auxiliary image record of a buffer slot", aux.getImageSlotDefinition(1).width == 0,
         "'AuxiliaryNode': slot 1 is no image"},
        {"auxiliary image record past the slots", aux.getImageSlotDefinition(4).width == 0,
         "'AuxiliaryNode': slot 4 is no image"},
        {"connection past the slots", node->getNodeResourceSlot(9).range.size == 0,
         "'node': it has no slot 9"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.empty);
        EXPECT_EQ(log.count(c.message), 1u) << log.text();
    }
    // A clear of a slot the render node does not have is not kept.
    mwSetRenderNodeClear(render, 2, mwCreateColorClearFloat(0, 0, 0, 1));
    // The node has slots 0 and 1, so slot 2 is the first one past the end.
    EXPECT_TRUE(render->clears.empty());
    EXPECT_EQ(log.count("has no slot 2 to clear"), 1u) << log.text();
}

TEST(NodeBase, ClearsReachRenderAndComputeNodesOnly) {
    struct Case {
        std::uint32_t type;
        bool reaches;
    } const cases[] = {{kRenderNodeType, true}, {kComputeNodeType, true}, {kAuxiliaryNodeType, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        _MwExecutionPipeline pipeline(nullptr, 0, kFrames, nullptr);
        FrameGraphResourceDefinition out = bufferOut();
        TestNode* node = pipeline.createCommandGroup()->createNode<TestNode>("n", &out, 1);
        // The kind is changed on a finished node. The clear is filtered by what getType() returns,
        // not by the C++ class.
        node->type = c.type;
        mwSetNodeResourceClear(&pipeline, node->getNodeResourceSlot(0), mwCreateColorClearFloat(0, 0, 0, 1));
        // TestNode records any setClear() call whatever its kind, so an empty list shows that the
        // call was held back before it reached the node.
        EXPECT_EQ(node->clearedSlots.size(), c.reaches ? 1u : 0u);
    }
}

TEST(NodeBase, GroupsDeleteEachNodeOnceWithThePipeline) {
    // Earlier tests have already raised the counter.
    g_nodesDeleted = 0;
    {
        Fixture f("0112", 3);
        ASSERT_TRUE(f.compile());
        // Compiling must not delete or replace nodes; they live until the closing brace destroys
        // the fixture and its pipeline.
        EXPECT_EQ(g_nodesDeleted, 0);
    }
    // One for each character of "0112". A lower number would mean a leaked node, a higher one a
    // node deleted twice.
    EXPECT_EQ(g_nodesDeleted, 4);
}

TEST(NodeBase, FenceListsFollowTheFrameCount) {
    _MwExecutionPipeline pipeline(nullptr, 0, kFrames, nullptr);
    TestNode* node = pipeline.createCommandGroup()->createNode<TestNode>("n", nullptr, 0);
    node->reserveFences(3);
    mtl::Ref<mtl::Fence> fence = newTokenFence();
    // Index 2 is the last of the three frame slots and thus the one that goes when the list
    // shrinks to two. The local reference and the stored copy make the count of 2.
    node->waitFences[2].push_back({fence, kEdgeFenceKind});
    EXPECT_EQ(fence->retainCount(), 2u);
    node->reserveFences(2); // the dropped slot releases its fences
    EXPECT_EQ(node->waitFences.size(), 2u);
    EXPECT_EQ(node->updateFences.size(), 2u);
    EXPECT_EQ(fence->retainCount(), 1u);
}

TEST(AuxiliaryNode, CallbacksAndTheirDefaults) {
    AuxiliaryNodeMetal node;
    // Without callbacks: nothing is called and the pipeline is asked to commit.
    node.frameStart({1});
    node.waitUntilCompleted(1);
    node.pipelineCompiled({});
    EXPECT_FALSE(node.frameEnd({}));

    // The callbacks are lambdas without captures, so they convert to plain function pointers and
    // reach this record only through the user data pointer. The committed flag is what the frame
    // end callback returns: true says that it has committed the work itself.
    struct Seen {
        std::vector<std::string> calls;
        bool committed = true;
    } seen;
    node.frameStartCallback = [](MwFrameStartParams p, void* u) {
        static_cast<Seen*>(u)->calls.push_back("start " + std::to_string(p.frameSlot));
    };
    node.frameStartUserData = &seen;
    node.frameEndCallback = [](MwAuxiliaryFrameEndParams p, void* u) {
        static_cast<Seen*>(u)->calls.push_back("end " + std::to_string(p.waitFenceCount));
        return static_cast<Seen*>(u)->committed;
    };
    node.frameEndUserData = &seen;
    node.waitUntilCompletedCallback = [](std::uint64_t slot, void* u) {
        static_cast<Seen*>(u)->calls.push_back("wait " + std::to_string(slot));
    };
    node.waitUntilCompletedUserData = &seen;
    node.pipelineCompiledCallback = [](MwAuxiliaryCompiledParams p, void* u) {
        static_cast<Seen*>(u)->calls.push_back("compiled " + std::to_string(p.framesInFlight));
    };
    node.pipelineCompiledUserData = &seen;

    // The 3 is the number of frames in flight, which the callback writes into its entry.
    node.pipelineCompiled({nullptr, 3, nullptr});
    node.frameStart({2});
    MwAuxiliaryFrameEndParams end;
    end.waitFenceCount = 1;
    EXPECT_TRUE(node.frameEnd(end));
    // Changing the flag changes only the return value. The callback runs both times, which is why
    // "end 1" appears twice in the list below.
    seen.committed = false;
    EXPECT_FALSE(node.frameEnd(end));
    node.waitUntilCompleted(0);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"compiled 3", "start 2", "end 1", "end 1", "wait 0"}));
    EXPECT_EQ(node.getType(), kAuxiliaryNodeType);
}

TEST(PipelineErrors, FailedCommandBuffersAreReportedAndQueryable) {
    LogCapture log;
    _MwExecutionPipeline pipeline(nullptr, 0, kFrames, nullptr);
    // A completed buffer leaves no trace: no error flag and no log line.
    pipeline.reportCommandBufferCompletion(mtl::CommandBufferStatus::Completed, "SubmitGroup 0", "");
    EXPECT_FALSE(mwGetPipelineError(&pipeline));
    EXPECT_TRUE(log.lines().empty());

    pipeline.reportCommandBufferCompletion(mtl::CommandBufferStatus::Error, "SubmitGroup 1", "device lost");
    // The second failure raises the count, but the stored text stays that of the first, made of
    // the label, a colon and the message. The first one is kept because later failures are often
    // only its consequences.
    pipeline.reportCommandBufferCompletion(mtl::CommandBufferStatus::Error, "AuxiliaryNode 0", "later");
    EXPECT_TRUE(mwGetPipelineError(&pipeline));
    EXPECT_EQ(pipeline.getCommandBufferErrorCount(), 2u);
    EXPECT_EQ(pipeline.getFirstCommandBufferError(), "SubmitGroup 1: device lost");
    EXPECT_TRUE(log.contains("command buffer 'SubmitGroup 1' failed on the GPU", "[ERROR] "));
    EXPECT_TRUE(log.contains("device lost"));
}

} // namespace
