#include "mwRenderer/src/renderpipeline/MultiViewRenderHandle.h"

#include "mwRenderer/src/Buffer.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"

#include <algorithm>

namespace mwRenderer {

MultiViewRenderHandle::MultiViewRenderHandle() {
    Effect::addDestructionListener({&MultiViewRenderHandle::effectDestroyed, this});
}

MultiViewRenderHandle::~MultiViewRenderHandle() {
    Effect::removeDestructionListener({&MultiViewRenderHandle::effectDestroyed, this});
}

void MultiViewRenderHandle::effectDestroyed(Effect const* effect, void* user) {
    auto* handle = static_cast<MultiViewRenderHandle*>(user);
    for (PerPass& pass : handle->passes) {
        auto found = pass.effectDescriptorSets.find(effect);
        if (found != pass.effectDescriptorSets.end()) {
            RenderUtility::freeDescriptorSet(1, effect, found->second);
            pass.effectDescriptorSets.erase(found);
        }
    }
}

void MultiViewRenderHandle::resizePasses(RenderResourceManager* manager, std::uint64_t count) {
    while (passes.size() > count) {
        PerPass& pass = passes.back();
        for (auto const& entry : pass.effectDescriptorSets) {
            RenderUtility::freeDescriptorSet(1, entry.first, entry.second);
        }
        RenderUtility::deallocatePerObjectMemory(manager, pass.casterMemory);
        passes.pop_back();
    }
    std::uint64_t const capacity = renderSet != nullptr ? renderSet->capacity : 0;
    while (passes.size() < count) {
        passes.emplace_back();
        PerPass& pass = passes.back();
        pass.visibility.assign(capacity, 0u);
        RenderUtility::allocatePerObjectMemory(manager, kCasterMatrixSize,
                                               static_cast<std::uint32_t>(capacity), pass.casterMemory);
    }
    resetVisibilityOutputs();
    sorter.setChangedStatus(true);
}

void MultiViewRenderHandle::resetVisibilityOutputs() {
    for (PerPass& pass : passes) {
        pass.visibilityOutput = pass.visibility.data();
        pass.visibilityStride = 1;
    }
}

LightProjector::SortedElements MultiViewRenderHandle::getSortedElements() const {
    RenderElementByMaterialSorter::PerMaterialEntry* groups = nullptr;
    std::uint64_t groupCount = 0;
    sorter.fetchMaterialSortedElements(groups, groupCount);
    return {renderSet, groups, groupCount};
}

void MultiViewRenderHandle::appendDraw(
    TemporaryContainersCache& temp, RenderSet::RenderElement const& element,
    RenderUtility::TechniqueDescriptorSetData const& tech, mwGfx::_MwDescriptorSet* ds1,
    RecorderCache::RecorderCacheResult const& rec, RenderUtility::PerObjectMemory const& objectMemory,
    std::uint32_t casterOffset, mwGfx::MwDynamicStateData const& dynamicState) {
    Mesh const* mesh = element.mesh;
    Buffer const* indexBuffer = mesh->getIndexBuffer();
    temp.indexCounts.push_back(static_cast<std::uint32_t>(mesh->getIndexCount()));
    temp.indexBuffers.push_back(indexBuffer != nullptr ? indexBuffer->getMwBuffer() : nullptr);
    temp.firstIndices.push_back(static_cast<std::uint32_t>(mesh->getIndexDrawOffset()));
    temp.baseVertices.push_back(static_cast<std::uint32_t>(mesh->getVertexDrawOffset()));
    for (std::uint64_t i = 0; i < rec.vertexBufferIndexCount; ++i) {
        std::uint64_t const slot = rec.vertexBufferIndices[i];
        Buffer const* vertexBuffer = mesh->getVertexBuffer(slot);
        temp.vertexBuffers.push_back(vertexBuffer != nullptr ? vertexBuffer->getMwBuffer() : nullptr);
        temp.vertexBufferOffsets.push_back(
            static_cast<std::uint32_t>(mesh->getVertexBufferOffsetInBytes(slot)));
    }
    temp.dynamicStates.push_back(dynamicState);
    temp.descriptorSets.push_back(tech.descriptorSet);
    temp.descriptorSets.push_back(ds1);
    if (mwGfx::_MwDescriptorSet* materialSet = element.material->getDescriptorSet(2)) {
        temp.descriptorSets.push_back(materialSet);
    }
    std::uint32_t const count = std::min(tech.dynamicOffsetCount, RenderUtility::kMaxDynamicOffsets);
    for (std::uint32_t i = 0; i < count; ++i) {
        temp.dynamicOffsets.push_back(tech.dynamicOffsets[i]);
    }
    temp.dynamicOffsets.push_back(objectMemory.stride * element.primitiveIndex);
    temp.dynamicOffsets.push_back(casterOffset);
}

} // namespace mwRenderer
