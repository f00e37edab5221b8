#pragma once

// The draw-list container of routines that draw back to front (transparent, translucent, debug draw).
// Render sets are kept by their group number; every element gets a record with a view-distance key that
// update recomputes each frame; drawSet culls the records to the routine's view, sorts them far to near
// and records them as batched draws, one batch per run of consecutive draws that share recorder, object
// memories and set-1 descriptor set.
//
// addRenderSet, removeRenderSets and prepare run on the main thread during the pipeline update; update
// and drawSet on the worker of the routine's stage, after that update. No locks.

#include "gfx/CommandBundle.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/MaterialSorter.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/CameraViewRenderHandle.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/TemporaryContainersCache.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace mwRenderer {

class RenderResourceManager;

struct SortedElementDrawInfo {
    float sortKey = 0.0f; // dot(centre - camera position, view direction): larger is farther
    RenderSet::RenderElement const* element = nullptr;
    RenderUtility::PerObjectMemory const* objectMemory = nullptr;
    RenderUtility::PerObjectMemory const* viewObjectMemory = nullptr;
    Effect const* effect = nullptr;
    mwGfx::_MwDescriptorSet* effectDescriptorSet = nullptr;
    // Written together by drawSet on first use; read only once recorder is set.
    mwGfx::MwRenderCommandRecorder* recorder = nullptr;
    std::uint64_t const* vertexStreams = nullptr;
    std::uint64_t vertexStreamCount = 0;
};

struct SortedElementDrawInfoSet {
    // Construct and destroy on the main thread: the record listens for destroyed effects, returns their
    // set-1 descriptor sets at once and rebuilds its records.
    SortedElementDrawInfoSet();
    ~SortedElementDrawInfoSet();
    SortedElementDrawInfoSet(SortedElementDrawInfoSet const&) = delete;
    SortedElementDrawInfoSet& operator=(SortedElementDrawInfoSet const&) = delete;

    static void effectDestroyed(Effect const* effect, void* user);

    std::uint64_t entryIndex = 0;
    RenderElementByMaterialSorter sorter;
    std::unordered_map<Effect const*, mwGfx::_MwDescriptorSet*> effectDescriptorSets;
    std::vector<SortedElementDrawInfo> drawInfos;
    bool needsRebuild = true;
};

// The world-space forward axis of a view matrix: the engine's (0, 0, -1) taken back through the view
// rotation, normalised.
glm::vec3 getViewForwardDirection(glm::mat4 const& view);

template <class DrawInfo = SortedElementDrawInfo, class DrawInfoSet = SortedElementDrawInfoSet>
class SortedRenderSet {
public:
    struct RenderSetEntry {
        RenderSet* set = nullptr;
        std::uint64_t techniqueHandle = 0;
        DrawInfoSet* record = nullptr; // the set's record, kept here so that it is reached without the set
    };

    SortedRenderSet() { techniqueHandles.max_load_factor(1.0f); }
    // Records of sets never removed are released without reading their sets, which the renderer may
    // have destroyed already.
    ~SortedRenderSet() {
        for (auto& group : groups) {
            for (RenderSetEntry& entry : group.second) {
                delete entry.record;
            }
        }
    }
    SortedRenderSet(SortedRenderSet const&) = delete;
    SortedRenderSet& operator=(SortedRenderSet const&) = delete;

    template <class Selector>
    void addRenderSet(RenderResourceManager*, std::uint64_t count, RenderSet** sets, Selector&) {
        for (std::uint64_t i = 0; i < count; ++i) {
            RenderSet* set = sets[i];
            std::uint64_t const h = set->createTechniqueDataHandle();
            techniqueHandles[set] = h;
            DrawInfoSet* record = new DrawInfoSet();
            record->sorter.init(set);
            record->needsRebuild = true;
            std::vector<RenderSetEntry>& list = groups[groupNumberOf(set)];
            record->entryIndex = list.size();
            set->techniqueData[h].data = record;
            list.push_back(RenderSetEntry{set, h, record});
        }
    }

    // Sets that the container does not hold are skipped.
    template <class Selector> void removeRenderSets(std::uint64_t count, RenderSet** sets, Selector&) {
        for (std::uint64_t i = 0; i < count; ++i) {
            RenderSet* set = sets[i];
            auto found = techniqueHandles.find(set);
            if (found == techniqueHandles.end()) {
                continue;
            }
            std::uint64_t const h = found->second;
            techniqueHandles.erase(found);
            DrawInfoSet* record = static_cast<DrawInfoSet*>(set->techniqueData[h].data);
            record->sorter.shutdown();
            for (auto const& entry : record->effectDescriptorSets) {
                RenderUtility::freeDescriptorSet(1, entry.first, entry.second);
            }
            std::vector<RenderSetEntry>& list = groups[groupNumberOf(set)];
            std::uint64_t const index = record->entryIndex;
            if (index < list.size()) {
                getRecord(list.back())->entryIndex = index;
                std::swap(list[index], list.back());
                list.pop_back();
            }
            set->techniqueData[h].data = nullptr;
            set->freeTechniqueDataHandle(h);
            delete record;
        }
    }

    // Once a frame from the routine's update: set-1 descriptor sets and technique descriptor sets for the
    // effects new to a set whose sorter reported a change; such sets rebuild their records next update.
    template <class Selector> void prepare(RenderResourceManager* manager, Selector& selector) {
        for (auto& group : groups) {
            for (RenderSetEntry& entry : group.second) {
                DrawInfoSet* record = getRecord(entry);
                if (!record->sorter.changed) {
                    continue;
                }
                RenderElementByMaterialSorter::PerMaterialEntry* materials = nullptr;
                std::uint64_t materialCount = 0;
                record->sorter.fetchMaterialSortedElements(materials, materialCount);
                RenderUtility::PerObjectMemory const* objectMemory = getPerObjectMemory(entry.set);
                RenderUtility::PerObjectMemory const* viewMemory = getPerViewMemory(entry.set, viewIndex);
                for (std::uint64_t m = 0; m < materialCount; ++m) {
                    Effect const* effect = materials[m].effect;
                    if (effect == nullptr || record->effectDescriptorSets.count(effect) != 0) {
                        continue;
                    }
                    mwGfx::_MwDescriptorSet* ds =
                        createObjectMemoryDescriptorSet(manager, effect, objectMemory, viewMemory);
                    if (ds == nullptr) {
                        continue;
                    }
                    record->effectDescriptorSets.emplace(effect, ds);
                    if (RenderTechniqueDescriptorSetHelper* sets = selector.getTechniqueSets(effect)) {
                        sets->getOrCreateRenderTechniqueDescSet(effect);
                    }
                }
                record->needsRebuild = true;
                record->sorter.setChangedStatus(false);
            }
        }
    }

    // Once a frame before drawSet: rebuilds the records of changed sets and recomputes every key.
    void update(glm::vec3 const& viewDirection, glm::vec3 const& cameraPosition) {
        for (auto& group : groups) {
            for (RenderSetEntry& entry : group.second) {
                RenderSet const* set = entry.set;
                DrawInfoSet* record = getRecord(entry);
                if (record->needsRebuild) {
                    rebuildRecords(set, *record);
                }
                glm::vec4 const* spheres = set->data.worldBoundingSpheres;
                for (DrawInfo& info : record->drawInfos) {
                    if (spheres == nullptr) {
                        info.sortKey = 0.0f;
                        continue;
                    }
                    glm::vec4 const& sphere = spheres[info.element->primitiveIndex];
                    glm::vec3 const centre(sphere.x, sphere.y, sphere.z);
                    glm::vec3 const d = centre - cameraPosition;
                    info.sortKey = d.x * viewDirection.x + d.y * viewDirection.y + d.z * viewDirection.z;
                }
            }
        }
    }

    // The visible records of one group (view bit and visible bit set), sorted by descending key.
    void fillElements(std::vector<RenderSetEntry> const& entries) {
        drawList.clear();
        std::uint32_t const mask = viewCulledVisibilityMask(viewIndex);
        for (RenderSetEntry const& entry : entries) {
            DrawInfoSet* record = getRecord(entry);
            drawList.reserve(drawList.size() + record->drawInfos.size());
            std::uint32_t const* masks = entry.set->data.visibilityMasks;
            if (masks == nullptr) {
                continue;
            }
            for (DrawInfo& info : record->drawInfos) {
                if ((masks[info.element->primitiveIndex] & mask) == mask) {
                    drawList.push_back(&info);
                }
            }
        }
        std::sort(drawList.begin(), drawList.end(),
                  [](DrawInfo const* a, DrawInfo const* b) { return a->sortKey > b->sortKey; });
    }

    // Records every group's visible records, far to near, into the bundle (obtained before and
    // finalized after by the routine). Records whose technique set or set-1 set is missing are skipped.
    template <class Selector> void drawSet(mwGfx::MwCommandBundle*& bundle, Selector& selector) {
        if (bundle == nullptr) {
            return;
        }
        for (auto& group : groups) {
            fillElements(group.second);
            if (drawList.empty()) {
                continue;
            }
            BatchKey key;
            bool open = false;
            clearAndReserveTempContainers(tempContainers, drawCallEstimate);
            for (DrawInfo* r : drawList) {
                RenderTechniqueDescriptorSetHelper* sets = selector.getTechniqueSets(r->effect);
                RenderUtility::TechniqueDescriptorSetData const* tech =
                    sets != nullptr ? sets->getRenderTechniqueDescSet(r->effect) : nullptr;
                if (tech == nullptr || r->effectDescriptorSet == nullptr || r->objectMemory == nullptr ||
                    r->viewObjectMemory == nullptr) {
                    continue;
                }
                if (r->recorder == nullptr) {
                    MwRenderTechniqueData technique = selector.getTechniqueData(r->effect);
                    RecorderCache::RecorderCacheResult made =
                        selector.getRecorderCache()->getOrCreateRecorder(r->effect, r->element->mesh,
                                                                         technique);
                    if (made.recorder == nullptr) {
                        continue;
                    }
                    r->recorder = made.recorder;
                    r->vertexStreams = made.vertexBufferIndices;
                    r->vertexStreamCount = made.vertexBufferIndexCount;
                }
                BatchKey const own{r->recorder, r->objectMemory, r->viewObjectMemory, r->effectDescriptorSet};
                if (open && !(own == key)) {
                    flush(key.recorder, bundle);
                    clearAndReserveTempContainers(tempContainers, drawCallEstimate);
                }
                key = own;
                open = true;
                RecorderCache::RecorderCacheResult rec;
                rec.recorder = r->recorder;
                rec.vertexBufferIndices = r->vertexStreams;
                rec.vertexBufferIndexCount = r->vertexStreamCount;
                CameraViewRenderHandle::appendDraw(tempContainers, *r->element, *tech, r->effectDescriptorSet,
                                                   rec, *r->objectMemory, *r->viewObjectMemory);
            }
            if (open) {
                flush(key.recorder, bundle);
            }
        }
    }

    static DrawInfoSet* getRecord(RenderSetEntry const& entry) { return entry.record; }
    DrawInfoSet* findRecord(RenderSet* set) const {
        auto found = techniqueHandles.find(set);
        return found == techniqueHandles.end()
                   ? nullptr
                   : static_cast<DrawInfoSet*>(set->techniqueData[found->second].data);
    }
    static std::uint32_t groupNumberOf(RenderSet const* set) { return set->data.drawOrder; }

    std::map<std::uint32_t, std::vector<RenderSetEntry>> groups;
    std::unordered_map<RenderSet*, std::uint64_t> techniqueHandles;
    TemporaryContainersCache tempContainers;
    std::vector<DrawInfo*> drawList;
    std::uint64_t drawCallEstimate = 0;
    std::uint64_t viewIndex = 0;

private:
    struct BatchKey {
        mwGfx::MwRenderCommandRecorder* recorder = nullptr;
        RenderUtility::PerObjectMemory const* objectMemory = nullptr;
        RenderUtility::PerObjectMemory const* viewObjectMemory = nullptr;
        mwGfx::_MwDescriptorSet* effectDescriptorSet = nullptr;
        bool operator==(BatchKey const& o) const {
            return recorder == o.recorder && objectMemory == o.objectMemory &&
                   viewObjectMemory == o.viewObjectMemory && effectDescriptorSet == o.effectDescriptorSet;
        }
    };

    void rebuildRecords(RenderSet const* set, DrawInfoSet& record) {
        record.needsRebuild = false;
        record.drawInfos.clear();
        record.drawInfos.reserve(set->getElementCount());
        RenderElementByMaterialSorter::PerMaterialEntry* materials = nullptr;
        std::uint64_t materialCount = 0;
        record.sorter.fetchMaterialSortedElements(materials, materialCount);
        RenderUtility::PerObjectMemory const* objectMemory = getPerObjectMemory(set);
        RenderUtility::PerObjectMemory const* viewMemory = getPerViewMemory(set, viewIndex);
        for (std::uint64_t m = 0; m < materialCount; ++m) {
            auto ds = record.effectDescriptorSets.find(materials[m].effect);
            for (std::uint64_t e = 0; e < materials[m].count; ++e) {
                DrawInfo info;
                info.element = &set->getElementForHandle(materials[m].elementHandles[e]);
                info.objectMemory = objectMemory;
                info.viewObjectMemory = viewMemory;
                info.effect = materials[m].effect;
                info.effectDescriptorSet = ds != record.effectDescriptorSets.end() ? ds->second : nullptr;
                record.drawInfos.push_back(info);
            }
        }
    }

    void flush(mwGfx::MwRenderCommandRecorder* recorder, mwGfx::MwCommandBundle* bundle) {
        if (tempContainers.indexCounts.empty()) {
            return;
        }
        RenderTechniqueRecordingFunctions const& fn = renderTechniqueRecording();
        fn.setDynamicState(recorder, tempContainers.dynamicStates.data());
        fn.drawBatch(recorder, bundle, tempContainers.indexCounts.data(), tempContainers.vertexBuffers.data(),
                     tempContainers.vertexBufferOffsets.data(), tempContainers.indexBuffers.data(),
                     tempContainers.descriptorSets.data(), tempContainers.dynamicOffsets.data(),
                     tempContainers.firstIndices.data(), tempContainers.baseVertices.data(),
                     tempContainers.indexCounts.size(), tempContainers.descriptorSets.size(),
                     tempContainers.dynamicOffsets.size());
    }
};

} // namespace mwRenderer
