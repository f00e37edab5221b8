#pragma once

// The render handle of the shadow routine's "SHADOWCASTER" render sets: the set's elements grouped by
// material, and one pass per shadow frustum with the frustum's visibility of every element, the
// frustum's caster matrix of every element (64 bytes each) and the set-1 descriptor sets that bind the
// set's object memory and the pass's caster memory. Used with UnsortedRenderSet<MultiViewRenderHandle>.
//
// The k-th element of the material-sorted order (groups in order, elements in group order) owns
// visibility entry k and caster matrix k of every pass.
//
// A selector gives the per-frustum resources:
//   std::uint64_t getFrustumCount() const;
//   RenderTechniqueDescriptorSetHelper* getPassTechniqueSets(std::uint64_t pass) const;
//   MwRenderTechniqueData getPassTechniqueData(std::uint64_t pass) const;
//   RecorderCache* getPassRecorderCache(std::uint64_t pass) const;
//   mwGfx::MwDynamicStateData const& getPassDynamicState(std::uint64_t pass) const;
//
// addset, removeset, resizePasses and update run on the main thread; the caster matrices are written by
// the shadow routine's worker tasks after update, and culling and draw run on the stage's worker.

#include "gfx/CommandBundle.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/MaterialSorter.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/CameraViewRenderHandle.h"
#include "mwRenderer/src/renderpipeline/LightProjector.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/TemporaryContainersCache.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwRenderer {

class MultiViewRenderHandle {
public:
    static constexpr std::uint32_t kCasterMatrixSize = 64;

    struct PerPass {
        std::unordered_map<Effect const*, mwGfx::_MwDescriptorSet*> effectDescriptorSets;
        RenderUtility::PerObjectMemory casterMemory;
        mwGfx::_MwCullingBuffer* cullingBuffer = nullptr; // this graphics layer has none: always null
        std::vector<std::uint32_t> visibility;
        // Where and with which stride the culling writes; pointed at the visibility array every frame.
        std::uint64_t visibilityStride = 1;
        std::uint32_t* visibilityOutput = nullptr;
    };

    // Construct and destroy on the main thread: the handle listens for destroyed effects and returns
    // their descriptor sets at once.
    MultiViewRenderHandle();
    ~MultiViewRenderHandle();
    MultiViewRenderHandle(MultiViewRenderHandle const&) = delete;
    MultiViewRenderHandle& operator=(MultiViewRenderHandle const&) = delete;

    template <class Container, class Selector>
    void addset(RenderResourceManager* manager, RenderSet* set, Container&, Selector& selector) {
        renderSet = set;
        sorter.init(set);
        // A pass without caster memory is logged as fatal and draws nothing; the container has no result.
        static_cast<void>(resizePasses(manager, selector.getFrustumCount()));
    }

    template <class Container, class Selector>
    void removeset(RenderResourceManager* manager, RenderSet*, Container&, Selector&) {
        sorter.shutdown();
        static_cast<void>(resizePasses(manager, 0)); // releasing cannot fail
        renderSet = nullptr;
    }

    // Brings the pass count to count: new passes get their visibility array and caster memory, surplus
    // ones release theirs and their descriptor sets; passes below both counts stay. Marks the sorter
    // changed, so that the next update creates the new passes' descriptor sets. False, with a fatal error,
    // when a new pass's caster memory is refused: that pass keeps no buffer and draws nothing.
    [[nodiscard]] bool resizePasses(RenderResourceManager* manager, std::uint64_t count);

    // Only after a change: creates every pass's missing set-1 descriptor set per effect and makes sure the
    // pass's technique sets hold set 0 of the effect. The view index is not used.
    template <class Selector>
    void update(RenderResourceManager* manager, RenderSet* set, std::uint64_t /*viewIndex*/,
                Selector& selector) {
        if (!sorter.changed) {
            return;
        }
        RenderElementByMaterialSorter::PerMaterialEntry* groups = nullptr;
        std::uint64_t groupCount = 0;
        sorter.fetchMaterialSortedElements(groups, groupCount);
        RenderUtility::PerObjectMemory const* objectMemory = getPerObjectMemory(set);
        for (std::uint64_t p = 0; p < passes.size(); ++p) {
            PerPass& pass = passes[p];
            for (std::uint64_t g = 0; g < groupCount; ++g) {
                Effect const* effect = groups[g].effect;
                if (effect == nullptr) {
                    continue;
                }
                if (pass.effectDescriptorSets.count(effect) == 0) {
                    if (mwGfx::_MwDescriptorSet* ds = createObjectMemoryDescriptorSet(
                            manager, effect, objectMemory, &pass.casterMemory)) {
                        pass.effectDescriptorSets.emplace(effect, ds);
                    }
                }
                if (RenderTechniqueDescriptorSetHelper* sets = selector.getPassTechniqueSets(p)) {
                    sets->getOrCreateRenderTechniqueDescSet(effect);
                }
            }
        }
        sorter.setChangedStatus(false);
    }

    // Points every pass's culling output at its visibility array with stride 1.
    void resetVisibilityOutputs();
    // The elements in material-sorted order, for the projectors' culling.
    LightProjector::SortedElements getSortedElements() const;
    // The culling output of pass p.
    LightProjector::CullOutput getCullOutput(std::uint64_t p) const {
        return {passes[p].visibilityOutput, passes[p].visibilityStride};
    }

    // Records pass p's draws into bundle: per material group with at least one element visible in the
    // pass, one batch. Groups whose effect lacks its descriptor sets are skipped.
    template <class Container, class Selector>
    void draw(RenderSet* set, Container& container, unsigned p, Selector& selector,
              mwGfx::MwCommandBundle* bundle) {
        if (p >= passes.size() || bundle == nullptr) {
            return;
        }
        PerPass const& pass = passes[p];
        RenderTechniqueRecordingFunctions const& fn = renderTechniqueRecording();
        RenderUtility::PerObjectMemory const* objectMemory = getPerObjectMemory(set);
        RenderTechniqueDescriptorSetHelper* sets = selector.getPassTechniqueSets(p);
        RecorderCache* recorders = selector.getPassRecorderCache(p);
        if (objectMemory == nullptr || sets == nullptr || recorders == nullptr) {
            return;
        }
        MwRenderTechniqueData technique = selector.getPassTechniqueData(p);
        mwGfx::MwDynamicStateData const& dynamicState = selector.getPassDynamicState(p);
        RenderElementByMaterialSorter::PerMaterialEntry* groups = nullptr;
        std::uint64_t groupCount = 0;
        sorter.fetchMaterialSortedElements(groups, groupCount);
        TemporaryContainersCache& temp = container.tempContainers;
        std::uint64_t base = 0;
        for (std::uint64_t g = 0; g < groupCount; ++g) {
            RenderElementByMaterialSorter::PerMaterialEntry const& group = groups[g];
            std::uint64_t const first = base;
            base += group.count;
            if (group.count == 0) {
                continue;
            }
            auto ds1 = pass.effectDescriptorSets.find(group.effect);
            RenderUtility::TechniqueDescriptorSetData const* tech =
                sets->getRenderTechniqueDescSet(group.effect);
            if (ds1 == pass.effectDescriptorSets.end() || tech == nullptr) {
                continue;
            }
            clearAndReserveTempContainers(temp, group.count);
            RenderSet::RenderElement const& firstElement = set->getElementForHandle(group.elementHandles[0]);
            RecorderCache::RecorderCacheResult rec =
                recorders->getOrCreateRecorder(group.effect, firstElement.mesh, technique);
            if (rec.recorder == nullptr) {
                continue;
            }
            for (std::uint64_t k = 0; k < group.count; ++k) {
                std::uint64_t const position = first + k;
                if (position >= pass.visibility.size() || pass.visibility[position] == 0) {
                    continue;
                }
                appendDraw(temp, set->getElementForHandle(group.elementHandles[k]), *tech, ds1->second, rec,
                           *objectMemory, pass.casterMemory.stride * static_cast<std::uint32_t>(position),
                           dynamicState);
            }
            if (!temp.indexCounts.empty()) {
                fn.setDynamicState(rec.recorder, temp.dynamicStates.data());
                fn.drawBatch(rec.recorder, bundle, temp.indexCounts.data(), temp.vertexBuffers.data(),
                             temp.vertexBufferOffsets.data(), temp.indexBuffers.data(),
                             temp.descriptorSets.data(), temp.dynamicOffsets.data(), temp.firstIndices.data(),
                             temp.baseVertices.data(), temp.indexCounts.size(), temp.descriptorSets.size(),
                             temp.dynamicOffsets.size());
            }
        }
    }

    // Appends one element's draw: its mesh's index range and buffers, the recorder's vertex buffers, the
    // descriptor sets 0, 1 and (when the material has one) 2, the technique's dynamic offsets followed by
    // the object-memory offset of the primitive and the caster-matrix offset, and the pass's dynamic state.
    static void appendDraw(TemporaryContainersCache& temp, RenderSet::RenderElement const& element,
                           RenderUtility::TechniqueDescriptorSetData const& tech,
                           mwGfx::_MwDescriptorSet* ds1, RecorderCache::RecorderCacheResult const& rec,
                           RenderUtility::PerObjectMemory const& objectMemory, std::uint32_t casterOffset,
                           mwGfx::MwDynamicStateData const& dynamicState);

    // Effect destruction listener: frees the effect's set-1 descriptor set in every pass.
    static void effectDestroyed(Effect const* effect, void* user);

    RenderElementByMaterialSorter sorter;
    std::vector<PerPass> passes;
    std::uint64_t entryIndex = 0;
    RenderSet* renderSet = nullptr;
};

} // namespace mwRenderer

namespace mwRenderer {
using MultiViewRenderSet = UnsortedRenderSet<MultiViewRenderHandle>;
} // namespace mwRenderer
