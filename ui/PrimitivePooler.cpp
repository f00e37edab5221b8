/*
 * Keeps a pool of render primitives, each with its own material and mesh, packed in index order
 * into chunks of fixed size. The getters go through allocateIndexIfNeeded, which opens a chunk
 * when the current one is full and has initPrimitive build the next entry; releaseUnusedPrimitives
 * trims from the back. Entry i therefore lives in chunk i / primitivesPerChunk_. The sampler,
 * default texture and effect must be set before the first getter call, and the renderer must
 * outlive the pool.
 */
#include "ui/PrimitivePooler.h"

#include "foundation/Log.h"
#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/ImageView.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/Texture.h"

namespace mwUI {

namespace {
constexpr mwRenderer::VertexAttribute kUiAttributes[3] = {
    {mwGfx::MW_FORMAT_RG32_FLOAT, mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0)},
    {mwGfx::MW_FORMAT_RG32_FLOAT, mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_TEXCOORD, 0)},
    {mwGfx::MW_FORMAT_R32_SINT, mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_COLOR, 0)},
};
constexpr mwRenderer::MwPrimitiveTopology kTriangleList = 3;
} // namespace

// The static local is built once and lives until the program ends, so the address given to the
// meshes stays valid.
mwRenderer::VertexBufferLayout const& uiVertexLayout() {
    static mwRenderer::VertexBufferLayout const layout{kUiAttributes, 3};
    return layout;
}

bool bindInterfaceTexture(mwRenderer::Material& material, mwRenderer::Sampler const& sampler,
                          mwRenderer::Texture& texture) {
    // The update refers to these two locals by address, so it is valid only until this function
    // returns.
    mwGfx::_MwSampler* mwSampler = sampler.getMwSampler();
    mwGfx::_MwImageView* view = texture.getImageView()->getMwImageView();
    MwDescriptorUpdate update;
    update.samplers = &mwSampler;
    update.imageViews = &view;
    update.descriptorCount = 1;
    update.binding = 0;
    return material.allocateAndPopulateDescriptorSet(2, &update, 1);
}

PrimitivePooler::PrimitivePooler(mwRenderer::Renderer* renderer, std::uint64_t primitivesPerChunk)
    : primitivesPerChunk_(primitivesPerChunk), renderer_(renderer) {
    // The first chunk is made up front so that currentChunkIndex_ 0 refers to a real chunk from
    // the start.
    chunks_.push_back(renderer_->allocateDynamicRenderChunk(primitivesPerChunk_));
}

// Chunks are returned whole, without destroying their primitives one by one. The entries, with
// their shared materials and meshes, are dropped only afterwards.
PrimitivePooler::~PrimitivePooler() {
    for (mwRenderer::DynamicRenderChunk* chunk : chunks_) {
        renderer_->deallocateRenderChunk(chunk);
    }
    chunks_.clear();
    entries_.clear();
}

bool PrimitivePooler::allocateIndexIfNeeded(std::uint64_t index) {
    if (index < entries_.size()) {
        return true;
    }
    if (index > entries_.size()) {
        return false;
    }
    // With 64 primitives per chunk, index 64 opens chunk 1 and index 65 does not, as 65 is below
    // 128. If initPrimitive then fails, a retry at the same index reuses the chunk already opened.
    if (index >= primitivesPerChunk_ && index >= (currentChunkIndex_ + 1) * primitivesPerChunk_) {
        allocateChunk();
    }
    return initPrimitive();
}

// Null means the index was refused or the entry could not be built. The three getters return parts
// of the same entry, so whichever is called first creates it.
mwRenderer::Material* PrimitivePooler::getMaterial(std::uint64_t index) {
    return allocateIndexIfNeeded(index) ? entries_[index].material.get() : nullptr;
}

mwRenderer::Mesh* PrimitivePooler::getMesh(std::uint64_t index) {
    return allocateIndexIfNeeded(index) ? entries_[index].mesh.get() : nullptr;
}

mwRenderer::RenderPrimitive* PrimitivePooler::getPrimitive(std::uint64_t index) {
    return allocateIndexIfNeeded(index) ? entries_[index].primitive : nullptr;
}

void PrimitivePooler::releaseUnusedPrimitives(std::uint64_t count) {
    while (entries_.size() > count) {
        destroyLastPrimitive();
    }
    // Rounds up, so a partly filled chunk counts: at 64 per chunk, 65 entries need 2 chunks and 64
    // need 1. The chunk size must not be zero. Entries go first, so a returned chunk no longer
    // holds any primitive of the pool.
    std::uint64_t const needed = (entries_.size() + primitivesPerChunk_ - 1) / primitivesPerChunk_;
    while (currentChunkIndex_ > 0 && currentChunkIndex_ + 1 > needed) {
        deallocateCurrentChunk();
    }
}

// Needs a non-empty pool. The primitive is destroyed in its chunk while the entry still names
// both; taking only the last one keeps the entries packed.
void PrimitivePooler::destroyLastPrimitive() {
    PrimitiveData& last = entries_.back();
    chunks_[last.chunkIndex]->destroyPrimitive(last.primitive);
    entries_.pop_back();
}

void PrimitivePooler::allocateChunk() {
    chunks_.push_back(renderer_->allocateDynamicRenderChunk(primitivesPerChunk_));
    ++currentChunkIndex_;
}

// Only the last chunk is ever removed, which keeps currentChunkIndex_ equal to chunks_.size() - 1.
void PrimitivePooler::deallocateCurrentChunk() {
    renderer_->deallocateRenderChunk(chunks_[currentChunkIndex_]);
    chunks_.pop_back();
    --currentChunkIndex_;
}

// The entry is stored only once every step has succeeded, so a failure leaves the pool's size
// unchanged and the same index can be asked for again.
bool PrimitivePooler::initPrimitive() {
    mwRenderer::RenderResourceManager* resources = renderer_->getRenderResourceManager();
    mwRenderer::SharedPtr<mwRenderer::Material> material = resources->createMaterial();
    material->initialize(effect_, renderTypeId_);
    // Each new material starts with the default texture, so it has a descriptor set before its
    // primitive exists.
    if (!bindInterfaceTexture(*material, *sampler_, *defaultTexture_)) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "PrimitivePooler: the material of interface primitive %llu got no descriptor set; no primitive "
            "is made for it",
            static_cast<unsigned long long>(entries_.size()));
        return false;
    }

    // The layout only: the manager points the mesh at its shared buffers every frame.
    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh = resources->createMesh();
    mesh->initialize(&uiVertexLayout(), 1, mwGfx::MW_FORMAT_R32_UINT, kTriangleList);

    mwRenderer::RenderPrimitive* primitive = chunks_[currentChunkIndex_]->createPrimitive();
    if (primitive == nullptr) {
        return false;
    }
    primitive->setMesh(mesh);
    primitive->setMaterials(&material, 1);
    primitive->setTransform(initialTransform_);
    primitive->setVisibility(true);
    // The chunk index is stored with the entry because destroyLastPrimitive must return the
    // primitive to the chunk that made it.
    entries_.push_back({material, mesh, primitive, currentChunkIndex_});
    return true;
}

} // namespace mwUI
