#include "src/scenario/RenderObject.h"

namespace NorvaneEngine::Scene {

namespace {

RenderObject::PrimitiveCalls& primitiveCalls() {
    static RenderObject::PrimitiveCalls calls;
    return calls;
}

} // namespace

void RenderObject::setPrimitiveCalls(const PrimitiveCalls& calls) {
    primitiveCalls() = calls;
}

const RenderObject::PrimitiveCalls& RenderObject::getPrimitiveCalls() {
    return primitiveCalls();
}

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
    const PrimitiveCalls& calls = primitiveCalls();
    if (calls.setTransform != nullptr) {
        calls.setTransform(primitive, modelMatrix);
    }
    if (calls.setVisibility != nullptr) {
        calls.setVisibility(primitive, true);
    }
}

void RenderObject::renderObjectMovedFunc(Object* object) {
    auto* self = static_cast<RenderObject*>(object);
    const PrimitiveCalls& calls = primitiveCalls();
    if (self->primitive != nullptr && calls.setTransform != nullptr) {
        calls.setTransform(self->primitive, self->modelMatrix);
    }
}

void RenderObject::setPrimitiveVisibility(bool value) {
    const PrimitiveCalls& calls = primitiveCalls();
    if (primitive != nullptr && calls.setVisibility != nullptr) {
        calls.setVisibility(primitive, value);
    }
}

} // namespace NorvaneEngine::Scene
