/*
 * Lets tests run the batch recording without a device and look at the result. ScopedRecording
 * replaces the recorder-cache and technique-recording functions with lambdas that write to the
 * single Recording, where each draw call becomes a Batch holding copies of its arguments.
 * ChunkData supplies the arrays behind a RenderSet, and RenderSetFixture the manager, technique
 * sets, recorder cache and selector around it. A test has to set Recording::source to its
 * container before drawing, or the batches get no offsets or descriptor sets. Since the Recording
 * is shared by the whole process, only one ScopedRecording may be alive at a time.
 */
#pragma once

// Shared set-up for the render-set container tests: the recording graphics fake, stand-in recorder and
// bundle functions that capture every batch, and render sets over small CPU-side chunk data (bounding
// spheres, visibility masks, per-object memories) whose elements use effects with sets 0 and 1.
//
// A draw's dynamic offsets end with stride x primitive index of the two memories, so the captured batches
// name the primitives they draw.

#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/TemporaryContainersCache.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rendersettest {

// The two strides differ, so an object offset can't be mistaken for a view offset: primitive 3 has
// 768 in the object memory and 192 in the view memory.
constexpr std::uint32_t kObjectStride = 256;
constexpr std::uint32_t kViewStride = 64;
constexpr std::uint32_t kTechniqueOffset = 512; // the technique set's one dynamic offset

// One captured draw call. The arrays are copied during the call, because the recording code may
// reuse its lists for the next batch.
struct Batch {
    mwGfx::MwRenderCommandRecorder* recorder = nullptr;
    mwGfx::MwCommandBundle* bundle = nullptr;
    std::uint64_t drawCount = 0;
    std::vector<std::uint32_t> indexCounts;
    std::vector<std::uint32_t> dynamicOffsets;
    std::vector<mwGfx::_MwDescriptorSet*> descriptorSets;
    std::vector<mwGfx::MwDynamicStateData> dynamicStates; // the array last set on the recorder

    // The primitive index of every draw, from its object-memory offset (three offsets per draw: the
    // technique's, the object's, the view's).
    std::vector<std::uint32_t> primitives(std::uint32_t offsetsPerDraw = 3) const {
        std::vector<std::uint32_t> out;
        for (std::uint64_t d = 0; d < drawCount; ++d) {
            // The object offset is the last but one of each draw. With offsets {512, 0, 0, 512,
            // 768, 192}, draw 1 reads entry 1 * 3 + 3 - 2 = 4, and 768 / 256 gives primitive 3.
            // offsetsPerDraw must be at least 2, or the unsigned index can wrap around.
            out.push_back(dynamicOffsets[d * offsetsPerDraw + offsetsPerDraw - 2] / kObjectStride);
        }
        return out;
    }
};

struct Recording {
    std::vector<Batch> batches;
    // One entry per call in the order made, so a test can check sequences such as a bundle being
    // finalized before it is submitted.
    std::vector<std::string> calls; // "bundle", "finalize", "submit", "draw"
    std::vector<mwGfx::MwCommandBundle*> finalized;
    // Only the pointer is kept when the state is set; the array is read at the next draw and must
    // still be alive then.
    mwGfx::MwDynamicStateData* pendingStates = nullptr;
    mwRenderer::TemporaryContainersCache const* source = nullptr; // the lists the draws come from
    std::uint64_t bundles = 0;
    std::uint64_t recorders = 0;
    mwGfx::MwBufferSlotResource bufferSlot;
    mwGfx::MwImageSlotResource imageSlot;

    static Recording& get() {
        static Recording recording;
        return recording;
    }
};

// Installs the stand-ins for its lifetime.
struct ScopedRecording {
    ScopedRecording() {
        // Starts from an empty recording, so batches, handle counters and the source pointer of an
        // earlier test don't leak into this one.
        Recording::get() = Recording{};
        mwRenderer::RecorderCacheFunctions recorders;
        recorders.createRecorder = [](mwGfx::MwRenderNode*, MwRenderTechniqueData,
                                      MwCommandRecorderDescriptorLayoutDefinition const*, std::uint64_t,
                                      mwGfx::_MwGraphicsShaderPipeline*,
                                      mwGfx::MwCommandRecorderVertexLayout) {
            // A made-up handle, 0x100 for the first recorder and 0x200 for the second. Counting up
            // before use keeps it from being null, and distinct values let a test tell recorders
            // apart. It must never be dereferenced.
            return reinterpret_cast<mwGfx::MwRenderCommandRecorder*>(0x100 * ++Recording::get().recorders);
        };
        recorders.destroyRecorder = [](mwGfx::MwRenderNode*, mwGfx::MwRenderCommandRecorder*) {};
        mwRenderer::setRecorderCacheFunctions(&recorders);

        mwRenderer::RenderTechniqueRecordingFunctions f;
        f.getTemporaryBundle = [](mwGfx::MwRenderNode*) {
            Recording::get().calls.push_back("bundle");
            // Bundle handles count in steps of 0x10000, well away from the first recorder handles,
            // so mixing up the two kinds is visible.
            return reinterpret_cast<mwGfx::MwRenderCommandBundle*>(0x10000 * ++Recording::get().bundles);
        };
        f.getStaticBundle = [](mwGfx::MwRenderNode*) -> mwGfx::MwRenderCommandBundle* { return nullptr; };
        f.destroyStaticBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
        f.finalizeBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle* bundle) {
            Recording::get().calls.push_back("finalize");
            Recording::get().finalized.push_back(bundle);
        };
        f.submitBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {
            Recording::get().calls.push_back("submit");
        };
        f.setDynamicState = [](mwGfx::MwRenderCommandRecorder*, mwGfx::MwDynamicStateData* states) {
            // The number of states is unknown here, as it equals the draw count that only the
            // following drawBatch call receives; copying has to wait until then.
            Recording::get().pendingStates = states;
        };
        f.drawBatch = [](mwGfx::MwRenderCommandRecorder* recorder, mwGfx::MwCommandBundle* bundle,
                         std::uint32_t const* indexCounts, mwGfx::_MwBuffer* const*, std::uint32_t const*,
                         mwGfx::_MwBuffer* const*, mwGfx::_MwDescriptorSet* const* descriptorSets,
                         std::uint32_t const* dynamicOffsets, std::uint32_t const*, std::uint32_t const*,
                         std::uint64_t drawCount, std::uint64_t, std::uint64_t) {
            Recording& r = Recording::get();
            r.calls.push_back("draw");
            Batch b;
            b.recorder = recorder;
            b.bundle = bundle;
            b.drawCount = drawCount;
            b.indexCounts.assign(indexCounts, indexCounts + drawCount);
            // The per-draw lists have no count of their own: they are copied whole from the container
            // the test names, after checking that they are the ones passed.
            if (r.source != nullptr && r.source->dynamicOffsets.data() == dynamicOffsets &&
                r.source->descriptorSets.data() == descriptorSets) {
                b.dynamicOffsets = r.source->dynamicOffsets;
                b.descriptorSets = r.source->descriptorSets;
            } else {
                // The batch is still stored with its draw count but with both per-draw lists
                // empty, so primitives() must not be called on it. This entry in calls makes the
                // mismatch visible.
                r.calls.push_back("draw from unexpected lists");
            }
            if (r.pendingStates != nullptr) {
                // The pointer is not reset afterwards: a later draw without a new setDynamicState
                // copies from the same array, which must then hold at least that draw's count.
                b.dynamicStates.assign(r.pendingStates, r.pendingStates + drawCount);
            }
            r.batches.push_back(std::move(b));
        };
        f.bufferSlotDefinition = [](mwGfx::MwRenderNode*, std::uint64_t) {
            // The same slot is returned for any node and slot number; a test fills it in
            // beforehand.
            return Recording::get().bufferSlot;
        };
        f.imageSlotDefinition = [](mwGfx::MwRenderNode*, std::uint64_t) {
            return Recording::get().imageSlot;
        };
        mwRenderer::setRenderTechniqueRecordingFunctions(&f);
    }
    ~ScopedRecording() {
        mwRenderer::setRenderTechniqueRecordingFunctions(nullptr);
        mwRenderer::setRecorderCacheFunctions(nullptr);
    }
};

// CPU-side chunk data behind one render set: one slot per primitive.
struct ChunkData {
    // By default every primitive has a unit sphere at the origin and a mask with the visible bit
    // and the lowest bit set. Tests change spheres and masks in place.
    explicit ChunkData(std::uint64_t capacity, std::uint32_t drawOrder = 0, std::uint64_t viewCount = 1)
        : spheres(capacity, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)),
          masks(capacity, mwRenderer::RenderSet::kVisibleBit | 1u), viewMemories(viewCount),
          viewMemoryPointers(viewCount) {
        // The address of an int member serves as the buffer handle: unique to this chunk and good
        // for comparisons, but there is no buffer behind it.
        memory.objectMemory.memory.buffer = reinterpret_cast<mwGfx::_MwBuffer*>(&objectBufferToken);
        memory.objectMemory.stride = kObjectStride;
        memory.objectMemory.objectSize = 128;
        for (std::uint64_t v = 0; v < viewCount; ++v) {
            // There are eight tokens, so the buffers of views 0 to 7 are distinct and view 8
            // shares the one of view 0.
            viewMemories[v].memory.buffer = reinterpret_cast<mwGfx::_MwBuffer*>(&viewBufferTokens[v % 8]);
            viewMemories[v].stride = kViewStride;
            viewMemories[v].objectSize = 64;
            viewMemoryPointers[v] = &viewMemories[v];
        }
        mwRenderer::RenderSet::RenderSetData data;
        data.memoryUtility = &memory;
        // The set is given addresses inside this object. The vectors must therefore not be resized
        // after construction, and the ChunkData must stay where it is, as moving it would change
        // the address of memory.
        data.perViewMemories = viewMemoryPointers.data();
        data.worldBoundingSpheres = spheres.data();
        data.visibilityMasks = masks.data();
        data.viewCount = viewCount;
        data.drawOrder = drawOrder;
        set = std::make_unique<mwRenderer::RenderSet>(data, capacity);
    }

    std::vector<glm::vec4> spheres;
    std::vector<std::uint32_t> masks;
    mwRenderer::RenderObjectMemoryUtility memory;
    std::vector<mwRenderer::RenderUtility::PerObjectMemory> viewMemories;
    std::vector<mwRenderer::RenderUtility::PerObjectMemory*> viewMemoryPointers;
    int objectBufferToken = 0;
    int viewBufferTokens[8] = {};

    // Destroys the set as the renderer does at shutdown, and fills its memory with a pattern whose
    // pointers fault, so that any later read of the set fails in every build. The memory itself is
    // given back only when the chunk data goes.
    void destroySetAndPoisonIt() {
        // Ownership is given up first, so that the unique_ptr doesn't run the destructor a second
        // time. set is null from here on, which means this function can be called only once.
        mwRenderer::RenderSet* dead = set.release();
        dead->~RenderSet();
        std::memset(static_cast<void*>(dead), 0xA5, sizeof(mwRenderer::RenderSet));
        poisoned.reset(dead);
    }
    struct FreeOnly {
        // Frees the memory without running the destructor, which has already run and would now
        // work on the pattern bytes.
        void operator()(mwRenderer::RenderSet* p) const { ::operator delete(static_cast<void*>(p)); }
    };
    std::unique_ptr<mwRenderer::RenderSet, FreeOnly> poisoned;
    // Declared last, so it is destroyed first, while the arrays and memories it was given still
    // exist.
    std::unique_ptr<mwRenderer::RenderSet> set;
};

class RenderSetFixture {
public:
    RenderSetFixture() {
        techniqueSets.setResourceManager(&manager);
        mwRenderer::RenderUtility::DescriptorSetBufferUpdate common;
        common.binding = 0;
        common.buffer = reinterpret_cast<mwGfx::_MwBuffer*>(&commonBufferToken);
        common.range = 292;
        // This offset comes first among a draw's dynamic offsets, ahead of the object's and the
        // view's.
        common.offset = kTechniqueOffset;
        common.descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
        techniqueSets.setRenderTechniqueDataContents(1, &common, 0, nullptr);
        recorderCache.setRenderNode(node);
        // The selector holds pointers to sibling members, so the fixture has to stay in place
        // while it is used.
        selector.techniqueSets = &techniqueSets;
        selector.recorderCache = &recorderCache;
        selector.renderNode = node;
    }
    ~RenderSetFixture() {
        recorderCache.shutdown();
        techniqueSets.shutdown();
    }

    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh() {
        // Static, because the layout only points at the attributes. The single position attribute
        // matches the one vertex input of the effects made below.
        static const mwRenderer::VertexAttribute attributes[1] = {
            {mwGfx::MwFormat(52),
             mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0)}};
        const mwRenderer::VertexBufferLayout layout{attributes, 1};
        mwRenderer::SharedPtr<mwRenderer::Mesh> m = manager.createMesh();
        m->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3);
        m->setIndexCount(36);
        return m;
    }

    // Sets 0 (one dynamic uniform buffer), 1 (two) and, with withSet2, 2 (one uniform buffer).
    mwRenderer::SharedPtr<mwRenderer::Effect> effect(std::uint32_t flags = 0, bool withSet2 = false) {
        static const mwGfx::MwBindingDefinition set0[1] = {
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 0, 1}};
        // Bindings 0 and 1 take the object's and the view's offset. Together with set 0 that makes
        // three dynamic offsets per draw, the default in Batch::primitives; the buffer of set 2 is
        // not dynamic and adds none.
        static const mwGfx::MwBindingDefinition set1[2] = {
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 0, 1},
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 1, 1}};
        static const mwGfx::MwBindingDefinition set2[1] = {{mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 1, 0, 1}};
        std::uint64_t counts[3] = {1, 2, 1};
        mwGfx::MwBindingDefinition const* bindings[3] = {set0, set1, set2};
        static const mwRenderer::Effect::VertexShaderInput inputs[1] = {
            {mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0), 0}};
        mwRenderer::ShaderPipelineDefinition definition;
        mwRenderer::SharedPtr<mwRenderer::Effect> e = manager.createEffect();
        // The count and binding arrays have three entries in either case; passing 2 as the set
        // count makes the effect ignore the last one.
        e->initialize(definition, withSet2 ? 3 : 2, counts, bindings, inputs, 1, flags);
        return e;
    }

    mwRenderer::SharedPtr<mwRenderer::Material> material(mwRenderer::SharedPtr<mwRenderer::Effect> const& e) {
        mwRenderer::SharedPtr<mwRenderer::Material> m = manager.createMaterial();
        m->initialize(e.get(), 0);
        return m;
    }

    fakegfx::Scope fake;
    ScopedRecording recording;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    mwGfx::MwRenderNode* node = reinterpret_cast<mwGfx::MwRenderNode*>(0x40);
    mwRenderer::RenderTechniqueDescriptorSetHelper techniqueSets;
    mwRenderer::RecorderCache recorderCache;
    mwRenderer::RenderTechniqueDescriptorSelector selector;
    int commonBufferToken = 0;
};

} // namespace rendersettest
