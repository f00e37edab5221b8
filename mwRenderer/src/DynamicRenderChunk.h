#pragma once

// A render chunk whose primitives are created and destroyed while it runs. A fixed number of primitives
// is made up front; live primitives stay packed at indices 0 .. n-1, and one render set per render type
// is filled and emptied element by element as primitives gain, change and lose meshes and materials.

#include "mwRenderer/src/RenderChunk.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderUtility.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwRenderer {

class DynamicRenderChunk final : public RenderChunk {
public:
    // Change flags of a primitive in a dynamic chunk.
    enum ChangeFlags : std::uint32_t {
        CHANGE_MOVED = 1,
        CHANGE_MESH = 2,
        CHANGE_MATERIALS = 4,
        CHANGE_INDEX = 8,
    };

    struct RenderElementEntry {
        std::uint64_t handle = RenderSet::kInvalidHandle;
        RenderSet* renderSet = nullptr;
    };

    struct PrimitiveData {
        glm::vec4 localBoundingSphere{0.0f};
        std::vector<Material*> materials;
        std::vector<RenderElementEntry> elementEntries;
        Mesh* mesh = nullptr;
    };

    struct RenderSetEntry {
        bool submitted = false;
        RenderSet* set = nullptr;
    };

    explicit DynamicRenderChunk(Renderer* owner);
    ~DynamicRenderChunk() override;

    // Called once.
    void init(std::uint64_t capacity);

    // Null when every primitive is live.
    RenderPrimitive* createPrimitive();
    // The primitive must be live.
    void destroyPrimitive(RenderPrimitive* primitive);

    std::uint64_t getAlivePrimitiveCount() const { return alive.size(); }
    std::uint64_t getAllocatedPrimitivesCount() const { return alive.size(); }
    std::uint64_t getMaximumAllocatedPrimitiveCount() const { return primitives.size(); }
    RenderPrimitive* getAlivePrimitiveAtIndex(std::uint64_t i) const { return alive[i]; }
    glm::vec4 const* getWorldBoundingSpheres() const { return worldBoundingSpheres.data(); }

    RenderSet* getRenderSetForMaterial(Material* material);
    void syncRenderElementsWithMeshAndMaterial(RenderPrimitive* primitive);
    void syncRenderElementMemoryOffsets(RenderPrimitive* primitive);
    void submitPendingRenderSets();
    void destroyAllRenderSets();
    void swapPrimitives(RenderPrimitive* a, RenderPrimitive* b);

    bool compile(std::uint64_t viewCount) override;
    void reset() override;
    void deallocate() override;
    void updateRenderSets() override;
    void cleanupRenderSetUpdate() override { renderSetCleanup = false; }
    void update(ViewSetup const* views, std::uint64_t viewCount) override;

    std::vector<RenderPrimitive*> primitives;
    std::vector<RenderPrimitive*> alive;
    std::vector<RenderPrimitive*> freeList;
    std::vector<RenderPrimitive*> dirtyQueue;
    std::vector<PrimitiveData> primitiveData;
    std::vector<std::uint32_t> visibilityMasks;
    std::vector<glm::mat4> transforms;
    std::vector<glm::mat4> normalMatrices;
    std::vector<std::vector<glm::mat4>> perViewMatrices;
    std::vector<glm::mat4*> perViewMatrixPointers;
    std::vector<glm::vec4> worldBoundingSpheres;
    std::vector<RenderSet::RenderElementFlags> elementFlags;
    std::unordered_map<std::uint64_t, RenderSetEntry> renderSets;
    RenderObjectMemoryUtility memoryUtility;
    std::uint32_t drawOrder = 0;

private:
    static void onMoved(RenderPrimitive* primitive, glm::mat4 const& world, void* user);
    static void onVisibilityChanged(RenderPrimitive* primitive, bool visible, void* user);
    static void onMeshChanged(RenderPrimitive* primitive, Mesh* mesh, void* user);
    static void onMaterialsChanged(RenderPrimitive* primitive, Material** given, std::uint64_t count,
                                   void* user);

    // Adds flags, queueing the primitive when it had none.
    void markChanged(RenderPrimitive* primitive, std::uint32_t flags);
    void removeElements(PrimitiveData& data);
    bool isAlive(RenderPrimitive const* primitive) const {
        return primitive->index < alive.size() && alive[primitive->index] == primitive;
    }
};

} // namespace mwRenderer
