#pragma once

// Built-in meshes as constant data: the unit cube, which the renderer turns into mesh slot 0.

#include "mwRenderer/src/Mesh.h"

#include <cstdint>

namespace mwRenderer {

class RenderResourceManager;
class ResourcePool;

class DefaultMeshes {
public:
    struct MeshData {
        const float* vertices;
        std::uint32_t vertexCount;
        std::uint32_t strideInFloats;
        const std::uint32_t* indices;
        std::uint32_t indexCount;
        std::uint32_t indexFormat; // MwFormat
        const VertexAttribute* layout;
        std::uint32_t attributeCount;
        float boundingSphere[4];
    };

    // 24 vertices of position, texture coordinate, normal and tangent (12 floats), 36 u32 indices.
    struct UnitCube {
        static const float vertices[24 * 12];
        static const std::uint32_t indices[36];
        static const VertexAttribute layout[4];
    };

    static const MeshData* getUnitCube();

    // The unit cube as an unnamed mesh of the pool, which is not allocated yet, registered for mesh
    // semantic 0 with its bounding sphere.
    static void createUnitCubeForMeshSemantic(RenderResourceManager& manager, ResourcePool* pool);
    // Uploads the cube's vertices (vertex buffer 0) and indices into the mesh of semantic 0, once its pool
    // is allocated. False when there is no such mesh or an upload was refused.
    static bool uploadUnitCubeForMeshSemantic(RenderResourceManager& manager);
};

} // namespace mwRenderer
