// Differential test: the compiler's faster algorithms (relative offsets in the disjoint sets, the
// violated-pair walk of the swap relaxation, sparse image-cell grids) must give exactly the results of the
// straightforward formulation: full-set scans on every join, full relaxation passes over all pairs and
// dense (position, layer, mip) grids. Random small graphs are compiled both ways and compared.

#include "gfx/framegraph/FrameGraph.h"
#include "gfx/framegraph/FrameGraphCompiler.h"

#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace mwGfx;

namespace {

// Draws random graph plans, builds each plan up to twice, and checks that the compiler and
// reference() agree on node order, edges, slot definitions and subresource ranges. The compiler
// consumes its copy and reference() writes into its own, which is why plans name nodes by number.
// Inside reference() the stages depend on each other: slots are joined into shared resources,
// missing sizes are completed, nodes are ordered, and only then are the final edges derived. Edges
// are compared as text in sequence, so the order in which they come out matters too. kNone marks a
// missing node or slot.
constexpr uint64_t kNone = ~0ull;

// Ends are node and slot numbers rather than pointers, so the same edge can be created in any
// graph built from the plan. Each range is relative to the start of the slot at its own end.
struct PlannedEdge {
    uint64_t fromNode, fromSlot;
    MwNodeResourceConnection fromRange;
    uint64_t toNode, toSlot;
    MwNodeResourceConnection toRange;
};

struct Plan {
    std::vector<std::vector<FrameGraphResourceDefinition>> nodes;
    std::vector<PlannedEdge> edges;
};

// Draws 2 to 8 nodes and tries up to twice as many edges as there are nodes. Tries that pick one
// node twice or pair a buffer with an image are dropped, so a plan may end up with no edges.
Plan randomPlan(std::mt19937& rng) {
    // Gives a number from 0 to n - 1. n must be at least 1, since 0 would wrap to the full 64-bit
    // range; picking a slot meets this because each node gets one to three slots.
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    Plan plan;
    uint64_t const nodeCount = 2 + pick(7);
    for (uint64_t n = 0; n < nodeCount; ++n) {
        std::vector<FrameGraphResourceDefinition> slots;
        uint64_t const slotCount = 1 + pick(3);
        for (uint64_t s = 0; s < slotCount; ++s) {
            // About one slot in three gets access 2, the bit that makes its node a writer when
            // reference() collects ordering pairs.
            uint32_t const access = pick(3) == 0 ? 2 : 1;
            std::string const name = "s" + std::to_string(s);
            if (pick(2) == 0) {
                slots.push_back(
                    createBufferDefinition(name, 32, access, 1u << pick(6), pick(3) == 0 ? 0 : 64 * pick(5)));
            } else {
                uint32_t const types[] = {0, 1, 2, 4, 5, MW_IMAGE_TYPE_NOT_GIVEN};
                uint32_t const formats[] = {3, 41, 19, 94};
                slots.push_back(createImageDefinition(
                    name, 16, access, 1u << pick(6), types[pick(6)], formats[pick(4)], uint32_t(pick(4)),
                    uint32_t(pick(4)), uint32_t(pick(3) * 64), uint32_t(pick(3) * 32), uint32_t(pick(3))));
            }
        }
        plan.nodes.push_back(std::move(slots));
    }
    uint64_t const edgeCount = pick(2 * nodeCount + 1);
    for (uint64_t i = 0; i < edgeCount; ++i) {
        uint64_t a = pick(nodeCount), b = pick(nodeCount);
        if (a == b) {
            continue;
        }
        // A backward pair is turned round five times in six. The ones kept backward can force
        // nodes out of creation order and can close cycles with other edges, which makes the
        // compilation fail.
        if (a > b && pick(6) != 0) {
            std::swap(a, b); // mostly created in dependency order, some consumers created first
        }
        uint64_t const sa = pick(plan.nodes[a].size()), sb = pick(plan.nodes[b].size());
        if (plan.nodes[a][sa].resourceType != plan.nodes[b][sb].resourceType) {
            continue;
        }
        // A zero size or count does not mean an empty range here: complete() in reference() later
        // fills it from the slots at the two ends. Partial ranges are drawn without regard to the
        // slot's extent, so they may reach past it and make the slot grow.
        auto range = [&](FrameGraphResourceDefinition const& def) {
            MwNodeResourceConnection c{};
            if (def.resourceType == 1) {
                c.offset = pick(3) == 0 ? 0 : 16 * pick(4);
                c.size = pick(2) == 0 ? def.size : 16 * pick(4);
            } else {
                c.isImage = 1;
                bool const whole = pick(2) == 0;
                c.baseLayer = whole ? 0 : uint32_t(pick(3));
                c.layerCount = whole ? def.layers : uint32_t(pick(3));
                c.baseMip = whole ? 0 : uint32_t(pick(3));
                c.mipCount = whole ? def.mips : uint32_t(pick(3));
            }
            return c;
        };
        plan.edges.push_back({a, sa, range(plan.nodes[a][sa]), b, sb, range(plan.nodes[b][sb])});
    }
    // Unconnected image slots give their format and type (an undeducible one fails the compilation).
    for (uint64_t n = 0; n < nodeCount; ++n) {
        for (uint64_t s = 0; s < plan.nodes[n].size(); ++s) {
            bool connected = false;
            for (PlannedEdge const& e : plan.edges) {
                connected =
                    connected || (e.fromNode == n && e.fromSlot == s) || (e.toNode == n && e.toSlot == s);
            }
            FrameGraphResourceDefinition& def = plan.nodes[n][s];
            // Connected slots keep their missing values, since another slot of the same resource
            // may supply the format.
            if (!connected && def.resourceType == 0) {
                def.format = def.format == 94 ? 3 : def.format;
                def.imageType = def.imageType == MW_IMAGE_TYPE_NOT_GIVEN ? 1 : def.imageType;
            }
        }
    }
    return plan;
}

// All nodes are added before the first edge, because an edge can lead to any node number and its
// ends hold node pointers that creation() later matches by address.
FrameGraph build(Plan const& plan) {
    FrameGraph graph;
    for (uint64_t n = 0; n < plan.nodes.size(); ++n) {
        graph.nodes.emplace_back("N" + std::to_string(n), plan.nodes[n]);
    }
    for (PlannedEdge const& e : plan.edges) {
        graph::createEdgeBetweenNodes(graph, e.fromRange, graph.nodes[e.fromNode], e.fromSlot, e.toRange,
                                      graph.nodes[e.toNode], e.toSlot);
    }
    return graph;
}

// ---------------------------------------------------------------------------------------------------------
// The straightforward formulation.

struct RefSub {
    // The root element of the set the slot belongs to. The number has meaning only within one run
    // of reference(), and the test does not compare it.
    uint64_t group;
    uint64_t offset, size;                             // buffers
    uint32_t baseLayer, layerCount, baseMip, mipCount; // images
};

struct RefResult {
    std::vector<std::string> order;
    std::vector<std::string> edges;
    // Both maps are keyed by the node's creation number and the slot, not by the sorted position.
    std::map<std::pair<uint64_t, uint64_t>, FrameGraphResourceDefinition> definitions;
    std::map<std::pair<uint64_t, uint64_t>, RefSub> subresources;
};

// Turns an edge into text that holds both its place in the resource and the relative start at each
// end, so a mismatch prints readably. A buffer edge of 64 bytes at 16 may read "N0:0->N2:1 @16+64
// f16 t0".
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

// Works in place: it renumbers nodes and fills in edges and definitions, so it needs a graph of
// its own. Pass it only graphs the compiler has accepted, because the relaxation loop further down
// never ends when the ordering pairs contradict each other.
RefResult reference(FrameGraph& graph) {
    // Until the relaxation is finished, index holds the creation number, which is what subOf()
    // takes. Afterwards it holds the sorted position, and creation() is needed to get back.
    for (uint64_t n = 0; n < graph.nodes.size(); ++n) {
        graph.nodes[n].index = n;
    }
    // Elements and slot data.
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> elementOf;
    std::vector<std::pair<uint64_t, uint64_t>> slotOf;
    for (uint64_t n = 0; n < graph.nodes.size(); ++n) {
        for (uint64_t s = 0; s < graph.nodes[n].definitions.size(); ++s) {
            // elementOf and slotOf are inverses. With two slots in N0, slot 1 of N1 becomes
            // element 3.
            elementOf[{n, s}] = slotOf.size();
            slotOf.push_back({n, s});
        }
    }
    uint64_t const count = slotOf.size();
    // The three offset arrays say where a slot starts within its group's shared resource. A join
    // only raises the offsets of one side, so they need no negative values and each group keeps a
    // slot at 0 for each kind of offset.
    std::vector<uint64_t> parent(count), size(count, 1), offset(count, 0);
    std::vector<uint32_t> type(count), mipOffset(count, 0), layerOffset(count, 0);
    for (uint64_t e = 0; e < count; ++e) {
        parent[e] = e;
        type[e] = graph.nodes[slotOf[e].first].definitions[slotOf[e].second].resourceType;
    }
    // Finds the root, then points the elements passed on the way straight at it. Roots do not
    // change by this, so shift() can call it in the middle of its scan.
    auto find = [&](uint64_t e) {
        uint64_t r = e;
        while (parent[r] != r) {
            r = parent[r];
        }
        while (parent[e] != r) {
            uint64_t const next = parent[e];
            parent[e] = r;
            e = next;
        }
        return r;
    };
    // Searches by address, which still works after index has been overwritten with sorted
    // positions. A node outside this graph gives kNone, and the at() lookups then throw.
    auto creation = [&](FrameGraphNode const* node) {
        for (uint64_t n = 0; n < graph.nodes.size(); ++n) {
            if (&graph.nodes[n] == node) {
                return n;
            }
        }
        return kNone;
    };
    auto el = [&](EdgeContents const& end) { return elementOf.at({creation(end.node), end.slot}); };
    auto def = [&](EdgeContents const& end) -> FrameGraphResourceDefinition& {
        return end.node->definitions[end.slot];
    };
    for (FrameGraphEdge const& edge : graph.edges) {
        uint64_t const a = el(edge.from), b = el(edge.to);
        uint64_t const ra = find(a), rb = find(b);
        // Both slots already have fixed places in one group, so this edge moves nothing, even if
        // its two ranges disagree.
        if (ra == rb) {
            continue;
        }
        // Moves a whole group by testing every element. It has to run before the two roots are
        // linked; after that, find() gives the same root for both sides and both would move.
        auto shift = [&](uint64_t root, auto& field, auto delta) {
            for (uint64_t e = 0; e < count; ++e) {
                if (find(e) == root) {
                    field[e] += delta;
                }
            }
        };
        if (isReferencingBuffer(edge)) {
            type[a] = type[b] = 1;
            // The two ranges must start at the same absolute place, so the side that lies lower is
            // raised. With from at 16, to at 48 and both slots at 0, A is 16 and B is 48, and the
            // whole from group moves up by 32.
            uint64_t const A = edge.from.offset + offset[a], B = edge.to.offset + offset[b];
            if (A > B) {
                shift(rb, offset, A - B);
            } else if (B > A) {
                shift(ra, offset, B - A);
            }
        } else {
            type[a] = type[b] = 0;
            // Mips and layers are aligned independently, so one edge may raise the from group in
            // mips and the to group in layers.
            uint32_t const mA = edge.from.baseMip + mipOffset[a], mB = edge.to.baseMip + mipOffset[b];
            if (mA > mB) {
                shift(rb, mipOffset, mA - mB);
            } else if (mB > mA) {
                shift(ra, mipOffset, mB - mA);
            }
            uint32_t const lA = edge.from.baseLayer + layerOffset[a], lB = edge.to.baseLayer + layerOffset[b];
            if (lA > lB) {
                shift(rb, layerOffset, lA - lB);
            } else if (lB > lA) {
                shift(ra, layerOffset, lB - lA);
            }
        }
        // The larger set keeps its root, and on a tie the from side does. From here on, size is
        // valid only for the root that remains.
        if (size[rb] > size[ra]) {
            parent[ra] = rb;
            size[rb] += size[ra];
        } else {
            parent[rb] = ra;
            size[ra] += size[rb];
        }
    }
    std::map<uint64_t, std::vector<uint64_t>> groups;
    for (uint64_t e = 0; e < count; ++e) {
        groups[find(e)].push_back(e);
    }
    // This waits until all joins are done, because a later join can still move a group joined
    // earlier. The from end decides; the to end gives the same place unless the edge closed a loop
    // with ranges that disagree.
    for (FrameGraphEdge& edge : graph.edges) {
        uint64_t const a = el(edge.from);
        if (isReferencingBuffer(edge)) {
            edge.absoluteOffset = edge.from.offset + offset[a];
        } else {
            edge.absoluteBaseMip = edge.from.baseMip + mipOffset[a];
            edge.absoluteBaseLayer = edge.from.baseLayer + layerOffset[a];
        }
    }
    // Image resources by group root (buffers need no resource record for the comparison).
    std::map<uint64_t, ImageResource> image;
    for (auto const& [root, members] : groups) {
        if (type[root] == 1) {
            continue;
        }
        ImageResource r{0, MW_IMAGE_TYPE_NOT_GIVEN, 94, 0, 0, 0, 0, 0};
        for (uint64_t e : members) {
            FrameGraphResourceDefinition const& d =
                graph.nodes[slotOf[e].first].definitions[slotOf[e].second];
            r.usage |= d.imageUsage;
            // The first type given is kept, except that 4, 5 and 6 replace whatever came before.
            // Types 1, 5, 2 in element order therefore give 5: 1 fills the gap, 5 replaces it, and
            // 2 finds a type already set.
            if (d.imageType != MW_IMAGE_TYPE_NOT_GIVEN &&
                (r.imageType == MW_IMAGE_TYPE_NOT_GIVEN || d.imageType == 4 || d.imageType == 5 ||
                 d.imageType == 6)) {
                r.imageType = d.imageType;
            }
            // 94 stands for no format yet, so the first member with another format decides.
            if (r.format == 94) {
                r.format = d.format;
            }
            r.width = std::max(r.width, d.width);
            r.height = std::max(r.height, d.height);
            r.depth = std::max(r.depth, d.depth);
            // A slot reaches as far as its own count plus its place in the resource: 2 layers
            // starting at layer 3 need at least 5. These are the counts before completion, so
            // completed edges may reach further.
            r.layers = std::max(r.layers, d.layers + layerOffset[e]);
            r.mips = std::max(r.mips, d.mips + mipOffset[e]);
        }
        image[root] = r;
    }
    // Completion, per resource, with the literal edge ordering.
    auto sameSlot = [](EdgeContents const& x, EdgeContents const& y) {
        return x.node == y.node && x.slot == y.slot;
    };
    // Orders edges breadth first, from slots that nothing in the list feeds towards those that
    // depend on them. An edge is queued once all edges into its source slot have been removed.
    // Edges on a slot cycle would never be queued and so would be missing from the result.
    auto sortEdges = [&](std::vector<FrameGraphEdge*> const& list) {
        std::deque<FrameGraphEdge*> queue;
        for (FrameGraphEdge* e : list) {
            bool fed = false;
            for (FrameGraphEdge* f : list) {
                fed = fed || sameSlot(f->to, e->from);
            }
            if (!fed) {
                queue.push_back(e);
            }
        }
        std::vector<FrameGraphEdge*> copy = list, result;
        while (!queue.empty()) {
            FrameGraphEdge* e = queue.front();
            queue.pop_front();
            result.push_back(e);
            for (size_t i = 0; i < copy.size();) {
                if (!sameSlot(copy[i]->from, e->from)) {
                    ++i;
                    continue;
                }
                // Several edges may feed the same target slot. The check follows each removal and
                // succeeds only for the last of them, so the edges leaving that slot are queued
                // just once.
                FrameGraphEdge* r = copy[i];
                copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(i));
                bool stillFed = false;
                for (FrameGraphEdge* f : copy) {
                    stillFed = stillFed || sameSlot(f->to, r->to);
                }
                if (!stillFed) {
                    for (FrameGraphEdge* f : copy) {
                        if (sameSlot(f->from, r->to)) {
                            queue.push_back(f);
                        }
                    }
                }
            }
        }
        return result;
    };
    auto update = [&](FrameGraphEdge const& edge, EdgeContents const& end, ImageResource const& r) {
        FrameGraphResourceDefinition& d = def(end);
        // k is the resource mip at which this slot's mip 0 lies, so a missing extent is halved k
        // times: width 128 with k = 2 gives 32. If a loop's ranges disagree, the subtraction can
        // wrap to a huge value; scaled() then returns 0 instead of making an undefined shift.
        uint32_t const k = edge.absoluteBaseMip - end.baseMip;
        auto scaled = [k](uint32_t x) -> uint32_t { return k < 32 ? x / (1u << k) : 0; };
        // An edge can widen a slot but not shrink it. Extents and format behave differently: they
        // are set only where missing, so given values stay.
        d.layers = std::max(d.layers, edge.layerCount + end.baseLayer);
        d.mips = std::max(d.mips, edge.mipCount + end.baseMip);
        if (d.width == 0) {
            d.width = scaled(r.width);
        }
        if (d.height == 0) {
            d.height = (d.imageType == 0 || d.imageType == 4) ? 1 : scaled(r.height);
        }
        if (d.depth == 0) {
            d.depth = d.imageType == 2 ? scaled(r.depth) : 1;
        }
        if (d.format == 94) {
            d.format = r.format;
        }
    };
    for (auto const& [root, members] : groups) {
        std::vector<FrameGraphEdge*> list;
        for (FrameGraphEdge& edge : graph.edges) {
            if (find(el(edge.from)) == root) {
                list.push_back(&edge);
            }
        }
        std::vector<FrameGraphEdge*> const sorted = sortEdges(list);
        // A copy of the binding: clang before 16 cannot capture a structured binding.
        auto complete = [&, root = root](FrameGraphEdge& edge) {
            if (type[root] == 1) {
                if (edge.size == 0) {
                    edge.size = def(edge.from).size != 0 ? def(edge.from).size : def(edge.to).size;
                }
                def(edge.from).size = std::max(def(edge.from).size, edge.size + edge.from.offset);
                def(edge.to).size = std::max(def(edge.to).size, edge.size + edge.to.offset);
            } else {
                if (edge.layerCount == 0) {
                    edge.layerCount =
                        def(edge.from).layers != 0 ? def(edge.from).layers : def(edge.to).layers;
                }
                if (edge.mipCount == 0) {
                    edge.mipCount = def(edge.from).mips != 0 ? def(edge.from).mips : def(edge.to).mips;
                }
                update(edge, edge.from, image[root]);
                update(edge, edge.to, image[root]);
            }
        };
        // One pass carries sizes only part of the way. In A->B->C where only C has a size, 64, the
        // forward pass leaves A->B at 0 and gives B 64 through B->C; the backward pass then gives
        // A->B and A their 64.
        for (FrameGraphEdge* e : sorted) {
            complete(*e);
        }
        for (size_t i = sorted.size(); i-- > 0;) {
            complete(*sorted[i]);
        }
    }
    RefResult out;
    // Takes a creation number and reads the definition as it is now, so calls give final sizes
    // only after completion.
    auto subOf = [&](uint64_t n, uint64_t s) {
        uint64_t const e = elementOf.at({n, s});
        FrameGraphResourceDefinition const& d = graph.nodes[n].definitions[s];
        return type[find(e)] == 1 ? RefSub{find(e), offset[e], d.size, 0, 0, 0, 0}
                                  : RefSub{find(e), 0, 0, layerOffset[e], d.layers, mipOffset[e], d.mips};
    };
    for (uint64_t e = 0; e < count; ++e) {
        out.subresources[slotOf[e]] = subOf(slotOf[e].first, slotOf[e].second);
        out.definitions[slotOf[e]] = graph.nodes[slotOf[e].first].definitions[slotOf[e].second];
    }

    // Ordering: pairs, then full relaxation passes.
    uint64_t const N = graph.nodes.size();
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    // Where q's consumer writes, the consumers of the other edges leaving the same slot must come
    // before it. Two writers on one buffer slot each demand that the other goes first, which no
    // order can meet.
    for (FrameGraphEdge const& q : graph.edges) {
        if ((def(q.to).access & 2) == 0) {
            continue;
        }
        for (FrameGraphEdge const& e : graph.edges) {
            if (&e == &q || !sameSlot(e.from, q.from)) {
                continue;
            }
            if (!isReferencingBuffer(q)) {
                RefSub const re = subOf(e.to.node->index, e.to.slot),
                             rq = subOf(q.from.node->index, q.from.slot);
                // The comparison includes the ends, so ranges that merely touch count as meeting:
                // layers 0 to 1 and a range starting at layer 2 give 2 <= 0 + 2.
                auto meet = [](uint64_t b1, uint64_t c1, uint64_t b2, uint64_t c2) {
                    return b2 <= b1 + c1 && b1 <= b2 + c2;
                };
                if (re.group != rq.group || !meet(re.baseLayer, re.layerCount, rq.baseLayer, rq.layerCount) ||
                    !meet(re.baseMip, re.mipCount, rq.baseMip, rq.mipCount)) {
                    continue;
                }
            }
            pairs.push_back({e.to.node->index, q.to.node->index});
        }
    }
    for (FrameGraphEdge const& e : graph.edges) {
        pairs.push_back({e.from.node->index, e.to.node->index});
    }
    // index starts as the identity and is changed only by swaps, so it stays a permutation and
    // fills each place of sorted exactly once.
    std::vector<uint64_t> index(N);
    for (uint64_t n = 0; n < N; ++n) {
        index[n] = n;
    }
    // A swap can break a pair handled earlier in the pass, hence the separate check. With pairs
    // (2,0) and (0,1), the first swap gives N2 place 0 and N0 place 2, the second gives N0 place 1
    // and N1 place 2, and the order is N2, N0, N1. Where several orders are valid, the sequence of
    // the pairs decides, so it is part of the expected result.
    for (;;) {
        for (auto const& [a, b] : pairs) {
            if (index[a] > index[b]) {
                std::swap(index[a], index[b]);
            }
        }
        bool done = true;
        for (auto const& [a, b] : pairs) {
            done = done && index[a] < index[b];
        }
        if (done) {
            break;
        }
    }
    std::vector<FrameGraphNode*> sorted(N);
    for (uint64_t n = 0; n < N; ++n) {
        graph.nodes[n].index = index[n];
        sorted[index[n]] = &graph.nodes[n];
    }
    for (FrameGraphNode* node : sorted) {
        out.order.push_back(node->name);
    }

    // Buffer chains, visiting every copied edge's current list.
    std::vector<FrameGraphEdge> copies;
    // Copies are rewired so that the graph's own edges keep their original ends.
    for (FrameGraphEdge const& e : graph.edges) {
        if (isReferencingBuffer(e)) {
            copies.push_back(e);
        }
    }
    std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> table;
    // The table keeps the edges under their original source slots and is not updated when a copy
    // is rewired.
    for (size_t i = 0; i < copies.size(); ++i) {
        table[{copies[i].from.node->index, copies[i].from.slot}].push_back(i);
    }
    for (size_t p = 0; p < copies.size(); ++p) {
        // The lookup uses the copy's current source, which an earlier round may have changed. The
        // list is itself a copy, so filtering and sorting leave the table as it was.
        std::vector<size_t> list = table[{copies[p].from.node->index, copies[p].from.slot}];
        uint64_t const resource = find(elementOf.at({creation(copies[p].from.node), copies[p].from.slot}));
        list.erase(
            std::remove_if(
                list.begin(), list.end(),
                [&](size_t i) {
                    return find(elementOf.at({creation(copies[i].to.node), copies[i].to.slot})) != resource;
                }),
            list.end());
        std::stable_sort(list.begin(), list.end(), [&](size_t x, size_t y) {
            return copies[x].to.node->index < copies[y].to.node->index;
        });
        // Consumers of one slot are chained in sorted order: X feeding A, B and C becomes X->A,
        // A->B, B->C. Only the source node and slot change; the offsets and the absolute range
        // stay.
        for (size_t i = 1; i < list.size(); ++i) {
            copies[list[i]].from.node = copies[list[i - 1]].to.node;
            copies[list[i]].from.slot = copies[list[i - 1]].to.slot;
        }
    }
    for (FrameGraphEdge const& e : copies) {
        out.edges.push_back(describe(e));
    }

    // Image edges with dense grids, resources in the order of their first slot.
    std::vector<uint64_t> rootsInOrder;
    // Walking the elements in number order makes the sequence of resources independent of which
    // element became the root.
    for (uint64_t e = 0; e < count; ++e) {
        if (std::find(rootsInOrder.begin(), rootsInOrder.end(), find(e)) == rootsInOrder.end()) {
            rootsInOrder.push_back(find(e));
        }
    }
    for (uint64_t root : rootsInOrder) {
        if (type[root] == 1) {
            continue;
        }
        uint64_t const L = image[root].layers, M = image[root].mips;
        if (L == 0 || M == 0 || N < 2) {
            continue;
        }
        // Cells are laid out by position, then layer, then mip. With L = 2 and M = 3, position 1,
        // layer 1, mip 2 is cell 11.
        auto at = [&](uint64_t j, uint64_t l, uint64_t m) { return (j * L + l) * M + m; };
        std::vector<uint8_t> touched(N * L * M, 0);
        // last is 0 both for a cell touched at position 0 and for one not touched yet; a slot of
        // kNone tells the two apart.
        std::vector<uint64_t> slot(N * L * M, kNone), last(N * L * M, 0);
        for (FrameGraphEdge const& e : graph.edges) {
            if (isReferencingBuffer(e) || find(el(e.from)) != root || e.layerCount == 0 || e.mipCount == 0) {
                continue;
            }
            // Completion may have widened the edge beyond the resource's counts, so cells outside
            // the grid are cut off. The 64-bit sums keep the end from wrapping.
            for (uint64_t l = e.absoluteBaseLayer; l < uint64_t(e.absoluteBaseLayer) + e.layerCount && l < L;
                 ++l) {
                for (uint64_t m = e.absoluteBaseMip; m < uint64_t(e.absoluteBaseMip) + e.mipCount && m < M;
                     ++m) {
                    touched[at(e.from.node->index, l, m)] = 1;
                    // If a node touches a cell through two slots, the edge created later decides
                    // which one is recorded.
                    slot[at(e.from.node->index, l, m)] = e.from.slot;
                    touched[at(e.to.node->index, l, m)] = 1;
                    slot[at(e.to.node->index, l, m)] = e.to.slot;
                }
            }
        }
        // Carries each cell's latest toucher forward. A cell touched at positions 0 and 3 gets
        // last = 0, 0, 0, 3.
        for (uint64_t j = 1; j < N; ++j) {
            for (uint64_t l = 0; l < L; ++l) {
                for (uint64_t m = 0; m < M; ++m) {
                    if (touched[at(j, l, m)]) {
                        last[at(j, l, m)] = j;
                    } else {
                        last[at(j, l, m)] = last[at(j - 1, l, m)];
                        slot[at(j, l, m)] = slot[at(j - 1, l, m)];
                    }
                }
            }
        }
        // Grow a rectangle from (l0, m0) inside [.., lMax) x [.., mMax) while `ok` holds for added cells.
        auto grow = [](uint64_t l0, uint64_t m0, uint64_t lMax, uint64_t mMax, auto ok) {
            // Tries one more mip, then one more layer, until neither fits; the ends returned are
            // exclusive. Mips go first, and this decides the shape: if only (0,0), (0,1) and (1,0)
            // fit, the result is layer 0 with mips 0 and 1.
            uint64_t lEnd = l0 + 1, mEnd = m0 + 1;
            for (bool grew = true; grew;) {
                grew = false;
                bool all = mEnd < mMax;
                for (uint64_t l = l0; all && l < lEnd; ++l) {
                    all = ok(l, mEnd);
                }
                if (all) {
                    ++mEnd;
                    grew = true;
                }
                all = lEnd < lMax;
                for (uint64_t m = m0; all && m < mEnd; ++m) {
                    all = ok(lEnd, m);
                }
                if (all) {
                    ++lEnd;
                    grew = true;
                }
            }
            return std::make_pair(lEnd, mEnd);
        };
        // c is the consumer's position, and n holds the state of the resource just before it runs.
        for (uint64_t c = 1; c < N; ++c) {
            uint64_t const n = c - 1;
            std::vector<uint8_t> covered(L * M, 0);
            for (uint64_t l0 = 0; l0 < L; ++l0) {
                for (uint64_t m0 = 0; m0 < M; ++m0) {
                    if (covered[l0 * M + m0]) {
                        continue;
                    }
                    // c starts at 1, so last can equal c only if that node touches the cell
                    // itself.
                    if (last[at(c, l0, m0)] != c) {
                        covered[l0 * M + m0] = 1;
                        continue;
                    }
                    uint64_t const s = slot[at(c, l0, m0)];
                    auto const [lEnd, mEnd] = grow(l0, m0, L, M, [&](uint64_t l, uint64_t m) {
                        return last[at(c, l, m)] == c && slot[at(c, l, m)] == s;
                    });
                    for (uint64_t l = l0; l < lEnd; ++l) {
                        for (uint64_t m = m0; m < mEnd; ++m) {
                            covered[l * M + m] = 1;
                        }
                    }
                    // The consumer's rectangle is split by who touched its cells last. If it uses
                    // layers 0 and 1, last touched at positions 0 and 2, two edges result.
                    std::vector<uint8_t> piece(L * M, 0);
                    for (uint64_t pl = l0; pl < lEnd; ++pl) {
                        for (uint64_t pm = m0; pm < mEnd; ++pm) {
                            if (piece[pl * M + pm]) {
                                continue;
                            }
                            uint64_t const who = last[at(n, pl, pm)], ws = slot[at(n, pl, pm)];
                            auto const [plEnd, pmEnd] = grow(pl, pm, lEnd, mEnd, [&](uint64_t l, uint64_t m) {
                                return last[at(n, l, m)] == who && slot[at(n, l, m)] == ws;
                            });
                            for (uint64_t l = pl; l < plEnd; ++l) {
                                for (uint64_t m = pm; m < pmEnd; ++m) {
                                    piece[l * M + m] = 1;
                                }
                            }
                            // Nothing earlier touched these cells, so there is no producer to
                            // connect.
                            if (ws == kNone) {
                                continue;
                            }
                            FrameGraphNode& from = *sorted[who];
                            FrameGraphNode& to = *sorted[c];
                            // who and c are sorted positions, while subOf() expects creation
                            // numbers.
                            RefSub const fs = subOf(creation(&from), ws), ts = subOf(creation(&to), s);
                            FrameGraphEdge edge{};
                            // Edge ends are relative to their slot, so the slot's own start is
                            // subtracted: resource layer 3 in a slot starting at layer 1 is its
                            // layer 2.
                            edge.from = createImageEdgeContent(from, ws, uint32_t(pl) - fs.baseLayer,
                                                               uint32_t(pm) - fs.baseMip);
                            edge.to = createImageEdgeContent(to, s, uint32_t(pl) - ts.baseLayer,
                                                             uint32_t(pm) - ts.baseMip);
                            edge.absoluteBaseLayer = uint32_t(pl);
                            edge.absoluteBaseMip = uint32_t(pm);
                            edge.layerCount = uint32_t(plEnd - pl);
                            edge.mipCount = uint32_t(pmEnd - pm);
                            out.edges.push_back(describe(edge));
                        }
                    }
                }
            }
        }
    }
    return out;
}

TEST(FrameGraphReference, RandomGraphsMatchTheStraightforwardFormulation) {
    mwCommon::Logger::getInstance().setSink([](std::string const&) {}, false); // expected failures stay quiet
    // The seed fixes the generator's sequence, but uniform_int_distribution may turn it into
    // different numbers in another standard library, so plans and counts can differ between
    // platforms.
    std::mt19937 rng(20261221);
    int compared = 0, withEdges = 0;
    for (int round = 0; round < 6000; ++round) {
        Plan const plan = randomPlan(rng);
        FrameGraph fast = build(plan);
        ProcessedFrameGraph result;
        if (!graph::sortAndCreateResourceDefinitions(std::move(fast), result)) {
            continue; // a cycle or an undeducible format: nothing to compare
        }
        ++compared;
        withEdges += result.edges.size() >= 3;
        // The first graph was moved into the compiler, so the same plan is built again.
        FrameGraph slow = build(plan);
        RefResult const expected = reference(slow);
        SCOPED_TRACE("round " + std::to_string(round));

        std::vector<std::string> order;
        for (FrameGraphNode const* node : result.sortedNodes) {
            order.push_back(node->name);
        }
        ASSERT_EQ(order, expected.order);
        std::vector<std::string> edges;
        for (FrameGraphEdge const& e : result.edges) {
            edges.push_back(describe(e));
        }
        ASSERT_EQ(edges, expected.edges);

        // This relies on result.nodes still being in creation order, since the expected maps are
        // keyed that way.
        for (uint64_t n = 0; n < result.nodes.size(); ++n) {
            FrameGraphNode const& node = result.nodes[n];
            for (uint64_t s = 0; s < node.getResourceCount(); ++s) {
                FrameGraphResourceDefinition const& got = node.definitions[s];
                FrameGraphResourceDefinition const& want = expected.definitions.at({n, s});
                // reference() leaves a slot's imageType as it was given, and it is not among the
                // compared fields.
                ASSERT_EQ(
                    std::tie(got.size, got.layers, got.mips, got.width, got.height, got.depth, got.format),
                    std::tie(want.size, want.layers, want.mips, want.width, want.height, want.depth,
                             want.format))
                    << node.name << " slot " << s;
                RefSub const& sub = expected.subresources.at({n, s});
                if (got.resourceType == 1) {
                    ASSERT_EQ(node.getBufferSubresource(s)->offset, sub.offset);
                    ASSERT_EQ(node.getBufferSubresource(s)->size, sub.size);
                } else {
                    ImageSubresource const& is = *node.getImageSubresource(s);
                    ASSERT_EQ(std::tie(is.baseLayer, is.layerCount, is.baseMip, is.mipCount),
                              std::tie(sub.baseLayer, sub.layerCount, sub.baseMip, sub.mipCount));
                }
            }
        }
    }
    mwCommon::Logger::getInstance().setSink({});
    // Failed compilations are skipped silently, so these limits keep the test from passing with
    // too few comparisons or with mostly trivial graphs.
    EXPECT_GT(compared, 3000) << withEdges;
    EXPECT_GT(withEdges, 1000);
}

} // namespace
