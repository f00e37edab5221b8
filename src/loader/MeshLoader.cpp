// Vertex layouts and meshes of the asset loader.

#include "src/loader/AssetLoader.h"

#include "src/loader/AssetLoaderTables.h"

#include <glm/vec4.hpp>

namespace mw {

using namespace mwRenderer;

// Creates one mesh per record, in record order, so that meshes_[i] and records_.meshes[i] describe
// the same mesh; generateMeshes relies on this pairing when it fills the buffers sized here.
void AssetLoader::getMeshDatas() {
    meshes_.reserve(records_.meshes.size());
    for (const QarMeshRecord& record : records_.meshes) {
        // The reader checked the layout index and the stride.
        const QarVertexLayout& layout = records_.vertexLayouts[record.header.vertexLayoutIndex];
        std::vector<VertexAttribute> attributes(layout.head.attributeCount);
        for (uint32_t i = 0; i < layout.head.attributeCount; ++i) {
            // An attribute's place in the layout decides its semantic: format i is paired with
            // entry i of the semantics table.
            attributes[i] = {static_cast<mwGfx::MwFormat>(layout.formats[i]), kQarAttributeSemantics[i]};
        }
        const VertexBufferLayout bufferLayout{attributes.data(), layout.head.attributeCount};
        SharedPtr<Mesh> mesh = manager_->createMesh();
        // The index format is 32-bit to match the uint32_t indices that generateMeshes uploads.
        mesh->initialize(pool_, &bufferLayout, 1, mwGfx::MW_FORMAT_R32_UINT, 3, record.vertexCount,
                         record.header.indexCount, mwGfx::MW_BUFFER_USAGE_UPLOAD,
                         mwGfx::MW_BUFFER_USAGE_UPLOAD);
        const auto& sphere = record.header.boundingSphere;
        mesh->setBoundingSphere(glm::vec4(sphere[0], sphere[1], sphere[2], sphere[3]));
        meshes_.push_back(std::move(mesh));
    }
}

bool AssetLoader::generateMeshes() {
    // Both vectors live outside the loop so that their storage can be reused from one mesh to the
    // next.
    std::vector<uint32_t> vertexWords;
    std::vector<uint32_t> indices;
    for (size_t i = 0; i < meshes_.size(); ++i) {
        // Every index is checked against the mesh's vertex count as it is read.
        if (!reader_.readMeshData(records_.meshes[i], i, vertexWords, indices)) {
            return fail("mesh %zu could not be read: %s", i, reader_.error().c_str());
        }
        // An empty part counts as uploaded, so a mesh without indices or vertices does not fail
        // the load. Indices go first, and if they fail the vertex upload is not tried.
        const bool uploaded =
            (indices.empty() || meshes_[i]->uploadIndexData(indices.data(), Mesh::kWholeBuffer, 0)) &&
            (records_.meshes[i].vertexCount == 0 ||
             meshes_[i]->uploadVertexData(0, vertexWords.data(), Mesh::kWholeBuffer, 0));
        if (!uploaded) {
            return fail("the vertices or indices of mesh %zu could not be uploaded to the GPU", i);
        }
    }
    return true;
}

} // namespace mw
