#pragma once

// A fixed-capacity list of render elements of one render type, through which a render chunk hands its
// draws to the render pipelines. Elements keep stable handles across the addition and removal of others;
// the element array stays dense. Listeners hear of every later addition and removal, and numbered
// technique-data slots let each consumer keep its own per-set data.
//
// Main thread only; no locks.

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

class Mesh;
class Material;
class RenderObjectMemoryUtility;
namespace RenderUtility {
struct PerObjectMemory;
}

class RenderSet {
public:
    // 1 when the primitive's transform changed in this frame's chunk update, else 0.
    using RenderElementFlags = std::uint32_t;
    // How often the set's contents change: static chunks give 0, 1 or 2, dynamic chunks 3.
    using RenderSetVolatility = std::uint32_t;

    static constexpr std::uint64_t kInvalidHandle = ~std::uint64_t(0);
    // Bit v of a visibility mask (v < 8): inside the frustum of view v this frame.
    static constexpr std::uint32_t kMaxCulledViews = 8;
    // Set while the primitive is visible.
    static constexpr std::uint32_t kVisibleBit = 1u << 30;

    // The chunk data behind the set. Every pointer points into arrays of the chunk, indexed by primitive
    // index, which stay valid while the set exists.
    struct RenderSetData {
        RenderObjectMemoryUtility* memoryUtility = nullptr;
        glm::mat4 const* transforms = nullptr;
        glm::mat4 const* normalMatrices = nullptr;
        RenderUtility::PerObjectMemory* const* perViewMemories = nullptr; // one per view
        glm::mat4 const* const* perViewMatrices = nullptr;                // one array per view (MVPs)
        glm::vec4 const* worldBoundingSpheres = nullptr;                  // centre xyz, radius w
        RenderElementFlags const* elementFlags = nullptr;
        std::uint32_t const* visibilityMasks = nullptr;
        std::uint64_t viewCount = 0;
        std::uint64_t renderTypeId = 0;
        std::uint32_t drawOrder = 0;
        RenderSetVolatility volatility = 0;
    };

    struct RenderElement {
        RenderElement() = default;
        RenderElement(Mesh const* m, Material const* mat, std::uint32_t index)
            : mesh(m), material(mat), primitiveIndex(index) {}

        Mesh const* mesh = nullptr;
        Material const* material = nullptr;
        RenderSet* renderSet = nullptr;
        std::uint32_t primitiveIndex = 0;
        std::uint64_t handle = 0;
    };

    // Owned by the listener; either callback may be null.
    struct RenderSetListener {
        void (*elementAdded)(RenderElement const& element, void* userData) = nullptr;
        void (*elementRemoved)(RenderElement const& element, void* userData) = nullptr;
        void* userData = nullptr;
    };

    struct TechniqueDataEntry {
        void* data = nullptr; // owned by the consumer that stored it
        bool used = false;
    };

    // An empty set with room for capacity elements.
    RenderSet(RenderSetData const& setData, std::uint64_t capacity);
    // A full set of count elements; element i gets handle i.
    RenderSet(RenderSetData const& setData, std::uint64_t count, RenderElement const* elements);
    RenderSet(const RenderSet&) = delete;
    RenderSet& operator=(const RenderSet&) = delete;

    // The new element's handle, or kInvalidHandle (with a fatal-error log line) when the set is full.
    std::uint64_t addRenderElement(Mesh const* mesh, Material const* material, std::uint32_t primitiveIndex);
    // The handle must be in use.
    void removeRenderElement(std::uint64_t handle);

    void addRenderSetListener(RenderSetListener* listener);
    void removeRendersetListener(RenderSetListener* listener);

    std::uint64_t createTechniqueDataHandle();
    void freeTechniqueDataHandle(std::uint64_t index);

    std::uint64_t getElementCount() const { return elements.size(); }
    RenderElement const& getElementForHandle(std::uint64_t handle) const {
        return elements[handleToIndex[handle]];
    }

    RenderSetData data;
    std::vector<RenderElement> elements;
    std::vector<std::uint64_t> handleToIndex;
    std::vector<std::uint64_t> freeHandles;
    std::uint64_t capacity = 0;
    std::vector<TechniqueDataEntry> techniqueData;
    std::vector<RenderSetListener*> listeners;
};

} // namespace mwRenderer
