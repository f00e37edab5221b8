#include "mwRenderer/src/DefaultMeshes.h"

#include "mwRenderer/src/RenderResourceManager.h"

namespace mwRenderer {

// Per vertex: position x, y, z; texture coordinate u, v; normal x, y, z; tangent x, y, z, w.
const float DefaultMeshes::UnitCube::vertices[24 * 12] = {
    -0.5f, -0.5f, -0.5f, 1.0f,  1.0f,  0.0f,  0.0f,  -1.0f, -1.0f, 0.0f,  0.0f,  1.0f,  -0.5f, 0.5f,  -0.5f,
    1.0f,  0.0f,  0.0f,  0.0f,  -1.0f, -1.0f, 0.0f,  0.0f,  1.0f,  0.5f,  0.5f,  -0.5f, 0.0f,  0.0f,  0.0f,
    0.0f,  -1.0f, -1.0f, 0.0f,  0.0f,  1.0f,  0.5f,  -0.5f, -0.5f, 0.0f,  1.0f,  0.0f,  0.0f,  -1.0f, -1.0f,
    0.0f,  0.0f,  1.0f,  -0.5f, -0.5f, 0.5f,  0.0f,  1.0f,  0.0f,  0.0f,  1.0f,  1.0f,  0.0f,  0.0f,  1.0f,
    0.5f,  -0.5f, 0.5f,  1.0f,  1.0f,  0.0f,  0.0f,  1.0f,  1.0f,  0.0f,  0.0f,  1.0f,  0.5f,  0.5f,  0.5f,
    1.0f,  0.0f,  0.0f,  0.0f,  1.0f,  1.0f,  0.0f,  0.0f,  1.0f,  -0.5f, 0.5f,  0.5f,  0.0f,  0.0f,  0.0f,
    0.0f,  1.0f,  1.0f,  0.0f,  0.0f,  1.0f,  -0.5f, -0.5f, -0.5f, 0.0f,  1.0f,  0.0f,  -1.0f, 0.0f,  1.0f,
    0.0f,  0.0f,  1.0f,  0.5f,  -0.5f, -0.5f, 1.0f,  1.0f,  0.0f,  -1.0f, 0.0f,  1.0f,  0.0f,  0.0f,  1.0f,
    0.5f,  -0.5f, 0.5f,  1.0f,  0.0f,  0.0f,  -1.0f, 0.0f,  1.0f,  0.0f,  0.0f,  1.0f,  -0.5f, -0.5f, 0.5f,
    0.0f,  0.0f,  0.0f,  -1.0f, 0.0f,  1.0f,  0.0f,  0.0f,  1.0f,  0.5f,  -0.5f, -0.5f, 0.0f,  1.0f,  1.0f,
    0.0f,  0.0f,  0.0f,  1.0f,  0.0f,  1.0f,  0.5f,  0.5f,  -0.5f, 1.0f,  1.0f,  1.0f,  0.0f,  0.0f,  0.0f,
    1.0f,  0.0f,  1.0f,  0.5f,  0.5f,  0.5f,  1.0f,  0.0f,  1.0f,  0.0f,  0.0f,  0.0f,  1.0f,  0.0f,  1.0f,
    0.5f,  -0.5f, 0.5f,  0.0f,  0.0f,  1.0f,  0.0f,  0.0f,  0.0f,  1.0f,  0.0f,  1.0f,  0.5f,  0.5f,  -0.5f,
    0.0f,  1.0f,  0.0f,  1.0f,  0.0f,  -1.0f, 0.0f,  0.0f,  1.0f,  -0.5f, 0.5f,  -0.5f, 1.0f,  1.0f,  0.0f,
    1.0f,  0.0f,  -1.0f, 0.0f,  0.0f,  1.0f,  -0.5f, 0.5f,  0.5f,  1.0f,  0.0f,  0.0f,  1.0f,  0.0f,  -1.0f,
    0.0f,  0.0f,  1.0f,  0.5f,  0.5f,  0.5f,  0.0f,  0.0f,  0.0f,  1.0f,  0.0f,  -1.0f, 0.0f,  0.0f,  1.0f,
    -0.5f, 0.5f,  -0.5f, 0.0f,  1.0f,  -1.0f, 0.0f,  0.0f,  0.0f,  -1.0f, 0.0f,  1.0f,  -0.5f, -0.5f, -0.5f,
    1.0f,  1.0f,  -1.0f, 0.0f,  0.0f,  0.0f,  -1.0f, 0.0f,  1.0f,  -0.5f, -0.5f, 0.5f,  1.0f,  0.0f,  -1.0f,
    0.0f,  0.0f,  0.0f,  -1.0f, 0.0f,  1.0f,  -0.5f, 0.5f,  0.5f,  0.0f,  0.0f,  -1.0f, 0.0f,  0.0f,  0.0f,
    -1.0f, 0.0f,  1.0f,
};

// Face f uses vertices 4f .. 4f + 3 as the triangles (4f, 4f + 1, 4f + 2) and (4f + 2, 4f + 3, 4f).
const std::uint32_t DefaultMeshes::UnitCube::indices[36] = {
    0,  1,  2,  2,  3,  0,  4,  5,  6,  6,  7,  4,  8,  9,  10, 10, 11, 8,
    12, 13, 14, 14, 15, 12, 16, 17, 18, 18, 19, 16, 20, 21, 22, 22, 23, 20,
};

const VertexAttribute DefaultMeshes::UnitCube::layout[4] = {
    {mwGfx::MW_FORMAT_RGB32_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0)},
    {mwGfx::MW_FORMAT_RG32_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0)},
    {mwGfx::MW_FORMAT_RGB32_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_NORMAL, 0)},
    {mwGfx::MW_FORMAT_RGBA32_FLOAT, makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TANGENT, 0)},
};

const DefaultMeshes::MeshData* DefaultMeshes::getUnitCube() {
    static const MeshData cube{UnitCube::vertices, 24, 12,
                               UnitCube::indices,  36, mwGfx::MW_FORMAT_R32_UINT,
                               UnitCube::layout,   4,  {0.0f, 0.0f, 0.0f, 0.8660254f}};
    return &cube;
}

void DefaultMeshes::createUnitCubeForMeshSemantic(RenderResourceManager& manager, ResourcePool* pool) {
    MeshData const* cube = getUnitCube();
    SharedPtr<Mesh> mesh = manager.createMesh();
    VertexBufferLayout layout;
    layout.attributes = cube->layout;
    layout.attributeCount = cube->attributeCount;
    mesh->initialize(pool, &layout, 1, static_cast<mwGfx::MwFormat>(cube->indexFormat), 3, cube->vertexCount,
                     cube->indexCount, 1, 1);
    mesh->setBoundingSphere(glm::vec4(cube->boundingSphere[0], cube->boundingSphere[1], cube->boundingSphere[2],
                                      cube->boundingSphere[3]));
    manager.setMeshForSemantic(MESH_SEMANTIC_UNIT_CUBE, mesh);
}

bool DefaultMeshes::uploadUnitCubeForMeshSemantic(RenderResourceManager& manager) {
    MeshData const* cube = getUnitCube();
    SharedPtr<Mesh> mesh = manager.getMeshWithSemantic(MESH_SEMANTIC_UNIT_CUBE);
    if (!mesh) {
        return false;
    }
    return mesh->uploadVertexData(0, cube->vertices, cube->vertexCount, 0) &&
           mesh->uploadIndexData(cube->indices, cube->indexCount, 0);
}

} // namespace mwRenderer
