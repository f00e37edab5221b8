#pragma once

#include "ecs/Component.h"
#include "ecs/Serialization.h"
#include "ecs/Transform.h"

#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/SharedPtr.h"

#include <cstdint>
#include <vector>

namespace mwRenderer {
class Material;
class Mesh;
class RenderPrimitive;
} // namespace mwRenderer

namespace mwScene {

class RenderablePrimitiveSystem;

class RenderablePrimitiveSerialization : public Serialization {
public:
    static constexpr const char* c_typeName = "RenderablePrimitiveSerialization";

    ~RenderablePrimitiveSerialization() override;
    void cloneToEntity(Entity& entity) override;

    void setChunk(unsigned long chunk) { chunkIndex = chunk; }
    void setDynamic(bool value) { dynamic = value; }
    void setMesh(mwRenderer::SharedPtr<mwRenderer::Mesh> m) { mesh = std::move(m); }
    // Resizes the material list to n (new entries empty) and returns its first slot for the caller to fill.
    mwRenderer::SharedPtr<mwRenderer::Material>* createMaterials(unsigned long n);

    uint64_t getChunk() const { return chunkIndex; }
    bool isDynamic() const { return dynamic; }
    mwRenderer::Mesh* getMesh() const { return mesh.get(); }
    const std::vector<mwRenderer::SharedPtr<mwRenderer::Material>>& getMaterials() const { return materials; }

private:
    uint64_t chunkIndex = 0;
    bool dynamic = false;
    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> materials;
};

// Makes its entity drawn: a mesh and materials on one renderer primitive that follows the entity's world
// matrix. A static component gets its primitive when its chunk is created; a dynamic one at once.
class RenderablePrimitive : public Component {
public:
    static constexpr const char* c_typeName = "RenderablePrimitive";

    // Static: registered with the given static chunk, no primitive yet.
    RenderablePrimitive(Entity* entity, unsigned long chunk);
    // Dynamic: a primitive from the shared dynamic chunks, visible.
    explicit RenderablePrimitive(Entity* entity);
    ~RenderablePrimitive() override;
    void addToPrefab(Prefab* prefab) const override;

    void setMesh(mwRenderer::SharedPtr<mwRenderer::Mesh> mesh);
    void setMaterials(const mwRenderer::SharedPtr<mwRenderer::Material>* materials, unsigned long count,
                      bool withBaseMaterials);
    void setVisible(bool visible, bool recursive);
    static void setVisibility(Entity* entity, void* visible);
    static void updatePrimitiveTransform(void* component);

    void setPrimitive(mwRenderer::RenderPrimitive* primitive);
    mwRenderer::RenderPrimitive* getPrimitive() const { return primitive; }
    void setCallbackToTransform();

    const mwRenderer::SharedPtr<mwRenderer::Mesh>& getMesh() const { return mesh; }
    const std::vector<mwRenderer::SharedPtr<mwRenderer::Material>>& getMaterials() const { return materials; }
    uint64_t getChunkIndex() const { return chunkIndex; }
    bool isDynamic() const { return dynamic; }

private:
    RenderablePrimitiveSystem* system;
    uint64_t chunkIndex = 0;
    bool dynamic = false;
    Transform* transform;
    mwRenderer::RenderPrimitive* primitive = nullptr;
    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> materials;
    TransformListener listener;
};

} // namespace mwScene
