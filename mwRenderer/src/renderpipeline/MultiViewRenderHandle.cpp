/*
 * Keeps one pass per shadow frustum in step with the render set and with the lifetime of effects.
 * resizePasses grows or shrinks the list, giving each new pass a visibility array and caster
 * memory, while effectDestroyed drops descriptor sets as soon as their effect goes away. Culling
 * writes through the outputs set by resetVisibilityOutputs, and draw later reads the visibility
 * arrays by the same element positions.
 */
#include "mwRenderer/src/renderpipeline/MultiViewRenderHandle.h"

#include "foundation/Log.h"

namespace mwRenderer {

MultiViewRenderHandle::MultiViewRenderHandle() {
    // The listener is registered with this object's address, so the handle must stay where it is
    // until the destructor removes the same pair.
    Effect::addDestructionListener({&MultiViewRenderHandle::effectDestroyed, this});
}

MultiViewRenderHandle::~MultiViewRenderHandle() {
    // Only the listener goes here. Caster memory and remaining descriptor sets are released by
    // removeset, which has the manager needed for it.
    Effect::removeDestructionListener({&MultiViewRenderHandle::effectDestroyed, this});
}

void MultiViewRenderHandle::effectDestroyed(Effect const* effect, void* user) {
    auto* handle = static_cast<MultiViewRenderHandle*>(user);
    for (PerPass& pass : handle->passes) {
        auto found = pass.effectDescriptorSets.find(effect);
        if (found != pass.effectDescriptorSets.end()) {
            RenderUtility::freeDescriptorSet(1, effect, found->second);
            // Erasing the entry keeps resizePasses from freeing the same set a second time through
            // a dead effect.
            pass.effectDescriptorSets.erase(found);
        }
    }
}

bool MultiViewRenderHandle::resizePasses(RenderResourceManager* manager, std::uint64_t count) {
    while (passes.size() > count) {
        PerPass& pass = passes.back();
        // The descriptor sets bind this pass's caster memory, so they are freed before it.
        for (auto const& entry : pass.effectDescriptorSets) {
            RenderUtility::freeDescriptorSet(1, entry.first, entry.second);
        }
        RenderUtility::deallocatePerObjectMemory(manager, pass.casterMemory);
        passes.pop_back();
    }
    // Arrays and buffers are sized by the capacity of the set, not its current element count. This
    // is why addset assigns renderSet before calling here and removeset clears it only afterwards.
    std::uint64_t const capacity = renderSet != nullptr ? renderSet->capacity : 0;
    bool allocated = true;
    while (passes.size() < count) {
        passes.emplace_back();
        PerPass& pass = passes.back();
        pass.visibility.assign(capacity, 0u);
        if (!RenderUtility::allocatePerObjectMemory(
                manager, kCasterMatrixSize, static_cast<std::uint32_t>(capacity), pass.casterMemory)) {
            // The pass keeps no buffer, so it gets no descriptor sets and draws nothing. This also runs
            // inside the timed run, where no set-up can fail any more: the fatal error ends the run.
            mwCommon::Logger::getInstance().Log(
                mwCommon::Logger::FatalError, 2048,
                "Shadow maps: the caster matrices of shadow frustum %llu got no GPU memory; its casters "
                "are not drawn",
                static_cast<unsigned long long>(passes.size() - 1));
            // The loop goes on after a failure, so the pass index still equals the frustum index
            // and culling still has an array to write to.
            allocated = false;
        }
    }
    // A new pass has a null output pointer until this call.
    resetVisibilityOutputs();
    sorter.setChangedStatus(true);
    return allocated;
}

void MultiViewRenderHandle::resetVisibilityOutputs() {
    for (PerPass& pass : passes) {
        pass.visibilityOutput = pass.visibility.data();
        pass.visibilityStride = 1;
    }
}

LightProjector::SortedElements MultiViewRenderHandle::getSortedElements() const {
    // The result refers to the sorter's own group array instead of copying it.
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
    // casterOffset is the byte position of the element's matrix, computed by draw as stride times
    // position: stride 256 and position 3 give 768.
    appendElementDraw(temp, element, tech, ds1, rec, objectMemory, casterOffset, dynamicState);
}

} // namespace mwRenderer
