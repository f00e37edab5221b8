/*
 * Binds a render set's per-object memories to descriptor set 1, turns visibility masks into flags
 * in draw order, and appends single elements to the batch lists. The descriptor sets are kept per
 * effect and are dropped when the effect is destroyed. Flags and draws are matched by position
 * alone, so the culling step must see the same sorted groups as the draw that follows it.
 */
#include "mwRenderer/src/renderpipeline/CameraViewRenderHandle.h"

#include <algorithm>

namespace mwRenderer {

RenderUtility::PerObjectMemory* getPerObjectMemory(RenderSet const* set) {
    if (set->data.memoryUtility == nullptr) {
        return nullptr;
    }
    return &set->data.memoryUtility->objectMemory;
}

mwGfx::_MwDescriptorSet* createObjectMemoryDescriptorSet(RenderResourceManager* manager, Effect const* effect,
                                                         RenderUtility::PerObjectMemory const* objectMemory,
                                                         RenderUtility::PerObjectMemory const* viewMemory) {
    // At least two descriptor sets are required because the memories go to set index 1; a null
    // layout handle there also means there is nothing to allocate from.
    if (effect == nullptr || objectMemory == nullptr || viewMemory == nullptr ||
        effect->getDescriptorSetCount() < 2 || effect->getDescriptorSetLayoutHandle(1) == nullptr) {
        return nullptr;
    }
    // Memory that got no buffer (it is refused, and logged, where it is allocated) cannot be bound.
    if (objectMemory->memory.buffer == nullptr || viewMemory->memory.buffer == nullptr) {
        return nullptr;
    }
    mwGfx::_MwDescriptorSet* ds = RenderUtility::getDescriptorSet(1, effect);
    if (ds == nullptr) {
        return nullptr;
    }
    RenderUtility::DescriptorSetBufferUpdate updates[2];
    updates[0].binding = 0;
    updates[0].buffer = objectMemory->memory.buffer;
    // The range covers a single object and the offset stays 0, because the block is chosen per
    // draw by a dynamic offset. Binding 0 is the object memory and binding 1 the view memory, the
    // order in which appendElementDraw pushes their offsets.
    updates[0].range = objectMemory->objectSize;
    updates[0].offset = 0;
    updates[0].descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    updates[1].binding = 1;
    updates[1].buffer = viewMemory->memory.buffer;
    updates[1].range = viewMemory->objectSize;
    updates[1].offset = 0;
    updates[1].descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    RenderUtility::updateDescriptorSet(manager, ds, 2, updates, 0, nullptr);
    return ds;
}

CameraViewRenderHandle::CameraViewRenderHandle() {
    effectDescriptorSets.max_load_factor(1.0f);
    // The function and this pointer together identify the listener, so the destructor must pass
    // the same pair. Left registered, the listener would be called with a pointer to a dead
    // handle.
    Effect::addDestructionListener({&CameraViewRenderHandle::effectDestroyed, this});
}

CameraViewRenderHandle::~CameraViewRenderHandle() {
    Effect::removeDestructionListener({&CameraViewRenderHandle::effectDestroyed, this});
}

void CameraViewRenderHandle::effectDestroyed(Effect const* effect, void* user) {
    auto* handle = static_cast<CameraViewRenderHandle*>(user);
    auto found = handle->effectDescriptorSets.find(effect);
    if (found != handle->effectDescriptorSets.end()) {
        // The set is freed while the effect pointer can still be passed along, and the entry is
        // erased so that removeset does not free it a second time. Effects this handle has never
        // met are ignored.
        RenderUtility::freeDescriptorSet(1, effect, found->second);
        handle->effectDescriptorSets.erase(found);
    }
}

void CameraViewRenderHandle::updateCullingState(RenderSet const* set, std::uint32_t requiredMask) {
    RenderElementByMaterialSorter::PerMaterialEntry* groups = nullptr;
    std::uint64_t groupCount = 0;
    sorter.fetchMaterialSortedElements(groups, groupCount);
    std::uint32_t const* masks = set->data.visibilityMasks;
    // Runs on across groups and is not reset: after a group of 3 elements, the next group's first
    // flag is at index 3. draw computes the same position from its running offset.
    std::uint64_t out = 0;
    for (std::uint64_t g = 0; g < groupCount; ++g) {
        // The bound is the set's capacity, which addset gave the array; elements past it get no
        // flag.
        for (std::uint64_t u = 0; u < groups[g].count && out < visibility.size(); ++u, ++out) {
            // Without a mask array the flag stays 0, so the elements count as hidden.
            std::uint32_t flag = 0;
            if (masks != nullptr) {
                RenderSet::RenderElement const& element =
                    set->getElementForHandle(groups[g].elementHandles[u]);
                // All required bits must be present, not just one: with requiredMask 5, a mask of
                // 7 gives 1 and a mask of 4 gives 0.
                flag = (masks[element.primitiveIndex] & requiredMask) == requiredMask ? 1u : 0u;
            }
            visibility[out] = flag;
        }
    }
}

void appendElementDraw(TemporaryContainersCache& temp, RenderSet::RenderElement const& element,
                       RenderUtility::TechniqueDescriptorSetData const& tech, mwGfx::_MwDescriptorSet* ds1,
                       RecorderCache::RecorderCacheResult const& rec,
                       RenderUtility::PerObjectMemory const& objectMemory, std::uint32_t lastOffset,
                       mwGfx::MwDynamicStateData const& dynamicState) {
    Mesh const* mesh = element.mesh;
    Buffer const* indexBuffer = mesh->getIndexBuffer();
    temp.indexCounts.push_back(static_cast<std::uint32_t>(mesh->getIndexCount()));
    // A missing buffer is pushed as null instead of being skipped, which keeps the lists aligned
    // at one entry per draw. The vertex buffer loop below does the same for each slot.
    temp.indexBuffers.push_back(indexBuffer != nullptr ? indexBuffer->getMwBuffer() : nullptr);
    temp.firstIndices.push_back(static_cast<std::uint32_t>(mesh->getIndexDrawOffset()));
    temp.baseVertices.push_back(static_cast<std::uint32_t>(mesh->getVertexDrawOffset()));
    temp.dynamicStates.push_back(dynamicState);
    // Sets go in by index: 0 from the technique, 1 from the handle, then the material's set 2 if
    // it has one. A draw therefore adds two or three entries.
    temp.descriptorSets.push_back(tech.descriptorSet);
    temp.descriptorSets.push_back(ds1);
    for (std::uint64_t i = 0; i < rec.vertexBufferIndexCount; ++i) {
        std::uint64_t const slot = rec.vertexBufferIndices[i];
        Buffer const* vertexBuffer = mesh->getVertexBuffer(slot);
        temp.vertexBuffers.push_back(vertexBuffer != nullptr ? vertexBuffer->getMwBuffer() : nullptr);
        temp.vertexBufferOffsets.push_back(
            static_cast<std::uint32_t>(mesh->getVertexBufferOffsetInBytes(slot)));
    }
    if (mwGfx::_MwDescriptorSet* materialSet = element.material->getDescriptorSet(2)) {
        temp.descriptorSets.push_back(materialSet);
    }
    std::uint32_t const count = std::min(tech.dynamicOffsetCount, RenderUtility::kMaxDynamicOffsets);
    for (std::uint32_t i = 0; i < count; ++i) {
        temp.dynamicOffsets.push_back(tech.dynamicOffsets[i]);
    }
    // The technique's offsets for set 0 come first, then the two for set 1 in binding order. With
    // a stride of 256, primitive 3 reads its object block at byte 768.
    temp.dynamicOffsets.push_back(objectMemory.stride * element.primitiveIndex);
    temp.dynamicOffsets.push_back(lastOffset);
}

void CameraViewRenderHandle::appendDraw(TemporaryContainersCache& temp,
                                        RenderSet::RenderElement const& element,
                                        RenderUtility::TechniqueDescriptorSetData const& tech,
                                        mwGfx::_MwDescriptorSet* ds1,
                                        RecorderCache::RecorderCacheResult const& rec,
                                        RenderUtility::PerObjectMemory const& objectMemory,
                                        RenderUtility::PerObjectMemory const& viewMemory) {
    // The view memory also holds one block per primitive, so the same index is scaled by that
    // memory's own stride.
    appendElementDraw(temp, element, tech, ds1, rec, objectMemory, viewMemory.stride * element.primitiveIndex,
                      element.material->getDynamicState());
}

} // namespace mwRenderer
