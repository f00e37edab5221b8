/*
 * Declares small frame graphs, compiles them and compares the results with literal expectations. A
 * Builder collects nodes and edges, and its compile step moves the graph into a
 * ProcessedFrameGraph, after which tests look nodes up by name in the result. Execution order and
 * edges are turned into short strings, so one comparison pins source, target, ranges and list
 * order together. The first tests cover the definition, clear value and edge constructors without
 * compiling; later ones cover chaining of users, deduction of sizes, types and formats, liveness,
 * moves and failures. Logger output is captured where a warning or an error is part of the
 * expectation.
 */
#include "gfx/framegraph/FrameGraph.h"
#include "gfx/framegraph/FrameGraphCompiler.h"

#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mwGfx;

namespace {

// Collects the logger's lines while alive.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        // The sink holds a pointer to this object, so the capture must stay where it was
        // constructed until its destructor has run.
        mwCommon::Logger::getInstance().setSink([this](std::string const& line) { lines.push_back(line); },
                                                false);
    }
    // The destructor body runs before the members are destroyed, so the sink is replaced while the
    // line list still exists.
    ~LogCapture() { mwCommon::Logger::getInstance().setSink({}); }
    // Looks for one line that holds the severity and every part, in whatever order they occur.
    // Parts spread over two lines do not count, which ties an error's keyword to the node and slot
    // names reported with it.
    bool has(char const* severity, std::vector<std::string> const& parts) const {
        for (auto const& line : lines) {
            bool all = line.find(severity) != std::string::npos;
            for (auto const& part : parts) {
                all = all && line.find(part) != std::string::npos;
            }
            if (all) {
                return true;
            }
        }
        return false;
    }
};

constexpr uint32_t kRead = MW_ACCESS_READ;
constexpr uint32_t kWrite = MW_ACCESS_WRITE;
constexpr uint32_t kFrag = MW_SHADER_STAGE_FRAGMENT;
constexpr uint32_t kCompute = MW_SHADER_STAGE_COMPUTE;

// A size of 0 leaves the size open: compilation fills it in from connected slots, and it stays 0
// if none of them gives one.
FrameGraphResourceDefinition buffer(char const* name, uint32_t access, uint64_t size, uint32_t usage = 8) {
    return createBufferDefinition(name, kCompute, access, usage, size);
}

// Image slot: layers, mips, width, height; depth 1 unless given.
FrameGraphResourceDefinition image(char const* name, uint32_t access, uint32_t usage, uint32_t type,
                                   uint32_t format, uint32_t layers, uint32_t mips, uint32_t width,
                                   uint32_t height, uint32_t depth = 1) {
    // Layers and mips come before width and height here, while mwCreateImageDefinition takes
    // width, height and depth first. All of them are plain integers, so a swapped pair still
    // compiles.
    return createImageDefinition(name, kFrag, access, usage, type, format, layers, mips, width, height,
                                 depth);
}

// An input slot that takes everything from its connection.
FrameGraphResourceDefinition sampledInput(char const* name, uint32_t type = MW_IMAGE_TYPE_2D) {
    // Zero counts and extents mean "not given". Depth has to be passed as 0 explicitly because the
    // helper's default of 1 would count as a declared value. The image type is still declared, as
    // 2D unless the caller says otherwise.
    return image(name, kRead, MW_IMAGE_USAGE_SAMPLED, type, MW_FORMAT_FROM_CONNECTED, 0, 0, 0, 0, 0);
}

FrameGraphResourceDefinition colorTarget(char const* name, uint32_t format, uint32_t layers, uint32_t mips,
                                         uint32_t width, uint32_t height, uint32_t type = MW_IMAGE_TYPE_2D) {
    return image(name, kWrite, MW_IMAGE_USAGE_COLOR_ATTACHMENT, type, format, layers, mips, width, height);
}

// Gathers the nodes and edges of one test graph. Nodes have to be added before the edges that name
// them, and compiling moves the graph out, so one Builder serves one successful compilation.
struct Builder {
    FrameGraph graph;

    FrameGraphNode& node(char const* name, std::vector<FrameGraphResourceDefinition> slots) {
        // Tests keep the returned references while they add further nodes, so the node container
        // must not relocate its elements when it grows.
        return graph.nodes.emplace_back(name, std::move(slots));
    }

    // Whole-slot handle, as the node slot getters make it.
    static MwNodeResourceConnection whole(FrameGraphNode const& node, uint64_t slot) {
        // The slot index is used unchecked, so the slot must exist. Only the kind, size and counts
        // are copied; offset, base layer and base mip keep their defaults. A slot with open counts
        // gives a handle with zeros, which lets the other end of the edge decide.
        FrameGraphResourceDefinition const& def = node.definitions[slot];
        MwNodeResourceConnection c;
        // The two encodings are opposite: resource type 0 is an image, for which the handle's flag
        // is 1.
        c.isImage = def.resourceType == 0 ? 1 : 0;
        c.size = def.size;
        c.layerCount = def.layers;
        c.mipCount = def.mips;
        return c;
    }
    // A size of 0 leaves the byte count to the other end of the edge.
    static MwNodeResourceConnection bytes(uint64_t offset, uint64_t size) {
        MwNodeResourceConnection c;
        c.offset = offset;
        c.size = size;
        return c;
    }
    // Arguments go in base and count pairs, layers first: cells(1, 1, 0, 2) is layer 1 with mips 0
    // and 1.
    static MwNodeResourceConnection cells(uint32_t baseLayer, uint32_t layerCount, uint32_t baseMip,
                                          uint32_t mipCount) {
        MwNodeResourceConnection c;
        c.isImage = 1;
        c.baseLayer = baseLayer;
        c.layerCount = layerCount;
        c.baseMip = baseMip;
        c.mipCount = mipCount;
        return c;
    }

    // Both handles are read from the definitions as they stand now, before compilation has
    // completed any open value.
    void edge(FrameGraphNode& from, uint64_t fromSlot, FrameGraphNode& to, uint64_t toSlot) {
        graph::createEdgeBetweenNodes(graph, whole(from, fromSlot), from, fromSlot, whole(to, toSlot), to,
                                      toSlot);
    }
    // The range applies to the producer's slot only. The consumer's slot is taken whole, so its
    // first layer, mip or byte corresponds to the start of that range.
    void edge(FrameGraphNode& from, uint64_t fromSlot, MwNodeResourceConnection fromRange, FrameGraphNode& to,
              uint64_t toSlot) {
        graph::createEdgeBetweenNodes(graph, fromRange, from, fromSlot, whole(to, toSlot), to, toSlot);
    }

    ProcessedFrameGraph compile() {
        ProcessedFrameGraph result;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A
        // failed compilation is therefore recorded and the test carries on with the result it got.
        EXPECT_TRUE(graph::sortAndCreateResourceDefinitions(std::move(graph), result));
        return result;
    }
};

// Joins node names in execution order with single spaces, as in "P R W".
std::string order(ProcessedFrameGraph const& g) {
    std::string text;
    for (FrameGraphNode const* node : g.sortedNodes) {
        text += (text.empty() ? "" : " ") + node->name;
    }
    return text;
}

// Formats an edge as source:slot->target:slot followed by its range. The @, L and M values are
// positions in the resource itself, while f and t are the starting positions within the producer's
// and consumer's slots. For example, "Q:0->R:0 L1+1 M0+2 f1/0 t0/0" covers layer 1, mips 0 and 1
// of the image, which is layer 1 of Q's slot but layer 0 of R's.
std::string describe(FrameGraphEdge const& e) {
    std::string text = e.from.node->name + ":" + std::to_string(e.from.slot) + "->" + e.to.node->name + ":" +
                       std::to_string(e.to.slot);
    if (isReferencingBuffer(e)) {
        return text + " @" + std::to_string(e.absoluteOffset) + "+" + std::to_string(e.size) + " f" +
               std::to_string(e.from.offset) + " t" + std::to_string(e.to.offset);
    }
    return text + " L" + std::to_string(e.absoluteBaseLayer) + "+" + std::to_string(e.layerCount) + " M" +
           std::to_string(e.absoluteBaseMip) + "+" + std::to_string(e.mipCount) + " f" +
           std::to_string(e.from.baseLayer) + "/" + std::to_string(e.from.baseMip) + " t" +
           std::to_string(e.to.baseLayer) + "/" + std::to_string(e.to.baseMip);
}

// Keeps the compiled list's own order, so comparing with a literal list also checks the order of
// edges, which need not be execution order.
std::vector<std::string> edges(ProcessedFrameGraph const& g) {
    std::vector<std::string> list;
    for (FrameGraphEdge const& e : g.edges) {
        list.push_back(describe(e));
    }
    return list;
}

// Returns the first node with the name, as a reference into the given graph, which must outlive
// it. An unknown name is reported as a failure and the first node stands in so that there is
// something to return; this needs a graph with at least one node.
FrameGraphNode const& named(ProcessedFrameGraph const& g, std::string const& name) {
    for (FrameGraphNode const& node : g.nodes) {
        if (node.name == name) {
            return node;
        }
    }
    ADD_FAILURE() << "no node " << name;
    return g.nodes.front();
}

// The edges registered at the nodes are exactly the compiled edge list, each once at each end.
void expectRegistration(ProcessedFrameGraph const& g) {
    // An edge is registered at two places, in its consumer's input list and its producer's output
    // list, so the two sides are counted separately and each total has to equal the number of
    // compiled edges.
    size_t inputs = 0, outputs = 0;
    for (FrameGraphNode const& node : g.nodes) {
        for (uint64_t s = 0; s < node.getResourceCount(); ++s) {
            for (FrameGraphEdge* e : node.inputEdges[s]) {
                EXPECT_EQ(e->to.node, &node);
                EXPECT_EQ(e->to.slot, s);
                // The lists hold pointers into the graph's own edge array. A pointer outside it
                // would mean that the array was reallocated or moved after registration.
                EXPECT_TRUE(e >= g.edges.data() && e < g.edges.data() + g.edges.size());
            }
            for (FrameGraphEdge* e : node.outputEdges[s]) {
                EXPECT_EQ(e->from.node, &node);
                EXPECT_EQ(e->from.slot, s);
            }
            inputs += node.inputEdges[s].size();
            outputs += node.outputEdges[s].size();
        }
    }
    EXPECT_EQ(inputs, g.edges.size());
    EXPECT_EQ(outputs, g.edges.size());
    // A node's index is its position in execution order, not its place in the node container, and
    // the liveness queries are expressed in these indices.
    for (size_t i = 0; i < g.sortedNodes.size(); ++i) {
        EXPECT_EQ(g.sortedNodes[i]->index, i);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Builders and records

TEST(FrameGraphBuilders, DefinitionsAndClears) {
    // The extents, layers and mips passed here are mostly different numbers, so an argument
    // landing in the wrong field shows up below.
    FrameGraphResourceDefinition const flat =
        mwCreateImageDefinition("img", kFrag, kRead, MW_IMAGE_USAGE_SAMPLED, MW_IMAGE_TYPE_2D_ARRAY,
                                MW_FORMAT_RGBA16_FLOAT, 1920, 1080, 1, 4, 1);
    EXPECT_EQ(flat.name, "img");
    EXPECT_EQ(flat.resourceType, 0u);
    EXPECT_EQ(flat.width, 1920u);
    EXPECT_EQ(flat.height, 1080u);
    EXPECT_EQ(flat.depth, 1u);
    EXPECT_EQ(flat.layers, 4u);
    EXPECT_EQ(flat.mips, 1u);
    EXPECT_EQ(flat.size, 0u);

    FrameGraphResourceDefinition const buf = mwCreateBufferDefinition("buf", kCompute, kWrite, 4, 4096);
    EXPECT_EQ(buf.resourceType, 1u);
    EXPECT_EQ(buf.bufferUsage, 4u);
    EXPECT_EQ(buf.size, 4096u);
    EXPECT_EQ(buf.format, 0u);

    // Raw numbers pin the encoded values of the download definitions. Type 0xFFFFFFFF and format
    // 94 both mean "not given", to be settled by the connected image.
    FrameGraphResourceDefinition const imageDownload = createImageDownloadDefinition("down");
    EXPECT_EQ(imageDownload.stages, 64u);
    EXPECT_EQ(imageDownload.access, 1u);
    EXPECT_EQ(imageDownload.imageUsage, 2u);
    EXPECT_EQ(imageDownload.imageType, 0xFFFFFFFFu);
    EXPECT_EQ(imageDownload.format, 94u);
    FrameGraphResourceDefinition const bufferDownload = createBufferDownloadDefinition("down");
    EXPECT_EQ(bufferDownload.resourceType, 1u);
    EXPECT_EQ(bufferDownload.stages, 64u);
    EXPECT_EQ(bufferDownload.bufferUsage, 2u);

    // The kind separates colour clears, 0, from depth-stencil clears, 1. For a colour the
    // component type says which array is filled: 0 for float32, 1 for int32, 2 for uint32.
    MwClearValue const u = mwCreateColorClearUint(1, 2, 3, 4);
    EXPECT_EQ(u.kind, 0u);
    EXPECT_EQ(u.color.componentType, 2u);
    EXPECT_EQ(u.color.uint32[3], 4u);
    MwClearValue const i = mwCreateColorClearInt(-1, 0, 0, 7);
    EXPECT_EQ(i.color.componentType, 1u);
    EXPECT_EQ(i.color.int32[0], -1);
    MwClearValue const f = mwCreateColorClearFloat(0.5f, 0, 0, 1);
    EXPECT_EQ(f.color.componentType, 0u);
    EXPECT_EQ(f.color.float32[0], 0.5f);
    MwClearValue const ds = mwCreateDepthStencilClear(1.0f, 0);
    EXPECT_EQ(ds.kind, 1u);
    EXPECT_EQ(ds.depthStencil.depth, 1.0f);
    EXPECT_EQ(ds.depthStencil.stencil, 0u);
}

TEST(FrameGraphBuilders, NodesAndEdges) {
    // A fresh node has per-slot entries for subresources and edges from the start, all null or
    // empty. Compilation fills them.
    FrameGraphNode a("A", {buffer("b", kWrite, 16), sampledInput("i"), buffer("c", kRead, 0)});
    EXPECT_EQ(a.getResourceCount(), 3u);
    for (uint64_t s = 0; s < 3; ++s) {
        EXPECT_EQ(a.subresources[s], nullptr);
        EXPECT_EQ(a.getInputEdgeCount(s), 0u);
        EXPECT_EQ(a.getOutputEdgeCount(s), 0u);
    }
    EXPECT_EQ(a.getResourceType(1), 0u);

    EdgeContents const img = createImageEdgeContent(a, 1, /*layer*/ 3, /*mip*/ 2);
    EXPECT_EQ(img.baseLayer, 3u);
    EXPECT_EQ(img.baseMip, 2u);
    // The kind follows the `from` slot: buffer slot 0 to image slot 1 is a buffer edge.
    FrameGraphEdge const e = createBufferEdge(createBufferEdgeContent(a, 0, 8), img, 64);
    EXPECT_TRUE(isReferencingBuffer(e));
    EXPECT_FALSE(isReferencingImage(e));
    EXPECT_EQ(e.size, 64u);
    // Swapping the two ends turns it into an image edge. The different counts, 2 layers and 5
    // mips, would expose swapped arguments.
    FrameGraphEdge const ie = createImageEdge(img, createBufferEdgeContent(a, 0, 0), 2, 5);
    EXPECT_TRUE(isReferencingImage(ie));
    EXPECT_EQ(ie.layerCount, 2u);
    EXPECT_EQ(ie.mipCount, 5u);

    // createEdgeBetweenNodes takes the `to` side's count when both are given, the other side's when not.
    FrameGraph graph;
    // Node a is not part of this graph, yet the edges are recorded: membership is checked when
    // compiling, not when connecting. In the first edge the target gives no layer count, so the
    // source's 2 is used, but it gives 6 mips, which wins over the source's 4. In the second the
    // target's size is 0, so the source's 100 is used, while both ends keep their own offsets.
    graph::createEdgeBetweenNodes(graph, Builder::cells(1, 2, 3, 4), a, 1, Builder::cells(0, 0, 0, 6), a, 1);
    graph::createEdgeBetweenNodes(graph, Builder::bytes(16, 100), a, 0, Builder::bytes(32, 0), a, 2);
    ASSERT_EQ(graph.edges.size(), 2u);
    EXPECT_EQ(graph.edges[0].layerCount, 2u);
    EXPECT_EQ(graph.edges[0].mipCount, 6u);
    EXPECT_EQ(graph.edges[0].from.baseLayer, 1u);
    EXPECT_EQ(graph.edges[0].from.baseMip, 3u);
    EXPECT_EQ(graph.edges[1].size, 100u);
    EXPECT_EQ(graph.edges[1].from.offset, 16u);
    EXPECT_EQ(graph.edges[1].to.offset, 32u);
}

// ---------------------------------------------------------------------------------------------------------
// Compilation of small graphs

// P writes a buffer that Q reads and writes and R reads; the edges are given consumer first.
TEST(FrameGraphCompile, BufferChain) {
    Builder b;
    auto& p = b.node("P", {buffer("out", kWrite, 1024, MW_BUFFER_USAGE_STORAGE)});
    auto& q = b.node("Q", {buffer("inout", kRead | kWrite, 0, MW_BUFFER_USAGE_UNIFORM)});
    auto& r = b.node("R", {buffer("in", kRead, 0, MW_BUFFER_USAGE_VERTEX)});
    b.edge(q, 0, r, 0);
    b.edge(p, 0, q, 0);
    ProcessedFrameGraph g = b.compile();

    ASSERT_EQ(g.buffers.size(), 1u);
    EXPECT_EQ(g.buffers[0].size, 1024u);
    // A shared resource gets the usages of all its slots combined, here one bit from each of the
    // three nodes.
    EXPECT_EQ(g.buffers[0].usage, 8u | 4u | 16u);
    EXPECT_TRUE(g.images.empty());
    // Q's size comes from P through the edge ordered first; R's from Q.
    EXPECT_EQ(named(g, "Q").definitions[0].size, 1024u);
    EXPECT_EQ(named(g, "R").definitions[0].size, 1024u);
    ASSERT_EQ(g.bufferSubresources.size(), 1u);
    // All three slots cover bytes 0 to 1024 of the one buffer, so they point at the same
    // subresource entry instead of having one each.
    for (char const* n : {"P", "Q", "R"}) {
        EXPECT_EQ(named(g, n).getBufferSubresource(0), &g.bufferSubresources[0]);
    }
    EXPECT_EQ(order(g), "P Q R");
    // Buffer edges are listed in the order in which they were given, so Q to R comes first
    // although P runs first.
    EXPECT_EQ(edges(g), (std::vector<std::string>{"Q:0->R:0 @0+1024 f0 t0", "P:0->Q:0 @0+1024 f0 t0"}));
    expectRegistration(g);
    EXPECT_TRUE(graph::isConnected(named(g, "Q"), 0));
}

// A feeds B and C, both feed D. Successive users of A's image are chained: C follows B, not A.
TEST(FrameGraphCompile, Diamond) {
    Builder b;
    auto& a = b.node("A", {colorTarget("out", MW_FORMAT_RGBA16_FLOAT, 1, 1, 64, 32)});
    auto& bn = b.node("B", {sampledInput("in"), colorTarget("out", MW_FORMAT_RGBA8_UNORM, 1, 1, 64, 32)});
    auto& c = b.node("C", {sampledInput("in"), colorTarget("out", MW_FORMAT_R16_FLOAT, 1, 1, 16, 16)});
    auto& d = b.node(
        "D", {sampledInput("b"), sampledInput("c"), colorTarget("out", MW_FORMAT_RGBA8_UNORM, 1, 1, 8, 8)});
    b.edge(a, 0, bn, 0);
    b.edge(a, 0, c, 0);
    b.edge(bn, 1, d, 0);
    b.edge(c, 1, d, 1);
    ProcessedFrameGraph g = b.compile();

    ASSERT_EQ(g.images.size(), 4u); // A's, B's and C's outputs, and D's unconnected output
    EXPECT_EQ(g.images[0].format, MW_FORMAT_RGBA16_FLOAT);
    // The usage combines A's colour target with the sampling done by B and C.
    EXPECT_EQ(g.images[0].usage, MW_IMAGE_USAGE_COLOR_ATTACHMENT | MW_IMAGE_USAGE_SAMPLED);
    EXPECT_EQ(g.images[0].width, 64u);
    EXPECT_EQ(g.images[0].height, 32u);
    EXPECT_EQ(g.images[0].layers, 1u);
    EXPECT_EQ(g.images[0].mips, 1u);
    EXPECT_EQ(g.images[2].format, MW_FORMAT_R16_FLOAT);
    // D declared no extents, counts or format for this slot. All of them come from C's 16 by 16
    // target, while slot 0 is filled from B's 64 by 32 one.
    FrameGraphResourceDefinition const& dc = named(g, "D").definitions[1];
    EXPECT_EQ(dc.format, MW_FORMAT_R16_FLOAT);
    EXPECT_EQ(dc.width, 16u);
    EXPECT_EQ(dc.height, 16u);
    EXPECT_EQ(dc.depth, 1u);
    EXPECT_EQ(dc.layers, 1u);
    EXPECT_EQ(dc.mips, 1u);
    // An input slot reports the index of the producer's image: B's input is A's image 0, D's first
    // input is B's image 1, and D's own unconnected output is image 3.
    EXPECT_EQ(named(g, "B").getAbsoluteResourceIndex(0), 0u);
    EXPECT_EQ(named(g, "D").getAbsoluteResourceIndex(0), 1u);
    EXPECT_EQ(named(g, "D").getAbsoluteResourceIndex(2), 3u);

    // Nothing in the declared edges orders B against C, so creation order decides. The edge to C
    // then starts at B, the latest user of A's image before it, even though both only read.
    EXPECT_EQ(order(g), "A B C D");
    EXPECT_EQ(edges(g), (std::vector<std::string>{
                            "A:0->B:0 L0+1 M0+1 f0/0 t0/0",
                            "B:0->C:0 L0+1 M0+1 f0/0 t0/0",
                            "B:1->D:0 L0+1 M0+1 f0/0 t0/0",
                            "C:1->D:1 L0+1 M0+1 f0/0 t0/0",
                        }));
    expectRegistration(g);
    EXPECT_FALSE(graph::isConnected(named(g, "D"), 2));
}

// W overwrites what P produced and R reads; W was created before R, yet R runs first.
TEST(FrameGraphCompile, ReadThenOverwrite) {
    for (bool images : {false, true}) {
        SCOPED_TRACE(images ? "image" : "buffer");
        Builder b;
        // The reader leaves the format open in the image variant, while P and W declare one.
        // Extents and sizes are given in full, so deduction plays no part in the ordering under
        // test.
        auto slot = [&](char const* name, uint32_t access) {
            return images
                       ? image(name, access, MW_IMAGE_USAGE_STORAGE, MW_IMAGE_TYPE_2D,
                               access == kRead ? MW_FORMAT_FROM_CONNECTED : MW_FORMAT_RGBA8_UNORM, 1, 1, 4, 4)
                       : buffer(name, access, 256);
        };
        auto& p = b.node("P", {slot("out", kWrite)});
        auto& w = b.node("W", {slot("overwrite", kWrite)});
        auto& r = b.node("R", {slot("in", kRead)});
        b.edge(p, 0, w, 0);
        b.edge(p, 0, r, 0);
        ProcessedFrameGraph g = b.compile();

        // R has to see P's contents before W replaces them. Neither declared edge mentions R and W
        // together; the constraint follows from W writing a resource that R only reads.
        EXPECT_EQ(order(g), "P R W");
        EXPECT_EQ(named(g, "R").index, 1u);
        // The edges are the same for both kinds but their list order differs. Buffer edges keep
        // the order given, W's before R's, whereas the image's edges follow the execution order of
        // its users.
        if (images) {
            EXPECT_EQ(edges(g), (std::vector<std::string>{"P:0->R:0 L0+1 M0+1 f0/0 t0/0",
                                                          "R:0->W:0 L0+1 M0+1 f0/0 t0/0"}));
        } else {
            EXPECT_EQ(edges(g), (std::vector<std::string>{"R:0->W:0 @0+256 f0 t0", "P:0->R:0 @0+256 f0 t0"}));
        }
        expectRegistration(g);
    }
}

// P writes 2 layers x 2 mips; Q reads it whole, R layer 1, S mip 1. Each cell's edge comes from its
// latest earlier user, one edge per block of cells with the same source.
TEST(FrameGraphCompile, LayersAndMipsPerCell) {
    Builder b;
    auto& p =
        b.node("P", {colorTarget("out", MW_FORMAT_RGBA16_FLOAT, 2, 2, 256, 128, MW_IMAGE_TYPE_2D_ARRAY)});
    auto& q = b.node("Q", {sampledInput("all", MW_IMAGE_TYPE_2D_ARRAY)});
    auto& r = b.node("R", {sampledInput("layer1")});
    auto& s = b.node("S", {sampledInput("mip1", MW_IMAGE_TYPE_2D_ARRAY)});
    b.edge(p, 0, q, 0);
    // Layer 1 with both mips. R declares a plain 2D type, which does not displace the array type
    // given by P.
    b.edge(p, 0, Builder::cells(1, 1, 0, 2), r, 0);
    // Both layers, but only mip 1.
    b.edge(p, 0, Builder::cells(0, 2, 1, 1), s, 0);
    ProcessedFrameGraph g = b.compile();

    ASSERT_EQ(g.images.size(), 1u);
    EXPECT_EQ(g.images[0].imageType, MW_IMAGE_TYPE_2D_ARRAY);
    EXPECT_EQ(g.images[0].layers, 2u);
    EXPECT_EQ(g.images[0].mips, 2u);

    struct Expect {
        char const* node;
        uint32_t width, height, layers, mips, baseLayer, baseMip;
    };
    // S starts at mip 1, so its extent is halved once, from 256 by 128 to 128 by 64. R starts at
    // mip 0 and keeps the full extent although it takes a single layer.
    for (Expect const& e : {Expect{"Q", 256, 128, 2, 2, 0, 0}, Expect{"R", 256, 128, 1, 2, 1, 0},
                            Expect{"S", 128, 64, 2, 1, 0, 1}}) {
        SCOPED_TRACE(e.node);
        FrameGraphNode const& node = named(g, e.node);
        FrameGraphResourceDefinition const& def = node.definitions[0];
        EXPECT_EQ(def.width, e.width);
        EXPECT_EQ(def.height, e.height);
        EXPECT_EQ(def.layers, e.layers);
        EXPECT_EQ(def.mips, e.mips);
        EXPECT_EQ(def.format, MW_FORMAT_RGBA16_FLOAT);
        ImageSubresource const& sub = *node.getImageSubresource(0);
        EXPECT_EQ(sub.baseLayer, e.baseLayer);
        EXPECT_EQ(sub.layerCount, e.layers);
        EXPECT_EQ(sub.baseMip, e.baseMip);
        EXPECT_EQ(sub.mipCount, e.mips);
        // The stored index has to lead back to the same entry of the array.
        EXPECT_EQ(&g.imageSubresources[sub.index], &sub);
    }
    // P and Q cover the same cells and share one subresource.
    EXPECT_EQ(named(g, "P").getImageSubresource(0), named(g, "Q").getImageSubresource(0));
    // One entry for the whole image, one for R's layer and one for S's mip.
    EXPECT_EQ(g.imageSubresources.size(), 3u);

    EXPECT_EQ(order(g), "P Q R S");
    // S covers two cells, layers 0 and 1 of mip 1. Layer 0 was last used by Q and layer 1 by R, so
    // S gets two edges. In the last one R's slot begins at image layer 1, which makes the cell its
    // layer 0 and mip 1 (f0/1), while for S, whose slot begins at mip 1, it is layer 1 and mip 0
    // (t1/0).
    EXPECT_EQ(edges(g), (std::vector<std::string>{
                            "P:0->Q:0 L0+2 M0+2 f0/0 t0/0",
                            "Q:0->R:0 L1+1 M0+2 f1/0 t0/0",
                            "Q:0->S:0 L0+1 M1+1 f0/1 t0/0",
                            "R:0->S:0 L1+1 M1+1 f0/1 t1/0",
                        }));
    expectRegistration(g);
}

// Consumers of single mips of one producer slot; a later user of mip 0 is fed by the first reader, and
// the first user of a cell gets no edge for it.
TEST(FrameGraphCompile, MipReadersAndLaterUser) {
    Builder b;
    // The image has three mips of which the third has no consumer, so no edge mentions it.
    auto& p = b.node("P", {colorTarget("out", MW_FORMAT_RGBA16_FLOAT, 1, 3, 256, 256)});
    auto& x = b.node("X", {sampledInput("mip0")});
    auto& y = b.node("Y", {sampledInput("mip1")});
    auto& z = b.node("Z", {sampledInput("mip0 again")});
    b.edge(p, 0, Builder::cells(0, 1, 0, 1), x, 0);
    b.edge(p, 0, Builder::cells(0, 1, 1, 1), y, 0);
    b.edge(p, 0, Builder::cells(0, 1, 0, 1), z, 0);
    ProcessedFrameGraph g = b.compile();

    // Mip 1 of a 256 wide image is 128 wide.
    EXPECT_EQ(named(g, "Y").definitions[0].width, 128u);
    EXPECT_EQ(named(g, "Y").getImageSubresource(0)->baseMip, 1u);
    EXPECT_EQ(named(g, "X").getImageSubresource(0), named(g, "Z").getImageSubresource(0));
    EXPECT_EQ(order(g), "P X Y Z");
    // X and Y use different mips and are not chained, so both are fed by P. Z takes mip 0 again,
    // whose latest earlier user is X.
    EXPECT_EQ(edges(g), (std::vector<std::string>{
                            "P:0->X:0 L0+1 M0+1 f0/0 t0/0",
                            "P:0->Y:0 L0+1 M1+1 f0/1 t0/0",
                            "X:0->Z:0 L0+1 M0+1 f0/0 t0/0",
                        }));
    EXPECT_EQ(named(g, "P").getInputEdgeCount(0), 0u);
}

// Consumers created Z, Y, X end up ordered X < Y < Z by other edges; P's buffer edges become a chain.
TEST(FrameGraphCompile, ConsumersChainInExecutionOrder) {
    Builder b;
    auto& p = b.node("P", {buffer("out", kWrite, 512)});
    auto& z = b.node("Z", {buffer("p", kRead, 0), buffer("y", kRead, 0)});
    auto& y = b.node("Y", {buffer("p", kRead, 0), buffer("x", kRead, 0), buffer("out", kWrite, 64)});
    auto& x = b.node("X", {buffer("p", kRead, 0), buffer("out", kWrite, 64)});
    b.edge(p, 0, z, 0);
    b.edge(p, 0, y, 0);
    b.edge(p, 0, x, 0);
    // These two edges alone force X before Y and Y before Z. The three edges from P only say that
    // P comes first.
    b.edge(x, 1, y, 1);
    b.edge(y, 2, z, 1);
    ProcessedFrameGraph g = b.compile();

    EXPECT_EQ(order(g), "P X Y Z");
    // Each edge from P is kept at its place in the list but its source becomes the latest earlier
    // user of the same buffer: P to Z turns into Y to Z. The source slot is Y's slot 0, where it
    // reads P's buffer, not slot 2, where it writes its own.
    EXPECT_EQ(edges(g), (std::vector<std::string>{
                            "Y:0->Z:0 @0+512 f0 t0",
                            "X:0->Y:0 @0+512 f0 t0",
                            "P:0->X:0 @0+512 f0 t0",
                            "X:1->Y:1 @0+64 f0 t0",
                            "Y:2->Z:1 @0+64 f0 t0",
                        }));
    expectRegistration(g);
}

// A download slot takes everything from the image it is connected to.
TEST(FrameGraphCompile, DownloadSlot) {
    Builder b;
    auto& p = b.node("P", {colorTarget("out", MW_FORMAT_RGBA8_UNORM, 1, 1, 320, 200)});
    auto& d = b.node("Download",
                     {createImageDownloadDefinition("read back"), createBufferDownloadDefinition("bytes")});
    auto& q = b.node("Q", {buffer("out", kWrite, 4096, MW_BUFFER_USAGE_STORAGE)});
    b.edge(p, 0, d, 0);
    b.edge(q, 0, d, 1);
    ProcessedFrameGraph g = b.compile();

    FrameGraphResourceDefinition const& img = named(g, "Download").definitions[0];
    EXPECT_EQ(img.format, MW_FORMAT_RGBA8_UNORM);
    EXPECT_EQ(img.width, 320u);
    EXPECT_EQ(img.height, 200u);
    EXPECT_EQ(img.depth, 1u);
    EXPECT_EQ(img.layers, 1u);
    EXPECT_EQ(img.mips, 1u);
    // The slot's definition keeps the open type even after compilation, unlike its format and
    // extents. The image itself takes the type from P.
    EXPECT_EQ(img.imageType, MW_IMAGE_TYPE_NOT_GIVEN);
    EXPECT_EQ(named(g, "Download").definitions[1].size, 4096u);
    ASSERT_EQ(g.images.size(), 1u);
    EXPECT_EQ(g.images[0].imageType, MW_IMAGE_TYPE_2D);
    EXPECT_EQ(g.images[0].usage, MW_IMAGE_USAGE_COLOR_ATTACHMENT | MW_IMAGE_USAGE_READBACK);
    ASSERT_EQ(g.buffers.size(), 1u);
    EXPECT_EQ(g.buffers[0].usage, MW_BUFFER_USAGE_STORAGE | MW_BUFFER_USAGE_READBACK);
    // Download was created before Q but consumes from it, so it has to run last.
    EXPECT_EQ(order(g), "P Q Download");
    // The buffer edge is listed ahead of the image edge although it was given second.
    EXPECT_EQ(edges(g), (std::vector<std::string>{"Q:0->Download:1 @0+4096 f0 t0",
                                                  "P:0->Download:0 L0+1 M0+1 f0/0 t0/0"}));
}

// Unconnected slots keep their declared values in resources of their own; unconstrained nodes keep their
// creation order.
TEST(FrameGraphCompile, UnconnectedSlots) {
    Builder b;
    b.node("A", {buffer("optional buffer", kRead, 0), buffer("scratch", kWrite, 300)});
    b.node("B", {colorTarget("optional image", MW_FORMAT_R8_UNORM, 1, 1, 0, 0),
                 colorTarget("target", MW_FORMAT_RGBA8_UNORM, 1, 1, 10, 20)});
    // A node without slots still takes its place in the execution order.
    b.node("C", {});
    ProcessedFrameGraph g = b.compile();

    EXPECT_EQ(order(g), "A B C");
    EXPECT_TRUE(g.edges.empty());
    ASSERT_EQ(g.buffers.size(), 2u);
    // An unconnected slot of size 0 is no error: it still gets a buffer and a subresource of its
    // own, with size 0.
    EXPECT_EQ(g.buffers[0].size, 0u);
    EXPECT_EQ(g.buffers[1].size, 300u);
    ASSERT_EQ(g.images.size(), 2u);
    EXPECT_EQ(g.images[0].width, 0u);
    EXPECT_EQ(g.images[1].width, 10u);
    EXPECT_EQ(g.images[1].height, 20u);
    EXPECT_EQ(g.bufferSubresources.size(), 2u);
    EXPECT_EQ(g.imageSubresources.size(), 2u);
    EXPECT_EQ(named(g, "A").getBufferSubresource(1)->size, 300u);
    EXPECT_FALSE(graph::isConnected(named(g, "A"), 0));
}

// A node that only consumes from a node created after it moves behind it.
TEST(FrameGraphCompile, ConsumerCreatedFirstMovesBehind) {
    Builder b;
    auto& c = b.node("Consumer", {sampledInput("in")});
    b.node("Bystander", {});
    auto& p = b.node("Producer", {colorTarget("out", MW_FORMAT_RGBA8_UNORM, 1, 1, 8, 8)});
    b.edge(p, 0, c, 0);
    ProcessedFrameGraph g = b.compile();
    // Bystander keeps the middle place, so the two connected nodes in effect trade places. Putting
    // the consumer directly behind the producer would have left Bystander first.
    EXPECT_EQ(order(g), "Producer Bystander Consumer");
    EXPECT_EQ(edges(g), (std::vector<std::string>{"Producer:0->Consumer:0 L0+1 M0+1 f0/0 t0/0"}));
}

// ---------------------------------------------------------------------------------------------------------
// Resource deduction rules

TEST(FrameGraphResources, BufferOffsetsAndSizes) {
    struct Case {
        uint64_t consumerSize;
        uint64_t resourceSize;
    };
    // The consumer starts at byte 256. With 512 bytes it ends at 768, inside the producer's 1024,
    // and the buffer stays at 1024. With 1024 bytes it ends at 1280, so the buffer grows beyond
    // what the producer declared.
    for (Case const& c : {Case{512, 1024}, Case{1024, 1280}}) {
        SCOPED_TRACE(c.consumerSize);
        Builder b;
        auto& p = b.node("P", {buffer("out", kWrite, 1024)});
        auto& q = b.node("Q", {buffer("in", kRead, c.consumerSize)});
        // The range gives the offset only; its size of 0 is replaced by the size of the consumer's
        // slot.
        b.edge(p, 0, Builder::bytes(256, 0), q, 0);
        ProcessedFrameGraph g = b.compile();
        ASSERT_EQ(g.buffers.size(), 1u);
        EXPECT_EQ(g.buffers[0].size, c.resourceSize);
        EXPECT_EQ(g.edges[0].absoluteOffset, 256u);
        EXPECT_EQ(named(g, "Q").getBufferSubresource(0)->offset, 256u);
    }
}

// Sizes flow forward to consumers and backward to producers along a slot chain.
TEST(FrameGraphResources, SizesFlowBothWays) {
    Builder b;
    // Gives no size at either end, so the edge itself carries none and sizes can only come from
    // the slot definitions. Builder::edge would copy declared sizes into the edge.
    auto link = [&](FrameGraphNode& from, uint64_t fromSlot, FrameGraphNode& to, uint64_t toSlot) {
        graph::createEdgeBetweenNodes(b.graph, Builder::bytes(0, 0), from, fromSlot, Builder::bytes(0, 0), to,
                                      toSlot);
    };
    auto& p = b.node("P", {buffer("out", kWrite, 2048)});
    auto& q = b.node("Q", {buffer("inout", kRead | kWrite, 0)});
    auto& r = b.node("R", {buffer("in", kRead, 0)});
    // In this order a single pass over the edges would reach R while Q's size is still 0. R's 2048
    // shows that deduction does not depend on the order of the edges.
    link(q, 0, r, 0); // given before the edge that feeds Q
    link(p, 0, q, 0);
    auto& s = b.node("S", {buffer("out", kWrite, 0)});
    auto& t = b.node("T", {buffer("inout", kRead | kWrite, 0)});
    auto& u = b.node("U", {buffer("in", kRead, 128)});
    // Only U, the last consumer, declares a size. Its 128 has to travel back over two edges to
    // reach S.
    link(s, 0, t, 0);
    link(t, 0, u, 0);
    auto& v = b.node("V", {buffer("out", kWrite, 0)});
    auto& w = b.node("W", {buffer("in", kRead, 0)});
    link(v, 0, w, 0);
    ProcessedFrameGraph g = b.compile();
    EXPECT_EQ(named(g, "Q").definitions[0].size, 2048u); // forward
    EXPECT_EQ(named(g, "R").definitions[0].size, 2048u);
    EXPECT_EQ(named(g, "T").definitions[0].size, 128u); // backward
    EXPECT_EQ(named(g, "S").definitions[0].size, 128u);
    EXPECT_EQ(named(g, "W").definitions[0].size, 0u); // nobody gives one
}

TEST(FrameGraphResources, SharedAndDistinctBufferSubresources) {
    Builder b;
    auto& p = b.node("P", {buffer("out", kWrite, 512)});
    auto& q = b.node("Q", {buffer("a", kRead, 256), buffer("b", kRead, 256), buffer("c", kRead, 256)});
    // Slots 0 and 1 name the same bytes and share a subresource even though they are separate
    // slots. Slot 2 has the same size but starts at 256, which makes it a different range.
    b.edge(p, 0, Builder::bytes(0, 256), q, 0);
    b.edge(p, 0, Builder::bytes(0, 256), q, 1);
    b.edge(p, 0, Builder::bytes(256, 256), q, 2);
    ProcessedFrameGraph g = b.compile();
    FrameGraphNode const& qn = named(g, "Q");
    EXPECT_EQ(qn.getBufferSubresource(0), qn.getBufferSubresource(1));
    EXPECT_NE(qn.getBufferSubresource(0), qn.getBufferSubresource(2));
    EXPECT_EQ(qn.getBufferSubresource(2)->offset, 256u);
    EXPECT_EQ(g.bufferSubresources.size(), 3u); // P's whole range, Q's first half and its second half
    for (size_t i = 0; i < g.bufferSubresources.size(); ++i) {
        EXPECT_EQ(g.bufferSubresources[i].index, i);
    }
}

// Image type: the first given, replaced by a later array type. Format: the first given one, with a warning
// about a later conflicting one.
TEST(FrameGraphResources, ImageTypeAndFormat) {
    struct Case {
        uint32_t firstType, secondType, firstFormat, secondFormat;
        uint32_t type, format;
        bool warns;
    };
    // Format 94 counts as not given and so never conflicts: in the first two rows 41 is used
    // whichever side declares it. When both sides declare a format, as with 41 and 19, the first
    // is kept and the later one is warned about. For types, an array type replaces 2D but is not
    // replaced by it, and a missing type yields to a given one.
    std::vector<Case> const cases = {
        {MW_IMAGE_TYPE_2D, MW_IMAGE_TYPE_2D_ARRAY, 41, 94, MW_IMAGE_TYPE_2D_ARRAY, 41, false},
        {MW_IMAGE_TYPE_2D_ARRAY, MW_IMAGE_TYPE_2D, 94, 41, MW_IMAGE_TYPE_2D_ARRAY, 41, false},
        {MW_IMAGE_TYPE_NOT_GIVEN, MW_IMAGE_TYPE_3D, 41, 19, MW_IMAGE_TYPE_3D, 41, true},
        {MW_IMAGE_TYPE_CUBE, MW_IMAGE_TYPE_NOT_GIVEN, 19, 41, MW_IMAGE_TYPE_CUBE, 19, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.firstType);
        // A fresh capture per row keeps a warning from an earlier row from satisfying or spoiling
        // the check below.
        LogCapture log;
        Builder b;
        auto& p = b.node("P", {image("first", kWrite, 16, c.firstType, c.firstFormat, 1, 1, 8, 8)});
        auto& q = b.node("Q", {image("second", kRead, 4, c.secondType, c.secondFormat, 1, 1, 0, 0, 0)});
        b.edge(p, 0, q, 0);
        // Conflicting formats do not fail the compilation; the conflict is only logged.
        ProcessedFrameGraph g = b.compile();
        ASSERT_EQ(g.images.size(), 1u);
        EXPECT_EQ(g.images[0].imageType, c.type);
        EXPECT_EQ(g.images[0].format, c.format);
        EXPECT_EQ(log.has("[WARNING] ", {"\"Q\"", "\"second\"", "format"}), c.warns);
        // The slot keeps the format it declared; only 94 is completed.
        EXPECT_EQ(named(g, "Q").definitions[0].format, c.secondFormat == 94 ? c.format : c.secondFormat);
    }
}

// Counts missing on both ends of an edge come from the slot definitions, the `from` slot first.
TEST(FrameGraphResources, EdgeCountsFromDefinitions) {
    Builder b;
    auto& p = b.node("P", {colorTarget("out", MW_FORMAT_RGBA8_UNORM, 3, 2, 16, 16, MW_IMAGE_TYPE_2D_ARRAY)});
    auto& q = b.node("Q", {image("in", kRead, 4, MW_IMAGE_TYPE_2D_ARRAY, 94, 5, 4, 0, 0, 0)});
    // With zero counts at both ends the edge takes the 3 layers and 2 mips of P's slot rather than
    // the 5 and 4 of Q's.
    graph::createEdgeBetweenNodes(b.graph, Builder::cells(0, 0, 0, 0), p, 0, Builder::cells(0, 0, 0, 0), q,
                                  0);
    ProcessedFrameGraph g = b.compile();
    ASSERT_EQ(g.edges.size(), 1u);
    EXPECT_EQ(g.edges[0].layerCount, 3u);
    EXPECT_EQ(g.edges[0].mipCount, 2u);
    // The edge's counts do not limit the image. It has to hold the largest range a slot declares,
    // so Q's 5 layers and 4 mips win over P's 3 and 2.
    EXPECT_EQ(g.images[0].layers, 5u);
    EXPECT_EQ(g.images[0].mips, 4u);
}

TEST(FrameGraphLiveness, Queries) {
    Builder b;
    auto& p = b.node("P", {colorTarget("out", MW_FORMAT_RGBA8_UNORM, 1, 2, 8, 8), buffer("b", kWrite, 64)});
    auto& q = b.node("Q", {sampledInput("mip1"), buffer("b", kRead, 0)});
    b.edge(p, 0, Builder::cells(0, 1, 1, 1), q, 0);
    b.edge(p, 1, q, 1);
    ProcessedFrameGraph g = b.compile();
    g.buffers.push_back({}); // a resource no slot uses

    std::vector<ResourceLiveness> bufferLive, imageLive;
    graph::resolveResourceLiveness(g, bufferLive, imageLive);
    // Results are per resource and include the buffer added after compilation. Values are
    // execution indices, here 0 for P and 1 for Q.
    ASSERT_EQ(bufferLive.size(), 2u);
    EXPECT_EQ(bufferLive[0].first, 0u);
    EXPECT_EQ(bufferLive[0].last, 1u);
    // An unused resource has first at the highest value and last at 0. First being greater than
    // last marks the empty range, so code that compares ranges has to expect it.
    EXPECT_EQ(bufferLive[1].first, ~0ull);
    EXPECT_EQ(bufferLive[1].last, 0u);
    ASSERT_EQ(imageLive.size(), 1u);
    EXPECT_EQ(imageLive[0].last, 1u);

    std::vector<std::vector<SubresourceLiveness>> cells;
    graph::resolveImagesSubresourcesLiveness(g, cells);
    ASSERT_EQ(cells.size(), 1u);
    // One layer with two mips gives two cells. Q samples mip 1 only, so mip 0 lives from P to P
    // while mip 1 lives until Q.
    ASSERT_EQ(cells[0].size(), 2u);
    EXPECT_EQ(cells[0][0].firstNode, 0u);
    EXPECT_EQ(cells[0][0].lastNode, 0u);
    EXPECT_EQ(cells[0][1].lastNode, 1u);

    EXPECT_EQ(graph::getImageUsageGraphs(g)[0].size(), 1u);
    EXPECT_EQ(graph::getBufferUsageGraphs(g)[0].size(), 1u);
}

TEST(FrameGraphCompile, MoveKeepsNodeAddresses) {
    Builder b;
    auto& p = b.node("P", {buffer("out", kWrite, 64)});
    auto& q = b.node("Q", {buffer("in", kRead, 0)});
    b.edge(p, 0, q, 0);
    ProcessedFrameGraph g = b.compile();
    // A successful compilation takes the nodes and edges out of the source graph and leaves both
    // lists empty.
    EXPECT_TRUE(b.graph.nodes.empty());
    EXPECT_TRUE(b.graph.edges.empty());
    // Sorted nodes and edge ends are raw pointers to nodes. Moving the result therefore has to
    // hand over the storage itself; moving element by element would leave them pointing at the old
    // nodes.
    FrameGraphNode const* first = g.sortedNodes[0];
    ProcessedFrameGraph moved;
    moved = std::move(g);
    // The moved-from graph is read on purpose here: its lists must be empty after the move.
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_TRUE(g.edges.empty());
    EXPECT_EQ(moved.sortedNodes[0], first);
    // The same holds for edges: the node's registered input edge must be an element of the array
    // now owned by the destination.
    EXPECT_EQ(moved.nodes[1].getInputEdge(0, 0), &moved.edges[0]);
}

// ---------------------------------------------------------------------------------------------------------
// Failures: each ends compilation with an error naming the nodes and slots, and leaves the graph intact.

TEST(FrameGraphErrors, EachFailsWithItsError) {
    struct Case {
        char const* what;
        // A plain function pointer, so the lambdas below cannot capture and have to put everything
        // into the Builder they are given.
        void (*build)(Builder&);
        std::vector<std::string> message;
    };
    std::vector<Case> const cases = {
        {"two nodes feeding each other",
         [](Builder& b) {
             auto& a = b.node("Alpha", {buffer("out", kWrite, 16), buffer("in", kRead, 0)});
             auto& c = b.node("Beta", {buffer("in", kRead, 0), buffer("out", kWrite, 16)});
             b.edge(a, 0, c, 0);
             b.edge(c, 1, a, 1);
         },
         {"cycle", "\"Alpha\"", "\"Beta\"", "slot 1"}},
        {"an edge from a node to itself",
         [](Builder& b) {
             auto& a = b.node("Selfish", {colorTarget("out", 3, 1, 1, 4, 4), sampledInput("in")});
             b.edge(a, 0, a, 1);
         },
         {"cycle", "\"Selfish\"", "\"out\"", "\"in\""}},
        {"a reader that depends on the overwriter",
         [](Builder& b) {
             // The declared edges P to Writer, P to Reader and Writer to Reader form no cycle by
             // themselves. Reader must run before Writer to see P's bytes and after it to get the
             // result, so the cycle appears only once the overwrite rule is applied.
             auto& p = b.node("P", {buffer("out", kWrite, 16)});
             auto& w = b.node("Writer", {buffer("overwrite", kWrite, 0), buffer("result", kWrite, 16)});
             auto& r = b.node("Reader", {buffer("in", kRead, 0), buffer("result", kRead, 0)});
             b.edge(p, 0, w, 0);
             b.edge(p, 0, r, 0);
             b.edge(w, 1, r, 1);
         },
         {"cycle", "\"Reader\"", "\"Writer\"", "overwrites"}},
        {"a buffer slot connected to an image slot",
         [](Builder& b) {
             auto& p = b.node("Producer", {buffer("bytes", kWrite, 16)});
             auto& q = b.node("Consumer", {sampledInput("texture")});
             // Connecting does not compare the kinds of the two slots; the mismatch is reported
             // when the graph is compiled.
             b.edge(p, 0, Builder::bytes(0, 16), q, 0);
         },
         {"incompatible", "\"Producer\"", "\"bytes\"", "\"Consumer\"", "\"texture\""}},
        {"a slot that does not exist",
         [](Builder& b) {
             auto& p = b.node("Producer", {buffer("bytes", kWrite, 16)});
             auto& q = b.node("Consumer", {buffer("bytes", kRead, 0)});
             // Calls the graph function directly because Builder::edge would read definition 3 of
             // a node that has a single slot. The edge is accepted here and rejected by the
             // compilation.
             graph::createEdgeBetweenNodes(b.graph, Builder::bytes(0, 16), p, 0, Builder::bytes(0, 0), q, 3);
         },
         {"does not exist", "\"Consumer\"", "slot 3"}},
        {"a node of another graph",
         [](Builder& b) {
             // Static, because the edge refers to this node after the lambda has returned, during
             // compilation.
             static FrameGraphNode stranger("Stranger", {buffer("x", kWrite, 4)});
             auto& q = b.node("Consumer", {buffer("bytes", kRead, 0)});
             b.edge(stranger, 0, q, 0);
         },
         {"does not belong"}},
        {"a format nobody gives",
         [](Builder& b) {
             // Both ends leave the format open, so there is no declared format to deduce from in
             // either direction.
             auto& p = b.node("Upstream", {sampledInput("first")});
             auto& q = b.node("Downstream", {sampledInput("second")});
             b.edge(p, 0, q, 0);
         },
         {"cannot deduce the format", "\"Upstream\"", "\"first\"", "\"Downstream\"", "\"second\""}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Builder b;
        c.build(b);
        size_t const nodes = b.graph.nodes.size();
        ProcessedFrameGraph result;
        // std::move is only a cast here. On failure the compiler must not have taken the contents,
        // which is why the graph is still inspected below.
        EXPECT_FALSE(graph::sortAndCreateResourceDefinitions(std::move(b.graph), result));
        // One line has to hold all the parts of the message. If none does, the first captured line
        // is printed to show what was logged instead.
        EXPECT_TRUE(log.has("[ERROR] ", c.message)) << (log.lines.empty() ? "" : log.lines.front());
        EXPECT_TRUE(log.has("[ERROR] ", {"compilation failed"}));
        EXPECT_TRUE(result.nodes.empty());
        EXPECT_TRUE(result.sortedNodes.empty());
        ASSERT_EQ(b.graph.nodes.size(), nodes);
        // Slots must not be left with subresource pointers from the abandoned attempt, since the
        // result they would belong to has stayed empty.
        for (FrameGraphNode const& node : b.graph.nodes) {
            for (void const* sub : node.subresources) {
                EXPECT_EQ(sub, nullptr);
            }
        }
    }
}

} // namespace
