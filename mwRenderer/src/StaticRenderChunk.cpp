/*
 * Keeps the data of its primitives in parallel arrays and builds render sets from them, one per
 * render type. Primitives report changes through static callbacks that write into the arrays, and
 * a move also queues the index. compile allocates memory and builds the sets, updateRenderSets
 * hands them to the renderer, and update works through the queue and uploads the matrices.
 * allocate must come first, since the callbacks index arrays that it sizes.
 */
#include "mwRenderer/src/StaticRenderChunk.h"

#include <unordered_map>

namespace mwRenderer {

StaticRenderChunk::StaticRenderChunk(Renderer* owner) : RenderChunk(KIND_STATIC, owner) {
    memoryUtility.manager = getRenderResourceManager();
}

StaticRenderChunk::~StaticRenderChunk() {
    // The renderer deallocates first; a set still held here is freed all the same.
    deleteRenderSets();
}

void StaticRenderChunk::allocate(std::uint64_t count, RenderSet::RenderSetVolatility setVolatility) {
    volatility = setVolatility;
    changedQueue.reserve(count);
    meshes.assign(count, nullptr);
    materials.assign(count, {});
    transforms.assign(count, glm::mat4(0.0f));
    normalMatrices.assign(count, glm::mat4(0.0f));
    localBoundingSpheres.assign(count, glm::vec4(0.0f));
    worldBoundingSpheres.assign(count, glm::vec4(0.0f));
    visibilityMasks.assign(count, 0);
    elementFlags.assign(count, 0);
    RenderPrimitive::RenderPrimitiveListener listener;
    listener.moved = &StaticRenderChunk::onMoved;
    listener.visibilityChanged = &StaticRenderChunk::onVisibilityChanged;
    listener.meshChanged = &StaticRenderChunk::onMeshChanged;
    listener.materialsChanged = &StaticRenderChunk::onMaterialsChanged;
    // The callbacks cast this pointer back to the chunk, so the chunk must stay at the same
    // address while its primitives are in use.
    listener.userData = this;
    primitives.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        primitives.emplace_back(listener, i);
    }
}

// Bit 0 of changeFlags marks an index as already queued. Moving primitive 5 twice before an update
// stores the later matrix but queues 5 once, which keeps the queue within the capacity reserved in
// allocate.
void StaticRenderChunk::onMoved(RenderPrimitive* primitive, glm::mat4 const& world, void* user) {
    auto* chunk = static_cast<StaticRenderChunk*>(user);
    const std::uint64_t i = primitive->index;
    chunk->transforms[i] = world;
    if ((primitive->changeFlags & 1u) == 0) {
        primitive->changeFlags |= 1u;
        chunk->changedQueue.push_back(i);
    }
}

// Changes only the visible bit and takes effect without queuing, because update passes the masks
// on each time.
void StaticRenderChunk::onVisibilityChanged(RenderPrimitive* primitive, bool visible, void* user) {
    auto* chunk = static_cast<StaticRenderChunk*>(user);
    std::uint32_t& mask = chunk->visibilityMasks[primitive->index];
    mask = visible ? (mask | RenderSet::kVisibleBit) : (mask & ~RenderSet::kVisibleBit);
}

void StaticRenderChunk::onMeshChanged(RenderPrimitive* primitive, Mesh* mesh, void* user) {
    static_cast<StaticRenderChunk*>(user)->meshes[primitive->index] = mesh;
}

// Copies the pointers, not the materials, so the given array may go away but the materials must
// stay alive. A count of 0 leaves the primitive without render elements.
void StaticRenderChunk::onMaterialsChanged(RenderPrimitive* primitive, Material** given, std::uint64_t count,
                                           void* user) {
    static_cast<StaticRenderChunk*>(user)->materials[primitive->index].assign(given, given + count);
}

void StaticRenderChunk::deleteRenderSets() {
    for (RenderSet* set : renderSets) {
        delete set;
    }
    // Clearing the list lets deallocate and the destructor both come here without deleting a set
    // twice.
    renderSets.clear();
    built = false;
}

bool StaticRenderChunk::compile(std::uint64_t viewCount) {
    // With an unchanged view count and no failed allocation the existing sets are kept, and only
    // the update request below is raised.
    if (viewCount != compiledViewCount || memoryUtility.allocationFailed) {
        deleteRenderSets();
        if (!memoryUtility.allocate(primitives.size(), viewCount)) {
            return false;
        }
        compiledViewCount = viewCount;
        perViewMatrices.assign(viewCount, std::vector<glm::mat4>(primitives.size(), glm::mat4(1.0f)));
        perViewMatrixPointers.resize(viewCount);
        // These pointers stay valid only until perViewMatrices is assigned again, so they are
        // refreshed right after it. Two views of 100 primitives give two arrays of 100 matrices.
        for (std::uint64_t v = 0; v < viewCount; ++v) {
            perViewMatrixPointers[v] = perViewMatrices[v].data();
        }
        buildRenderSets();
    }
    renderSetUpdate = true;
    return true;
}

// Creates one element per primitive and material, grouped by render type. A primitive whose two
// materials have types 7 and 9 puts one element in each group, both with the same primitive index.
void StaticRenderChunk::buildRenderSets() {
    std::unordered_map<std::uint64_t, std::vector<RenderSet::RenderElement>> groups;
    for (std::uint64_t i = 0; i < primitives.size(); ++i) {
        Mesh* mesh = meshes[i];
        // A primitive without a mesh has nothing to draw.
        if (mesh == nullptr) {
            continue;
        }
        // Stored here for update, which derives the world sphere from it.
        localBoundingSpheres[i] = mesh->getBoundingSphere();
        for (Material* material : materials[i]) {
            groups[material->getRenderTypeId()].emplace_back(mesh, material, static_cast<std::uint32_t>(i));
        }
    }
    // The map has no defined order, so the order of renderSets must not be relied on.
    for (auto& group : groups) {
        RenderSet::RenderSetData data;
        data.memoryUtility = &memoryUtility;
        data.transforms = transforms.data();
        data.normalMatrices = normalMatrices.data();
        data.perViewMemories = memoryUtility.viewMemories.data();
        data.perViewMatrices = perViewMatrixPointers.data();
        data.worldBoundingSpheres = worldBoundingSpheres.data();
        data.elementFlags = elementFlags.data();
        data.visibilityMasks = visibilityMasks.data();
        data.viewCount = memoryUtility.viewCount;
        data.renderTypeId = group.first;
        data.drawOrder = drawOrder;
        data.volatility = volatility;
        renderSets.push_back(new RenderSet(data, group.second.size(), group.second.data()));
    }
    // The new elements point at the current meshes and materials; the sets built before are gone.
    for (RenderPrimitive& primitive : primitives) {
        primitive.releaseRetired();
    }
    built = true;
}

void StaticRenderChunk::submitRenderSets() {
    for (RenderSet* set : renderSets) {
        addRenderSetToRenderer(set);
    }
    submitted = true;
    // Keeps the next update from flagging elements as moved.
    firstUpdate = true;
}

void StaticRenderChunk::updateRenderSets() {
    submitRenderSets();
    renderSetUpdate = false;
}

// Withdraws the sets but keeps them alive, so updateRenderSets can submit them again. Call it
// before the sets are deleted, because it walks renderSets.
void StaticRenderChunk::reset() {
    for (RenderSet* set : renderSets) {
        removeRenderSetFromRenderer(set);
    }
    submitted = false;
}

void StaticRenderChunk::destroyRenderSets() {
    deleteRenderSets();
}

void StaticRenderChunk::deallocate() {
    memoryUtility.deallocate();
    deleteRenderSets();
}

void StaticRenderChunk::update(ViewSetup const* views, std::uint64_t viewCount) {
    // A flag lasts for one update: an element that moved gets 1 below and falls back to 0 here
    // next time unless it moves again.
    std::fill(elementFlags.begin(), elementFlags.end(), 0u);
    for (std::uint64_t i : changedQueue) {
        computeNormalMatrixAndSphere(transforms[i], localBoundingSpheres[i], normalMatrices[i],
                                     worldBoundingSpheres[i]);
        // Reopens the queue for this primitive; without it, later moves would never be queued.
        primitives[i].changeFlags &= ~1u;
        if (!firstUpdate) {
            elementFlags[i] = 1;
        }
    }
    changedQueue.clear();
    // Runs after the loop above so that it sees the new world spheres of moved primitives.
    updateVisibilityMasks(views, viewCount, worldBoundingSpheres.data(), visibilityMasks.data(),
                          primitives.size());
    uploadMatrices(memoryUtility, views, viewCount, transforms.data(), normalMatrices.data(),
                   perViewMatrixPointers.data(), primitives.size());
    firstUpdate = false;
}

} // namespace mwRenderer
