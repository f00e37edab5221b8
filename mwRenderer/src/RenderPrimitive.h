#pragma once

// One drawable of a render chunk: its mesh and materials (one reference each) and the chunk's change
// flags. Transform and visibility are not kept here; every setter hands the value to the chunk through
// the listener the chunk gave at construction.

#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/SharedPtr.h"

#include <glm/mat4x4.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

class RenderPrimitive {
public:
    struct RenderPrimitiveListener {
        void (*moved)(RenderPrimitive* primitive, glm::mat4 const& world, void* userData) = nullptr;
        void (*visibilityChanged)(RenderPrimitive* primitive, bool visible, void* userData) = nullptr;
        void (*meshChanged)(RenderPrimitive* primitive, Mesh* mesh, void* userData) = nullptr;
        void (*materialsChanged)(RenderPrimitive* primitive, Material** materials, std::uint64_t count,
                                 void* userData) = nullptr;
        void* userData = nullptr; // the chunk
    };

    RenderPrimitive(RenderPrimitiveListener const& listener, std::uint64_t primitiveIndex);
    RenderPrimitive(RenderPrimitive&&) = default;
    RenderPrimitive(const RenderPrimitive&) = delete;
    RenderPrimitive& operator=(const RenderPrimitive&) = delete;
    ~RenderPrimitive();

    void setMesh(SharedPtr<Mesh> newMesh);
    void setMaterials(SharedPtr<Material>* newMaterials, std::uint64_t count);
    void setTransform(glm::mat4 const& world);
    void setVisibility(bool visible);

    // Drops the mesh and material references without telling the chunk (materials last first, then the
    // mesh), the retired ones included. Used by chunks for primitives they have taken back.
    void releaseResources();
    // Render elements point at the mesh and materials the primitive had when its chunk last built them.
    // Replacing those keeps the replaced references ("retired") until the chunk has rebuilt the elements
    // and calls releaseRetired, so that nothing an element points to is destroyed under it.
    void releaseRetired();
    // Gives up the mesh and materials as if replaced by none, without telling the chunk.
    void retireResources();

    Mesh* getMesh() const { return mesh.get(); }
    std::uint64_t getMaterialCount() const { return materials.size(); }
    Material* getMaterial(std::uint64_t i) const { return materials[i].get(); }

    std::uint64_t index = 0;
    void (*moved)(RenderPrimitive*, glm::mat4 const&, void*) = nullptr;
    void (*visibilityChanged)(RenderPrimitive*, bool, void*) = nullptr;
    void (*meshChanged)(RenderPrimitive*, Mesh*, void*) = nullptr;
    void (*materialsChanged)(RenderPrimitive*, Material**, std::uint64_t, void*) = nullptr;
    void* userData = nullptr;
    std::uint32_t changeFlags = 0; // owned by the chunk
    SharedPtr<Mesh> mesh;
    std::vector<SharedPtr<Material>> materials;
    SharedPtr<Mesh> retiredMesh;
    std::vector<SharedPtr<Material>> retiredMaterials;
    bool meshRetired = false;
    bool materialsRetired = false;

private:
    void retireMesh();
    void retireMaterials();
};

} // namespace mwRenderer
