// Render resources on the real graphics layer (lavapipe, validation on): a pool with textures and
// buffers in one block, texture and mesh uploads read back, a material on an effect, and a clean
// shut-down.

#include "gfx/Device.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/tests/gpu_test_support.h"
#include "mwRenderer/src/DefaultMeshes.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace mwRenderer;

namespace {

// Runs one long scenario on a real device to check that the manager, its pool and the graphics
// layer agree on what reaches memory. Resources are first only requested from the pool; allocate()
// then gives them memory, and uploads, read-backs and descriptor writes follow in that order. The
// fixture owns the graphics handle and the manager, while the resource manager and device pointers
// are obtained from the handle. The test ends by releasing its resources in the middle of a frame
// and checking which can still be found before and after the pending ones are destroyed.
class RenderResourcesGpu : public ::testing::Test {
protected:
    void SetUp() override {
        // The other pointers come from this handle, so a failed start has to stop the set-up here.
        handle = mwInitializeWithMetal(false, 0, nullptr);
        ASSERT_NE(handle, nullptr);
        gpu = mwGetResourceManager(handle);
        device = mwGetMetalDevice(handle);
        manager = new RenderResourceManager(gpu);
    }
    void TearDown() override {
        // The manager goes first because it was built on the resource manager obtained from the
        // handle; shutting down earlier would leave its destructor working on a closed graphics
        // layer.
        delete manager;
        mwShutdown(handle);
    }

    _MwHandleMetal* handle = nullptr;
    mwGfx::GPUResourceManager* gpu = nullptr;
    mtl::Device* device = nullptr;
    RenderResourceManager* manager = nullptr;
};

TEST_F(RenderResourcesGpu, PoolMeshAndMaterialRoundTrip) {
    gfxtest::Watchdog watchdog("render resources round trip");
    gfxtest::LogCapture log;

    // The pool is managed, so the test never destroys it by hand: it goes once its last resource
    // has been released and the pending queue has run.
    ResourcePool* pool = manager->createResourcePool(true);
    constexpr std::uint32_t kMips = 2;
    constexpr std::uint32_t kLayers = 2;
    SharedPtr<Texture> texture =
        pool->createTexture(mwGfx::MW_IMAGE_TYPE_2D_ARRAY, 4, 4, 1, mwGfx::MW_FORMAT_RGBA8_UNORM, kMips,
                            kLayers, "albedo", mwGfx::MW_IMAGE_USAGE_SAMPLED | mwGfx::MW_IMAGE_USAGE_UPLOAD);
    SharedPtr<Buffer> uniforms =
        pool->createBuffer(256, mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_UPLOAD);
    SharedPtr<Mesh> mesh = manager->createMesh("cube");
    const DefaultMeshes::MeshData* cube = DefaultMeshes::getUnitCube();
    const VertexBufferLayout layout{cube->layout, cube->attributeCount};
    // The mesh requests its vertex and index buffers from the pool here, so this has to come
    // before allocate(). Both carry the upload usage because the test fills them later.
    mesh->initialize(pool, &layout, 1, static_cast<mwGfx::MwFormat>(cube->indexFormat), 3, cube->vertexCount,
                     cube->indexCount, mwGfx::MW_BUFFER_USAGE_UPLOAD, mwGfx::MW_BUFFER_USAGE_UPLOAD);
    mesh->setBoundingSphere(glm::vec4(0.0f, 0.0f, 0.0f, cube->boundingSphere[3]));
    pool->allocate();
    // One block holds every buffer (uniforms, vertices, indices) and the image.
    mwGfx::_MwAllocBlock* block = pool->getAllocBlock();
    ASSERT_NE(block, nullptr);
    // Three buffers: the uniforms, the one vertex buffer of the single layout, and the index
    // buffer.
    EXPECT_EQ(block->bufferRecords.size(), 3u);
    ASSERT_EQ(block->imageRecords.size(), 1u);
    EXPECT_EQ(block->imageRecords[0], texture->getMwImage());
    // The native texture and buffer are dereferenced by the read-backs below, so a missing one
    // ends the test here.
    ASSERT_NE(texture->getMwImage()->texture, nullptr);
    ASSERT_NE(mesh->getVertexBuffer(0)->getMwBuffer()->buffer, nullptr);

    // Texture: mip-major levels and layers, each with its own bytes.
    std::vector<std::unique_ptr<mwGfx::TexelData>> texels;
    std::vector<const mwGfx::TexelData*> list;
    for (std::uint32_t mip = 0; mip < kMips; ++mip) {
        for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
            // The side halves with each mip: 4 >> 0 is 4 and 4 >> 1 is 2, which gives 64 and 16
            // bytes per layer at four bytes a texel.
            const std::uint32_t side = 4u >> mip;
            // The second argument differs for each subresource: mip 0 gets 1 and 2, mip 1 gets 3
            // and 4. A swapped mip or layer would then show up as wrong bytes.
            const std::vector<std::uint8_t> bytes =
                gfxtest::pattern(side * side * 4, mip * kLayers + layer + 1);
            texels.push_back(std::make_unique<mwGfx::TexelData>(bytes.data(), bytes.size(), side, side,
                                                                mwGfx::MW_FORMAT_RGBA8_UNORM));
            list.push_back(texels.back().get());
        }
    }
    // The list holds raw pointers into texels, which stays alive because the loop below compares
    // against the same bytes.
    texture->upload(list.data());
    for (std::uint32_t mip = 0; mip < kMips; ++mip) {
        for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
            SCOPED_TRACE(testing::Message() << "mip " << mip << " layer " << layer);
            EXPECT_EQ(gfxtest::readTexture(device, texture->getMwImage()->texture, mip, layer),
                      texels[mip * kLayers + layer]->bytes);
        }
    }

    // Mesh: the cube's vertices and indices.
    mesh->uploadVertexData(0, cube->vertices, Mesh::kWholeBuffer, 0);
    mesh->uploadIndexData(cube->indices, Mesh::kWholeBuffer, 0);
    // The sizes are written out: 24 vertices of 48 bytes make 1152 bytes, and 36 indices of 4
    // bytes make 144. They have to follow the cube data if it changes.
    const std::vector<std::uint8_t> vertices =
        gfxtest::readBuffer(device, mesh->getVertexBuffer(0)->getMwBuffer()->buffer, 0, 24 * 48);
    const std::vector<std::uint8_t> indices =
        gfxtest::readBuffer(device, mesh->getIndexBuffer()->getMwBuffer()->buffer, 0, 36 * 4);
    EXPECT_EQ(std::memcmp(vertices.data(), cube->vertices, vertices.size()), 0);
    EXPECT_EQ(std::memcmp(indices.data(), cube->indices, indices.size()), 0);

    // A material on an effect with an image and a uniform binding.
    mwGfx::MwSamplerParams params;
    params.minFilter = 1;
    params.magFilter = 1;
    SharedPtr<Sampler> sampler = manager->createSampler(&params);
    // The uniform buffer is listed first but sits at binding 1, and the image at binding 0, so
    // array position and binding number differ on purpose of the check below.
    const mwGfx::MwBindingDefinition bindings[2] = {
        {mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_VERTEX, 1, 1, 1},
        {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, mwGfx::MW_SHADER_STAGE_FRAGMENT, 1, 0, 1},
    };
    const std::uint64_t counts[1] = {2};
    const mwGfx::MwBindingDefinition* sets[1] = {bindings};
    SharedPtr<Effect> effect = manager->createEffect("textured");
    effect->initialize(ShaderPipelineDefinition{}, 1, counts, sets, nullptr, 0, 0);
    // Maps semantic 7 to set 0, binding 0, the image binding; the cached view is looked up through
    // the same number further down.
    effect->setShaderSemanticMapping(7, 0, 0);
    SharedPtr<Material> material = manager->createMaterial("textured");
    material->initialize(effect.get(), manager->getRenderTypeIDForName("OPAQUE"));
    // The updates store addresses of these locals, so the locals must live until the descriptor
    // set has been populated.
    mwGfx::_MwImageView* view = texture->getImageView()->getMwImageView();
    mwGfx::_MwSampler* mwSampler = sampler->getMwSampler();
    mwGfx::_MwBuffer* buffer = uniforms->getMwBuffer();
    const std::uint64_t offset = 0;
    // Only the first 64 of the buffer's 256 bytes are bound.
    const std::uint64_t size = 64;
    MwDescriptorUpdate updates[2];
    updates[0].binding = 0;
    updates[0].descriptorCount = 1;
    updates[0].imageViews = &view;
    updates[0].samplers = &mwSampler;
    updates[1].binding = 1;
    updates[1].descriptorCount = 1;
    updates[1].buffers = &buffer;
    updates[1].offsets = &offset;
    updates[1].sizes = &size;
    material->allocateAndPopulateDescriptorSet(0, updates, 2);
    mwGfx::_MwDescriptorSet* set = material->getDescriptorSet(0);
    ASSERT_NE(set, nullptr);
    // The set's tables are kept per shader stage and indexed by binding number: the view is at 0
    // for the fragment stage, the buffer at 1 for the vertex stage.
    EXPECT_EQ(set->imageViews.at(mwGfx::MW_SHADER_STAGE_FRAGMENT)[0], view);
    EXPECT_EQ(set->buffers.at(mwGfx::MW_SHADER_STAGE_VERTEX)[1], buffer);
    mwGfx::_MwImageView* const* cachedViews = nullptr;
    mwGfx::_MwSampler* const* cachedSamplers = nullptr;
    material->fetchCachedImageViewForSemantic(7, 0, cachedViews, cachedSamplers);
    ASSERT_NE(cachedViews, nullptr);
    EXPECT_EQ(*cachedViews, view);

    // A few frames go by; everything is released in the middle of one.
    for (int frame = 0; frame < 3; ++frame) {
        mwBeginFrame(handle);
        if (frame == 1) {
            material.reset();
            effect.reset();
            sampler.reset();
            mesh.reset();
            uniforms.reset();
            texture.reset();
            // A texture is forgotten by name as soon as its last reference goes, while a mesh
            // stays findable until the pending resources are destroyed.
            EXPECT_FALSE(manager->getTextureForName("albedo"));
            EXPECT_TRUE(manager->getMeshForName("cube")); // until the end of the frame
        }
        mwExecuteFrame(handle);
        // Runs after the frame has been executed, so what was released in the middle of it is
        // still there while the frame runs.
        manager->destroyPendingResources();
    }
    EXPECT_FALSE(manager->getMeshForName("cube"));
    EXPECT_FALSE(manager->getMaterialForName("textured"));
    EXPECT_EQ(manager->getPendingCount(), 0u);
    // Validation messages reach the captured log, so the round trip must also finish without an
    // error being logged.
    EXPECT_EQ(log.count("[ERROR]") + log.count("[FATAL ERROR]"), 0u);
}

} // namespace
