/*
 * Links a scene node to the primitive that draws it. The constructor registers the move listener,
 * which passes the model matrix on once setPrimitive has supplied a primitive; before that, moves
 * and visibility changes stop at the null checks.
 */
#include "src/scenario/RenderObject.h"

#include "mwRenderer/src/RenderPrimitive.h"

namespace NorvaneEngine::Scene {

RenderObject::RenderObject(mwRenderer::MeshHandle meshHandle,
                           const mwRenderer::MaterialHandle* materialHandles, unsigned count)
    : Object(TypeRender), mesh(meshHandle) {
    if (count > 0 && materialHandles != nullptr) {
        materials.assign(materialHandles, materialHandles + count);
    }
    setTransformListener(&RenderObject::renderObjectMovedFunc);
}

void RenderObject::setPrimitive(mwRenderer::RenderPrimitive* value) {
    primitive = value;
    if (primitive == nullptr) {
        return;
    }
    // The listener skips moves made while there is no primitive, so the current matrix has to be
    // handed over here.
    primitive->setTransform(modelMatrix);
    primitive->setVisibility(true);
}

void RenderObject::renderObjectMovedFunc(Object* object) {
    auto* self = static_cast<RenderObject*>(object);
    if (self->primitive != nullptr) {
        self->primitive->setTransform(self->modelMatrix);
    }
}

void RenderObject::setPrimitiveVisibility(bool value) {
    if (primitive != nullptr) {
        primitive->setVisibility(value);
    }
}

} // namespace NorvaneEngine::Scene
