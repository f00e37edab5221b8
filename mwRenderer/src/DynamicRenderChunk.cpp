/*
 * Keeps a fixed stock of primitives and the per-index arrays that render sets read through raw
 * pointers. Listener callbacks and primitive creation or destruction only record changes and queue
 * the primitive. updateRenderSets then turns the queued changes into render elements, and update
 * computes matrices and spheres, clears the queue and uploads the live range. updateRenderSets
 * must run before update, because update wipes the change flags that it reads.
 */
#include "mwRenderer/src/DynamicRenderChunk.h"

#include <algorithm>
#include <utility>

namespace mwRenderer {

DynamicRenderChunk::DynamicRenderChunk(Renderer* owner) : RenderChunk(KIND_DYNAMIC, owner) {
    memoryUtility.manager = getRenderResourceManager();
}

DynamicRenderChunk::~DynamicRenderChunk() {
    // The renderer deallocates first; whatever is still held is freed all the same.
    for (RenderPrimitive* primitive : primitives) {
        delete primitive;
    }
    destroyAllRenderSets();
}

// The arrays get their full size here and are not resized afterwards, since render sets keep
// pointers to their data.
void DynamicRenderChunk::init(std::uint64_t capacity) {
    RenderPrimitive::RenderPrimitiveListener listener;
    listener.moved = &DynamicRenderChunk::onMoved;
    listener.visibilityChanged = &DynamicRenderChunk::onVisibilityChanged;
    listener.meshChanged = &DynamicRenderChunk::onMeshChanged;
    listener.materialsChanged = &DynamicRenderChunk::onMaterialsChanged;
    listener.userData = this;
    primitives.reserve(capacity);
    freeList.reserve(capacity);
    // Primitives are taken from the back of the free list: with capacity 4, the first one created
    // is primitives[3], which then gets index 0.
    for (std::uint64_t i = 0; i < capacity; ++i) {
        auto* primitive = new RenderPrimitive(listener, i);
        primitives.push_back(primitive);
        freeList.push_back(primitive);
    }
    primitiveData.assign(capacity, PrimitiveData{});
    visibilityMasks.assign(capacity, 0);
    transforms.assign(capacity, glm::mat4(0.0f));
    normalMatrices.assign(capacity, glm::mat4(0.0f));
    worldBoundingSpheres.assign(capacity, glm::vec4(0.0f));
    elementFlags.assign(capacity, 0);
    alive.reserve(capacity);
    dirtyQueue.reserve(capacity);
}

// Nonzero flags mean the primitive is already queued, so it is queued at most once. A move
// followed by a mesh change gives 1 | 2 = 3 and one entry.
void DynamicRenderChunk::markChanged(RenderPrimitive* primitive, std::uint32_t flags) {
    if (primitive->changeFlags == 0) {
        dirtyQueue.push_back(primitive);
    }
    primitive->changeFlags |= flags;
}

// Only the transform is stored now; the normal matrix and world sphere follow in update.
void DynamicRenderChunk::onMoved(RenderPrimitive* primitive, glm::mat4 const& world, void* user) {
    auto* chunk = static_cast<DynamicRenderChunk*>(user);
    chunk->transforms[primitive->index] = world;
    chunk->markChanged(primitive, CHANGE_MOVED);
}

// Changes one bit and keeps the rest of the mask. No queueing is needed, as update passes the
// masks of all live primitives on each call.
void DynamicRenderChunk::onVisibilityChanged(RenderPrimitive* primitive, bool visible, void* user) {
    auto* chunk = static_cast<DynamicRenderChunk*>(user);
    std::uint32_t& mask = chunk->visibilityMasks[primitive->index];
    mask = visible ? (mask | RenderSet::kVisibleBit) : (mask & ~RenderSet::kVisibleBit);
}

// The old elements keep drawing the former mesh until updateRenderSets rebuilds them.
void DynamicRenderChunk::onMeshChanged(RenderPrimitive* primitive, Mesh* mesh, void* user) {
    auto* chunk = static_cast<DynamicRenderChunk*>(user);
    chunk->primitiveData[primitive->index].mesh = mesh;
    chunk->markChanged(primitive, CHANGE_MESH);
    chunk->renderSetUpdate = true;
}

void DynamicRenderChunk::onMaterialsChanged(RenderPrimitive* primitive, Material** given, std::uint64_t count,
                                            void* user) {
    auto* chunk = static_cast<DynamicRenderChunk*>(user);
    chunk->primitiveData[primitive->index].materials.assign(given, given + count);
    chunk->markChanged(primitive, CHANGE_MATERIALS);
    chunk->renderSetUpdate = true;
}

// The new primitive takes the first slot after the live ones. Because the free list is last in,
// first out, a destroyed primitive comes back to the very slot its data was left in, so elements
// not yet removed are still found there.
RenderPrimitive* DynamicRenderChunk::createPrimitive() {
    if (freeList.empty()) {
        return nullptr;
    }
    RenderPrimitive* primitive = freeList.back();
    freeList.pop_back();
    primitive->index = alive.size();
    alive.push_back(primitive);
    // All flags together make 15, so the next pass builds the elements and computes the matrices
    // even if no setter is called.
    markChanged(primitive, CHANGE_MOVED | CHANGE_MESH | CHANGE_MATERIALS | CHANGE_INDEX);
    renderSetUpdate = true;
    return primitive;
}

// Fills the gap with the last live primitive. Destroying A in [A, B, C] leaves [C, B]; C gets
// index 0 and A gets index 2, which is outside the live range, so isAlive is false for A.
void DynamicRenderChunk::destroyPrimitive(RenderPrimitive* primitive) {
    RenderPrimitive* last = alive.back();
    alive[primitive->index] = last;
    alive.pop_back();
    swapPrimitives(primitive, last);
    // The queue tests must precede the flag writes below, since zero flags are what tells that a
    // primitive is not queued.
    if (primitive->changeFlags == 0) {
        dirtyQueue.push_back(primitive);
    }
    if (last != primitive && last->changeFlags == 0) {
        dirtyQueue.push_back(last);
    }
    last->changeFlags |= CHANGE_INDEX;
    // Written after the line above, so that it also holds when the primitive was itself the last
    // one.
    primitive->changeFlags = CHANGE_MESH | CHANGE_MATERIALS | CHANGE_INDEX;
    PrimitiveData& data = primitiveData[primitive->index];
    // The element entries stay in place: updateRenderSets needs their handles to remove the
    // elements.
    data.materials.clear();
    data.mesh = nullptr;
    // The primitive gives up its mesh and materials now, so a reuse starts empty; the references stay
    // retired until its elements have left their render sets (updateRenderSets), since those elements
    // still point to the mesh and materials.
    primitive->retireResources();
    freeList.push_back(primitive);
    renderSetUpdate = true;
}

// Every array indexed by primitive must be swapped here; one left out would pair a primitive with
// another's data. Contents are exchanged, not buffers, so the pointers held by render sets stay
// valid.
void DynamicRenderChunk::swapPrimitives(RenderPrimitive* a, RenderPrimitive* b) {
    const std::uint64_t i = a->index;
    const std::uint64_t j = b->index;
    if (i != j) {
        std::swap(primitiveData[i], primitiveData[j]);
        std::swap(visibilityMasks[i], visibilityMasks[j]);
        std::swap(worldBoundingSpheres[i], worldBoundingSpheres[j]);
        std::swap(elementFlags[i], elementFlags[j]);
        std::swap(transforms[i], transforms[j]);
        std::swap(normalMatrices[i], normalMatrices[j]);
        for (std::vector<glm::mat4>& view : perViewMatrices) {
            std::swap(view[i], view[j]);
        }
    }
    a->index = j;
    b->index = i;
}

// Materials with the same render type share one set, made on first use with room based on the full
// capacity. It holds pointers into this chunk's arrays, so compile must destroy the sets before it
// replaces the per-view matrices.
RenderSet* DynamicRenderChunk::getRenderSetForMaterial(Material* material) {
    const std::uint64_t key = material->getRenderTypeId();
    auto it = renderSets.find(key);
    if (it != renderSets.end()) {
        return it->second.set;
    }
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
    data.renderTypeId = key;
    data.drawOrder = drawOrder;
    data.volatility = 3;
    auto* set = new RenderSet(data, primitives.size());
    renderSets.emplace(key, RenderSetEntry{false, set});
    return set;
}

// Leaves the entries with their old handles; the caller must overwrite or drop them before they
// are used again.
void DynamicRenderChunk::removeElements(PrimitiveData& data) {
    for (RenderElementEntry& entry : data.elementEntries) {
        if (entry.renderSet != nullptr && entry.handle != RenderSet::kInvalidHandle) {
            entry.renderSet->removeRenderElement(entry.handle);
        }
    }
}

// Replaces all elements with one per material: going from 2 materials to 3 removes two and adds
// three. A destroyed primitive has no mesh, so its count is 0 and its entries end up empty.
void DynamicRenderChunk::syncRenderElementsWithMeshAndMaterial(RenderPrimitive* primitive) {
    const std::uint64_t i = primitive->index;
    PrimitiveData& data = primitiveData[i];
    removeElements(data);
    // Without a mesh there is nothing to draw; the elements come once a mesh is given.
    const std::uint64_t count = data.mesh != nullptr ? data.materials.size() : 0;
    data.elementEntries.resize(count);
    for (std::uint64_t j = 0; j < count; ++j) {
        RenderSet* set = getRenderSetForMaterial(data.materials[j]);
        data.elementEntries[j] = {
            set->addRenderElement(data.mesh, data.materials[j], static_cast<std::uint32_t>(i)), set};
    }
}

// For a change of index alone. The mesh, materials and sets are the same, but an element is given
// its index when it is added, so it is removed and added again.
void DynamicRenderChunk::syncRenderElementMemoryOffsets(RenderPrimitive* primitive) {
    const std::uint64_t i = primitive->index;
    PrimitiveData& data = primitiveData[i];
    for (std::uint64_t j = 0; j < data.elementEntries.size(); ++j) {
        RenderElementEntry& entry = data.elementEntries[j];
        if (entry.renderSet == nullptr) {
            continue;
        }
        if (entry.handle != RenderSet::kInvalidHandle) {
            entry.renderSet->removeRenderElement(entry.handle);
        }
        entry.handle =
            entry.renderSet->addRenderElement(data.mesh, data.materials[j], static_cast<std::uint32_t>(i));
    }
}

void DynamicRenderChunk::submitPendingRenderSets() {
    for (auto& entry : renderSets) {
        if (!entry.second.submitted) {
            // Keeps a set from being added twice; reset clears the mark so that it can be added
            // again.
            entry.second.submitted = true;
            addRenderSetToRenderer(entry.second.set);
        }
    }
}

// Leaves the queue and flags untouched for update.
void DynamicRenderChunk::updateRenderSets() {
    for (RenderPrimitive* primitive : dirtyQueue) {
        const std::uint32_t flags = primitive->changeFlags;
        if ((flags & (CHANGE_MESH | CHANGE_MATERIALS)) != 0) {
            // A full rebuild already uses the current index, so CHANGE_INDEX needs no extra work
            // in this case.
            syncRenderElementsWithMeshAndMaterial(primitive);
        } else if ((flags & CHANGE_INDEX) != 0) {
            syncRenderElementMemoryOffsets(primitive);
        }
        // The elements now point at the current mesh and materials: what they replaced can go, and a
        // primitive taken back drops everything.
        if (!isAlive(primitive)) {
            primitive->releaseResources();
        } else {
            primitive->releaseRetired();
        }
    }
    submitPendingRenderSets();
    renderSetUpdate = false;
}

// Element entries point to these sets, so compile clears the entries first. Taking the sets out of
// the renderer is left to reset.
void DynamicRenderChunk::destroyAllRenderSets() {
    for (auto& entry : renderSets) {
        delete entry.second.set;
    }
    renderSets.clear();
}

// Reallocates only if the view count differs or the last allocation failed; otherwise it just
// requests a render set update. On failure the sets are gone but the primitives remain, so a later
// call can try again.
bool DynamicRenderChunk::compile(std::uint64_t viewCount) {
    if (viewCount != memoryUtility.viewCount || memoryUtility.allocationFailed) {
        if (!memoryUtility.allocate(primitives.size(), viewCount)) {
            for (PrimitiveData& data : primitiveData) {
                data.elementEntries.clear();
            }
            destroyAllRenderSets();
            return false;
        }
        for (PrimitiveData& data : primitiveData) {
            data.elementEntries.clear();
        }
        destroyAllRenderSets();
        // The new sets start without elements, so each live primitive is queued for a full
        // rebuild.
        for (RenderPrimitive* primitive : alive) {
            markChanged(primitive, CHANGE_MESH | CHANGE_MATERIALS);
        }
        // The buffers move here, after the old sets are gone; sets made later pick up the new
        // pointers.
        perViewMatrices.assign(viewCount, std::vector<glm::mat4>(primitives.size(), glm::mat4(1.0f)));
        perViewMatrixPointers.resize(viewCount);
        for (std::uint64_t v = 0; v < viewCount; ++v) {
            perViewMatrixPointers[v] = perViewMatrices[v].data();
        }
    }
    renderSetUpdate = true;
    return true;
}

// Withdraws the sets but keeps them and their elements, ready for the next submission.
void DynamicRenderChunk::reset() {
    for (auto& entry : renderSets) {
        entry.second.submitted = false;
        removeRenderSetFromRenderer(entry.second.set);
    }
}

// Emptying the lists leaves the destructor nothing to delete twice, and createPrimitive returns
// null from then on.
void DynamicRenderChunk::deallocate() {
    memoryUtility.deallocate();
    for (RenderPrimitive* primitive : primitives) {
        delete primitive;
    }
    primitives.clear();
    alive.clear();
    freeList.clear();
    dirtyQueue.clear();
    destroyAllRenderSets();
}

void DynamicRenderChunk::update(ViewSetup const* views, std::uint64_t viewCount) {
    // The flags describe one update only, so those of the previous call are cleared first.
    std::fill(elementFlags.begin(), elementFlags.end(), 0u);
    for (RenderPrimitive* primitive : dirtyQueue) {
        const std::uint64_t i = primitive->index;
        const std::uint32_t flags = primitive->changeFlags;
        PrimitiveData& data = primitiveData[i];
        if ((flags & CHANGE_MESH) != 0 && data.mesh != nullptr) {
            data.localBoundingSphere = data.mesh->getBoundingSphere();
        }
        // A new mesh brings a new local sphere, so the world sphere is recomputed even without a
        // move. An index change alone needs nothing, as swapPrimitives has already carried the
        // results along.
        if ((flags & (CHANGE_MOVED | CHANGE_MESH)) != 0) {
            computeNormalMatrixAndSphere(transforms[i], data.localBoundingSphere, normalMatrices[i],
                                         worldBoundingSpheres[i]);
            // Set only for a pure move: a move together with a mesh change has flags 3 and leaves
            // the element flag at 0.
            if (flags == CHANGE_MOVED) {
                elementFlags[i] = 1;
            }
        }
        // Zeroing the flags goes with clearing the queue; flags left set would keep markChanged
        // from queueing the primitive again.
        primitive->changeFlags = 0;
    }
    dirtyQueue.clear();
    // Live primitives are packed at the front, so the first live slots cover them all. The masks
    // come after the loop because they are worked out from the fresh spheres.
    const std::uint64_t live = alive.size();
    updateVisibilityMasks(views, viewCount, worldBoundingSpheres.data(), visibilityMasks.data(), live);
    uploadMatrices(memoryUtility, views, viewCount, transforms.data(), normalMatrices.data(),
                   perViewMatrixPointers.data(), live);
}

} // namespace mwRenderer
