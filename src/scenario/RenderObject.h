#pragma once

#include <vector>

#include <glm/mat4x4.hpp>

#include "mwRenderer/src/RenderResourceHandle.h"
#include "src/scenario/Object.h"

namespace mwRenderer {
class RenderPrimitive;
}

namespace NorvaneEngine::Scene {

// A scene node drawn by one render primitive of the scenario's static render chunk. The primitive
// belongs to the chunk; the handles are plain ids and hold no references.
class RenderObject : public Object {
public:
    RenderObject(mwRenderer::MeshHandle mesh, const mwRenderer::MaterialHandle* materials, unsigned count);

    // Stores the primitive; a non-null one gets the current model matrix and is made visible.
    void setPrimitive(mwRenderer::RenderPrimitive* value);
    mwRenderer::RenderPrimitive* getPrimitive() const { return primitive; }

    mwRenderer::MeshHandle getMesh() const { return mesh; }
    const std::vector<mwRenderer::MaterialHandle>& getMaterials() const { return materials; }

    // Transform listener: hands the recomputed model matrix to the primitive.
    static void renderObjectMovedFunc(Object* object);

    // Used by Object::setVisibility; does nothing without a primitive.
    void setPrimitiveVisibility(bool value);

protected:
    mwRenderer::MeshHandle mesh;
    std::vector<mwRenderer::MaterialHandle> materials;
    mwRenderer::RenderPrimitive* primitive = nullptr;
};

} // namespace NorvaneEngine::Scene
