/*
 * Holds a mesh's vertex layout and its vertex and index buffers, and turns vertex and index counts
 * into byte sizes for creation and upload. The layout comes first: initialize derives the offsets
 * and strides that buffer creation and vertex uploads multiply by. Buffers are either created from
 * a pool or handed in through the setters, and must be present before an upload.
 */
#include "mwRenderer/src/Mesh.h"

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace mwRenderer {

// Within each range the size grows with the component count, which repeats every four values: 24
// gives 2 * (2 + 1) = 6 bytes and 44 gives 4 * (2 + 1) = 12. Values above 53 give 0, so such an
// attribute adds nothing to the stride.
std::uint32_t getFormatByteSize(std::uint32_t format) {
    if (format <= 19) {
        return format % 4 + 1;
    }
    if (format <= 21) {
        return 4;
    }
    if (format <= 41) {
        return 2 * ((format - 22) % 4 + 1);
    }
    if (format <= 53) {
        return 4 * ((format - 42) % 4 + 1);
    }
    return 0;
}

Mesh::Mesh(RenderResourceManager* manager) : manager_(manager) {}

Mesh::~Mesh() {
    semanticMap_.clear();
    indexBuffer_.reset();
    vertexBuffers_.clear();
}

// Packs the attributes of each buffer without gaps: sizes of 12, 8 and 4 bytes give offsets 0, 12
// and 20 and a stride of 24. Attributes are appended, so this expects a mesh that has no layout
// yet.
void Mesh::initialize(const VertexBufferLayout* layouts, std::uint64_t layoutCount,
                      mwGfx::MwFormat indexFormat, MwPrimitiveTopology topology) {
    vertexBuffers_.resize(layoutCount);
    for (std::uint64_t i = 0; i < layoutCount; ++i) {
        VertexBuffer& vb = vertexBuffers_[i];
        std::uint32_t offset = 0;
        for (std::uint32_t j = 0; j < layouts[i].attributeCount; ++j) {
            const VertexAttribute& attribute = layouts[i].attributes[j];
            vb.attributes.push_back(attribute);
            vb.offsets.push_back(offset);
            // If a semantic occurs more than once, the last occurrence is the one
            // getMappingForSemantic finds.
            semanticMap_[attribute.semantic] = SemanticToBufferMapping{i, j};
            offset += getFormatByteSize(attribute.format);
        }
        vb.stride = offset;
    }
    vertexLayoutId_ = manager_->getVertexLayoutId(layouts, layoutCount);
    indexFormat_ = indexFormat;
    topology_ = topology;
}

void Mesh::initialize(ResourcePool* pool, const VertexBufferLayout* layouts, std::uint64_t layoutCount,
                      mwGfx::MwFormat indexFormat, MwPrimitiveTopology topology, std::uint64_t vertexCount,
                      std::uint64_t indexCount, std::uint32_t vertexUsage, std::uint32_t indexUsage) {
    // Has to run before the buffers are created, since their size depends on the stride: 100
    // vertices of 24 bytes need 2400.
    initialize(layouts, layoutCount, indexFormat, topology);
    for (VertexBuffer& vb : vertexBuffers_) {
        vb.buffer = pool->createBuffer(vertexCount * vb.stride, vertexUsage | mwGfx::MW_BUFFER_USAGE_VERTEX);
        vb.byteOffset = 0;
    }
    indexBuffer_ = pool->createBuffer(indexCount * getFormatByteSize(indexFormat),
                                      indexUsage | mwGfx::MW_BUFFER_USAGE_INDEX);
    indexCount_ = indexCount;
}

// The byte offset is added to that of each later vertex upload, so callers give offsets relative
// to the mesh's own data.
void Mesh::setVertexBuffer(std::uint64_t i, SharedPtr<Buffer> buffer, std::uint64_t byteOffset) {
    vertexBuffers_[i].buffer = std::move(buffer);
    vertexBuffers_[i].byteOffset = byteOffset;
}

void Mesh::setIndexBuffer(SharedPtr<Buffer> buffer, std::uint64_t indexCount) {
    indexBuffer_ = std::move(buffer);
    indexCount_ = indexCount;
}

bool Mesh::uploadVertexData(std::uint64_t i, const void* data, std::uint64_t vertexCount,
                            std::uint64_t byteOffset) {
    VertexBuffer& vb = vertexBuffers_[i];
    const std::uint64_t offset = byteOffset + vb.byteOffset;
    std::uint64_t size = 0;
    if (vertexCount == kWholeBuffer) {
        // Whole vertices between the offset and the end of the buffer, so the write stays inside it.
        const std::uint64_t bufferSize = vb.buffer->getSize();
        const std::uint64_t room = offset < bufferSize ? bufferSize - offset : 0;
        // The integer division drops a partial vertex: a buffer of 100 bytes, an offset of 10 and
        // a stride of 24 leave room for 90 bytes, hence 3 vertices or 72 bytes.
        size = vb.stride == 0 ? 0 : room / vb.stride * vb.stride;
        // Having no room for a whole vertex, or a stride of 0, counts as success and uploads
        // nothing.
        if (size == 0) {
            return true;
        }
    } else {
        size = vertexCount * vb.stride;
    }
    return vb.buffer->upload(size, offset, data);
}

bool Mesh::uploadIndexData(const void* data, std::uint64_t indexCount, std::uint64_t byteOffset) {
    const std::uint64_t count = indexCount == kWholeBuffer ? indexCount_ : indexCount;
    return indexBuffer_->upload(count * getFormatByteSize(indexFormat_), byteOffset, data);
}

// The two arrays run in parallel and belong to the mesh, so the caller must not free them.
void Mesh::getVertexBufferLayout(std::uint64_t i, const VertexAttribute*& attributes,
                                 const std::uint32_t*& offsets, std::uint64_t& count) const {
    attributes = vertexBuffers_[i].attributes.data();
    offsets = vertexBuffers_[i].offsets.data();
    count = vertexBuffers_[i].attributes.size();
}

// When the semantic is absent, both outputs keep their previous values.
bool Mesh::getMappingForSemantic(AttributeSemantic semantic, std::uint64_t& bufferIndex,
                                 std::uint64_t& attributeIndex) const {
    auto it = semanticMap_.find(semantic);
    if (it == semanticMap_.end()) {
        return false;
    }
    bufferIndex = it->second.bufferIndex;
    attributeIndex = it->second.attributeIndex;
    return true;
}

// Centres the sphere on the bounding box of the points and takes the farthest point as radius, so
// it encloses them all but need not be the smallest such sphere. Stride and offset count floats,
// not bytes. Points (0, 0, 0) and (2, 0, 0) give centre (1, 0, 0) and radius 1.
void Mesh::calculateBoundingSphere(const float* data, std::uint64_t stride, std::uint64_t count,
                                   std::uint64_t offset, glm::vec4& sphere) {
    // Reads the first point before looking at the count, so the data must hold at least one.
    float mn[3] = {data[offset], data[offset + 1], data[offset + 2]};
    float mx[3] = {mn[0], mn[1], mn[2]};
    for (std::uint64_t k = 0; k < count; ++k) {
        const float* p = data + offset + k * stride;
        for (int c = 0; c < 3; ++c) {
            mn[c] = std::min(mn[c], p[c]);
            mx[c] = std::max(mx[c], p[c]);
        }
    }
    const float centre[3] = {(mn[0] + mx[0]) * 0.5f, (mn[1] + mx[1]) * 0.5f, (mn[2] + mx[2]) * 0.5f};
    float d = 0.0f;
    for (std::uint64_t k = 0; k < count; ++k) {
        const float* p = data + offset + k * stride;
        const float dx = p[0] - centre[0];
        const float dy = p[1] - centre[1];
        const float dz = p[2] - centre[2];
        // Compares squared distances, which leaves a single square root for the end.
        d = std::max(d, dx * dx + dy * dy + dz * dz);
    }
    sphere = glm::vec4(centre[0], centre[1], centre[2], std::sqrt(d));
}

void Mesh::destroy() {
    manager_->destroyMesh(this);
}

} // namespace mwRenderer
