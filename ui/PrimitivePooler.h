#pragma once

// The render primitives through which the debug interface draws: one primitive, with its own mesh and
// material, per draw command of a frame. They live in dynamic render chunks of N primitives, are reused
// from frame to frame, grow one at a time and shrink at the end of each frame to the commands drawn.

#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/SharedPtr.h"

#include <glm/mat4x4.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {
class DynamicRenderChunk;
class Effect;
class RenderPrimitive;
class Renderer;
class Sampler;
class Texture;
} // namespace mwRenderer

namespace mwUI {

class PrimitivePooler {
public:
    struct PrimitiveData {
        mwRenderer::SharedPtr<mwRenderer::Material> material;
        mwRenderer::SharedPtr<mwRenderer::Mesh> mesh;
        mwRenderer::RenderPrimitive* primitive = nullptr;
        std::uint64_t chunkIndex = 0;
    };

    PrimitivePooler(mwRenderer::Renderer* renderer, std::uint64_t primitivesPerChunk);
    ~PrimitivePooler();
    PrimitivePooler(PrimitivePooler const&) = delete;
    PrimitivePooler& operator=(PrimitivePooler const&) = delete;

    void setSampler(mwRenderer::Sampler* sampler) { sampler_ = sampler; }
    void setDefaultTexture(mwRenderer::Texture* texture) { defaultTexture_ = texture; }
    void setRenderID(std::uint64_t renderTypeId) { renderTypeId_ = renderTypeId; }
    void setEffect(mwRenderer::Effect* effect) { effect_ = effect; }
    void setIntialTransform(glm::mat4 const& transform) { initialTransform_ = transform; }

    // The entry at index, growing the pool by one when index is one past the last entry. An index
    // further out is refused (null): entries are only made in index order.
    mwRenderer::Material* getMaterial(std::uint64_t index);
    mwRenderer::Mesh* getMesh(std::uint64_t index);
    mwRenderer::RenderPrimitive* getPrimitive(std::uint64_t index);
    bool allocateIndexIfNeeded(std::uint64_t index);

    // Shrinks the pool to count entries and returns the chunks no longer needed (never the first).
    void releaseUnusedPrimitives(std::uint64_t count);

    std::uint64_t getPrimitiveCount() const { return entries_.size(); }
    std::uint64_t getChunkCount() const { return chunks_.size(); }
    PrimitiveData const& getEntry(std::uint64_t index) const { return entries_[index]; }

private:
    void destroyLastPrimitive();
    void allocateChunk();
    void deallocateCurrentChunk();
    bool initPrimitive();

    std::uint64_t primitivesPerChunk_;
    std::uint64_t currentChunkIndex_ = 0;
    std::vector<mwRenderer::DynamicRenderChunk*> chunks_;
    std::vector<PrimitiveData> entries_;
    mwRenderer::Renderer* renderer_;
    mwRenderer::Sampler* sampler_ = nullptr;
    mwRenderer::Texture* defaultTexture_ = nullptr;
    std::uint64_t renderTypeId_ = 0;
    mwRenderer::Effect* effect_ = nullptr;
    glm::mat4 initialTransform_{1.0f};
};

// The vertex layout of the interface's draw data: position and texture coordinate as two floats each,
// then the colour as one 32-bit word of four bytes, R first, that the shader unpacks; 20 bytes in all.
mwRenderer::VertexBufferLayout const& uiVertexLayout();

// Writes the material's set 2: binding 0 with the sampler and the texture's default view. False when the
// graphics layer gave no set (logged): the material then holds none and must not be drawn.
bool bindInterfaceTexture(mwRenderer::Material& material, mwRenderer::Sampler const& sampler,
                          mwRenderer::Texture& texture);

} // namespace mwUI
