#pragma once

// Geometry of a drawable: vertex buffers with packed attribute lists, an optional index buffer, the
// draw offsets, a map from attribute semantic to the attribute that carries it, a bounding sphere and
// the vertex-layout id under which command recorders are shared.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/Buffer.h"
#include "mwRenderer/src/RenderResource.h"
#include "mwRenderer/src/SharedPtr.h"

#include <glm/vec4.hpp>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwRenderer {

class RenderResourceManager;
class ResourcePool;

// Semantic type in the low 16 bits, semantic index in the high 16 bits.
using AttributeSemantic = std::uint32_t;

enum AttributeSemanticType : std::uint32_t {
    ATTRIBUTE_SEMANTIC_POSITION = 0,
    ATTRIBUTE_SEMANTIC_NORMAL = 1,
    ATTRIBUTE_SEMANTIC_TANGENT = 2,
    ATTRIBUTE_SEMANTIC_BITANGENT = 3,
    ATTRIBUTE_SEMANTIC_COLOR = 4,
    ATTRIBUTE_SEMANTIC_TEXCOORD = 5,
    ATTRIBUTE_SEMANTIC_BONE_INDEX = 6,
    ATTRIBUTE_SEMANTIC_BONE_WEIGHT = 7,
};

constexpr AttributeSemantic makeAttributeSemantic(AttributeSemanticType type, std::uint32_t index) {
    return (index << 16) | (static_cast<std::uint32_t>(type) & 0xFFFFu);
}

// Primitive topology number of the graphics layer (3 is a triangle list).
using MwPrimitiveTopology = std::uint32_t;

struct VertexAttribute {
    mwGfx::MwFormat format;
    AttributeSemantic semantic;
};
static_assert(sizeof(VertexAttribute) == 8);

struct VertexBufferLayout {
    const VertexAttribute* attributes = nullptr;
    std::uint32_t attributeCount = 0;
};

// Bytes of one element of the format for 0..53; 0 for every other format.
std::uint32_t getFormatByteSize(std::uint32_t format);

class Mesh final : public RenderResource {
public:
    struct VertexBuffer {
        SharedPtr<Buffer> buffer;
        std::vector<VertexAttribute> attributes;
        std::vector<std::uint32_t> offsets;
        std::uint32_t stride = 0;
        std::uint64_t byteOffset = 0;
    };

    struct SemanticToBufferMapping {
        std::uint64_t bufferIndex = 0;
        std::uint64_t attributeIndex = 0;
    };

    static constexpr std::uint64_t kWholeBuffer = ~std::uint64_t(0);

    explicit Mesh(RenderResourceManager* manager);
    ~Mesh();

    // Layout only; no buffer is created.
    void initialize(const VertexBufferLayout* layouts, std::uint64_t layoutCount, mwGfx::MwFormat indexFormat,
                    MwPrimitiveTopology topology);
    // Layout, then one vertex buffer per layout (usage | 16) and an index buffer (usage | 32) in the pool,
    // which must still be filling.
    void initialize(ResourcePool* pool, const VertexBufferLayout* layouts, std::uint64_t layoutCount,
                    mwGfx::MwFormat indexFormat, MwPrimitiveTopology topology, std::uint64_t vertexCount,
                    std::uint64_t indexCount, std::uint32_t vertexUsage, std::uint32_t indexUsage);

    void setVertexBuffer(std::uint64_t i, SharedPtr<Buffer> buffer, std::uint64_t byteOffset);
    void setIndexBuffer(SharedPtr<Buffer> buffer, std::uint64_t indexCount);
    void setIndexCount(std::uint64_t count) { indexCount_ = count; }
    void setVertexDrawOffset(std::uint64_t offset) { vertexDrawOffset_ = offset; }
    void setIndexDrawOffset(std::uint64_t offset) { indexDrawOffset_ = offset; }
    void setBoundingSphere(const glm::vec4& sphere) { boundingSphere_ = sphere; }

    // vertexCount × stride bytes at byteOffset (plus the vertex buffer's own offset). kWholeBuffer uploads
    // as many whole vertices as fit between that offset and the end of the buffer. Both uploads return
    // false when the graphics layer refused them.
    bool uploadVertexData(std::uint64_t i, const void* data, std::uint64_t vertexCount,
                          std::uint64_t byteOffset);
    // indexCount × index size bytes at byteOffset; kWholeBuffer takes the mesh's index count.
    bool uploadIndexData(const void* data, std::uint64_t indexCount, std::uint64_t byteOffset);

    std::uint64_t getVertexBufferCount() const { return vertexBuffers_.size(); }
    Buffer* getVertexBuffer(std::uint64_t i) const { return vertexBuffers_[i].buffer.get(); }
    Buffer* getIndexBuffer() const { return indexBuffer_.get(); }
    std::uint64_t getIndexCount() const { return indexCount_; }
    mwGfx::MwFormat getIndexFormat() const { return indexFormat_; }
    std::uint64_t getIndexDrawOffset() const { return indexDrawOffset_; }
    std::uint64_t getVertexDrawOffset() const { return vertexDrawOffset_; }
    std::uint64_t getVertexBufferOffsetInBytes(std::uint64_t i) const { return vertexBuffers_[i].byteOffset; }
    std::uint32_t getVertexBufferStride(std::uint64_t i) const { return vertexBuffers_[i].stride; }
    std::uint64_t getVertexBufferLayoutId() const { return vertexLayoutId_; }
    const glm::vec4& getBoundingSphere() const { return boundingSphere_; }
    MwPrimitiveTopology getPrimitiveTopology() const { return topology_; }
    void getVertexBufferLayout(std::uint64_t i, const VertexAttribute*& attributes,
                               const std::uint32_t*& offsets, std::uint64_t& count) const;
    bool getMappingForSemantic(AttributeSemantic semantic, std::uint64_t& bufferIndex,
                               std::uint64_t& attributeIndex) const;

    // Centre = middle of the axis-aligned bounds of the points, radius = largest distance from it.
    // stride and offset count floats; count is at least 1.
    static void calculateBoundingSphere(const float* data, std::uint64_t stride, std::uint64_t count,
                                        std::uint64_t offset, glm::vec4& sphere);

    void destroy() override;

private:
    std::vector<VertexBuffer> vertexBuffers_;
    MwPrimitiveTopology topology_ = 3;
    SharedPtr<Buffer> indexBuffer_;
    mwGfx::MwFormat indexFormat_ = mwGfx::MW_FORMAT_R32_UINT;
    std::uint64_t indexCount_ = 0;
    glm::vec4 boundingSphere_{0.0f, 0.0f, 0.0f, 0.0f};
    std::uint64_t vertexDrawOffset_ = 0;
    std::uint64_t indexDrawOffset_ = 0;
    std::unordered_map<AttributeSemantic, SemanticToBufferMapping> semanticMap_;
    std::uint64_t vertexLayoutId_ = 0;
    RenderResourceManager* manager_ = nullptr;
};

} // namespace mwRenderer
