#pragma once

// The render handle of routines that draw one camera view (z-prepass, opaque, UI): the set's elements
// grouped by pipeline state, one set-1 descriptor set per effect bound to the set's per-object memories,
// one visibility flag per element and the command bundle recorded each frame. Used with
// UnsortedRenderSet<CameraViewRenderHandle>.
//
// addset, removeset and update run on the main thread during the pipeline update; the culling-state step
// and draw run on the worker of the routine's stage, after that update. No locks.

#include "gfx/CommandBundle.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/MaterialSorter.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/TemporaryContainersCache.h"
#include "mwRenderer/src/renderpipeline/UnsortedRenderSet.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwGfx {
struct _MwCullingBuffer; // no such buffers in this graphics layer: always null
} // namespace mwGfx

namespace mwRenderer {

// Visibility-mask bits a camera-view pass requires of an element.
// View-culled (z-prepass, opaque): the visible bit and the bit of the view (index mod 32); render chunks
// keep frustum bits for views 0 to 7 only.
inline std::uint32_t viewCulledVisibilityMask(std::uint64_t viewIndex) {
    return RenderSet::kVisibleBit | (1u << (viewIndex % 32));
}
// Visibility only (UI).
inline std::uint32_t visibleOnlyVisibilityMask() {
    return RenderSet::kVisibleBit;
}

// The per-object memory of view viewIndex of the set, or null when the set has no such view.
inline RenderUtility::PerObjectMemory* getPerViewMemory(RenderSet const* set, std::uint64_t viewIndex) {
    if (set->data.perViewMemories == nullptr || viewIndex >= set->data.viewCount) {
        return nullptr;
    }
    return set->data.perViewMemories[viewIndex];
}

// The per-object memory (one block per primitive) of the set, or null.
RenderUtility::PerObjectMemory* getPerObjectMemory(RenderSet const* set);

// Allocates the set-1 descriptor set of the effect and binds the two memories to it (bindings 0 and 1,
// dynamic-offset buffers with the object size as range). Null when either memory, its buffer or the set is
// missing.
mwGfx::_MwDescriptorSet* createObjectMemoryDescriptorSet(RenderResourceManager* manager, Effect const* effect,
                                                         RenderUtility::PerObjectMemory const* objectMemory,
                                                         RenderUtility::PerObjectMemory const* viewMemory);

// Appends one element's draw to the batch lists: its mesh's index range and buffers, the recorder's vertex
// buffers, descriptor sets 0 (the technique's), 1 and (when the material has one) 2, the technique's
// dynamic offsets followed by the primitive's object-memory offset and lastOffset, and dynamicState.
void appendElementDraw(TemporaryContainersCache& temp, RenderSet::RenderElement const& element,
                       RenderUtility::TechniqueDescriptorSetData const& tech, mwGfx::_MwDescriptorSet* ds1,
                       RecorderCache::RecorderCacheResult const& rec,
                       RenderUtility::PerObjectMemory const& objectMemory, std::uint32_t lastOffset,
                       mwGfx::MwDynamicStateData const& dynamicState);

class CameraViewRenderHandle {
public:
    // Construct and destroy on the main thread: the handle listens for destroyed effects and returns
    // their object-memory sets at once.
    CameraViewRenderHandle();
    ~CameraViewRenderHandle();
    CameraViewRenderHandle(CameraViewRenderHandle const&) = delete;
    CameraViewRenderHandle& operator=(CameraViewRenderHandle const&) = delete;

    // Static mode applies when the container has useStaticBundles and the set's volatility is below 2.
    template <class Container> static bool usesStaticMode(Container const& container, RenderSet const* set) {
        return container.useStaticBundles && set->data.volatility < 2;
    }

    template <class Container, class Selector>
    void addset(RenderResourceManager*, RenderSet* set, Container&, Selector&) {
        sorter.init(set);
        // The graphics layer has no culling buffers, so the flags array is kept in static mode as well.
        visibility.assign(set->capacity, 0u);
    }

    template <class Container, class Selector>
    void removeset(RenderResourceManager*, RenderSet*, Container&, Selector& selector) {
        sorter.shutdown();
        for (auto const& entry : effectDescriptorSets) {
            RenderUtility::freeDescriptorSet(1, entry.first, entry.second);
        }
        effectDescriptorSets.clear();
        if (commandBundleIsStatic && commandBundle != nullptr) {
            renderTechniqueRecording().destroyStaticBundle(selector.getRenderNode(), commandBundle);
        }
        commandBundle = nullptr;
        commandBundleIsStatic = false;
        visibility.clear();
        visibility.shrink_to_fit();
    }

    // Creates the set-1 descriptor set and the technique descriptor set of every effect new to the handle.
    // Nothing happens unless the sorter reported a change.
    template <class Selector>
    void update(RenderResourceManager* manager, RenderSet* set, std::uint64_t viewIndex, Selector& selector) {
        if (!sorter.changed) {
            return;
        }
        RenderElementByMaterialSorter::PerMaterialEntry* groups = nullptr;
        std::uint64_t groupCount = 0;
        sorter.fetchMaterialSortedElements(groups, groupCount);
        RenderUtility::PerObjectMemory const* objectMemory = getPerObjectMemory(set);
        RenderUtility::PerObjectMemory const* viewMemory = getPerViewMemory(set, viewIndex);
        for (std::uint64_t g = 0; g < groupCount; ++g) {
            Effect const* effect = groups[g].effect;
            if (effect == nullptr || effectDescriptorSets.count(effect) != 0) {
                continue;
            }
            mwGfx::_MwDescriptorSet* ds =
                createObjectMemoryDescriptorSet(manager, effect, objectMemory, viewMemory);
            if (ds == nullptr) {
                continue;
            }
            effectDescriptorSets.emplace(effect, ds);
            if (RenderTechniqueDescriptorSetHelper* sets = selector.getTechniqueSets(effect)) {
                sets->getOrCreateRenderTechniqueDescSet(effect);
            }
        }
        sorter.setChangedStatus(false);
    }

    // Effect destruction listener: frees the effect's set-1 descriptor set and forgets it.
    static void effectDestroyed(Effect const* effect, void* user);

    // False only while the handle keeps a static bundle that is replayed instead of recorded again.
    bool needsDraw() const { return !(commandBundleIsStatic && commandBundle != nullptr); }

    // The culling-state step: one flag per element in draw order, 1 when every bit of requiredMask is
    // set in the element's visibility mask.
    void updateCullingState(RenderSet const* set, std::uint32_t requiredMask);

    // Records this frame's bundle of the set: one batch per non-empty group with at least one visible
    // element. Groups whose effect has no descriptor sets yet are skipped. pass is unused.
    template <class Container, class Selector>
    void draw(RenderSet* set, Container& container, unsigned /*pass*/, Selector& selector) {
        RenderTechniqueRecordingFunctions const& fn = renderTechniqueRecording();
        mwGfx::MwRenderNode* node = selector.getRenderNode();
        // Static mode needs a static bundle; without one (this graphics layer has none) the set is
        // recorded and culled like any other, every frame.
        mwGfx::MwCommandBundle* bundle = usesStaticMode(container, set) ? fn.getStaticBundle(node) : nullptr;
        bool const staticMode = bundle != nullptr;
        if (bundle == nullptr) {
            bundle = fn.getTemporaryBundle(node);
        }
        commandBundle = bundle;
        commandBundleIsStatic = staticMode;
        if (bundle == nullptr) {
            return;
        }
        RenderUtility::PerObjectMemory const* objectMemory = getPerObjectMemory(set);
        RenderUtility::PerObjectMemory const* viewMemory = getPerViewMemory(set, container.viewIndex);
        RenderElementByMaterialSorter::PerMaterialEntry* groups = nullptr;
        std::uint64_t groupCount = 0;
        sorter.fetchMaterialSortedElements(groups, groupCount);
        TemporaryContainersCache& temp = container.tempContainers;
        std::uint64_t offset = 0;
        for (std::uint64_t g = 0; g < groupCount; ++g) {
            RenderElementByMaterialSorter::PerMaterialEntry const& group = groups[g];
            std::uint64_t const k = group.count;
            std::uint64_t const first = offset;
            offset += k;
            if (k == 0) {
                continue;
            }
            auto ds1 = effectDescriptorSets.find(group.effect);
            RenderTechniqueDescriptorSetHelper* sets = selector.getTechniqueSets(group.effect);
            RenderUtility::TechniqueDescriptorSetData const* tech =
                sets != nullptr ? sets->getRenderTechniqueDescSet(group.effect) : nullptr;
            if (ds1 == effectDescriptorSets.end() || tech == nullptr || objectMemory == nullptr ||
                viewMemory == nullptr) {
                continue;
            }
            clearAndReserveTempContainers(temp, k);
            MwRenderTechniqueData technique = selector.getTechniqueData(group.effect);
            RenderSet::RenderElement const& firstElement = set->getElementForHandle(group.elementHandles[0]);
            RecorderCache::RecorderCacheResult rec =
                selector.getRecorderCache()->getOrCreateRecorder(group.effect, firstElement.mesh, technique);
            if (rec.recorder == nullptr) {
                continue;
            }
            for (std::uint64_t u = 0; u < k; ++u) {
                if (!staticMode && (first + u >= visibility.size() || visibility[first + u] == 0)) {
                    continue;
                }
                RenderSet::RenderElement const& element = set->getElementForHandle(group.elementHandles[u]);
                appendDraw(temp, element, *tech, ds1->second, rec, *objectMemory, *viewMemory);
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
        fn.finalizeBundle(node, bundle);
    }

    // Appends one element's draw to the batch lists: its mesh's index range and buffers, the recorder's
    // vertex buffers, descriptor sets 0, 1 and (when the material has one) 2, the technique's dynamic
    // offsets followed by the two memory offsets of the primitive, and the material's dynamic state.
    static void appendDraw(TemporaryContainersCache& temp, RenderSet::RenderElement const& element,
                           RenderUtility::TechniqueDescriptorSetData const& tech,
                           mwGfx::_MwDescriptorSet* ds1, RecorderCache::RecorderCacheResult const& rec,
                           RenderUtility::PerObjectMemory const& objectMemory,
                           RenderUtility::PerObjectMemory const& viewMemory);

    std::unordered_map<Effect const*, mwGfx::_MwDescriptorSet*> effectDescriptorSets;
    RenderElementByMaterialSorter sorter;
    mwGfx::MwCommandBundle* commandBundle = nullptr;
    bool commandBundleIsStatic = false;
    mwGfx::_MwCullingBuffer* cullingBuffer = nullptr;
    std::vector<std::uint32_t> visibility;
    std::uint64_t entryIndex = 0;
};

using CameraViewRenderSet = UnsortedRenderSet<CameraViewRenderHandle>;

// The per-frame steps every camera-view routine shares, over the sets of its container (an
// UnsortedRenderSet of CameraViewRenderHandle or a handle derived from it) in draw order.

// Update (main thread): each handle's descriptor sets of the effects new to it.
template <class Container, class Selector>
void updateCameraViewSets(RenderResourceManager* manager, Container& sets, Selector& selector) {
    sets.forEachHandle([manager, &sets, &selector](RenderSet* set, auto* handle) {
        handle->update(manager, set, sets.viewIndex, selector);
    });
}

// Execute: each handle's culling state against requiredMask, this frame's bundle recorded unless the
// handle keeps a static one, and the bundle submitted to node.
template <class Container, class Selector>
void drawCameraViewSets(Container& sets, Selector& selector, std::uint32_t requiredMask,
                        mwGfx::MwRenderNode* node) {
    RenderTechniqueRecordingFunctions const& fn = renderTechniqueRecording();
    sets.forEachHandle([&sets, &selector, &fn, requiredMask, node](RenderSet* set, auto* handle) {
        handle->updateCullingState(set, requiredMask);
        if (handle->needsDraw()) {
            handle->draw(set, sets, 0, selector);
        }
        if (handle->commandBundle != nullptr) {
            fn.submitBundle(node, handle->commandBundle);
        }
    });
}

} // namespace mwRenderer
