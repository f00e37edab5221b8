#pragma once

// One render command recorder per effect, vertex layout and primitive topology on one render node,
// created on first use, with the order in which a mesh's vertex buffers are bound to it.

#include "gfx/RenderNode.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/MaterialSorter.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderSet.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mwRenderer {

// How recorder caches create and destroy recorders. By default the graphics layer's functions; CPU-only
// tests install stand-ins.
struct RecorderCacheFunctions {
    mwGfx::MwRenderCommandRecorder* (*createRecorder)(
        mwGfx::MwRenderNode* node, MwRenderTechniqueData technique,
        MwCommandRecorderDescriptorLayoutDefinition const* layouts, std::uint64_t layoutCount,
        mwGfx::_MwGraphicsShaderPipeline* pipeline,
        mwGfx::MwCommandRecorderVertexLayout vertexLayout) = nullptr;
    void (*destroyRecorder)(mwGfx::MwRenderNode* node, mwGfx::MwRenderCommandRecorder* recorder) = nullptr;
    // Whether an effect's graphics pipeline can be drawn with: by default, it exists and has a vertex
    // function. Null accepts every pipeline (stand-ins whose recorders need none).
    bool (*isPipelineComplete)(mwGfx::_MwGraphicsShaderPipeline const* pipeline) = nullptr;
};
// Installs a copy; null restores the graphics layer's functions.
void setRecorderCacheFunctions(RecorderCacheFunctions const* functions);

// The graphics layer's check: a pipeline made, with a vertex function. A stage that failed to translate
// leaves no pipeline; an effect without a vertex stage leaves one without the function.
bool hasVertexFunction(mwGfx::_MwGraphicsShaderPipeline const* pipeline);

struct PerBufferResolvedInputAssemblerState {
    std::vector<std::uint32_t> locations;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> formats;
    MwRecorderVertexBufferLayout layout{}; // points into the lists once resolving completed
};

// Mesh vertex-buffer index -> the effect inputs that buffer feeds.
using ResolvedInputAssemblerState = std::unordered_map<std::uint64_t, PerBufferResolvedInputAssemblerState>;

// Matches the inputs to the mesh's attributes by semantic. False as soon as the mesh lacks one; the
// buffers resolved so far then have no completed layout.
bool resolveVertexShaderInputAttributes(Effect::VertexShaderInput const* inputs, std::uint64_t count,
                                        Mesh const* mesh, ResolvedInputAssemblerState& state);

class RecorderCache {
public:
    // Bind, as the recorder's k-th vertex buffer, the mesh vertex buffer vertexBufferIndices[k].
    struct RecorderCacheResult {
        mwGfx::MwRenderCommandRecorder* recorder = nullptr;
        std::uint64_t const* vertexBufferIndices = nullptr;
        std::uint64_t vertexBufferIndexCount = 0;
    };

    struct CachedRenderCommandRecorder {
        mwGfx::MwRenderCommandRecorder* recorder = nullptr;
        std::uint64_t const* vertexBufferIndices = nullptr;
        std::uint64_t vertexBufferIndexCount = 0;
        std::vector<std::uint64_t> indexStorage;
    };

    // Construct and destroy on the main thread: the cache listens for destroyed effects from the start.
    RecorderCache();
    RecorderCache(const RecorderCache&) = delete;
    RecorderCache& operator=(const RecorderCache&) = delete;
    ~RecorderCache();

    void setRenderNode(mwGfx::MwRenderNode* node) { renderNode = node; }
    // On a hit the technique is ignored: a recorder keeps the records it was created with, which must
    // stay valid until shutdown. An effect without a complete graphics pipeline gets no recorder (an
    // empty result), with one error the first time; so does a mesh that does not feed every vertex input
    // of the effect, with one fatal error per effect and layout.
    RecorderCacheResult getOrCreateRecorder(Effect const* effect, Mesh const* mesh,
                                            MwRenderTechniqueData& technique);
    // Lookup only; empty when the key has no recorder.
    RecorderCacheResult getRecorder(Effect const* effect, RenderSet::RenderElement const* element) const;
    // Destroys every recorder.
    void shutdown();

    std::uint64_t getRecorderCount() const { return recorders.size(); }

    // Effect destruction listener (main thread). The destroyed effect's recorders are dropped by the
    // cache's next call on its own thread, before any lookup, so that an effect created later at the
    // same address never gets them.
    static void effectDestroyed(Effect const* effect, void* user);

    std::unordered_map<RecorderCacheKey, CachedRenderCommandRecorder*, RecorderCacheKeyHash,
                       RecorderCacheKeyEqual>
        recorders;
    mwGfx::MwRenderNode* renderNode = nullptr;

private:
    // Destroys the recorders of the effects queued by effectDestroyed.
    void evictDestroyedEffects();
    bool isPendingEviction(Effect const* effect) const;

    mutable std::mutex evictionMutex_;
    std::vector<Effect const*> destroyedEffects_;         // guarded by evictionMutex_
    std::unordered_set<Effect const*> incompleteEffects_; // already reported; no recorder made
    // Effect and mesh layout pairs whose inputs did not map: already reported, no recorder made.
    std::unordered_set<RecorderCacheKey, RecorderCacheKeyHash, RecorderCacheKeyEqual> unmappedKeys_;
    std::atomic<bool> evictionPending_{false};
};

} // namespace mwRenderer
