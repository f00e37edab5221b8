// Render resources, pointers and handles, resource pools and the render resource manager, on the
// recording stand-in of the graphics layer.

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderUtility.h"
#include "testing/LogCapture.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

using namespace mwRenderer;
using fakegfx::state;

namespace {

// Checks the ownership and bookkeeping rules of the render resources against a fake graphics layer
// that records calls and counts live objects. Dropping the last reference normally queues a
// resource in the manager, and destroyPendingResources() frees it later; textures and buffers
// instead follow their pool, which frees them together with its block. A managed pool goes by
// itself after its last resource, whereas an unmanaged one needs destroyResourcePool(). The tests
// share the fixture's manager and read the results from the fake's global state, so several clear
// that state between steps or cases.
class RenderResourcesTest : public ::testing::Test {
protected:
    // The fake scope is a member, so it is already in place when the manager is built and still
    // there when TearDown deletes it.
    void SetUp() override { manager = new RenderResourceManager(state().manager()); }
    void TearDown() override { delete manager; }

    fakegfx::Scope fake;

    // Makes an unnamed 4x4 texture. The pool takes mips before layers, and the texture has no
    // memory until the pool is allocated.
    SharedPtr<Texture> makeTexture(ResourcePool* pool, std::uint32_t mips = 1, std::uint32_t layers = 1) {
        return pool->createTexture(mwGfx::MW_IMAGE_TYPE_2D, 4, 4, 1, mwGfx::MW_FORMAT_RGBA8_UNORM, mips,
                                   layers, mwGfx::MW_IMAGE_USAGE_SAMPLED);
    }

    // A plain pointer because some tests delete the manager themselves, either to build another or
    // to watch its destructor. TearDown deletes whatever is left, and null is fine there.
    RenderResourceManager* manager = nullptr;
};

// ---- Handles and SharedPtr ----

static_assert(!std::is_convertible_v<MeshHandle, MaterialHandle>, "handle kinds must not mix");
static_assert(!std::is_convertible_v<std::uint32_t, TextureHandle>, "ids become handles only explicitly");
// Ids are counted from 0, so a default handle has to use a value other than 0 to mean that it
// refers to nothing.
static_assert(MeshHandle().id == 0xFFFFFFFFu);

TEST_F(RenderResourcesTest, SharedPtrCountsAndDestroysAtZero) {
    SharedPtr<Mesh> a = manager->createMesh();
    Mesh* mesh = a.get();
    EXPECT_EQ(mesh->refCount, 1u);
    {
        SharedPtr<Mesh> b = a;
        SharedPtr<Mesh> c;
        c = b;
        // a, b and c each hold one reference; c gained its own by copy assignment.
        EXPECT_EQ(mesh->refCount, 3u);
        // A move hands the reference over, so the count stays at 3 and the source is left null.
        SharedPtr<Mesh> d = std::move(c);
        EXPECT_EQ(mesh->refCount, 3u);
        EXPECT_EQ(c.get(), nullptr);
    }
    EXPECT_EQ(mesh->refCount, 1u);

    // Self-assignment at count 1 must not destroy.
    SharedPtr<Mesh>& alias = a;
    // Releasing the old object before taking the new one would bring the count to 0 here and queue
    // the mesh while a still points to it. The next line tries the same with the raw pointer.
    a = alias;
    a = mesh;
    EXPECT_EQ(mesh->refCount, 1u);
    EXPECT_EQ(manager->getPendingCount(), 0u);

    // Null pointers are never counted.
    SharedPtr<Mesh> null;
    SharedPtr<Mesh> nullCopy = null;
    nullCopy.reset();
    EXPECT_EQ(mesh->refCount, 1u);

    a.reset();
    EXPECT_EQ(manager->getPendingCount(), 1u); // queued, not freed
    // A queued mesh can still be looked up by its id, 0 for the first mesh, until the pending
    // resources are destroyed.
    EXPECT_TRUE(manager->getMesh(MeshHandle(0)));
    manager->destroyPendingResources();
    EXPECT_FALSE(manager->getMesh(MeshHandle(0)));
}

// Both pointers hold the same mesh, so the count starts at 2. The move must drop the reference b
// had and take over the one from a, leaving 1; merely nulling a would leave the count at 2.
TEST_F(RenderResourcesTest, MoveAssignmentOfTheSameObjectDropsOneReference) {
    SharedPtr<Mesh> a = manager->createMesh();
    SharedPtr<Mesh> b = a;
    b = std::move(a);
    EXPECT_EQ(b->refCount, 1u);
    EXPECT_EQ(a.get(), nullptr);
}

// ---- Textures, views, buffers, samplers, shader modules ----

TEST_F(RenderResourcesTest, ImageViewsAreCachedPerConfiguration) {
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Texture> texture = makeTexture(pool, 3, 2);
    // Without arguments the view covers the entire texture, here 2 layers and 3 mips.
    ImageView* whole = texture->getImageView();
    EXPECT_EQ(texture->getImageView(), whole);
    // The arguments are first layer, end layer, first mip, end mip, so this spells out the default
    // range and must find the same cached view.
    EXPECT_EQ(texture->getImageView(0, 2, 0, 3), whole);
    // Ends are exclusive: layers 1 to 2 and mips 0 to 1 mean one layer starting at layer 1 and one
    // mip, as the counts below confirm.
    ImageView* part = texture->getImageView(1, 2, 0, 1);
    EXPECT_NE(part, whole);
    EXPECT_EQ(texture->getImageView(1, 2, 0, 1), part);
    // Five requests, but only two different ranges, so only two views are created.
    EXPECT_EQ(state().count("mwCreateImageView"), 2u);
    EXPECT_EQ(part->getMwImageView()->firstLayer, 1u);
    EXPECT_EQ(part->getMwImageView()->layerCount, 1u);
    EXPECT_EQ(part->getMwImageView()->mipCount, 1u);
    EXPECT_EQ(whole->getMwImageView()->mipCount, 3u);

    // The hash is over the four values: a permutation is a different key.
    ImageViewConfigHash hash;
    EXPECT_NE(hash(ImageViewConfig{0, 1, 2, 3}), hash(ImageViewConfig{3, 2, 1, 0}));

    // The texture is released before its pool has memory; the pool must still allocate and go away
    // cleanly, taking the cached views with the image.
    texture.reset();
    pool->allocate();
    manager->destroyResourcePool(pool);
    manager->destroyPendingResources();
    EXPECT_EQ(state().live("view"), 0);
    EXPECT_EQ(state().live("image"), 0);
}

TEST_F(RenderResourcesTest, TextureUploadPassesTexelsMipMajor) {
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Texture> texture = makeTexture(pool, 2, 3);
    pool->allocate();
    // The texels stay empty because only their addresses matter: the fake records the pointers it
    // was handed.
    mwGfx::TexelData texels[6];
    const mwGfx::TexelData* list[6];
    for (int mip = 0; mip < 2; ++mip) {
        for (int layer = 0; layer < 3; ++layer) {
            // Mip-major order means index = mip * layers + layer, so with 3 layers mip 1, layer 2
            // lands at 1 * 3 + 2 = 5.
            list[mip * 3 + layer] = &texels[mip * 3 + layer];
        }
    }
    texture->upload(list);
    ASSERT_EQ(state().imageUploads.size(), 1u);
    const fakegfx::ImageUpload& upload = state().imageUploads[0];
    EXPECT_EQ(upload.image, texture->getMwImage());
    EXPECT_EQ(upload.mips, 2u);
    EXPECT_EQ(upload.slices, 3u);
    EXPECT_EQ(upload.texels[1 * 3 + 2], &texels[5]); // mip 1, layer 2
    texture.reset();
    manager->destroyResourcePool(pool);
}

TEST_F(RenderResourcesTest, BufferUploadForwardsRangeAndBytes) {
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Buffer> buffer = pool->createBuffer(64, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    pool->allocate();
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    // The size comes before the offset: 4 bytes are written starting at byte 8. Using different
    // values shows a swap.
    buffer->upload(4, 8, bytes);
    ASSERT_EQ(state().bufferUploads.size(), 1u);
    EXPECT_EQ(state().bufferUploads[0].buffer, buffer->getMwBuffer());
    EXPECT_EQ(state().bufferUploads[0].offset, 8u);
    EXPECT_EQ(state().bufferUploads[0].bytes, std::vector<std::uint8_t>(bytes, bytes + 4));
    buffer.reset();
    manager->destroyResourcePool(pool);
}

// An asked value of 0 or NaN is replaced by the default, and the result is capped at the device
// maximum. This happens only when the switch is on; with it off the value is kept as given. The
// stored parameters keep the caller's switch, while the graphics layer may get a different one.
TEST_F(RenderResourcesTest, SamplerAnisotropyResolution) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float deviceMax;
        float defaultAniso; // set through setDefaultAnisotropy; < 0: leave the device default
        std::uint8_t enable;
        float asked;
        float stored;         // in the sampler's parameters
        std::uint8_t created; // switch passed to the graphics layer
    };
    // For example, a default of 64 on a device limited to 8 stores 8. A default of 0 leaves 0, for
    // which the graphics layer is told the switch is off. With the switch off, 32 survives even a
    // device maximum of 4.
    const Case cases[] = {
        {"zero takes the default", 16.0f, 4.0f, 1, 0.0f, 4.0f, 1},
        {"NaN takes the default", 16.0f, 8.0f, 1, nan, 8.0f, 1},
        {"above the device maximum is clamped", 8.0f, -1.0f, 1, 32.0f, 8.0f, 1},
        {"default above the maximum stores the maximum", 8.0f, 64.0f, 1, 0.0f, 8.0f, 1},
        {"a zero default creates with the switch off", 16.0f, 0.0f, 1, 0.0f, 0.0f, 0},
        {"switch off: unchanged", 16.0f, 4.0f, 0, 0.0f, 0.0f, 0},
        {"switch off keeps a large value", 4.0f, 4.0f, 0, 32.0f, 32.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old manager goes before the fake is reset, since its destructor may still use the
        // fake's objects. The new one is built only after the device maximum is set, so it cannot
        // pick up an earlier limit.
        delete manager;
        state().reset();
        state().maxAnisotropy = c.deviceMax;
        manager = new RenderResourceManager(state().manager());
        if (c.defaultAniso >= 0.0f) {
            manager->setDefaultAnisotropy(c.defaultAniso);
        }
        mwGfx::MwSamplerParams params;
        params.anisotropyEnable = c.enable;
        params.maxAnisotropy = c.asked;
        // The sampler pointer ends with this pass of the loop, before the next pass deletes the
        // manager it belongs to.
        SharedPtr<Sampler> sampler = manager->createSampler(&params);
        EXPECT_EQ(sampler->getParams().maxAnisotropy, c.stored);
        // The switch is stored as asked, even in the zero-default case where 0 is passed on to the
        // graphics layer.
        EXPECT_EQ(sampler->getParams().anisotropyEnable, c.enable);
        ASSERT_EQ(state().samplerParams.size(), 1u);
        EXPECT_EQ(state().samplerParams[0].anisotropyEnable, c.created);
        EXPECT_EQ(state().samplerParams[0].maxAnisotropy, c.stored);
    }
}

TEST_F(RenderResourcesTest, ShaderModuleKeepsCodeAndName) {
    const std::uint32_t words[3] = {0x07230203u, 1u, 2u};
    // The size is given in bytes, 12 here, and must come back as three 32-bit words.
    SharedPtr<ShaderModule> module = manager->createShaderModule("lit.frag", words, sizeof(words));
    EXPECT_EQ(module->getName(), "lit.frag");
    EXPECT_EQ(module->getMwShaderModule()->code, std::vector<std::uint32_t>(words, words + 3));
    EXPECT_EQ(manager->getShaderModule(ShaderModuleHandle(module->id)).get(), module.get());
    module.reset();
    // Releasing the last reference only queues the module; the native one is destroyed by the call
    // below.
    EXPECT_EQ(state().count("mwDestroyShaderModule"), 0u);
    manager->destroyPendingResources();
    EXPECT_EQ(state().live("module"), 0);
}

// ---- Resource pools ----

TEST_F(RenderResourcesTest, PoolReleaseByKindAndManagement) {
    // Each row combines a pool mode with one kind of resource. Only the pool mode decides whether
    // the release queues something.
    struct Case {
        bool managed;
        bool texture; // else a buffer
        bool queuedOnRelease;
    };
    const Case cases[] = {
        {true, true, true}, {true, false, true}, {false, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.managed ? "managed " : "unmanaged ") + (c.texture ? "texture" : "buffer"));
        state().reset();
        ResourcePool* pool = manager->createResourcePool(c.managed);
        SharedPtr<Texture> texture;
        SharedPtr<Buffer> buffer;
        std::uint32_t id = kInvalidResourceId;
        // The id is saved before the release, because the pointer is null by the time the lookup
        // below needs it.
        if (c.texture) {
            texture = makeTexture(pool);
            id = texture->id;
        } else {
            buffer = pool->createBuffer(16, mwGfx::MW_BUFFER_USAGE_UNIFORM);
        }
        pool->allocate();
        // Only one of the two pointers holds something; resetting the empty one does nothing.
        texture.reset();
        buffer.reset();
        if (c.texture) {
            // Forgotten at the moment of release, not at the end of the frame.
            EXPECT_FALSE(manager->getTexture(TextureHandle(id)));
        }
        // In a managed pool the release of the only resource leaves one entry waiting. In an
        // unmanaged pool nothing waits, since the pool's owner decides when it goes.
        EXPECT_EQ(manager->getPendingCount(), c.queuedOnRelease ? 1u : 0u);
        // Nothing is freed before the pool goes.
        EXPECT_EQ(state().live("image") + state().live("buffer"), 1);
        // A managed pool is already on its way out through the queue, so only the unmanaged one is
        // destroyed explicitly.
        if (!c.managed) {
            manager->destroyResourcePool(pool);
        }
        manager->destroyPendingResources();
        // The block is destroyed before the resource that lived in it, and each exactly once.
        EXPECT_EQ(state().sequence({"mwDestroyAllocBlock", "mwDestroyBuffer", "mwDestroyImage"}),
                  (std::vector<std::string>{"mwDestroyAllocBlock",
                                            c.texture ? "mwDestroyImage" : "mwDestroyBuffer"}));
        EXPECT_EQ(state().live("image") + state().live("buffer") + state().live("block"), 0);
    }
}

TEST_F(RenderResourcesTest, ManagedPoolLivesWhileAnyResourceIsReferenced) {
    ResourcePool* pool = manager->createResourcePool(true);
    SharedPtr<Texture> texture = makeTexture(pool);
    SharedPtr<Buffer> buffer = pool->createBuffer(16, mwGfx::MW_BUFFER_USAGE_VERTEX);
    pool->allocate();
    texture.reset();
    // The buffer is still referenced, so a pass over the pending resources must leave the block
    // alone. The second pass, after the buffer's release, destroys it.
    manager->destroyPendingResources();
    EXPECT_EQ(state().count("mwDestroyAllocBlock"), 0u);
    buffer.reset();
    manager->destroyPendingResources();
    EXPECT_EQ(state().count("mwDestroyAllocBlock"), 1u);
}

// Textures and buffers are created alternately, t0, b0, t1, b1, to show that the request groups
// them by kind and keeps creation order within each group.
TEST_F(RenderResourcesTest, AllocatePassesBuffersBeforeImagesInCreationOrder) {
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Texture> t0 = makeTexture(pool);
    SharedPtr<Buffer> b0 = pool->createBuffer(16, 0);
    SharedPtr<Texture> t1 = makeTexture(pool);
    SharedPtr<Buffer> b1 = pool->createBuffer(32, 0);
    // Creating a resource only records it; it counts as allocated once the pool is.
    EXPECT_FALSE(t0->isAllocated());
    pool->allocate();
    ASSERT_EQ(state().allocBlocks.size(), 1u);
    const fakegfx::AllocBlockRequest& request = state().allocBlocks[0];
    EXPECT_EQ(request.buffers, (std::vector<mwGfx::_MwBuffer*>{b0->getMwBuffer(), b1->getMwBuffer()}));
    EXPECT_EQ(request.images, (std::vector<mwGfx::_MwImage*>{t0->getMwImage(), t1->getMwImage()}));
    EXPECT_TRUE(t0->isAllocated() && t1->isAllocated() && b0->isAllocated() && b1->isAllocated());
    EXPECT_EQ(pool->getAllocBlock(), request.block);
    // Images take layers before mips.
    EXPECT_EQ(t0->getMwImage()->layerCount, 1u);
    // The pointers are dropped before the unmanaged pool is destroyed, because the pool takes its
    // textures and buffers with it.
    t0.reset();
    t1.reset();
    b0.reset();
    b1.reset();
    manager->destroyResourcePool(pool);
}

TEST_F(RenderResourcesTest, EmptyPools) {
    ResourcePool* managed = manager->createResourcePool(true);
    managed->allocate();
    EXPECT_EQ(manager->getPendingCount(), 1u); // an empty managed pool queues itself

    ResourcePool* unmanaged = manager->createResourcePool(false);
    unmanaged->allocate();
    // A pool with nothing in it becomes allocated without asking for a block, which is why the
    // counts of block calls at the end are 0.
    EXPECT_TRUE(unmanaged->isAllocated());
    // Still only the managed pool is waiting; an empty unmanaged pool stays until it is destroyed
    // explicitly.
    EXPECT_EQ(manager->getPendingCount(), 1u);
    manager->destroyResourcePool(unmanaged);
    manager->destroyPendingResources();
    EXPECT_EQ(state().count("mwCreateAllocBlock"), 0u);
    EXPECT_EQ(state().count("mwDestroyAllocBlock"), 0u);
}

// A routine that requests its buffers and is deinitialised before the pool is allocated: destroying the
// pool still frees what was requested in it.
TEST_F(RenderResourcesTest, PoolNeverAllocatedFreesItsBuffersAndImages) {
    ResourcePool* pool = manager->createResourcePool(false);
    RenderUtility::DynamicMappableBuffer mappable;
    RenderUtility::DynamicNonMappableBuffer uploaded;
    RenderUtility::requestMappableBuffer(pool, 64, mappable, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    RenderUtility::requestNonMappableBuffer(pool, 32, uploaded, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    // The returned pointer is dropped at once, so the texture is already released, yet the image
    // must live on until the pool goes.
    makeTexture(pool);
    EXPECT_FALSE(pool->isAllocated());
    EXPECT_EQ(state().live("buffer"), 2);
    EXPECT_EQ(state().live("image"), 1);

    manager->destroyResourcePool(pool);
    manager->destroyPendingResources();
    EXPECT_EQ(state().live("buffer") + state().live("image"), 0);
    // No block was ever created, so destroying the pool must free the records without trying to
    // destroy one.
    EXPECT_EQ(state().count("mwCreateAllocBlock"), 0u);
    EXPECT_EQ(state().count("mwDestroyAllocBlock"), 0u);
}

TEST_F(RenderResourcesTest, AllocatingTwiceLogsAnError) {
    LogCapture log;
    ResourcePool* pool = manager->createResourcePool(false);
    pool->allocate();
    // The pool is empty and has no block, so the second call has to be recognised by the allocated
    // state and not by the presence of a block.
    pool->allocate();
    EXPECT_TRUE(log.contains("Resource pool is alrealy allocated", "[ERROR] "));
    manager->destroyResourcePool(pool);
}

// The graphics layer finds no memory for the block: nothing of the pool counts as allocated, and the
// pool still frees its records when it goes.
TEST_F(RenderResourcesTest, AFailedAllocationLeavesThePoolAndItsResourcesUnallocated) {
    LogCapture log;
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Texture> texture = makeTexture(pool);
    SharedPtr<Buffer> buffer = pool->createBuffer(16, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    // Makes the fake's next block creation fail; it is set after the requests so that only
    // allocate() meets it.
    state().failCall("mwCreateAllocBlock");
    EXPECT_FALSE(pool->allocate());
    EXPECT_FALSE(pool->isAllocated());
    EXPECT_EQ(pool->getAllocBlock(), nullptr);
    // The resources must not be marked before the block exists, or a failed allocation would leave
    // them looking usable.
    EXPECT_FALSE(texture->isAllocated());
    EXPECT_FALSE(buffer->isAllocated());
    EXPECT_TRUE(log.contains("no memory for its 1 buffers and 1 textures", "[ERROR] ")) << log.text();
    texture.reset();
    buffer.reset();
    manager->destroyResourcePool(pool);
    manager->destroyPendingResources();
    // There was no block to destroy, but the image and buffer records still have to be freed, as
    // the live counts show.
    EXPECT_EQ(state().count("mwDestroyAllocBlock"), 0u);
    EXPECT_EQ(state().live("image") + state().live("buffer") + state().live("block"), 0);
}

// A second allocate is refused: the first block stays the pool's, and no second one is made to leak.
TEST_F(RenderResourcesTest, AllocatingTwiceKeepsTheFirstBlock) {
    LogCapture log;
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Buffer> buffer = pool->createBuffer(16, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    EXPECT_TRUE(pool->allocate());
    // Kept for comparison, since a second allocation that got through would replace the pool's
    // pointer and lose the first block.
    mwGfx::_MwAllocBlock* first = pool->getAllocBlock();
    EXPECT_FALSE(pool->allocate());
    EXPECT_TRUE(log.contains("Resource pool is alrealy allocated", "[ERROR] "));
    EXPECT_EQ(pool->getAllocBlock(), first);
    EXPECT_EQ(state().count("mwCreateAllocBlock"), 1u);
    buffer.reset();
    manager->destroyResourcePool(pool);
    manager->destroyPendingResources();
    EXPECT_EQ(state().live("block"), 0);
}

// Uploads the graphics layer refuses come back as false from every upload of the render resources.
TEST_F(RenderResourcesTest, RefusedUploadsAreReportedByTexturesBuffersAndMeshes) {
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Texture> texture = makeTexture(pool);
    SharedPtr<Buffer> buffer = pool->createBuffer(64, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    SharedPtr<Mesh> mesh = manager->createMesh();
    const VertexAttribute position{mwGfx::MW_FORMAT_RGB32_FLOAT,
                                   makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0)};
    const VertexBufferLayout layout{&position, 1};
    // The mesh requests its buffers from the same pool, so it is initialised before the allocation
    // below.
    mesh->initialize(pool, &layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3, 3, 3, 1, 1);
    ASSERT_TRUE(pool->allocate());

    // 64 bytes are enough for each upload: the 4x4 texture at 4 bytes a texel uses all 64, three
    // positions of 12 bytes use 36 and three 4-byte indices use 12.
    const std::vector<std::uint8_t> bytes(64, 7);
    mwGfx::TexelData texels(bytes.data(), 64, 4, 4, mwGfx::MW_FORMAT_RGBA8_UNORM);
    const mwGfx::TexelData* list[1] = {&texels};
    // Each row pairs an upload with the graphics call it ends in, so the loop knows which call to
    // make fail. Textures use one call; buffers and meshes share the other.
    const struct {
        const char* what;
        const char* call;
        std::function<bool()> upload;
    } cases[] = {
        {"texture", "mwUploadImageArray", [&] { return texture->upload(list); }},
        {"texture, given counts", "mwUploadImageArray", [&] { return texture->upload(1, 1, list); }},
        {"buffer", "mwUploadBuffer", [&] { return buffer->upload(16, 0, bytes.data()); }},
        {"mesh vertices", "mwUploadBuffer", [&] { return mesh->uploadVertexData(0, bytes.data(), 3, 0); }},
        {"whole mesh vertex buffer", "mwUploadBuffer",
         [&] { return mesh->uploadVertexData(0, bytes.data(), Mesh::kWholeBuffer, 0); }},
        {"mesh indices", "mwUploadBuffer",
         [&] { return mesh->uploadIndexData(bytes.data(), Mesh::kWholeBuffer, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Succeeding first shows that the later false comes from the refusal. It also shows that a
        // failure set by the previous row affected one call only, since neighbouring rows use the
        // same call.
        EXPECT_TRUE(c.upload());
        state().failCall(c.call);
        EXPECT_FALSE(c.upload());
    }
    texture.reset();
    buffer.reset();
    mesh.reset();
    manager->destroyResourcePool(pool);
    manager->destroyPendingResources();
}

// ---- Manager: ids, names, slots ----

TEST_F(RenderResourcesTest, IdsAreCountedPerKindAndNeverReused) {
    SharedPtr<Mesh> m0 = manager->createMesh();
    SharedPtr<Mesh> m1 = manager->createMesh("rock");
    SharedPtr<Effect> e0 = manager->createEffect("lit");
    SharedPtr<Material> a0 = manager->createMaterial();
    mwGfx::MwSamplerParams params;
    SharedPtr<Sampler> s0 = manager->createSampler(&params);
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Texture> t0 = makeTexture(pool);
    // Each kind has its own counter starting at 0, so the same number can belong to a mesh and a
    // material; only the handle type tells them apart.
    EXPECT_EQ(m0->id, 0u);
    EXPECT_EQ(m1->id, 1u);
    EXPECT_EQ(e0->id, 0u);
    EXPECT_EQ(a0->id, 0u);
    EXPECT_EQ(s0->id, 0u);
    EXPECT_EQ(t0->id, 0u);

    m0.reset();
    manager->destroyPendingResources();
    SharedPtr<Mesh> m2 = manager->createMesh();
    EXPECT_EQ(m2->id, 2u); // the freed id 0 is not handed out again

    // A destroyed name is forgotten by lookups but keeps its id for the next resource of that name.
    m1.reset();
    manager->destroyPendingResources();
    EXPECT_FALSE(manager->getMeshForName("rock"));
    // The name still maps to id 1, so the new mesh gets 1 and not the next free number, 3. Code
    // that kept the old handle finds the new mesh.
    SharedPtr<Mesh> m3 = manager->createMesh("rock");
    EXPECT_EQ(m3->id, 1u);
    EXPECT_EQ(manager->getMeshForName("rock").get(), m3.get());
    EXPECT_EQ(manager->getMesh(MeshHandle(1)).get(), m3.get());
    // A default handle matches no mesh, and asking for an unknown name gives an empty pointer
    // without creating anything to find.
    EXPECT_FALSE(manager->getMesh(MeshHandle()));
    EXPECT_FALSE(manager->getEffectForName("unknown"));

    t0.reset();
    pool->allocate();
    manager->destroyResourcePool(pool);
}

TEST_F(RenderResourcesTest, NamedTextureKeepsItsIdAcrossPools) {
    ResourcePool* first = manager->createResourcePool(true);
    SharedPtr<Texture> a =
        first->createTexture(mwGfx::MW_IMAGE_TYPE_2D, 1, 1, 1, mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 1, "sky",
                             mwGfx::MW_IMAGE_USAGE_SAMPLED);
    first->allocate();
    const std::uint32_t id = a->id;
    // This was the only resource of the managed pool, so the pass below also destroys the pool.
    // The id must therefore be remembered by the manager and not by the pool.
    a.reset();
    manager->destroyPendingResources();
    ResourcePool* second = manager->createResourcePool(true);
    SharedPtr<Texture> b =
        second->createTexture(mwGfx::MW_IMAGE_TYPE_2D, 1, 1, 1, mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 1, "sky",
                              mwGfx::MW_IMAGE_USAGE_SAMPLED);
    second->allocate();
    EXPECT_EQ(b->id, id);
    EXPECT_EQ(manager->getTextureForName("sky").get(), b.get());
}

TEST_F(RenderResourcesTest, ReusingALiveNameDoesNotDestroyTheNewerResource) {
    SharedPtr<Mesh> older = manager->createMesh("tree");
    SharedPtr<Mesh> newer = manager->createMesh("tree");
    // Both meshes are alive under one name and one id, and the manager's entry now points to the
    // newer one.
    EXPECT_EQ(older->id, newer->id);
    older.reset();
    // Destroying the older mesh may clear the entry only if it still points to that mesh. Clearing
    // by id alone would make the newer one impossible to find.
    manager->destroyPendingResources();
    EXPECT_EQ(manager->getMeshForName("tree").get(), newer.get());
    EXPECT_EQ(newer->refCount, 1u);

    // The same for textures, which are forgotten at release.
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Texture> t1 =
        pool->createTexture(mwGfx::MW_IMAGE_TYPE_2D, 1, 1, 1, mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 1, "grass", 0);
    SharedPtr<Texture> t2 =
        pool->createTexture(mwGfx::MW_IMAGE_TYPE_2D, 1, 1, 1, mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 1, "grass", 0);
    // The same check has to happen at the release itself here, because textures leave the lookup
    // tables at that moment.
    t1.reset();
    EXPECT_EQ(manager->getTextureForName("grass").get(), t2.get());
    t2.reset();
    pool->allocate();
    manager->destroyResourcePool(pool);
}

TEST_F(RenderResourcesTest, ReleasedResourceIsFoundUntilTheEndOfTheFrameAndFreedOnce) {
    SharedPtr<Mesh> mesh = manager->createMesh("cube");
    // Kept only to compare addresses; after the pending resources are destroyed it must not be
    // dereferenced.
    Mesh* raw = mesh.get();
    mesh.reset();
    {
        // Looked up again and released again in the same frame: queued twice.
        SharedPtr<Mesh> again = manager->getMesh(MeshHandle(0));
        EXPECT_EQ(again.get(), raw);
    }
    // The mesh was queued at both releases. The second entry must be recognised as already
    // handled, or it would lead to a freed object.
    manager->destroyPendingResources(); // must free it exactly once
    EXPECT_FALSE(manager->getMesh(MeshHandle(0)));

    // Looked up again and still held at the end of the frame: it stays.
    SharedPtr<Material> material = manager->createMaterial();
    material.reset();
    SharedPtr<Material> kept = manager->getMaterial(MaterialHandle(0));
    // The material is in the queue but its count is back at 1, so the count has to be checked
    // again when the queue is processed.
    manager->destroyPendingResources();
    EXPECT_EQ(manager->getMaterial(MaterialHandle(0)).get(), kept.get());
}

TEST_F(RenderResourcesTest, SemanticSlots) {
    // A slot that was never set gives an empty pointer.
    EXPECT_FALSE(manager->getTextureWithSemantic(TEXTURE_SEMANTIC_SKY));
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Texture> sky = makeTexture(pool);
    // The texture slot is set through a handle, which carries only an id, while the mesh slot
    // below takes a counted pointer.
    manager->setTextureForSemantic(TEXTURE_SEMANTIC_SKY, TextureHandle(sky->id));
    EXPECT_EQ(manager->getTextureWithSemantic(TEXTURE_SEMANTIC_SKY).get(), sky.get());

    SharedPtr<Mesh> cube = manager->createMesh();
    manager->setMeshForSemantic(MESH_SEMANTIC_UNIT_CUBE, cube);
    manager->setMeshForSemantic(MESH_SEMANTIC_UNIT_CUBE, cube);
    // One reference is the local pointer and one is the slot's. Setting the same mesh twice must
    // not add another, or it would never reach 0.
    EXPECT_EQ(cube->refCount, 2u);
    Mesh* raw = cube.get();
    cube.reset();
    // The slot alone keeps the mesh alive after the local pointer is gone.
    EXPECT_EQ(manager->getMeshWithSemantic(MESH_SEMANTIC_UNIT_CUBE).get(), raw);
    sky.reset();
    pool->allocate();
    manager->destroyResourcePool(pool);
    // The manager's destructor releases the slot and destroys the mesh.
    delete manager;
    // Keeps TearDown from deleting the manager a second time.
    manager = nullptr;
    EXPECT_EQ(state().live("image"), 0);
}

TEST_F(RenderResourcesTest, RenderTypeIdsFollowFirstUse) {
    // The lookup works on a const manager although a new name is given the next id, so asking for
    // an unknown name is never an error.
    const RenderResourceManager& constManager = *manager;
    EXPECT_EQ(constManager.getRenderTypeIDForName("OPAQUE"), 0u);
    EXPECT_EQ(constManager.getRenderTypeIDForName("SHADOWCASTER"), 1u);
    EXPECT_EQ(constManager.getRenderTypeIDForName("OPAQUE"), 0u);
    // Differs from the first name only in case and gets the next free number, 2; the repeated
    // lookup above did not use one up.
    EXPECT_EQ(constManager.getRenderTypeIDForName("opaque"), 2u); // case-sensitive
    EXPECT_EQ(constManager.getRenderTypeIDForName("DEBUGDRAW"), 3u);
}

TEST_F(RenderResourcesTest, VertexLayoutIds) {
    const VertexAttribute posUv[2] = {{mwGfx::MW_FORMAT_RGB32_FLOAT, 0}, {mwGfx::MW_FORMAT_RG32_FLOAT, 5}};
    const VertexAttribute uvPos[2] = {{mwGfx::MW_FORMAT_RG32_FLOAT, 5}, {mwGfx::MW_FORMAT_RGB32_FLOAT, 0}};
    const VertexAttribute pos[1] = {{mwGfx::MW_FORMAT_RGB32_FLOAT, 0}};
    const VertexAttribute uv[1] = {{mwGfx::MW_FORMAT_RG32_FLOAT, 5}};
    // The three layouts describe the same two attributes, in one buffer, in reverse order in one
    // buffer, and split over two buffers.
    const VertexBufferLayout one[1] = {{posUv, 2}};
    const VertexBufferLayout swapped[1] = {{uvPos, 2}};
    const VertexBufferLayout split[2] = {{pos, 1}, {uv, 1}};
    EXPECT_EQ(manager->getVertexLayoutId(one, 1), 0u);
    EXPECT_EQ(manager->getVertexLayoutId(swapped, 1), 1u); // attribute order matters
    EXPECT_EQ(manager->getVertexLayoutId(split, 2), 2u);   // so does the split over buffers
    EXPECT_EQ(manager->getVertexLayoutId(one, 1), 0u);
    // The same attributes at another address must give id 0 again, so layouts are compared by
    // content and not by pointer.
    const VertexAttribute posUvCopy[2] = {posUv[0], posUv[1]};
    const VertexBufferLayout same[1] = {{posUvCopy, 2}};
    EXPECT_EQ(manager->getVertexLayoutId(same, 1), 0u);
}

// ---- Deferred destruction ----

TEST_F(RenderResourcesTest, DestructionRunsMeshesModulesMaterialsEffectsSamplersThenPools) {
    // The pool is managed and holds just the vertex buffer, so its destruction depends on the mesh
    // letting go of that buffer.
    ResourcePool* pool = manager->createResourcePool(true);
    SharedPtr<Buffer> vertexBuffer = pool->createBuffer(48, mwGfx::MW_BUFFER_USAGE_VERTEX);
    pool->allocate();

    const std::uint32_t word = 0x07230203u;
    SharedPtr<ShaderModule> module = manager->createShaderModule("v", &word, 4);
    SharedPtr<Effect> effect = manager->createEffect("e");
    const mwGfx::MwBindingDefinition binding{mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 1, 0, 1};
    const std::uint64_t counts[1] = {1};
    const mwGfx::MwBindingDefinition* bindings[1] = {&binding};
    ShaderPipelineDefinition definition;
    definition.stages[0].module = module;
    effect->initialize(definition, 1, counts, bindings, nullptr, 0, 0);
    SharedPtr<Material> material = manager->createMaterial();
    material->initialize(effect.get(), 0);
    // Gives the material a descriptor set, so that its destruction can be seen in the recorded
    // calls.
    material->allocateAndPopulateDescriptorSet(0, nullptr, 0);
    mwGfx::MwSamplerParams params;
    SharedPtr<Sampler> sampler = manager->createSampler(&params);
    SharedPtr<Mesh> mesh = manager->createMesh();
    const VertexAttribute attribute{mwGfx::MW_FORMAT_RGB32_FLOAT, 0};
    const VertexBufferLayout layout{&attribute, 1};
    mesh->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3);
    mesh->setVertexBuffer(0, vertexBuffer, 0);
    // From here on the mesh holds the only reference to the buffer, and with it keeps the pool
    // alive.
    vertexBuffer.reset();
    // The definition has its own reference to the module. Without this reset the module would stay
    // referenced and miss the pass below.
    definition.stages[0].module.reset();

    // Released in an order unlike the destruction order.
    state().calls.clear();
    // The recorded calls were cleared just before, so the sequence checked below contains nothing
    // from the set-up.
    sampler.reset();
    effect.reset(); // the material still holds it
    material.reset();
    module.reset();
    mesh.reset();
    // Releasing the material does not touch its descriptor set yet; that waits for the pass over
    // the pending resources.
    EXPECT_EQ(state().count("mwSignalDescriptorSetUnused"), 0u);
    // One pass must be enough although resources hold each other: destroying the mesh releases the
    // buffer and so queues the pool, and destroying the material releases the effect. Both holders
    // come before what they hold, so nothing has to wait for another pass.
    manager->destroyPendingResources();
    EXPECT_EQ(
        state().sequence({"mwDestroyShaderModule", "mwSignalDescriptorSetUnused",
                          "mwDestroyGraphicsShaderPipeline", "mwDestroySampler", "mwDestroyAllocBlock"}),
        (std::vector<std::string>{"mwDestroyShaderModule", "mwSignalDescriptorSetUnused",
                                  "mwDestroyGraphicsShaderPipeline", "mwDestroySampler",
                                  "mwDestroyAllocBlock"}));
    // Resources queued during the pass must be handled in it too, so nothing may be left waiting.
    EXPECT_EQ(manager->getPendingCount(), 0u);
    EXPECT_FALSE(manager->getEffectForName("e"));
    EXPECT_EQ(
        state().live("buffer") + state().live("module") + state().live("sampler") + state().live("block"), 0);
}

} // namespace
