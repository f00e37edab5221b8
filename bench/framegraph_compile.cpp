// Frame-graph compilation time for a graph the size of a high-end pipeline (about 60 nodes) and for
// larger synthetic graphs, to show how the compile time grows with nodes and edges.

#include "gfx/framegraph/FrameGraph.h"
#include "gfx/framegraph/FrameGraphCompiler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace mwGfx;

namespace {

constexpr uint32_t kWhole = ~0u;

struct PlannedEdge {
    uint64_t fromNode, fromSlot;
    MwNodeResourceConnection fromRange;
    uint64_t toNode, toSlot;
    uint32_t toBase = kWhole; // mip (or, with toLayer, layer) of the consumer slot the edge lands in
    bool toLayer = false;
};

struct Plan {
    std::vector<std::pair<std::string, std::vector<FrameGraphResourceDefinition>>> nodes; // in rank order
    std::vector<PlannedEdge> edges;
    std::vector<uint64_t> creationOrder; // ranks in the order the nodes are created
};

MwNodeResourceConnection whole(FrameGraphResourceDefinition const& def) {
    MwNodeResourceConnection c{};
    c.isImage = def.resourceType == 0 ? 1 : 0;
    c.size = def.size;
    c.layerCount = def.layers;
    c.mipCount = def.mips;
    return c;
}

MwNodeResourceConnection cells(uint32_t baseLayer, uint32_t layerCount, uint32_t baseMip, uint32_t mipCount) {
    MwNodeResourceConnection c{};
    c.isImage = 1;
    c.baseLayer = baseLayer;
    c.layerCount = layerCount;
    c.baseMip = baseMip;
    c.mipCount = mipCount;
    return c;
}

// A pipeline-like DAG: render passes sampling earlier targets, mip chains written and read per mip, layered
// shadow maps written per layer, and compute passes over buffers. Nodes are created mostly in dependency
// order, with some consumers created before their producers.
Plan makePlan(uint64_t nodeCount, uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    Plan plan;
    struct Output {
        uint64_t node, slot;
    };
    std::vector<Output> images;  // whole 2D targets that later passes may sample
    std::vector<Output> buffers; // buffers that later compute passes may read

    auto addNode = [&](std::string name, std::vector<FrameGraphResourceDefinition> defs) {
        plan.nodes.emplace_back(std::move(name), std::move(defs));
        return plan.nodes.size() - 1;
    };
    auto def = [&](uint64_t node, uint64_t slot) -> FrameGraphResourceDefinition const& {
        return plan.nodes[node].second[slot];
    };
    auto sampleRecent = [&](std::vector<Output> const& list) {
        // Mostly recent outputs, sometimes an old one.
        uint64_t const window = std::min<uint64_t>(list.size(), 12);
        return pick(4) == 0 ? list[pick(list.size())] : list[list.size() - 1 - pick(window)];
    };

    while (plan.nodes.size() < nodeCount) {
        uint64_t const left = nodeCount - plan.nodes.size();
        uint64_t const kind = pick(10);
        std::string const id = std::to_string(plan.nodes.size());
        if (kind == 0 && left >= 6 && !images.empty()) {
            // Downsample chain: each level reads the previous one and lands in one mip of a collected
            // multi-mip input of the next pass.
            uint32_t const levels = 4;
            uint64_t const collector = plan.nodes.size() + levels;
            Output source = sampleRecent(images);
            for (uint32_t k = 0; k < levels; ++k) {
                uint64_t const pass =
                    addNode("Downsample" + id + "_" + std::to_string(k),
                            {createImageDefinition("in", 16, 1, 4, 1, 94, 0, 0, 0, 0, 0),
                             createImageDefinition("out", 16, 2, 16, 1, 41, 1, 1, 960 >> k, 540 >> k, 1)});
                plan.edges.push_back(
                    {source.node, source.slot, whole(def(source.node, source.slot)), pass, 0});
                plan.edges.push_back({pass, 1, whole(def(pass, 1)), collector, 0, k});
                source = {pass, 1};
            }
            uint64_t const gather = addNode(
                "Composite" + id, {createImageDefinition("levels", 16, 1, 4, 1, 94, 1, levels, 0, 0, 0),
                                   createImageDefinition("out", 16, 2, 16, 1, 41, 1, 1, 1920, 1080, 1)});
            images.push_back({gather, 1});
        } else if (kind == 1 && left >= 6) {
            // Shadow cascades: four passes, each rendering one layer of the lighting pass's shadow array.
            uint32_t const cascades = 4;
            uint64_t const lighting = plan.nodes.size() + cascades;
            for (uint32_t layer = 0; layer < cascades; ++layer) {
                uint64_t const pass =
                    addNode("Cascade" + id + "_" + std::to_string(layer),
                            {createImageDefinition("depth", 1, 2, 32, 1, 93, 1, 1, 2048, 2048, 1)});
                plan.edges.push_back({pass, 0, whole(def(pass, 0)), lighting, 0, layer, true});
            }
            uint64_t const lit =
                addNode("ShadowedLighting" + id,
                        {createImageDefinition("shadow", 16, 1, 4, 5, 94, cascades, 1, 0, 0, 0),
                         createImageDefinition("out", 16, 2, 16, 1, 41, 1, 1, 1920, 1080, 1)});
            images.push_back({lit, 1});
        } else if (kind == 2 && !buffers.empty()) {
            // Compute over buffers.
            Output const in = sampleRecent(buffers);
            uint64_t const pass = addNode("Compute" + id, {createBufferDefinition("in", 32, 1, 8, 0),
                                                           createBufferDefinition("out", 32, 2, 8, 1 << 16)});
            plan.edges.push_back({in.node, in.slot, whole(def(in.node, in.slot)), pass, 0});
            buffers.push_back({pass, 1});
        } else {
            // Render pass sampling up to two earlier targets, writing one target (and sometimes a buffer).
            std::vector<FrameGraphResourceDefinition> slots;
            uint64_t const inputs = images.empty() ? 0 : 1 + pick(2);
            for (uint64_t i = 0; i < inputs; ++i) {
                slots.push_back(
                    createImageDefinition("in" + std::to_string(i), 16, 1, 4, 1, 94, 0, 0, 0, 0, 0));
            }
            slots.push_back(createImageDefinition("out", 16, 2, 16, 1, 41, 1, 1, 1920, 1080, 1));
            bool const writesBuffer = pick(4) == 0;
            if (writesBuffer) {
                slots.push_back(createBufferDefinition("counters", 16, 2, 8, 4096));
            }
            uint64_t const pass = addNode("Render" + id, std::move(slots));
            for (uint64_t i = 0; i < inputs; ++i) {
                Output const in = sampleRecent(images);
                plan.edges.push_back({in.node, in.slot, whole(def(in.node, in.slot)), pass, i});
            }
            images.push_back({pass, inputs});
            if (writesBuffer) {
                buffers.push_back({pass, inputs + 1});
            }
        }
    }

    plan.creationOrder.resize(plan.nodes.size());
    for (uint64_t i = 0; i < plan.nodes.size(); ++i) {
        plan.creationOrder[i] = i;
    }
    for (uint64_t i = 0; i + 1 < plan.nodes.size(); ++i) {
        if (pick(8) == 0) {
            std::swap(plan.creationOrder[i], plan.creationOrder[i + 1]);
        }
    }
    return plan;
}

FrameGraph build(Plan const& plan) {
    FrameGraph graph;
    std::vector<FrameGraphNode*> byRank(plan.nodes.size());
    for (uint64_t rank : plan.creationOrder) {
        byRank[rank] = &graph.nodes.emplace_back(plan.nodes[rank].first, plan.nodes[rank].second);
    }
    for (PlannedEdge const& e : plan.edges) {
        FrameGraphNode& from = *byRank[e.fromNode];
        FrameGraphNode& to = *byRank[e.toNode];
        MwNodeResourceConnection const toRange =
            e.toBase == kWhole ? whole(to.definitions[e.toSlot])
                               : (e.toLayer ? cells(e.toBase, 1, 0, 1) : cells(0, 1, e.toBase, 1));
        graph::createEdgeBetweenNodes(graph, e.fromRange, from, e.fromSlot, toRange, to, e.toSlot);
    }
    return graph;
}

void compileGraph(benchmark::State& state) {
    Plan const plan = makePlan(static_cast<uint64_t>(state.range(0)), 7);
    uint64_t rebuiltEdges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FrameGraph graph = build(plan);
        ProcessedFrameGraph result;
        state.ResumeTiming();
        bool const ok = graph::sortAndCreateResourceDefinitions(std::move(graph), result);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("compilation failed");
            break;
        }
        rebuiltEdges = result.edges.size();
        state.PauseTiming();
        result.clear();
        state.ResumeTiming();
    }
    state.counters["nodes"] = static_cast<double>(plan.nodes.size());
    state.counters["edges"] = static_cast<double>(plan.edges.size());
    state.counters["rebuilt_edges"] = static_cast<double>(rebuiltEdges);
    // Time per node plus edge (shown in seconds).
    state.counters["per_element"] =
        benchmark::Counter(static_cast<double>(plan.nodes.size() + plan.edges.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetComplexityN(static_cast<int64_t>(plan.nodes.size() + plan.edges.size()));
}

// Worst case for the ordering: a chain of passes created in reverse dependency order, so that every pair
// of nodes starts inverted.
void compileReversedChain(benchmark::State& state) {
    uint64_t const count = static_cast<uint64_t>(state.range(0));
    Plan plan;
    for (uint64_t i = 0; i < count; ++i) {
        plan.nodes.emplace_back("Pass" + std::to_string(i),
                                std::vector{createImageDefinition("in", 16, 1, 4, 1, 94, 0, 0, 0, 0, 0),
                                            createImageDefinition("out", 16, 2, 16, 1, 41, 1, 1, 64, 64, 1)});
        if (i > 0) {
            plan.edges.push_back({i - 1, 1, whole(plan.nodes[i - 1].second[1]), i, 0});
        }
        plan.creationOrder.push_back(count - 1 - i);
    }
    plan.nodes[0].second[0].format = 41; // the first pass's input is unconnected
    for (auto _ : state) {
        state.PauseTiming();
        FrameGraph graph = build(plan);
        ProcessedFrameGraph result;
        state.ResumeTiming();
        bool const ok = graph::sortAndCreateResourceDefinitions(std::move(graph), result);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("compilation failed");
            break;
        }
        state.PauseTiming();
        result.clear();
        state.ResumeTiming();
    }
    state.counters["nodes"] = static_cast<double>(count);
    state.SetComplexityN(static_cast<int64_t>(count));
}

} // namespace

BENCHMARK(compileReversedChain)
    ->ArgName("nodes")
    ->Arg(60)
    ->Arg(250)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

BENCHMARK(compileGraph)
    ->ArgName("nodes")
    ->Arg(60)
    ->Arg(125)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNLogN);

BENCHMARK_MAIN();
