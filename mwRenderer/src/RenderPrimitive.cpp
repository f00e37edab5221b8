/*
 * Reports changes of a drawable to its chunk through callbacks and keeps replaced resources alive
 * for a while. The mesh and material setters move the old references into the retired members,
 * store the new ones, then call the chunk. releaseRetired later drops the retired ones and clears
 * both flags, so that the next replacement is kept again.
 */
#include "mwRenderer/src/RenderPrimitive.h"

#include <utility>

namespace mwRenderer {

RenderPrimitive::RenderPrimitive(RenderPrimitiveListener const& listener, std::uint64_t primitiveIndex)
    : index(primitiveIndex), moved(listener.moved), visibilityChanged(listener.visibilityChanged),
      meshChanged(listener.meshChanged), materialsChanged(listener.materialsChanged),
      userData(listener.userData) {}

RenderPrimitive::~RenderPrimitive() {
    releaseResources();
}

void RenderPrimitive::releaseResources() {
    // Popping fixes the release order as last to first, which vector::clear does not promise.
    while (!materials.empty()) {
        materials.pop_back();
    }
    mesh.reset();
    releaseRetired();
}

void RenderPrimitive::releaseRetired() {
    while (!retiredMaterials.empty()) {
        retiredMaterials.pop_back();
    }
    retiredMesh.reset();
    meshRetired = false;
    materialsRetired = false;
}

// Only the first replacement since the last rebuild is kept: later values never became elements.
void RenderPrimitive::retireMesh() {
    if (!meshRetired) {
        retiredMesh = std::move(mesh);
        meshRetired = true;
    }
    // If mesh A is replaced by B and then by C, A waits in retiredMesh and B is released here.
    mesh.reset();
}

void RenderPrimitive::retireMaterials() {
    if (!materialsRetired) {
        retiredMaterials.swap(materials);
        materialsRetired = true;
    }
    while (!materials.empty()) {
        materials.pop_back();
    }
}

void RenderPrimitive::retireResources() {
    retireMaterials();
    retireMesh();
}

void RenderPrimitive::setMesh(SharedPtr<Mesh> newMesh) {
    // Setting the same mesh again retires nothing, but the chunk is still told.
    if (newMesh.get() != mesh.get()) {
        retireMesh();
        mesh = newMesh;
    }
    meshChanged(this, mesh.get(), userData);
}

void RenderPrimitive::setMaterials(SharedPtr<Material>* newMaterials, std::uint64_t count) {
    // Take the new references before dropping the old ones, so a material given again is not destroyed
    // in between.
    std::vector<SharedPtr<Material>> taken(newMaterials, newMaterials + count);
    retireMaterials();
    materials = std::move(taken);
    // This array lives only until the setter returns, so the callback must copy the pointers it
    // wants to keep.
    std::vector<Material*> raw(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        raw[i] = materials[i].get();
    }
    materialsChanged(this, raw.data(), count, userData);
}

void RenderPrimitive::setTransform(glm::mat4 const& world) {
    moved(this, world, userData);
}

void RenderPrimitive::setVisibility(bool visible) {
    visibilityChanged(this, visible, userData);
}

} // namespace mwRenderer
