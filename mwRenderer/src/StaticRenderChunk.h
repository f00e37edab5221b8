/*
 * Declares a chunk that owns its primitives and render sets and stores the primitives' data in
 * arrays sharing one index. Callbacks from the primitives fill those arrays, compile builds sets
 * from them, and update refreshes what depends on movement. Call allocate before compile, and
 * compile before the sets are submitted.
 */
#pragma once

// A render chunk of a fixed number of primitives whose render sets are built once per view count.

#include "mwRenderer/src/RenderChunk.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderUtility.h"

#include <cstdint>
#include <vector>

namespace mwRenderer {

class StaticRenderChunk final : public RenderChunk {
public:
    explicit StaticRenderChunk(Renderer* owner);
    ~StaticRenderChunk() override;

    // Called once: count primitives with indices 0 .. count-1, every per-primitive array zero-filled.
    void allocate(std::uint64_t count, RenderSet::RenderSetVolatility setVolatility);

    RenderPrimitive* getPrimitives() { return primitives.data(); }
    std::uint64_t getPrimitiveCount() const { return primitives.size(); }
    // The index is not range-checked; it must be below getPrimitiveCount().
    RenderPrimitive* getRenderPrimitiveAtIndex(std::uint64_t i) { return &primitives[i]; }
    glm::vec4 const* getWorldBoundingSpheres() const { return worldBoundingSpheres.data(); }

    bool compile(std::uint64_t viewCount) override;
    void reset() override;
    void deallocate() override;
    void updateRenderSets() override;
    void cleanupRenderSetUpdate() override {}
    void update(ViewSetup const* views, std::uint64_t viewCount) override;

    void withdrawRenderSets() { reset(); }
    void submitRenderSets();
    void destroyRenderSets();

    std::vector<RenderPrimitive> primitives;
    // Indices of primitives moved since the last update, each at most once.
    std::vector<std::uint64_t> changedQueue;
    std::vector<Mesh*> meshes;
    std::vector<std::vector<Material*>> materials;
    std::vector<glm::mat4> transforms;
    std::vector<glm::mat4> normalMatrices;
    std::vector<std::vector<glm::mat4>> perViewMatrices;
    // Entry v points at the data of perViewMatrices[v].
    std::vector<glm::mat4*> perViewMatrixPointers;
    std::vector<glm::vec4> localBoundingSpheres;
    std::vector<glm::vec4> worldBoundingSpheres;
    std::vector<std::uint32_t> visibilityMasks;
    std::vector<RenderSet::RenderElementFlags> elementFlags;
    // Owned by the chunk and deleted in deleteRenderSets; the renderer is only handed the
    // pointers.
    std::vector<RenderSet*> renderSets;
    RenderObjectMemoryUtility memoryUtility;
    // Starts at 0, so the first compile with at least one view builds the sets.
    std::uint64_t compiledViewCount = 0;
    std::uint32_t drawOrder = 0;
    RenderSet::RenderSetVolatility volatility = 0;
    bool built = false;
    bool submitted = false;
    // True from submission until the next update ends; movement flags stay 0 meanwhile.
    bool firstUpdate = false;

private:
    static void onMoved(RenderPrimitive* primitive, glm::mat4 const& world, void* user);
    static void onVisibilityChanged(RenderPrimitive* primitive, bool visible, void* user);
    static void onMeshChanged(RenderPrimitive* primitive, Mesh* mesh, void* user);
    static void onMaterialsChanged(RenderPrimitive* primitive, Material** given, std::uint64_t count,
                                   void* user);

    void deleteRenderSets();
    void buildRenderSets();
};

} // namespace mwRenderer
