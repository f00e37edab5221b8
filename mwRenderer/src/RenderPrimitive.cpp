#include "mwRenderer/src/RenderPrimitive.h"

namespace mwRenderer {

RenderPrimitive::RenderPrimitive(RenderPrimitiveListener const& listener, std::uint64_t primitiveIndex)
    : index(primitiveIndex), moved(listener.moved), visibilityChanged(listener.visibilityChanged),
      meshChanged(listener.meshChanged), materialsChanged(listener.materialsChanged),
      userData(listener.userData) {}

RenderPrimitive::~RenderPrimitive() {
    releaseResources();
}

void RenderPrimitive::releaseResources() {
    while (!materials.empty()) {
        materials.pop_back();
    }
    mesh.reset();
}

void RenderPrimitive::setMesh(SharedPtr<Mesh> newMesh) {
    if (newMesh.get() != mesh.get()) {
        mesh = newMesh;
    }
    meshChanged(this, mesh.get(), userData);
}

void RenderPrimitive::setMaterials(SharedPtr<Material>* newMaterials, std::uint64_t count) {
    // Take the new references before dropping the old ones, so a material given again is not destroyed
    // in between.
    std::vector<SharedPtr<Material>> taken(newMaterials, newMaterials + count);
    while (!materials.empty()) {
        materials.pop_back();
    }
    materials = std::move(taken);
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
