/*
 * Compiles a frame graph into an execution order with deduced buffers, images and subresources,
 * and answers lifetime and usage queries on the compiled result. sortAndCreateResourceDefinitions
 * drives two phases: the first groups connected slots into resources and completes edge ranges and
 * slot definitions, the second orders the nodes and rebuilds the edges between successive users.
 * Their order is fixed, because the second reads the image subresources that the first attaches to
 * the slots. A node's index is its creation position until the second phase rewrites it to the
 * execution position, and the flat slot numbering is valid only before that change. Failures are
 * logged and returned as false.
 */
#include "gfx/framegraph/FrameGraphCompiler.h"

#include "foundation/Log.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace mwGfx::graph {

namespace {

// Marks an absent value: an unset group or component, a cell without a slot, a pair without a
// reading edge. As a key passed to Buckets::build it leaves the item out of the buckets.
constexpr uint64_t kNone = ~0ull;
constexpr size_t kLogLimit = 2048;

void logError(std::string const& message) {
    // The message travels as an argument of "%s" because it contains node and slot names; a
    // percent sign in a name would otherwise be read as a format directive.
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit, "%s", message.c_str());
}

void logWarning(std::string const& message) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, kLogLimit, "%s", message.c_str());
}

std::string describeNode(FrameGraphNode const& node) {
    return "node \"" + node.name + "\" (#" + std::to_string(node.index) + ")";
}

std::string describeSlot(FrameGraphNode const& node, uint64_t slot) {
    std::string text = describeNode(node) + " slot " + std::to_string(slot);
    // validateEdges also calls this for slots that are out of range, so the definition is read
    // only after the bounds check and such a slot is described by its number alone.
    if (slot < node.definitions.size()) {
        FrameGraphResourceDefinition const& def = node.definitions[slot];
        text += def.resourceType == kFrameGraphBufferSlot ? " (buffer \"" : " (image \"";
        text += def.name + "\")";
    }
    return text;
}

// Ranges [b1, b1 + c1) and [b2, b2 + c2) overlap or touch.
bool rangesMeet(uint64_t b1, uint64_t c1, uint64_t b2, uint64_t c2) {
    // Touching ranges count: for [0, 1) and [1, 3) the tests are 1 <= 1 and 0 <= 3, so the result
    // is true. Callers pass 32-bit bases and counts, which cannot overflow when added as 64-bit
    // values.
    return b2 <= b1 + c1 && b1 <= b2 + c2;
}

// Position of every slot in one flat numbering: node by node in sequence order, slots ascending.
struct SlotNumbering {
    std::vector<uint64_t> firstSlot; // per node position
    uint64_t total = 0;

    // Stores a running sum of slot counts. Nodes with 2, 0 and 3 slots get first slots 0, 2 and 2,
    // with a total of 5; the node without slots shares its start with the next one but owns no
    // number.
    explicit SlotNumbering(FrameGraph const& graph) {
        firstSlot.reserve(graph.nodes.size());
        for (FrameGraphNode const& node : graph.nodes) {
            firstSlot.push_back(total);
            total += node.definitions.size();
        }
    }

    // Looks the node up by its index, so it is right only while index equals the node's place in
    // graph.nodes. sortAndPreprocess therefore takes the keys it needs before it writes execution
    // positions into the nodes.
    uint64_t of(EdgeContents const& end) const { return firstSlot[end.node->index] + end.slot; }
};

// Disjoint sets over the slots. Each element keeps its offsets relative to its parent (a root keeps its
// absolute offsets), so that shifting a whole set is one update at its root. Union by size keeps the same
// roots as a plain size-ordered union: the larger set's root wins, the `from` side's on a tie.
class SlotSets {
public:
    // Each slot starts as a set of its own: its own parent, size 1 and offset 0. A slot that no
    // edge mentions stays that way and later becomes a resource by itself.
    explicit SlotSets(uint64_t count)
        : parent_(count), size_(count, 1), offset_(count, 0), mipOffset_(count, 0), layerOffset_(count, 0) {
        for (uint64_t i = 0; i < count; ++i) {
            parent_[i] = i;
        }
    }

    // Finds the root in one loop and flattens the path in a second, without recursion, so a long
    // chain costs no call stack. Absolute offsets are unchanged by this, but the stored relative
    // ones are rewritten, which is why the offset getters cannot be const.
    uint64_t findRoot(uint64_t element) {
        uint64_t root = element;
        while (parent_[root] != root) {
            root = parent_[root];
        }
        // Point every element on the way at the root; its relative offsets become the sums up to the
        // root (exclusive).
        path_.clear();
        for (uint64_t e = element; e != root; e = parent_[e]) {
            path_.push_back(e);
        }
        uint64_t offset = 0;
        uint32_t mip = 0;
        uint32_t layer = 0;
        // Runs from the element nearest the root back to the starting one, so each sum already
        // contains its ancestors. With e below p below the root, and stored offsets 2 for e and 3
        // for p, p keeps 3 and e becomes 5, both now directly under the root.
        for (size_t i = path_.size(); i-- > 0;) {
            uint64_t const e = path_[i];
            offset += offset_[e];
            mip += mipOffset_[e];
            layer += layerOffset_[e];
            offset_[e] = offset;
            mipOffset_[e] = mip;
            layerOffset_[e] = layer;
            parent_[e] = root;
        }
        return root;
    }

    uint64_t offset(uint64_t element) {
        uint64_t const root = findRoot(element);
        // After findRoot the element hangs directly under the root, so two terms give the absolute
        // offset. The root is handled apart because its own value is already absolute and would be
        // added twice.
        return element == root ? offset_[root] : offset_[element] + offset_[root];
    }
    uint32_t mipOffset(uint64_t element) {
        uint64_t const root = findRoot(element);
        return element == root ? mipOffset_[root] : mipOffset_[element] + mipOffset_[root];
    }
    uint32_t layerOffset(uint64_t element) {
        uint64_t const root = findRoot(element);
        return element == root ? layerOffset_[root] : layerOffset_[element] + layerOffset_[root];
    }

    // Shift every element of the set rooted at `root`.
    void shiftOffset(uint64_t root, uint64_t delta) { offset_[root] += delta; }
    void shiftMip(uint64_t root, uint32_t delta) { mipOffset_[root] += delta; }
    void shiftLayer(uint64_t root, uint32_t delta) { layerOffset_[root] += delta; }

    // Both arguments must be roots and must differ; joining a root to itself would double its size
    // and zero its offsets. Alignment shifts have to be made before the call, since afterwards a
    // shift of the common root moves both sets together.
    void join(uint64_t fromRoot, uint64_t toRoot) {
        uint64_t root = fromRoot;
        uint64_t child = toRoot;
        if (size_[toRoot] > size_[fromRoot]) {
            std::swap(root, child);
        }
        parent_[child] = root;
        size_[root] += size_[child];
        // Turns the child's absolute offset into one relative to the new root. The subtraction may
        // wrap, which is harmless in unsigned arithmetic: a child at 0 under a root at 8 stores -8
        // modulo 2^64, and adding the root's 8 gives 0 again.
        offset_[child] -= offset_[root];
        mipOffset_[child] -= mipOffset_[root];
        layerOffset_[child] -= layerOffset_[root];
    }

private:
    std::vector<uint64_t> parent_;
    std::vector<uint64_t> size_;
    std::vector<uint64_t> offset_;
    std::vector<uint32_t> mipOffset_;
    std::vector<uint32_t> layerOffset_;
    std::vector<uint64_t> path_;
};

bool nodeBelongsTo(FrameGraph const& graph, FrameGraphNode const* node) {
    // The index test keeps the lookup in range, and the address test rejects a node of another
    // graph that happens to have the same index. This relies on the indices having been set to the
    // creation positions.
    return node != nullptr && node->index < graph.nodes.size() && &graph.nodes[node->index] == node;
}

// Every edge must join two existing slots of this graph's nodes, of the same kind.
bool validateEdges(FrameGraph const& graph) {
    // The loop goes on after a bad edge, so one run reports each invalid edge. The early continues
    // matter: the later checks dereference both nodes and then index both definition lists.
    bool valid = true;
    for (size_t i = 0; i < graph.edges.size(); ++i) {
        FrameGraphEdge const& edge = graph.edges[i];
        std::string const prefix = "Frame graph: edge " + std::to_string(i) + " ";
        if (!nodeBelongsTo(graph, edge.from.node) || !nodeBelongsTo(graph, edge.to.node)) {
            logError(prefix + "from node \"" + (edge.from.node ? edge.from.node->name : "") + "\" slot " +
                     std::to_string(edge.from.slot) + " to node \"" +
                     (edge.to.node ? edge.to.node->name : "") + "\" slot " + std::to_string(edge.to.slot) +
                     " connects a node that does not belong to this frame graph");
            valid = false;
            continue;
        }
        FrameGraphNode const& from = *edge.from.node;
        FrameGraphNode const& to = *edge.to.node;
        if (edge.from.slot >= from.definitions.size() || edge.to.slot >= to.definitions.size()) {
            logError(prefix + "from " + describeSlot(from, edge.from.slot) + " to " +
                     describeSlot(to, edge.to.slot) + " names a slot that does not exist (the nodes have " +
                     std::to_string(from.definitions.size()) + " and " +
                     std::to_string(to.definitions.size()) + " slots)");
            valid = false;
            continue;
        }
        // Later steps pick the edge kind from the `from` slot alone and apply it to both ends, so
        // slots of different kinds must be stopped here before they are joined into one resource.
        if (from.definitions[edge.from.slot].resourceType != to.definitions[edge.to.slot].resourceType) {
            logError(prefix + "connects incompatible slots: " + describeSlot(from, edge.from.slot) + " to " +
                     describeSlot(to, edge.to.slot));
            valid = false;
        }
    }
    return valid;
}

// The way back from a flat slot number to its node and slot, the inverse of SlotNumbering::of.
struct SlotRef {
    FrameGraphNode* node;
    uint64_t slot;
};

// Edge lists bucketed by a key, each bucket in the order the edges were given.
struct Buckets {
    std::vector<uint64_t> start; // bucket b: items[start[b] .. start[b + 1])
    std::vector<uint64_t> items;

    // A counting sort: counts go one place to the right, a running sum turns them into starts, and
    // a second pass places the items. Keys {1, 0, 1} with two buckets give start {0, 1, 3} and
    // items {1, 0, 2}. A key must be below bucketCount or kNone.
    void build(uint64_t bucketCount, std::vector<uint64_t> const& keyOfItem) {
        start.assign(bucketCount + 1, 0);
        for (uint64_t key : keyOfItem) {
            if (key != kNone) {
                ++start[key + 1];
            }
        }
        for (uint64_t b = 0; b < bucketCount; ++b) {
            start[b + 1] += start[b];
        }
        items.assign(start[bucketCount], 0);
        // A write cursor per bucket, copied from the starts so that `start` itself stays intact
        // for begin and end. Filling in item order keeps each bucket in the given order.
        std::vector<uint64_t> fill(start.begin(), start.end() - 1);
        for (uint64_t i = 0; i < keyOfItem.size(); ++i) {
            if (keyOfItem[i] != kNone) {
                items[fill[keyOfItem[i]]++] = i;
            }
        }
    }
    uint64_t begin(uint64_t b) const { return start[b]; }
    uint64_t end(uint64_t b) const { return start[b + 1]; }
};

// Fills what one end of an image edge left open. Extents and format are written only while they
// are not given, whereas layers and mips grow to cover the edge: a count of 2 at base layer 1
// requires at least 3 layers. Running it again in the backward pass does not disturb extents
// already set.
void updateImageResourceDefinition(FrameGraphEdge const& edge, EdgeContents const& end,
                                   ImageResource const& resource) {
    FrameGraphResourceDefinition& def = end.node->definitions[end.slot];
    uint32_t const k = edge.absoluteBaseMip - end.baseMip; // the slot's mip offset in the resource
    // Each mip level halves the extent, so a slot that starts at mip 1 of a 1024 wide image gets
    // width 512. Shifting a 32-bit value by 32 or more is undefined in C++, hence the guard.
    auto scaled = [k](uint32_t extent) -> uint32_t { return k < 32 ? extent >> k : 0; };
    def.layers = std::max(def.layers, edge.layerCount + end.baseLayer);
    def.mips = std::max(def.mips, edge.mipCount + end.baseMip);
    if (def.width == 0) {
        def.width = scaled(resource.width);
    }
    if (def.height == 0) {
        // The image type decides which dimensions exist: 1D types have height 1 and types other
        // than 3D have depth 1, whatever the resource says.
        def.height = (def.imageType == MW_IMAGE_TYPE_1D || def.imageType == MW_IMAGE_TYPE_1D_ARRAY)
                         ? 1
                         : scaled(resource.height);
    }
    if (def.depth == 0) {
        def.depth = def.imageType == MW_IMAGE_TYPE_3D ? scaled(resource.depth) : 1;
    }
    if (def.format == MW_FORMAT_FROM_CONNECTED) {
        def.format = resource.format;
    }
}

} // namespace

// Only fromRange.isImage selects the kind of edge; whether the slots agree is checked at compile
// time by validateEdges. Counts and sizes of the `to` range win, then those of the `from` range,
// and if both are 0 the edge keeps 0 until the completion passes fill it. The edge refers to both
// nodes by pointer, so they must stay where they are.
void createEdgeBetweenNodes(FrameGraph& graph, MwNodeResourceConnection fromRange, FrameGraphNode& fromNode,
                            uint64_t fromSlot, MwNodeResourceConnection toRange, FrameGraphNode& toNode,
                            uint64_t toSlot) {
    if (fromRange.isImage == 1) {
        uint32_t const layerCount = toRange.layerCount != 0 ? toRange.layerCount : fromRange.layerCount;
        uint32_t const mipCount = toRange.mipCount != 0 ? toRange.mipCount : fromRange.mipCount;
        // The builder takes the layer before the mip, while EdgeContents declares them the other
        // way round. Both are uint32_t, so swapped arguments would compile without a complaint.
        EdgeContents const from =
            createImageEdgeContent(fromNode, fromSlot, fromRange.baseLayer, fromRange.baseMip);
        EdgeContents const to = createImageEdgeContent(toNode, toSlot, toRange.baseLayer, toRange.baseMip);
        graph.edges.push_back(createImageEdge(from, to, layerCount, mipCount));
    } else {
        uint64_t const size = toRange.size != 0 ? toRange.size : fromRange.size;
        EdgeContents const from = createBufferEdgeContent(fromNode, fromSlot, fromRange.offset);
        EdgeContents const to = createBufferEdgeContent(toNode, toSlot, toRange.offset);
        graph.edges.push_back(createBufferEdge(from, to, size));
    }
}

// Turns connected slots into resources. It joins the slots of each edge while aligning their
// offsets, derives one resource per group, completes edges and definitions, and lastly creates and
// attaches the subresources. The outputs are appended to, and on failure they may hold partial
// contents that the caller has to discard.
bool patchAbsoluteEdgesAndDeductResourcesAndSubresources(FrameGraph& graph,
                                                         std::vector<BufferResource>& buffers,
                                                         std::vector<ImageResource>& images,
                                                         std::vector<BufferSubresource>& bufferSubresources,
                                                         std::vector<ImageSubresource>& imageSubresources) {
    if (!validateEdges(graph)) {
        return false;
    }

    // Elements: one per slot, node by node, slots ascending.
    SlotNumbering const numbering(graph);
    uint64_t const slotCount = numbering.total;
    std::vector<SlotRef> slotOf;
    slotOf.reserve(slotCount);
    std::vector<uint32_t> type;
    type.reserve(slotCount);
    for (FrameGraphNode& node : graph.nodes) {
        for (uint64_t s = 0; s < node.definitions.size(); ++s) {
            slotOf.push_back({&node, s});
            type.push_back(node.definitions[s].resourceType);
        }
    }
    auto definitionOf = [&](uint64_t element) -> FrameGraphResourceDefinition& {
        return slotOf[element].node->definitions[slotOf[element].slot];
    };

    // Joining, with the merge alignment of the two sets before they become one.
    SlotSets sets(slotCount);
    for (FrameGraphEdge const& edge : graph.edges) {
        uint64_t const a = numbering.of(edge.from);
        uint64_t const b = numbering.of(edge.to);
        uint64_t const rootA = sets.findRoot(a);
        uint64_t const rootB = sets.findRoot(b);
        // The ends already share a resource through earlier edges, so their placement is settled
        // and this edge adds no shift. Joining a set to itself would also break its bookkeeping.
        if (rootA == rootB) {
            continue;
        }
        if (isReferencingBuffer(edge)) {
            type[a] = type[b] = kFrameGraphBufferSlot;
            // Both ends of an edge name the same bytes, so their absolute offsets must agree. With
            // `from` at offset 256 and `to` at 0 in fresh sets, the `to` set moves by 256 and its
            // slot then starts at byte 256 of the resource. The lower side always moves up, so no
            // offset goes below zero.
            uint64_t const offsetA = edge.from.offset + sets.offset(a);
            uint64_t const offsetB = edge.to.offset + sets.offset(b);
            if (offsetA > offsetB) {
                sets.shiftOffset(rootB, offsetA - offsetB);
            } else if (offsetB > offsetA) {
                sets.shiftOffset(rootA, offsetB - offsetA);
            }
        } else {
            type[a] = type[b] = kFrameGraphImageSlot;
            // The same alignment for images, with mips and layers shifted independently. An edge
            // from base mip 1 to base mip 0 puts the `to` slot at mip offset 1, from which its
            // missing width and height are scaled later.
            uint32_t const mipA = edge.from.baseMip + sets.mipOffset(a);
            uint32_t const mipB = edge.to.baseMip + sets.mipOffset(b);
            if (mipA > mipB) {
                sets.shiftMip(rootB, mipA - mipB);
            } else if (mipB > mipA) {
                sets.shiftMip(rootA, mipB - mipA);
            }
            uint32_t const layerA = edge.from.baseLayer + sets.layerOffset(a);
            uint32_t const layerB = edge.to.baseLayer + sets.layerOffset(b);
            if (layerA > layerB) {
                sets.shiftLayer(rootB, layerA - layerB);
            } else if (layerB > layerA) {
                sets.shiftLayer(rootA, layerB - layerA);
            }
        }
        sets.join(rootA, rootB);
    }

    // Final offsets and groups. Groups are numbered by their first element.
    std::vector<uint64_t> offset(slotCount);
    std::vector<uint32_t> mipOffset(slotCount);
    std::vector<uint32_t> layerOffset(slotCount);
    std::vector<uint64_t> groupOfRoot(slotCount, kNone);
    std::vector<uint64_t> groupOf(slotCount);
    std::vector<uint64_t> groupRoot;
    for (uint64_t e = 0; e < slotCount; ++e) {
        // Joining is finished, so the root and the offsets are final and can be copied into flat
        // tables for the steps below.
        uint64_t const root = sets.findRoot(e);
        offset[e] = sets.offset(e);
        mipOffset[e] = sets.mipOffset(e);
        layerOffset[e] = sets.layerOffset(e);
        // Numbering groups when their first slot is met makes resource order follow node and slot
        // order, independent of which element union by size happened to leave as the root.
        if (groupOfRoot[root] == kNone) {
            groupOfRoot[root] = groupRoot.size();
            groupRoot.push_back(root);
        }
        groupOf[e] = groupOfRoot[root];
    }
    uint64_t const groupCount = groupRoot.size();
    Buckets members;
    members.build(groupCount, groupOf);

    // Absolute edge ranges, from the `from` end.
    for (FrameGraphEdge& edge : graph.edges) {
        uint64_t const a = numbering.of(edge.from);
        // Slot-relative bases become resource-relative: a base mip of 1 in a slot placed at mip 2
        // gives absolute mip 3. These ranges later decide which cells of an image an edge touches.
        if (isReferencingBuffer(edge)) {
            edge.absoluteOffset = edge.from.offset + offset[a];
        } else {
            edge.absoluteBaseMip = edge.from.baseMip + mipOffset[a];
            edge.absoluteBaseLayer = edge.from.baseLayer + layerOffset[a];
        }
    }

    // Resources, from the definitions as declared.
    std::vector<uint64_t> resourceOfGroup(groupCount);
    std::vector<uint8_t> groupIsBuffer(groupCount);
    uint64_t bufferCount = 0;
    for (uint64_t g = 0; g < groupCount; ++g) {
        // The stored value is 0 or 1, so it can be added directly to count the buffers. The root's
        // type can stand for the whole group because validation let only slots of equal kind be
        // joined.
        groupIsBuffer[g] = type[groupRoot[g]] == kFrameGraphBufferSlot;
        bufferCount += groupIsBuffer[g];
    }
    buffers.reserve(buffers.size() + bufferCount);
    images.reserve(images.size() + groupCount - bufferCount);
    // A failing image does not end the loop, so each undeducible image is logged before the
    // function gives up.
    bool deducible = true;
    for (uint64_t g = 0; g < groupCount; ++g) {
        if (groupIsBuffer[g]) {
            BufferResource resource;
            for (uint64_t i = members.begin(g); i < members.end(g); ++i) {
                uint64_t const e = members.items[i];
                FrameGraphResourceDefinition const& def = definitionOf(e);
                resource.usage |= def.bufferUsage;
                // The resource must reach the end of its furthest slot: 256 bytes at offset 256
                // require 512, even if no slot declares more than 256 itself.
                resource.size = std::max(resource.size, def.size + offset[e]);
            }
            resourceOfGroup[g] = buffers.size();
            buffers.push_back(resource);
            continue;
        }
        ImageResource resource;
        resource.imageType = MW_IMAGE_TYPE_NOT_GIVEN;
        resource.format = MW_FORMAT_FROM_CONNECTED;
        uint64_t formatSource = kNone;
        for (uint64_t i = members.begin(g); i < members.end(g); ++i) {
            uint64_t const e = members.items[i];
            FrameGraphResourceDefinition const& def = definitionOf(e);
            resource.usage |= def.imageUsage;
            if (def.imageType != MW_IMAGE_TYPE_NOT_GIVEN) {
                // The first given type is kept unless an array type follows, which replaces it. 2D
                // followed by 2D_ARRAY gives 2D_ARRAY, and a further 2D leaves that alone.
                if (resource.imageType == MW_IMAGE_TYPE_NOT_GIVEN ||
                    def.imageType == MW_IMAGE_TYPE_1D_ARRAY || def.imageType == MW_IMAGE_TYPE_2D_ARRAY ||
                    def.imageType == MW_IMAGE_TYPE_CUBE_ARRAY) {
                    resource.imageType = def.imageType;
                }
            }
            if (def.format != MW_FORMAT_FROM_CONNECTED) {
                // The first slot that gives a format decides, and is remembered so the warning can
                // name it. A different format further on is only reported; it neither changes the
                // resource nor stops the compilation.
                if (resource.format == MW_FORMAT_FROM_CONNECTED) {
                    resource.format = def.format;
                    formatSource = e;
                } else if (def.format != resource.format) {
                    SlotRef const& src = slotOf[formatSource];
                    logWarning("Frame graph: " + describeSlot(*slotOf[e].node, slotOf[e].slot) +
                               " declares format " + std::to_string(def.format) +
                               ", but its resource takes format " + std::to_string(resource.format) +
                               " from " + describeSlot(*src.node, src.slot));
                }
            }
            resource.width = std::max(resource.width, def.width);
            resource.height = std::max(resource.height, def.height);
            resource.depth = std::max(resource.depth, def.depth);
            // Layers and mips count from the start of the resource, so the slot's offset is added:
            // 2 layers at layer offset 4 need an image of 6.
            resource.layers = std::max(resource.layers, def.layers + layerOffset[e]);
            resource.mips = std::max(resource.mips, def.mips + mipOffset[e]);
        }
        if (resource.format == MW_FORMAT_FROM_CONNECTED || resource.imageType == MW_IMAGE_TYPE_NOT_GIVEN) {
            std::string slots;
            for (uint64_t i = members.begin(g); i < members.end(g); ++i) {
                uint64_t const e = members.items[i];
                slots += (i == members.begin(g) ? "" : ", ") + describeSlot(*slotOf[e].node, slotOf[e].slot);
            }
            logError(std::string("Frame graph: cannot deduce the ") +
                     (resource.format == MW_FORMAT_FROM_CONNECTED ? "format" : "image type") +
                     " of an image: no connected slot gives one (" + slots + ")");
            deducible = false;
        }
        // Reached for undeducible images as well, which keeps the group to resource table aligned
        // with the image list until the check after the loop.
        resourceOfGroup[g] = images.size();
        images.push_back(resource);
    }
    if (!deducible) {
        return false;
    }

    // Completing edges and definitions, resource by resource, forward then backward.
    uint64_t const edgeCount = graph.edges.size();
    // Buffers and images are numbered separately, so the same resource number can occur in both.
    // Each edge is entered in one table and keeps kNone in the other.
    std::vector<uint64_t> bufferBucketOf(edgeCount, kNone);
    std::vector<uint64_t> imageBucketOf(edgeCount, kNone);
    for (uint64_t i = 0; i < edgeCount; ++i) {
        FrameGraphEdge const& edge = graph.edges[i];
        uint64_t const resource = resourceOfGroup[groupOf[numbering.of(edge.from)]];
        (isReferencingBuffer(edge) ? bufferBucketOf : imageBucketOf)[i] = resource;
    }
    Buckets bufferEdges;
    bufferEdges.build(buffers.size(), bufferBucketOf);
    Buckets imageEdges;
    imageEdges.build(images.size(), imageBucketOf);

    // Ordering inside one resource: an edge comes after the edges that feed its `from` slot. Every edge
    // into a slot is in the slot's resource list, so the per-slot tables serve all lists at once.
    std::vector<uint64_t> fromKey(edgeCount);
    std::vector<uint64_t> pendingInputs(slotCount, 0);
    for (uint64_t i = 0; i < edgeCount; ++i) {
        fromKey[i] = numbering.of(graph.edges[i].from);
        ++pendingInputs[numbering.of(graph.edges[i].to)];
    }
    Buckets outgoing;
    outgoing.build(slotCount, fromKey);
    std::vector<uint8_t> removed(edgeCount, 0);
    std::vector<uint64_t> order;
    // Puts one resource's edges into `order` so that producers come before consumers, starting
    // from slots that nothing feeds. pendingInputs and removed are used up on the way, so each
    // list can be sorted once. Edges on or behind a cycle of slots never become ready and are not
    // completed here; sortAndPreprocess rejects such a graph, since a cycle of slots is also a
    // cycle of nodes.
    auto sortEdges = [&](Buckets const& lists, uint64_t list) {
        order.clear();
        for (uint64_t i = lists.begin(list); i < lists.end(list); ++i) {
            uint64_t const e = lists.items[i];
            if (pendingInputs[fromKey[e]] == 0) {
                order.push_back(e);
            }
        }
        for (size_t head = 0; head < order.size(); ++head) {
            uint64_t const from = fromKey[order[head]];
            for (uint64_t i = outgoing.begin(from); i < outgoing.end(from); ++i) {
                uint64_t const r = outgoing.items[i];
                // Several edges in the order can leave the same slot, and the first of them
                // handles all the slot's outgoing edges. Without this test the others would lower
                // the same input counts again.
                if (removed[r]) {
                    continue;
                }
                removed[r] = 1;
                uint64_t const to = numbering.of(graph.edges[r].to);
                if (--pendingInputs[to] == 0) {
                    for (uint64_t j = outgoing.begin(to); j < outgoing.end(to); ++j) {
                        if (!removed[outgoing.items[j]]) {
                            order.push_back(outgoing.items[j]);
                        }
                    }
                }
            }
        }
    };

    // Makes an edge and its two slots agree on a size. An open edge size comes from the `from`
    // slot, or from the `to` slot if that has none, and then both slots grow until they cover the
    // edge's range.
    auto completeBuffer = [&](FrameGraphEdge& edge) {
        FrameGraphResourceDefinition& from = edge.from.node->definitions[edge.from.slot];
        FrameGraphResourceDefinition& to = edge.to.node->definitions[edge.to.slot];
        if (edge.size == 0) {
            edge.size = from.size != 0 ? from.size : to.size;
        }
        from.size = std::max(from.size, edge.size + edge.from.offset);
        to.size = std::max(to.size, edge.size + edge.to.offset);
    };
    // The image counterpart: the counts are settled first because the definition updates use them
    // to extend the layers and mips of both ends.
    auto completeImage = [&](FrameGraphEdge& edge, ImageResource const& resource) {
        FrameGraphResourceDefinition const& from = edge.from.node->definitions[edge.from.slot];
        FrameGraphResourceDefinition const& to = edge.to.node->definitions[edge.to.slot];
        if (edge.layerCount == 0) {
            edge.layerCount = from.layers != 0 ? from.layers : to.layers;
        }
        if (edge.mipCount == 0) {
            edge.mipCount = from.mips != 0 ? from.mips : to.mips;
        }
        updateImageResourceDefinition(edge, edge.from, resource);
        updateImageResourceDefinition(edge, edge.to, resource);
    };

    // The forward pass carries known values downstream and the backward pass carries them up. For
    // slots A, B, C in a chain where only C gives 256 bytes, the forward pass sets B from C but
    // leaves A at 0; going back, the edge from A to B finds B's 256 and passes it to A.
    for (uint64_t r = 0; r < buffers.size(); ++r) {
        sortEdges(bufferEdges, r);
        for (uint64_t e : order) {
            completeBuffer(graph.edges[e]);
        }
        for (size_t i = order.size(); i-- > 0;) {
            completeBuffer(graph.edges[order[i]]);
        }
    }
    for (uint64_t r = 0; r < images.size(); ++r) {
        sortEdges(imageEdges, r);
        for (uint64_t e : order) {
            completeImage(graph.edges[e], images[r]);
        }
        for (size_t i = order.size(); i-- > 0;) {
            completeImage(graph.edges[order[i]], images[r]);
        }
    }

    // Subresources: slots of one resource with the same placement and extent share one. Distinct keys
    // are numbered in the order of their first slot.
    struct Keyed {
        // For buffers offset, size and two zeros; for images layer offset, layers, mip offset and
        // mips. It is built after the completion passes, so a slot that left its extent open can
        // still share with one that declared the same extent.
        std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> key;
        uint64_t element;
    };
    std::vector<Keyed> keyed;
    std::vector<std::pair<uint64_t, uint64_t>> runs; // (first element, start in keyed)
    std::vector<uint64_t> subresourceOf(slotCount);
    for (uint64_t g = 0; g < groupCount; ++g) {
        keyed.clear();
        for (uint64_t i = members.begin(g); i < members.end(g); ++i) {
            uint64_t const e = members.items[i];
            FrameGraphResourceDefinition const& def = definitionOf(e);
            keyed.push_back({groupIsBuffer[g]
                                 ? std::make_tuple(offset[e], def.size, uint64_t(0), uint64_t(0))
                                 : std::make_tuple(uint64_t(layerOffset[e]), uint64_t(def.layers),
                                                   uint64_t(mipOffset[e]), uint64_t(def.mips)),
                             e});
        }
        // Breaking ties by element puts the lowest slot at the front of each run of equal keys, so
        // the run's first entry is the one that fixes its number.
        std::sort(keyed.begin(), keyed.end(), [](Keyed const& x, Keyed const& y) {
            return x.key != y.key ? x.key < y.key : x.element < y.element;
        });
        runs.clear();
        for (size_t i = 0; i < keyed.size(); ++i) {
            if (i == 0 || keyed[i].key != keyed[i - 1].key) {
                runs.push_back({keyed[i].element, i});
            }
        }
        // Returns from key order to slot order. If slots 3 and 7 have key K and slot 5 has a
        // smaller key, sorting by key lists 5 first, but this sort puts the run of slot 3 back in
        // front.
        std::sort(runs.begin(), runs.end());
        uint64_t const resource = resourceOfGroup[g];
        for (auto const& [first, runStart] : runs) {
            auto const& [a, b, c, d] = keyed[runStart].key;
            uint64_t sub;
            if (groupIsBuffer[g]) {
                // The index is the position in the shared output list, not within the resource,
                // because the list holds the subresources of all buffers.
                sub = bufferSubresources.size();
                bufferSubresources.push_back({resource, sub, a, b});
            } else {
                sub = imageSubresources.size();
                imageSubresources.push_back(
                    {resource, sub, uint32_t(a), uint32_t(b), uint32_t(c), uint32_t(d)});
            }
            for (size_t i = runStart; i < keyed.size() && keyed[i].key == keyed[runStart].key; ++i) {
                subresourceOf[keyed[i].element] = sub;
            }
        }
    }
    // The vectors are complete: their addresses are final from here on.
    for (uint64_t e = 0; e < slotCount; ++e) {
        // Attaching waits until this point because the nodes keep pointers to subresources, and a
        // push_back that reallocates would leave earlier ones dangling.
        if (groupIsBuffer[groupOf[e]]) {
            slotOf[e].node->setBufferSubresource(slotOf[e].slot, bufferSubresources[subresourceOf[e]]);
        } else {
            slotOf[e].node->setImageSubresource(slotOf[e].slot, imageSubresources[subresourceOf[e]]);
        }
    }
    return true;
}

namespace {

// A precedence pair between two nodes (creation positions), with where it came from.
struct Pair {
    uint64_t before;
    uint64_t after;
    uint64_t edge;     // the edge (edge pairs) or the overwriting edge (overwrite pairs)
    uint64_t readEdge; // overwrite pairs: the edge of the reader; kNone for edge pairs
};

std::string describePair(FrameGraph const& graph, Pair const& pair) {
    FrameGraphEdge const& edge = graph.edges[pair.edge];
    // An edge pair reads as a producer feeding a consumer. An overwrite pair needs two edges: one
    // leads to the reader, the other to the slot that overwrites what was read.
    if (pair.readEdge == kNone) {
        return describeSlot(*edge.from.node, edge.from.slot) + " feeds " +
               describeSlot(*edge.to.node, edge.to.slot);
    }
    FrameGraphEdge const& read = graph.edges[pair.readEdge];
    return describeSlot(*read.to.node, read.to.slot) + " reads " +
           describeSlot(*edge.from.node, edge.from.slot) + " before " +
           describeSlot(*edge.to.node, edge.to.slot) + " overwrites it";
}

// Finds a cycle among the pairs, or returns false when the pairs admit an order.
bool findCycle(uint64_t nodeCount, std::vector<Pair> const& pairs, std::vector<uint64_t>& cycle) {
    // Removes nodes that have no unplaced predecessor, counting one input per pair, so repeated
    // pairs between two nodes balance out. If nodes remain, one cycle is extracted as pair indices
    // in forward order. A pair that joins a node to itself counts as a cycle too.
    std::vector<uint64_t> key(pairs.size());
    std::vector<uint64_t> inputs(nodeCount, 0);
    for (uint64_t p = 0; p < pairs.size(); ++p) {
        key[p] = pairs[p].before;
        ++inputs[pairs[p].after];
    }
    Buckets outgoing;
    outgoing.build(nodeCount, key);
    std::vector<uint64_t> ready;
    for (uint64_t n = 0; n < nodeCount; ++n) {
        if (inputs[n] == 0) {
            ready.push_back(n);
        }
    }
    uint64_t placed = 0;
    while (!ready.empty()) {
        uint64_t const n = ready.back();
        ready.pop_back();
        ++placed;
        for (uint64_t i = outgoing.begin(n); i < outgoing.end(n); ++i) {
            uint64_t const after = pairs[outgoing.items[i]].after;
            if (--inputs[after] == 0) {
                ready.push_back(after);
            }
        }
    }
    if (placed == nodeCount) {
        return false;
    }
    // Every node left has an input from another node left: walk the inputs backwards until a node repeats.
    for (uint64_t p = 0; p < pairs.size(); ++p) {
        key[p] = pairs[p].after;
    }
    Buckets incoming;
    incoming.build(nodeCount, key);
    uint64_t start = 0;
    // A count above zero now marks a node that was not placed. At least one exists, so the search
    // ends inside the array.
    while (inputs[start] == 0) {
        ++start;
    }
    std::vector<uint64_t> seenAt(nodeCount, kNone);
    std::vector<uint64_t> walk; // pair indices, walking backwards
    uint64_t n = start;
    while (seenAt[n] == kNone) {
        seenAt[n] = walk.size();
        uint64_t next = kNone;
        for (uint64_t i = incoming.begin(n); i < incoming.end(n); ++i) {
            uint64_t const p = incoming.items[i];
            // Only predecessors that are themselves unplaced are followed, because a placed one
            // lies on no cycle. Nodes merely downstream of a cycle also remain unplaced, so the
            // walk may begin outside it.
            if (inputs[pairs[p].before] != 0) {
                walk.push_back(p);
                next = pairs[p].before;
                break;
            }
        }
        if (next == kNone) {
            cycle.clear(); // cannot happen: every node left has an input from another one left
            return true;
        }
        n = next;
    }
    // Drops the lead-in before the repeated node. A walk from C to B to A and back to B has seen B
    // at step 1, so the pair that left C is cut; reversing then gives the pairs in execution
    // direction.
    cycle.assign(walk.begin() + static_cast<std::ptrdiff_t>(seenAt[n]), walk.end());
    std::reverse(cycle.begin(), cycle.end());
    return true;
}

// Swap relaxation: visit the pairs in list order and exchange the positions of a pair's nodes when the
// first comes after the second; repeat the passes until every pair holds. Only pairs that are violated at
// the moment they are visited change anything, so the passes walk the set of violated pairs, which is
// updated from the pairs touching the two nodes of each exchange. The result is that of full passes.
void relaxOrder(std::vector<uint64_t>& position, std::vector<Pair> const& pairs) {
    // Pairs by node: each pair is listed under both of its nodes.
    std::vector<uint64_t> key(pairs.size() * 2);
    for (uint64_t p = 0; p < pairs.size(); ++p) {
        key[2 * p] = pairs[p].before;
        key[2 * p + 1] = pairs[p].after;
    }
    Buckets pairsOfNode;
    pairsOfNode.build(position.size(), key);
    std::set<uint64_t> violated;
    for (uint64_t p = 0; p < pairs.size(); ++p) {
        if (position[pairs[p].before] > position[pairs[p].after]) {
            // Pairs arrive in ascending order, so the end is the right hint and each insertion is
            // cheap.
            violated.insert(violated.end(), p);
        }
    }
    // Brings `violated` up to date for one node. Each pair was entered twice in the key list, at
    // 2p and 2p + 1, so halving an item gives the pair index.
    auto refresh = [&](uint64_t node) {
        for (uint64_t i = pairsOfNode.begin(node); i < pairsOfNode.end(node); ++i) {
            uint64_t const p = pairsOfNode.items[i] / 2;
            if (position[pairs[p].before] > position[pairs[p].after]) {
                violated.insert(p);
            } else {
                violated.erase(p);
            }
        }
    };
    uint64_t cursor = 0;
    while (!violated.empty()) {
        // The set is ordered by pair index, so the next violated pair at or after the cursor is
        // the one a full pass would act on next. Reaching the end starts a new pass from pair 0.
        auto it = violated.lower_bound(cursor);
        if (it == violated.end()) {
            cursor = 0; // next pass
            continue;
        }
        uint64_t const p = *it;
        // Needs pairs without a cycle, or two nodes could be exchanged forever. Without one it
        // must end: each swap gives the later position to the node of higher topological rank, so
        // the sum of rank times position grows with every swap, and it is bounded.
        std::swap(position[pairs[p].before], position[pairs[p].after]);
        refresh(pairs[p].before);
        refresh(pairs[p].after);
        cursor = p + 1;
    }
}

// The execution order the swap relaxation reaches, without making its swaps where the result is known.
// An exchange only moves the two nodes of one pair, so the nodes joined by pairs (a component) keep the
// set of positions they started with, and components never affect each other: the relaxation can run on
// each one alone. A component whose pairs allow only one order (its topological order is unique) has one
// possible result: that order laid over its positions in ascending order. Only the other components are
// relaxed pair by pair; a chain created backwards would otherwise take a quadratic number of swaps.
void orderNodes(std::vector<uint64_t>& position, std::vector<Pair> const& pairs) {
    uint64_t const nodeCount = position.size();
    std::vector<uint64_t> key(pairs.size() * 2);
    for (uint64_t p = 0; p < pairs.size(); ++p) {
        key[2 * p] = pairs[p].before;
        key[2 * p + 1] = pairs[p].after;
    }
    Buckets pairsOfNode;
    pairsOfNode.build(nodeCount, key);

    // Components over the pairs (nodes in no pair get none).
    std::vector<uint64_t> component(nodeCount, kNone);
    uint64_t componentCount = 0;
    std::vector<uint64_t> stack;
    for (uint64_t n = 0; n < nodeCount; ++n) {
        if (component[n] != kNone || pairsOfNode.begin(n) == pairsOfNode.end(n)) {
            continue;
        }
        component[n] = componentCount;
        stack.push_back(n);
        while (!stack.empty()) {
            uint64_t const m = stack.back();
            stack.pop_back();
            for (uint64_t i = pairsOfNode.begin(m); i < pairsOfNode.end(m); ++i) {
                uint64_t const item = pairsOfNode.items[i];
                Pair const& pair = pairs[item / 2];
                // Even items were entered for the pair's first node and odd ones for its second,
                // so the parity tells which end is on the other side. Direction does not matter
                // for components, and both ways are followed.
                uint64_t const other = item % 2 == 0 ? pair.after : pair.before;
                if (component[other] == kNone) {
                    component[other] = componentCount;
                    stack.push_back(other);
                }
            }
        }
        ++componentCount;
    }

    // Topological order; a component is unique while it never has two nodes ready at once.
    std::vector<uint64_t> inputs(nodeCount, 0);
    for (Pair const& pair : pairs) {
        ++inputs[pair.after];
    }
    std::vector<uint64_t> readyCount(componentCount, 0);
    std::vector<char> unique(componentCount, 1);
    std::vector<uint64_t> ready;
    for (uint64_t n = 0; n < nodeCount; ++n) {
        if (component[n] != kNone && inputs[n] == 0) {
            ready.push_back(n);
            // Two nodes of one component ready together could be placed in either order, so its
            // topological order is not unique. The count is kept per component because nodes of
            // different components may well be ready at the same time.
            if (++readyCount[component[n]] > 1) {
                unique[component[n]] = 0;
            }
        }
    }
    std::vector<uint64_t> topological;
    topological.reserve(nodeCount);
    while (!ready.empty()) {
        uint64_t const n = ready.back();
        ready.pop_back();
        // Taken off before the successors are examined, so a chain, which frees one node each time
        // another is placed, never counts two.
        --readyCount[component[n]];
        topological.push_back(n);
        for (uint64_t i = pairsOfNode.begin(n); i < pairsOfNode.end(n); ++i) {
            uint64_t const item = pairsOfNode.items[i];
            if (item % 2 != 0) {
                continue; // n is the later node of this pair
            }
            uint64_t const after = pairs[item / 2].after;
            if (--inputs[after] == 0) {
                ready.push_back(after);
                if (++readyCount[component[after]] > 1) {
                    unique[component[after]] = 0;
                }
            }
        }
    }

    // Unique components: their positions, ascending, in topological order.
    std::vector<uint64_t> nodeKey(nodeCount, kNone);
    for (uint64_t n = 0; n < nodeCount; ++n) {
        if (component[n] != kNone && unique[component[n]]) {
            // Nodes of ambiguous components and nodes in no pair keep kNone, which leaves them out
            // of the buckets and leaves their positions as they are.
            nodeKey[n] = component[n];
        }
    }
    Buckets nodesOfComponent;
    nodesOfComponent.build(componentCount, nodeKey);
    std::vector<uint64_t> fill(componentCount, 0);
    for (uint64_t c = 0; c < componentCount; ++c) {
        fill[c] = nodesOfComponent.begin(c);
    }
    std::vector<uint64_t> sortedPositions(nodesOfComponent.items.size());
    for (uint64_t c = 0; c < componentCount; ++c) {
        for (uint64_t i = nodesOfComponent.begin(c); i < nodesOfComponent.end(c); ++i) {
            sortedPositions[i] = position[nodesOfComponent.items[i]];
        }
        std::sort(sortedPositions.begin() + static_cast<std::ptrdiff_t>(nodesOfComponent.begin(c)),
                  sortedPositions.begin() + static_cast<std::ptrdiff_t>(nodesOfComponent.end(c)));
    }
    for (uint64_t n : topological) {
        if (nodeKey[n] != kNone) {
            // For nodes 0, 1, 2 with the pairs 2 before 1 and 1 before 0, the order is 2, 1, 0 and
            // the sorted positions are 0, 1, 2, so node 2 gets 0, node 1 keeps 1 and node 0 gets
            // 2. Handing out the component's own positions keeps the whole table a permutation.
            position[n] = sortedPositions[fill[nodeKey[n]]++];
        }
    }

    // The other components: swap relaxation over their pairs, in list order.
    std::vector<Pair> rest;
    for (Pair const& pair : pairs) {
        // Both nodes of a pair lie in the same component, so testing one is enough. Filtering
        // keeps the pairs' relative order, on which the result of the relaxation depends.
        if (!unique[component[pair.before]]) {
            rest.push_back(pair);
        }
    }
    if (!rest.empty()) {
        relaxOrder(position, rest);
    }
}

} // namespace

// Orders the nodes and replaces the edge list. Precedence pairs are collected from the edges and
// slot access, checked for a cycle and turned into positions. Buffer edges are then chained and
// image edges rebuilt in that order, and the final edges are registered with their nodes. Image
// subresources must already be attached to the slots.
bool sortAndPreprocess(FrameGraph& graph, std::vector<ImageResource> const& images,
                       std::vector<FrameGraphNode*>& sortedNodes) {
    uint64_t const nodeCount = graph.nodes.size();
    uint64_t const edgeCount = graph.edges.size();
    SlotNumbering const numbering(graph);

    // Outgoing edges per (node, slot).
    std::vector<uint64_t> fromKey(edgeCount);
    for (uint64_t i = 0; i < edgeCount; ++i) {
        // Taken while the indices are still creation positions. The buffer chains below reuse this
        // table, because after the reordering the numbering would map nodes to the wrong slots.
        fromKey[i] = numbering.of(graph.edges[i].from);
    }
    Buckets outgoing;
    outgoing.build(numbering.total, fromKey);

    // Precedence pairs: readers before an overwriter, then producers before consumers.
    std::vector<Pair> pairs;
    pairs.reserve(edgeCount * 2);
    for (uint64_t q = 0; q < edgeCount; ++q) {
        FrameGraphEdge const& writer = graph.edges[q];
        // An edge into a slot with write access overwrites what its source slot produced. The
        // other consumers of that source must run first, or they would read the new contents.
        if ((writer.to.node->definitions[writer.to.slot].access & MW_ACCESS_WRITE) == 0) {
            continue;
        }
        bool const buffer = isReferencingBuffer(writer);
        ImageSubresource const* source =
            buffer ? nullptr : writer.from.node->getImageSubresource(writer.from.slot);
        // If two edges from one slot both lead to written slots and pass the range tests, each is
        // treated as a reader of the other. The pairs then run in both directions and the cycle
        // check rejects the graph.
        for (uint64_t i = outgoing.begin(fromKey[q]); i < outgoing.end(fromKey[q]); ++i) {
            uint64_t const e = outgoing.items[i];
            if (e == q) {
                continue;
            }
            FrameGraphEdge const& reader = graph.edges[e];
            if (!buffer) {
                ImageSubresource const* read = reader.to.node->getImageSubresource(reader.to.slot);
                // A reader whose layers or mips stay clear of the source slot's range needs no
                // ordering. Buffers have no such test: any other consumer of the slot is placed
                // before the writer.
                if (read == nullptr || source == nullptr || read->resource != source->resource ||
                    !rangesMeet(read->baseLayer, read->layerCount, source->baseLayer, source->layerCount) ||
                    !rangesMeet(read->baseMip, read->mipCount, source->baseMip, source->mipCount)) {
                    continue;
                }
            }
            pairs.push_back({reader.to.node->index, writer.to.node->index, q, e});
        }
    }
    for (uint64_t i = 0; i < edgeCount; ++i) {
        pairs.push_back({graph.edges[i].from.node->index, graph.edges[i].to.node->index, i, kNone});
    }

    std::vector<uint64_t> cycle;
    // Must pass before orderNodes is called, because the swap relaxation ends only for pairs that
    // admit an order.
    if (findCycle(nodeCount, pairs, cycle)) {
        std::string text = "Frame graph: the node order has a cycle: ";
        for (size_t i = 0; i < cycle.size(); ++i) {
            text += (i == 0 ? "" : "; then ") + describePair(graph, pairs[cycle[i]]);
        }
        logError(text);
        return false;
    }

    // Execution order.
    std::vector<uint64_t> position(nodeCount);
    for (uint64_t n = 0; n < nodeCount; ++n) {
        position[n] = graph.nodes[n].index;
    }
    orderNodes(position, pairs);
    sortedNodes.assign(nodeCount, nullptr);
    for (uint64_t n = 0; n < nodeCount; ++n) {
        // From here on index means execution position, in which the comparisons and cell tables
        // below are expressed. The positions form a permutation, so each entry of sortedNodes is
        // filled exactly once.
        graph.nodes[n].index = position[n];
        sortedNodes[position[n]] = &graph.nodes[n];
    }

    // Buffer edges: the consumers of one producer slot form a chain in execution order.
    std::vector<FrameGraphEdge> rebuilt;
    std::vector<uint64_t> chainKey(edgeCount, kNone);
    for (uint64_t i = 0; i < edgeCount; ++i) {
        if (isReferencingBuffer(graph.edges[i])) {
            // Maps an original edge to its copy in `rebuilt`. The copies form the front of the new
            // list, and the image edges are appended behind them.
            chainKey[i] = rebuilt.size();
            rebuilt.push_back(graph.edges[i]);
        }
    }
    {
        std::vector<uint64_t> keyOfCopy(rebuilt.size());
        for (uint64_t i = 0; i < edgeCount; ++i) {
            if (chainKey[i] != kNone) {
                keyOfCopy[chainKey[i]] = fromKey[i];
            }
        }
        Buckets chains;
        chains.build(numbering.total, keyOfCopy);
        std::vector<uint64_t> chain;
        for (uint64_t s = 0; s < numbering.total; ++s) {
            if (chains.end(s) - chains.begin(s) < 2) {
                continue;
            }
            chain.assign(chains.items.begin() + static_cast<std::ptrdiff_t>(chains.begin(s)),
                         chains.items.begin() + static_cast<std::ptrdiff_t>(chains.end(s)));
            // Compares the new execution positions of the consumers. The sort is stable so that
            // edges into different slots of the same node keep their original order.
            std::stable_sort(chain.begin(), chain.end(), [&](uint64_t x, uint64_t y) {
                return rebuilt[x].to.node->index < rebuilt[y].to.node->index;
            });
            // Consumers at positions 5, 2 and 3 of a producer P become P to 2, 2 to 3 and 3 to 5,
            // so each user depends on the one just before it. Only `from` ends are rewritten and
            // only `to` ends are read, so earlier iterations do not affect later ones.
            for (size_t i = 1; i < chain.size(); ++i) {
                rebuilt[chain[i]].from.node = rebuilt[chain[i - 1]].to.node;
                rebuilt[chain[i]].from.slot = rebuilt[chain[i - 1]].to.slot;
            }
        }
    }

    // Image edges: rebuilt per image cell between successive users in execution order.
    std::vector<uint64_t> imageKey(edgeCount, kNone);
    for (uint64_t i = 0; i < edgeCount; ++i) {
        FrameGraphEdge const& edge = graph.edges[i];
        if (isReferencingImage(edge)) {
            ImageSubresource const* sub = edge.from.node->getImageSubresource(edge.from.slot);
            if (sub != nullptr && sub->resource < images.size()) {
                imageKey[i] = sub->resource;
            }
        }
    }
    Buckets imageEdges;
    imageEdges.build(images.size(), imageKey);

    // One node's use of a rectangle of layers and mips through one slot; the ends are exclusive.
    // `sequence` is the order of creation and makes the sort below deterministic when a node has
    // several touches.
    struct Touch {
        uint64_t position;
        uint64_t sequence;
        uint64_t slot;
        uint32_t layerBegin, layerEnd, mipBegin, mipEnd;
    };
    std::vector<Touch> touches;
    std::vector<uint64_t> lastToucher, lastSlot, touchSlot;
    std::vector<uint8_t> covered, pieceCovered;
    for (uint64_t r = 0; r < images.size(); ++r) {
        uint32_t const L = images[r].layers;
        uint32_t const M = images[r].mips;
        // Original image edges are not copied to `rebuilt`, so an image skipped here contributes
        // no edges to the final list.
        if (L == 0 || M == 0 || nodeCount < 2 || imageEdges.begin(r) == imageEdges.end(r)) {
            continue;
        }
        touches.clear();
        for (uint64_t i = imageEdges.begin(r); i < imageEdges.end(r); ++i) {
            FrameGraphEdge const& edge = graph.edges[imageEdges.items[i]];
            // Empty ranges and ranges that begin beyond the image are dropped. The clamping below
            // would otherwise produce a range whose end lies before its beginning.
            if (edge.layerCount == 0 || edge.mipCount == 0 || edge.absoluteBaseLayer >= L ||
                edge.absoluteBaseMip >= M) {
                continue;
            }
            // The sum is formed in 64 bits because base plus count could wrap in 32, then clamped
            // to the image so that the cell indices stay within the tables.
            uint32_t const layerEnd = static_cast<uint32_t>(
                std::min<uint64_t>(L, uint64_t(edge.absoluteBaseLayer) + edge.layerCount));
            uint32_t const mipEnd =
                static_cast<uint32_t>(std::min<uint64_t>(M, uint64_t(edge.absoluteBaseMip) + edge.mipCount));
            // An edge tells of two users, so producer and consumer each get a touch on the same
            // absolute range.
            touches.push_back({edge.from.node->index, touches.size(), edge.from.slot, edge.absoluteBaseLayer,
                               layerEnd, edge.absoluteBaseMip, mipEnd});
            touches.push_back({edge.to.node->index, touches.size(), edge.to.slot, edge.absoluteBaseLayer,
                               layerEnd, edge.absoluteBaseMip, mipEnd});
        }
        std::sort(touches.begin(), touches.end(), [](Touch const& x, Touch const& y) {
            return x.position != y.position ? x.position < y.position : x.sequence < y.sequence;
        });

        uint64_t const cells = uint64_t(L) * M;
        auto cell = [M](uint64_t l, uint64_t m) { return l * M + m; };
        // State per cell, a cell being one layer and mip. lastToucher and lastSlot describe the
        // latest earlier node and stay valid across positions, while touchSlot holds only the
        // current node's slot. lastToucher starts at 0, a real position, so lastSlot is the one
        // that tells whether a cell was touched at all.
        lastToucher.assign(cells, 0);
        lastSlot.assign(cells, kNone);
        touchSlot.assign(cells, kNone);
        covered.assign(cells, 0);
        pieceCovered.assign(cells, 0);

        for (size_t t = 0; t < touches.size();) {
            uint64_t const c = touches[t].position;
            size_t end = t;
            // Gathers the touches of one node. Where two slots of the node cover the same cell,
            // the later touch overwrites the earlier, so the cell belongs to the later slot.
            for (; end < touches.size() && touches[end].position == c; ++end) {
                Touch const& touch = touches[end];
                for (uint64_t l = touch.layerBegin; l < touch.layerEnd; ++l) {
                    for (uint64_t m = touch.mipBegin; m < touch.mipEnd; ++m) {
                        touchSlot[cell(l, m)] = touch.slot;
                    }
                }
            }
            // The node at position 0 has no predecessor, so it can produce no edge and only
            // records its touches.
            if (c >= 1) {
                std::fill(covered.begin(), covered.end(), 0);
                for (uint64_t l0 = 0; l0 < L; ++l0) {
                    for (uint64_t m0 = 0; m0 < M; ++m0) {
                        if (covered[cell(l0, m0)]) {
                            continue;
                        }
                        uint64_t const s = touchSlot[cell(l0, m0)];
                        if (s == kNone) {
                            covered[cell(l0, m0)] = 1;
                            continue;
                        }
                        // Block of cells that c touches through slot s.
                        auto inBlock = [&](uint64_t l, uint64_t m) { return touchSlot[cell(l, m)] == s; };
                        uint64_t lEnd = l0 + 1, mEnd = m0 + 1;
                        // Grows the rectangle by one mip and one layer in turn, each time only if
                        // the whole new strip belongs to slot s. One edge can then cover many
                        // cells instead of one edge per cell.
                        for (bool grew = true; grew;) {
                            grew = false;
                            if (mEnd < M) {
                                bool all = true;
                                for (uint64_t l = l0; l < lEnd && all; ++l) {
                                    all = inBlock(l, mEnd);
                                }
                                if (all) {
                                    ++mEnd;
                                    grew = true;
                                }
                            }
                            if (lEnd < L) {
                                bool all = true;
                                for (uint64_t m = m0; m < mEnd && all; ++m) {
                                    all = inBlock(lEnd, m);
                                }
                                if (all) {
                                    ++lEnd;
                                    grew = true;
                                }
                            }
                        }
                        for (uint64_t l = l0; l < lEnd; ++l) {
                            for (uint64_t m = m0; m < mEnd; ++m) {
                                covered[cell(l, m)] = 1;
                                // Reset for this block only, so that the search for pieces inside
                                // it starts afresh.
                                pieceCovered[cell(l, m)] = 0;
                            }
                        }
                        // Pieces of the block with one last toucher and slot before c.
                        for (uint64_t pl = l0; pl < lEnd; ++pl) {
                            for (uint64_t pm = m0; pm < mEnd; ++pm) {
                                if (pieceCovered[cell(pl, pm)]) {
                                    continue;
                                }
                                uint64_t const toucher = lastToucher[cell(pl, pm)];
                                uint64_t const slot = lastSlot[cell(pl, pm)];
                                auto same = [&](uint64_t l, uint64_t m) {
                                    return lastToucher[cell(l, m)] == toucher && lastSlot[cell(l, m)] == slot;
                                };
                                // The same growth, limited to the block and to cells last touched
                                // by the same node through the same slot. Each piece becomes one
                                // edge, because an edge has a single source.
                                uint64_t plEnd = pl + 1, pmEnd = pm + 1;
                                for (bool grew = true; grew;) {
                                    grew = false;
                                    if (pmEnd < mEnd) {
                                        bool all = true;
                                        for (uint64_t l = pl; l < plEnd && all; ++l) {
                                            all = same(l, pmEnd);
                                        }
                                        if (all) {
                                            ++pmEnd;
                                            grew = true;
                                        }
                                    }
                                    if (plEnd < lEnd) {
                                        bool all = true;
                                        for (uint64_t m = pm; m < pmEnd && all; ++m) {
                                            all = same(plEnd, m);
                                        }
                                        if (all) {
                                            ++plEnd;
                                            grew = true;
                                        }
                                    }
                                }
                                for (uint64_t l = pl; l < plEnd; ++l) {
                                    for (uint64_t m = pm; m < pmEnd; ++m) {
                                        pieceCovered[cell(l, m)] = 1;
                                    }
                                }
                                if (slot == kNone) {
                                    continue; // no earlier node touched these cells
                                }
                                // lastToucher holds execution positions, so it indexes sortedNodes
                                // directly. Suppose node 0 touches mips 0 to 2, node 1 only mip 0,
                                // and node 2 mips 0 to 2. The edges are then 0 to 1 for mip 0, 1
                                // to 2 for mip 0, and 0 to 2 for mips 1 and 2.
                                FrameGraphNode& producer = *sortedNodes[toucher];
                                FrameGraphNode& consumer = *sortedNodes[c];
                                ImageSubresource const* fromSub = producer.getImageSubresource(slot);
                                ImageSubresource const* toSub = consumer.getImageSubresource(s);
                                FrameGraphEdge edge{};
                                // Edge ends are relative to their slot, so the base of the slot's
                                // subresource is subtracted: absolute mip 3 in a slot that begins
                                // at mip 2 is written as base mip 1.
                                edge.from =
                                    createImageEdgeContent(producer, slot, uint32_t(pl) - fromSub->baseLayer,
                                                           uint32_t(pm) - fromSub->baseMip);
                                edge.to = createImageEdgeContent(consumer, s, uint32_t(pl) - toSub->baseLayer,
                                                                 uint32_t(pm) - toSub->baseMip);
                                edge.absoluteBaseLayer = uint32_t(pl);
                                edge.absoluteBaseMip = uint32_t(pm);
                                edge.layerCount = uint32_t(plEnd - pl);
                                edge.mipCount = uint32_t(pmEnd - pm);
                                rebuilt.push_back(edge);
                            }
                        }
                    }
                }
            }
            // c becomes the last toucher of the cells it touches.
            for (size_t i = t; i < end; ++i) {
                Touch const& touch = touches[i];
                for (uint64_t l = touch.layerBegin; l < touch.layerEnd; ++l) {
                    for (uint64_t m = touch.mipBegin; m < touch.mipEnd; ++m) {
                        uint64_t const k = cell(l, m);
                        // Overlapping touches of the same node reach a cell more than once. The
                        // first visit stores the slot and clears the mark for the next position;
                        // without the test a second visit would overwrite lastSlot with kNone.
                        if (touchSlot[k] != kNone) {
                            lastToucher[k] = c;
                            lastSlot[k] = touchSlot[k];
                            touchSlot[k] = kNone;
                        }
                    }
                }
            }
            t = end;
        }
    }

    // Registration with the nodes, once the edge list is final.
    graph.edges = std::move(rebuilt);
    for (FrameGraphEdge& edge : graph.edges) {
        edge.from.node->addOutputEdge(edge.from.slot, edge);
        edge.to.node->addInputEdge(edge.to.slot, edge);
    }
    return true;
}

// The entry point of compilation. On success the graph's contents move into the result and the
// graph is left empty; on failure the graph keeps its nodes and edges.
bool sortAndCreateResourceDefinitions(FrameGraph&& graph, ProcessedFrameGraph& result) {
    result.clear();
    for (uint64_t n = 0; n < graph.nodes.size(); ++n) {
        // Node indices are set here, whatever they held before, because the edge validation and
        // the slot numbering both find nodes by index.
        graph.nodes[n].index = n;
    }
    std::vector<BufferResource> buffers;
    std::vector<ImageResource> images;
    std::vector<BufferSubresource> bufferSubresources;
    std::vector<ImageSubresource> imageSubresources;
    std::vector<FrameGraphNode*> sortedNodes;
    // The short circuit matters: without the first step the slots would have no subresources for
    // the second to compare.
    bool const compiled = patchAbsoluteEdgesAndDeductResourcesAndSubresources(
                              graph, buffers, images, bufferSubresources, imageSubresources) &&
                          sortAndPreprocess(graph, images, sortedNodes);
    if (!compiled) {
        // The graph keeps its nodes; none of them points at the discarded subresources.
        for (FrameGraphNode& node : graph.nodes) {
            std::fill(node.subresources.begin(), node.subresources.end(), nullptr);
        }
        logError("Frame graph: compilation failed (" + std::to_string(graph.nodes.size()) + " nodes, " +
                 std::to_string(graph.edges.size()) + " edges)");
        return false;
    }
    // Moving a vector or deque hands over its storage, so the elements keep their addresses. The
    // nodes' pointers to edges and subresources, and the pointers in sortedNodes, stay valid for
    // that reason; copying the containers would leave them aimed at the old elements.
    result.nodes = std::move(graph.nodes);
    result.sortedNodes = std::move(sortedNodes);
    result.edges = std::move(graph.edges);
    result.buffers = std::move(buffers);
    result.bufferSubresources = std::move(bufferSubresources);
    result.images = std::move(images);
    result.imageSubresources = std::move(imageSubresources);
    // A moved-from container is valid but has unspecified contents, so both are emptied
    // explicitly.
    graph.nodes.clear();
    graph.edges.clear();
    return true;
}

// Appends one inclusive range of execution positions per resource. Existing entries are kept, so
// resource i is found at the old list size plus i. A resource used by slots at positions 4, 1 and
// 3 gets first 1 and last 4.
void resolveResourceLiveness(ProcessedFrameGraph const& graph, std::vector<ResourceLiveness>& bufferLiveness,
                             std::vector<ResourceLiveness>& imageLiveness) {
    uint64_t const bufferBase = bufferLiveness.size();
    uint64_t const imageBase = imageLiveness.size();
    for (uint64_t i = 0; i < graph.buffers.size(); ++i) {
        // `first` starts at the largest value so that any position lowers it. A resource that no
        // slot refers to keeps first above last, which tells it apart from one used at position 0.
        bufferLiveness.push_back({kNone, 0, i, false});
    }
    for (uint64_t i = 0; i < graph.images.size(); ++i) {
        imageLiveness.push_back({kNone, 0, i, false});
    }
    for (FrameGraphNode const& node : graph.nodes) {
        for (uint64_t s = 0; s < node.definitions.size(); ++s) {
            if (node.subresources[s] == nullptr) {
                continue;
            }
            bool const buffer = node.definitions[s].resourceType == kFrameGraphBufferSlot;
            ResourceLiveness& live = buffer ? bufferLiveness[bufferBase + node.getAbsoluteResourceIndex(s)]
                                            : imageLiveness[imageBase + node.getAbsoluteResourceIndex(s)];
            // The nodes are visited in creation order, not execution order, so both bounds have to
            // be compared for each use.
            live.first = std::min(live.first, node.index);
            live.last = std::max(live.last, node.index);
        }
    }
}

// The same idea for each layer and mip of an image, recording the slot along with the node. One
// table per image is appended to `out`, indexed by layer times mip count plus mip; with 3 mips,
// layer 1 mip 2 is entry 5.
void resolveImagesSubresourcesLiveness(ProcessedFrameGraph const& graph,
                                       std::vector<std::vector<SubresourceLiveness>>& out) {
    uint64_t const base = out.size();
    for (ImageResource const& image : graph.images) {
        out.emplace_back(uint64_t(image.layers) * image.mips, SubresourceLiveness{});
    }
    for (FrameGraphNode const& node : graph.nodes) {
        for (uint64_t s = 0; s < node.definitions.size(); ++s) {
            if (node.definitions[s].resourceType != kFrameGraphImageSlot || node.subresources[s] == nullptr) {
                continue;
            }
            ImageSubresource const& sub = *node.getImageSubresource(s);
            if (sub.layerCount == 0 || sub.mipCount == 0) {
                continue;
            }
            ImageResource const& image = graph.images[sub.resource];
            std::vector<SubresourceLiveness>& cells = out[base + sub.resource];
            // The end is computed in 64 bits to avoid wrapping, and the image's own layer and mip
            // counts bound the loops so that the index stays inside the table.
            for (uint64_t l = sub.baseLayer; l < uint64_t(sub.baseLayer) + sub.layerCount && l < image.layers;
                 ++l) {
                for (uint64_t m = sub.baseMip; m < uint64_t(sub.baseMip) + sub.mipCount && m < image.mips;
                     ++m) {
                    SubresourceLiveness& live = cells[l * image.mips + m];
                    // The comparison is strict, and slots are visited in ascending order, so when
                    // one node uses a cell through several slots the lowest one is recorded as the
                    // first.
                    if (node.index < live.firstNode) {
                        live.firstNode = node.index;
                        live.firstSlot = s;
                    }
                    if (node.index > live.lastNode) {
                        live.lastNode = node.index;
                        live.lastSlot = s;
                    }
                }
            }
        }
    }
}

// Groups the image edges by resource, keeping their order in graph.edges within each group. An
// image without edges has no entry. The pointers lead into graph.edges and hold only as long as
// that vector is neither changed nor destroyed.
std::map<uint64_t, std::vector<FrameGraphEdge const*>> getImageUsageGraphs(ProcessedFrameGraph const& graph) {
    std::map<uint64_t, std::vector<FrameGraphEdge const*>> usage;
    for (FrameGraphEdge const& edge : graph.edges) {
        if (isReferencingImage(edge)) {
            usage[edge.from.node->getAbsoluteResourceIndex(edge.from.slot)].push_back(&edge);
        }
    }
    return usage;
}

// The buffer counterpart. Buffer and image indices are separate numberings, so the two maps can
// contain the same key for unrelated resources.
std::map<uint64_t, std::vector<FrameGraphEdge const*>>
getBufferUsageGraphs(ProcessedFrameGraph const& graph) {
    std::map<uint64_t, std::vector<FrameGraphEdge const*>> usage;
    for (FrameGraphEdge const& edge : graph.edges) {
        if (isReferencingBuffer(edge)) {
            usage[edge.from.node->getAbsoluteResourceIndex(edge.from.slot)].push_back(&edge);
        }
    }
    return usage;
}

bool isConnected(FrameGraphNode const& node, uint64_t slot) {
    // Counts edges registered with the node, which compilation does as its last step on the
    // rebuilt list. The answer therefore describes the compiled edges, not the connections made
    // while the graph was being built.
    return node.getInputEdgeCount(slot) != 0 || node.getOutputEdgeCount(slot) != 0;
}

} // namespace mwGfx::graph
