// The asset loader over the recording graphics stand-in: a scene written by the writer becomes the
// expected render resources, and refused files create nothing.

#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "mwRenderer/src/RenderResourceManager.h"
#include "src/loader/AssetFile.h"
#include "src/loader/AssetLoader.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "testing/LogCapture.h"
#include "tools/qarwriter/QarWriter.h"
#include "tools/qarwriter/tests/support/QarFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mw {
namespace {

using fakegfx::state;
using mwRenderer::SharedPtr;
using test::makeFixtureScene;

// A writer failure is reported with EXPECT, since a function that returns a value cannot use
// ASSERT; the caller then carries on with whatever bytes were produced.
std::vector<uint8_t> write(const QarScene& scene) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(writeQar(scene, bytes, &error)) << error;
    return bytes;
}

// A loader with its stream and manager over the recording stand-in. Going, it releases the loader
// first and then everything the loader released.
class Loaded {
public:
    // Without a shared map the loader gets the empty noShared_. A map passed in is handed on by
    // reference, so entries the loader adds are visible to the test afterwards.
    explicit Loaded(std::vector<uint8_t> bytes, std::map<int, void*>* shared = nullptr,
                    bool explicitSRGB = false)
        : bytes_(std::move(bytes)), stream_(bytes_.data(), bytes_.size()),
          loader(std::make_unique<AssetLoader>(stream_, "fixture", &manager,
                                               shared != nullptr ? *shared : noShared_, explicitSRGB)) {}
    ~Loaded() {
        loader.reset();
        manager.destroyPendingResources();
    }

    mwRenderer::RenderResourceManager manager{state().manager()};

private:
    // Filled before stream_ is built, because stream_ is given this vector's pointer and size.
    // Members are initialised in the order they are declared, so the two must not change places.
    std::vector<uint8_t> bytes_;
    std::map<int, void*> noShared_;
    QarMemoryStream stream_;

public:
    // Declared last because it is built from stream_, manager and possibly noShared_, which
    // therefore have to exist first. This order is why the public members are split around the
    // private ones.
    std::unique_ptr<AssetLoader> loader;
};

// The stand-in keeps the texel pointers it is given, which the loader frees after the upload, and the
// loader's texels are sources that read the file during the upload; these copies hold the bytes the
// sources give (none when a source fails) and outlive the upload. As the graphics layer's, the upload
// fails when a source fails or when the stand-in is told to fail it.
struct CopiedUpload {
    mwGfx::_MwImage* image = nullptr;
    std::vector<mwGfx::TexelData> texels;
};
// Filled by copyingUpload and emptied by the fixture's constructor. A test that loads several
// times collects the uploads of all its loads here.
std::vector<CopiedUpload> g_uploads;

// Takes the place of mwUploadImageArray in the graphics function table. A call told to fail is
// logged but leaves no entry in g_uploads; a call whose source fails does leave an entry, and
// still returns false.
bool copyingUpload(mwGfx::GPUResourceManager*, mwGfx::_MwImage* image, uint32_t mips, uint32_t slices,
                   mwGfx::TexelData const* const* texels) {
    const bool refused = state().failsNext("mwUploadImageArray");
    state().log("mwUploadImageArray", image);
    if (refused) {
        return false;
    }
    CopiedUpload copy{image, {}};
    bool copied = true;
    // The array holds one pointer per mip and slice, so a cubemap with 2 mips and 6 faces gives
    // 12. The product is formed in 64 bits so that it cannot wrap.
    for (uint64_t i = 0; i < uint64_t(mips) * slices; ++i) {
        mwGfx::TexelData texel = *texels[i];
        // The copy drops the source because it outlives the upload; the bytes are fetched through
        // the original entry, which still has its source.
        texel.source = nullptr;
        texel.bytes.resize(texel.byteSize);
        // A failing source does not end the loop: its bytes are emptied, the remaining texels are
        // still copied, and the whole upload reports failure.
        if (!texels[i]->copyTo(texel.bytes.data(), texel.byteSize)) {
            texel.bytes.clear();
            copied = false;
        }
        copy.texels.push_back(std::move(texel));
    }
    g_uploads.push_back(std::move(copy));
    return copied;
}

class AssetLoaderTest : public ::testing::Test {
protected:
    // The member fake is constructed before this body runs, so the table entry set here is not
    // overwritten by anything its constructor installs.
    AssetLoaderTest() {
        g_uploads.clear();
        mwRenderer::gfx().mwUploadImageArray = &copyingUpload;
    }
    fakegfx::Scope fake;
};

// Finds the upload by the identity of the graphics image. Null means that no upload was recorded
// for the texture, so callers assert on the result before using it.
const CopiedUpload* uploadOf(const mwRenderer::Texture* texture) {
    for (const CopiedUpload& u : g_uploads) {
        if (u.image == texture->getMwImage()) {
            return &u;
        }
    }
    return nullptr;
}

// An empty result stands for a buffer that was not uploaded, so a comparison with non-empty
// expected bytes also proves that the upload took place.
std::vector<uint8_t> bufferBytes(const mwGfx::_MwBuffer* buffer) {
    for (const fakegfx::BufferUpload& u : state().bufferUploads) {
        if (u.buffer == buffer) {
            return u.bytes;
        }
    }
    return {};
}

// Gives the values' memory as bytes in host order, for comparison with recorded uploads: six
// 32-bit indices become 24 bytes.
template <class T> std::vector<uint8_t> asBytes(const std::vector<T>& values) {
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    return std::vector<uint8_t>(p, p + values.size() * sizeof(T));
}

TEST_F(AssetLoaderTest, TexturesAndCubemapsMatchTheFile) {
    const QarScene scene = makeFixtureScene();
    Loaded l(write(scene));
    ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();
    EXPECT_TRUE(l.loader->getFlag());

    struct Expect {
        const char* name;
        uint32_t format, width, height, mips;
        std::vector<std::pair<uint64_t, uint64_t>> extents; // per mip, at least 1
    };
    // Extents halve from mip to mip and stop at 1 in each direction. For "mask" that gives 8x2,
    // 4x1, 2x1 and 1x1: the height stays at 1 while the width goes on shrinking, so there are four
    // mips.
    const Expect expected[3] = {
        {"albedo", 3, 4, 4, 3, {{4, 4}, {2, 2}, {1, 1}}},
        {"normalBc7", 90, 8, 8, 2, {{8, 8}, {4, 4}}},
        {"mask", 0, 8, 2, 4, {{8, 2}, {4, 1}, {2, 1}, {1, 1}}},
    };
    const auto& textures = l.loader->getTextures();
    ASSERT_EQ(textures.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        const mwRenderer::Texture* t = textures[i].get();
        EXPECT_EQ(l.manager.getTextureForName(expected[i].name).get(), t);
        EXPECT_EQ(t->getFormat(), expected[i].format);
        EXPECT_EQ(t->getWidth(), expected[i].width);
        EXPECT_EQ(t->getHeight(), expected[i].height);
        EXPECT_EQ(t->getMipCount(), expected[i].mips);
        EXPECT_EQ(t->getLayerCount(), 1u);
        EXPECT_EQ(t->getUsage(), 5u);
        EXPECT_EQ(t->getMwImage()->type, mwGfx::MW_IMAGE_TYPE_2D);
        const CopiedUpload* upload = uploadOf(t);
        ASSERT_NE(upload, nullptr);
        // These textures have a single layer, so the number of uploaded texels equals the number
        // of mips, and m indexes both the upload and the scene's levels.
        ASSERT_EQ(upload->texels.size(), expected[i].mips);
        for (uint32_t m = 0; m < expected[i].mips; ++m) {
            const mwGfx::TexelData* texel = &upload->texels[m];
            EXPECT_EQ(texel->bytes, scene.textures[i].levels[m]) << "mip " << m;
            EXPECT_EQ(texel->width, expected[i].extents[m].first) << "mip " << m;
            EXPECT_EQ(texel->height, expected[i].extents[m].second) << "mip " << m;
            EXPECT_EQ(texel->depth, 1u);
            EXPECT_EQ(texel->format, expected[i].format);
        }
    }

    // The cubemap: six faces per mip, mip-major, faces in file order.
    ASSERT_EQ(l.loader->getCubemaps().size(), 1u);
    const mwRenderer::Texture* cube = l.loader->getCubemaps()[0].get();
    EXPECT_EQ(l.manager.getTextureForName("skyCube").get(), cube);
    EXPECT_EQ(cube->getMwImage()->type, mwGfx::MW_IMAGE_TYPE_CUBE);
    EXPECT_EQ(cube->getLayerCount(), 6u);
    EXPECT_EQ(cube->getMipCount(), 2u);
    const CopiedUpload* upload = uploadOf(cube);
    ASSERT_NE(upload, nullptr);
    ASSERT_EQ(upload->texels.size(), 12u);
    // The index is mip * 6 + face: 0 to 5 are the faces of mip 0, two texels wide, and 6 to 11
    // those of mip 1, one texel wide. Entry 9, for example, is face 3 of mip 1.
    for (size_t k = 0; k < 12; ++k) {
        EXPECT_EQ(upload->texels[k].bytes, scene.cubemaps[0].levels[k]) << k;
        EXPECT_EQ(upload->texels[k].width, k < 6 ? 2u : 1u) << k;
    }

    // Every texture and mesh buffer in one block, created before it.
    ASSERT_EQ(state().allocBlocks.size(), 1u);
    // Four images are the three textures and the cubemap; four buffers are a vertex and an index
    // buffer for each of the two meshes.
    EXPECT_EQ(state().allocBlocks[0].images.size(), 4u);
    EXPECT_EQ(state().allocBlocks[0].buffers.size(), 4u);
    const std::vector<std::string> order = state().sequence({"mwCreateImage", "mwCreateAllocBlock"});
    // Four image creations and one block make five calls, so finding the block in the last place
    // shows that every image existed before it. The order of the buffers is not checked here.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[4], "mwCreateAllocBlock");
    EXPECT_EQ(g_uploads.size(), 4u);
}

TEST_F(AssetLoaderTest, ShadersSamplersAndMeshesMatchTheFile) {
    const QarScene scene = makeFixtureScene();
    Loaded l(write(scene));
    ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();

    const auto& modules = l.loader->getShaderModuleList();
    ASSERT_EQ(modules.size(), 3u);
    const char* moduleNames[3] = {"opaque.vert", "opaque.frag", "cull.comp"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(modules[i]->getName(), moduleNames[i]);
        EXPECT_EQ(modules[i]->getMwShaderModule()->code, scene.shaders[i].code) << i;
    }

    // The parameters are recorded in creation order, which has to be the file's sampler order
    // because materials refer to samplers by index.
    ASSERT_EQ(state().samplerParams.size(), 2u);
    const mwGfx::MwSamplerParams& linear = state().samplerParams[0];
    EXPECT_EQ(linear.mipMode, 2u);
    EXPECT_EQ(linear.minFilter, 1u);
    EXPECT_EQ(linear.magFilter, 1u);
    EXPECT_EQ(linear.maxAnisotropy, 8.0f);
    EXPECT_EQ(linear.maxLod, 16.0f);
    EXPECT_EQ(linear.anisotropyEnable, 1u);
    const mwGfx::MwSamplerParams& clamp = state().samplerParams[1];
    EXPECT_EQ(clamp.mipMode, 1u);
    EXPECT_EQ(clamp.addressModeU, 2u);
    EXPECT_EQ(clamp.addressModeV, 2u);
    EXPECT_EQ(clamp.addressModeW, 2u);
    EXPECT_EQ(clamp.minLod, 0.5f);
    EXPECT_EQ(clamp.maxLod, 1.0f);
    EXPECT_EQ(clamp.borderColor, 4u);
    EXPECT_EQ(clamp.compareEnable, 0u);
    EXPECT_EQ(clamp.compareFunction, 0u);

    struct Expect {
        uint32_t stride, vertices, indices, attributes;
        glm::vec4 sphere;
    };
    // Stride times vertex count gives the expected buffer size: 48 * 4 = 192 bytes for the first
    // mesh and 12 * 3 = 36 for the second, which has a position and nothing else.
    const Expect expected[2] = {{48, 4, 6, 4, {0, 0, 0, 1.5f}}, {12, 3, 3, 1, {1, 2, 3, 0.5f}}};
    const auto& meshes = l.loader->getMeshes();
    ASSERT_EQ(meshes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const mwRenderer::Mesh* mesh = meshes[i].get();
        ASSERT_EQ(mesh->getVertexBufferCount(), 1u);
        EXPECT_EQ(mesh->getVertexBufferStride(0), expected[i].stride);
        EXPECT_EQ(mesh->getVertexBuffer(0)->getSize(), uint64_t(expected[i].stride) * expected[i].vertices);
        EXPECT_EQ(mesh->getIndexCount(), expected[i].indices);
        EXPECT_EQ(mesh->getIndexFormat(), mwGfx::MW_FORMAT_R32_UINT);
        EXPECT_EQ(mesh->getPrimitiveTopology(), 3u);
        EXPECT_EQ(mesh->getBoundingSphere(), expected[i].sphere);
        // Both buffers are compared with the scene's words as they stand, so the loader must pass
        // the mesh data through without converting it.
        EXPECT_EQ(bufferBytes(mesh->getVertexBuffer(0)->getMwBuffer()), asBytes(scene.meshes[i].vertexWords));
        EXPECT_EQ(bufferBytes(mesh->getIndexBuffer()->getMwBuffer()), asBytes(scene.meshes[i].indices));
        const mwRenderer::VertexAttribute* attributes = nullptr;
        const uint32_t* offsets = nullptr;
        uint64_t count = 0;
        mesh->getVertexBufferLayout(0, attributes, offsets, count);
        ASSERT_EQ(count, expected[i].attributes);
        EXPECT_EQ(attributes[0].semantic, 0u);
        // The layout is looked up through the mesh's own header, since two meshes need not use the
        // same one.
        EXPECT_EQ(attributes[0].format,
                  scene.vertexLayouts[scene.meshes[i].header.vertexLayoutIndex].formats[0]);
    }
    // Attribute positions carry position, uv0, normal, tangent.
    const mwRenderer::VertexAttribute* attributes = nullptr;
    const uint32_t* offsets = nullptr;
    uint64_t count = 0;
    meshes[0]->getVertexBufferLayout(0, attributes, offsets, count);
    // Semantic numbers do not follow the order of the attributes: positions 0 to 3 in the layout
    // carry semantics 0, 5, 1 and 2.
    EXPECT_EQ(attributes[1].semantic, 5u);
    EXPECT_EQ(attributes[2].semantic, 1u);
    EXPECT_EQ(attributes[3].semantic, 2u);
    // The tangent starts after a position of 12 bytes, a texture coordinate of 8 and a normal of
    // 12, which is 32. The remaining 16 bytes make up the stride of 48.
    EXPECT_EQ(offsets[3], 32u);

    const std::vector<mwRenderer::MeshHandle> handles = l.loader->getMeshHandles();
    ASSERT_EQ(handles.size(), 2u);
    // The second handle is the one resolved, so handles that all led to the first mesh would be
    // noticed.
    EXPECT_EQ(l.manager.getMesh(handles[1]).get(), meshes[1].get());
}

TEST_F(AssetLoaderTest, EffectsAndMaterialsMatchTheFile) {
    Loaded l(write(makeFixtureScene()));
    ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();

    const auto& effects = l.loader->getEffects();
    ASSERT_EQ(effects.size(), 2u);
    const mwRenderer::Effect* lit = effects[0].get();
    EXPECT_EQ(l.manager.getEffectForName("opaqueLitDefault").get(), lit);
    EXPECT_EQ(lit->getShader(mwGfx::MW_SHADER_STAGE_VERTEX), l.loader->getShaderModuleList()[0].get());
    EXPECT_EQ(lit->getShader(mwGfx::MW_SHADER_STAGE_FRAGMENT), l.loader->getShaderModuleList()[1].get());
    // A stage the effect does not use gives null instead of a module.
    EXPECT_EQ(lit->getShader(mwGfx::MW_SHADER_STAGE_COMPUTE), nullptr);
    ASSERT_EQ(lit->getDescriptorSetCount(), 3u);
    struct Binding {
        uint64_t set;
        uint32_t type, stages, binding;
    };
    const Binding bindings[4] = {
        {0, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER,
         mwGfx::MW_SHADER_STAGE_VERTEX | mwGfx::MW_SHADER_STAGE_FRAGMENT, 0},
        {1, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_VERTEX, 0},
        {2, mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, mwGfx::MW_SHADER_STAGE_FRAGMENT, 0},
        {2, mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, mwGfx::MW_SHADER_STAGE_FRAGMENT, 1},
    };
    // Definitions are searched by binding number, so the test does not depend on their order
    // within a set. The ASSERT after the search keeps a missing one from being dereferenced.
    for (const Binding& b : bindings) {
        const mwGfx::MwBindingDefinition* definitions = nullptr;
        uint64_t count = 0;
        lit->getDescriptorLayoutDefinition(b.set, definitions, count);
        const mwGfx::MwBindingDefinition* found = nullptr;
        for (uint64_t k = 0; k < count; ++k) {
            if (definitions[k].binding == b.binding) {
                found = &definitions[k];
            }
        }
        ASSERT_NE(found, nullptr) << "set " << b.set << " binding " << b.binding;
        EXPECT_EQ(found->type, b.type);
        EXPECT_EQ(found->stages, b.stages);
        EXPECT_EQ(found->descriptorCount, 1u);
        EXPECT_EQ(found->access, mwGfx::MW_ACCESS_READ);
    }
    EXPECT_EQ(lit->getDescriptorBindingsCount(2), 2u);
    const mwRenderer::Effect::VertexShaderInput* inputs = nullptr;
    uint64_t inputCount = 0;
    lit->getVertexInputLayout(inputs, inputCount);
    ASSERT_EQ(inputCount, 4u);
    EXPECT_EQ(inputs[1].semantic, 5u);
    EXPECT_EQ(inputs[3].location, 3u);
    uint64_t set = 0;
    // Starts at a value other than the expected 0, so that a call which returned true without
    // writing the binding would fail the check below. The set likewise starts at 0 where 2 is
    // expected.
    uint64_t binding = 9;
    ASSERT_TRUE(lit->getShaderSemanticMapping(7, set, binding));
    EXPECT_EQ(set, 2u);
    EXPECT_EQ(binding, 0u);

    const mwRenderer::Effect* cull = effects[1].get();
    EXPECT_EQ(cull->getShader(mwGfx::MW_SHADER_STAGE_COMPUTE), l.loader->getShaderModuleList()[2].get());
    EXPECT_EQ(cull->getDescriptorSetCount(), 1u);
    const mwGfx::MwBindingDefinition* storage = nullptr;
    uint64_t count = 0;
    cull->getDescriptorLayoutDefinition(0, storage, count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(storage->type, mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER);
    EXPECT_EQ(storage->stages, mwGfx::MW_SHADER_STAGE_COMPUTE);
    EXPECT_EQ(storage->access, mwGfx::MW_ACCESS_READ_WRITE);
    // Both variables still hold the lit effect's layout with its four inputs, so the call must
    // actively write a count of 0 for the compute effect.
    cull->getVertexInputLayout(inputs, inputCount);
    EXPECT_EQ(inputCount, 0u);

    // "stone" binds texture 1 with sampler 0 and the cubemap with sampler 1 in its set 2; the unnamed
    // material's effect has no set 2, so it gets no set.
    const auto& materials = l.loader->getMaterials();
    ASSERT_EQ(materials.size(), 2u);
    const mwRenderer::Material* stone = materials[0].get();
    EXPECT_EQ(l.manager.getMaterialForName("stone").get(), stone);
    EXPECT_EQ(stone->getEffect(), lit);
    EXPECT_EQ(stone->getRenderTypeId(), l.manager.getRenderTypeIDForName("OPAQUE"));
    ASSERT_NE(stone->getDescriptorSet(2), nullptr);
    // One write for two materials, since "stone" alone gets a set. Its two updates are its two
    // image bindings.
    ASSERT_EQ(state().descriptorWrites.size(), 1u);
    const auto& updates = state().descriptorWrites[0].updates;
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].binding, 0u);
    EXPECT_EQ(updates[0].descriptorCount, 1u);
    EXPECT_EQ(updates[1].binding, 1u);
    const mwRenderer::Texture* bc7 = l.loader->getTextures()[1].get();
    const mwRenderer::Texture* cube = l.loader->getCubemaps()[0].get();
    struct Written {
        uint64_t binding;
        const mwRenderer::Texture* texture;
        size_t sampler;
    };
    // Both bindings read view and sampler from the material's cache. The cubemap goes through the
    // same path as the 2D texture, and the pairs differ in both parts, so swapped samplers would
    // show.
    for (const Written& w : {Written{0, bc7, 0}, Written{1, cube, 1}}) {
        mwGfx::_MwImageView* const* views = nullptr;
        mwGfx::_MwSampler* const* samplers = nullptr;
        stone->fetchCachedImageViewForBinding(2, w.binding, 0, views, samplers);
        ASSERT_NE(views, nullptr) << w.binding;
        EXPECT_EQ(views[0]->image, w.texture->getMwImage()) << w.binding;
        EXPECT_EQ(samplers[0], l.loader->getSamplers()[w.sampler]->getMwSampler()) << w.binding;
    }
    mwGfx::_MwImageView* const* views = nullptr;
    mwGfx::_MwSampler* const* samplers = nullptr;
    // The effect maps semantic 7 to binding 0 of set 2, as checked above, so looking it up by
    // semantic must lead to the same image as looking it up by binding.
    stone->fetchCachedImageViewForSemantic(7, 0, views, samplers);
    ASSERT_NE(views, nullptr);
    EXPECT_EQ(views[0]->image, bc7->getMwImage());

    const mwRenderer::Material* plain = materials[1].get();
    EXPECT_EQ(plain->getEffect(), cull);
    // Lacking a set is a valid state for a material, not a failed load: a caller has to expect
    // null here.
    EXPECT_EQ(plain->getDescriptorSet(2), nullptr);
    EXPECT_EQ(plain->getRenderTypeId(), l.manager.getRenderTypeIDForName("TRANSPARENT"));
    EXPECT_EQ(l.manager.getSampler(mwRenderer::SamplerHandle(0)).get(), l.loader->getSamplers()[0].get());

    const std::vector<mwRenderer::MaterialHandle> handles = l.loader->getMaterialHandles();
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(l.manager.getMaterial(handles[0]).get(), stone);
    EXPECT_EQ(l.manager.getMaterial(handles[1]).get(), plain);
}

// A shader addresses its sets by number, so a gap must remain as an empty set. Closing it would
// move set 2 to 1 and bind the material's images to the wrong place.
TEST_F(AssetLoaderTest, AnEmptySetKeepsTheNumbersOfTheSetsAfterIt) {
    QarScene scene = makeFixtureScene();
    auto& bindings = scene.materialDescriptors[0].bindings;
    bindings.erase(bindings.begin() + 1); // the set-1 binding: sets 0 and 2 remain
    // bindingIndex counts entries in the descriptor's binding list, not binding numbers. With
    // entry 1 erased, the two image bindings move from entries 2 and 3 to 1 and 2, and the records
    // have to follow.
    scene.uniformData[0].head.bindingIndex = 1;
    scene.uniformData[1].head.bindingIndex = 2;
    Loaded l(write(scene));
    ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();
    const mwRenderer::Effect* lit = l.loader->getEffects()[0].get();
    // The count is the highest set number plus one, so it stays 3 although just two sets have
    // bindings.
    EXPECT_EQ(lit->getDescriptorSetCount(), 3u);
    EXPECT_EQ(lit->getDescriptorBindingsCount(1), 0u);
    EXPECT_EQ(lit->getDescriptorBindingsCount(2), 2u);
    EXPECT_NE(l.loader->getMaterials()[0]->getDescriptorSet(2), nullptr);
}

TEST_F(AssetLoaderTest, IdsAreTheSameOnEveryLoad) {
    const std::vector<uint8_t> bytes = write(makeFixtureScene());
    // Each call builds a new manager along with the loader, so the ids start over. Equal results
    // then show that they depend on the file's content and not on earlier loads.
    auto ids = [&] {
        Loaded l(bytes);
        EXPECT_TRUE(l.loader->loadAll());
        std::vector<uint64_t> out;
        for (const auto& t : l.loader->getTextures()) {
            out.push_back(t->getId());
        }
        out.push_back(l.loader->getCubemaps()[0]->getId());
        for (auto h : l.loader->getMeshHandles()) {
            out.push_back(h.id);
        }
        for (auto h : l.loader->getMaterialHandles()) {
            out.push_back(h.id);
        }
        for (const auto& e : l.loader->getEffects()) {
            out.push_back(e->getId());
        }
        for (const char* type : {"OPAQUE", "TRANSPARENT", "FOLIAGE", "TRANSLUCENT"}) {
            out.push_back(l.manager.getRenderTypeIDForName(type));
        }
        return out;
    };
    const std::vector<uint64_t> first = ids();
    // File order from 0, render types in first-use order: section 9 first, then the four lit types.
    const std::vector<uint64_t> expected = {0, 1, 2, 3, 0, 1, 0, 1, 0, 1, 0, 1, 2, 3};
    // Read in the order collected: textures 0 to 2, the cubemap 3 because it shares the textures'
    // numbering, then meshes, materials and effects from 0 each, and the four render types 0 to 3.
    EXPECT_EQ(first, expected);
    EXPECT_EQ(ids(), first);
}

TEST_F(AssetLoaderTest, EffectFlagsFollowRenderTypeAndSetZeroBindings) {
    struct Case {
        const char* renderType;
        uint32_t setZeroBindings;
        const char* effectName;
        uint32_t flags;
    };
    // An effect of a name no routine holds to its bindings, so that any number of set-0 bindings loads.
    const char* litName = "sceneLitTest";
    // The rows lie on both sides of the points where the flags change. OPAQUE goes from 1 at four
    // bindings to 3 at five; TRANSLUCENT is still 0 at four, 1 at six and 3 at seven. UI stays 0
    // even with seven bindings, but the effect named in the last row gets 1 with a single one.
    const Case cases[] = {
        {"OPAQUE", 2, litName, 0},      {"OPAQUE", 4, litName, 1},      {"OPAQUE", 5, litName, 3},
        {"FOLIAGE", 3, litName, 1},     {"TRANSPARENT", 7, litName, 3}, {"TRANSLUCENT", 4, litName, 0},
        {"TRANSLUCENT", 6, litName, 1}, {"TRANSLUCENT", 7, litName, 3}, {"UI", 7, litName, 0},
        {"UI", 1, "opaqueLitExplicitSRGB", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.renderType << " with " << c.setZeroBindings << " set-0 bindings, " << c.effectName);
        QarScene scene = makeFixtureScene();
        QarMaterialDescriptor& lit = scene.materialDescriptors[0];
        lit.head.nameIndex = qarAddName(scene, c.effectName);
        // The fixture already has binding 0 in set 0, so a count of 4 adds bindings 1, 2 and 3.
        // The numbers must differ, as two bindings with the same number in a set are refused.
        for (uint32_t b = 1; b < c.setZeroBindings; ++b) {
            // Copied before the push_back, which may move the vector's storage. Appending at the
            // end also leaves the earlier entries where they were, so the bindingIndex values in
            // the uniform data stay right.
            QarMaterialBinding extra = lit.bindings[0];
            extra.block.binding = b;
            lit.bindings.push_back(extra);
        }
        // The render type is a property of the material, yet it decides the flags of the effect
        // that the material uses.
        scene.materialExtras[0].renderTypeNameIndex = qarAddName(scene, c.renderType);
        Loaded l(write(scene));
        ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();
        EXPECT_EQ(l.loader->getEffects()[0]->getEffectFlags(), c.flags);
        // The second effect is not touched by any of the cases, so its flags must stay 0 in each
        // of them.
        EXPECT_EQ(l.loader->getEffects()[1]->getEffectFlags(), 0u);
    }
}

TEST_F(AssetLoaderTest, FirstSkyMaterialCubemapBecomesTheSky) {
    QarScene scene = makeFixtureScene();
    scene.cubemaps.push_back(scene.cubemaps[0]);
    scene.cubemaps[1].header.nameIndex = qarAddName(scene, "secondCube");
    // A copy of the record that binds the cubemap, pointed at cubemap 1 instead of 0. It becomes
    // record 2, which the extra material uses in place of record 1.
    scene.uniformData.push_back(scene.uniformData[1]);
    scene.uniformData[2].words[0] = 1; // the second cubemap
    QarMaterial second = scene.materials[0];
    second.uniformDataIndices = {0, 2};
    scene.materials.push_back(second);
    scene.materials[0].head.nameIndex = qarAddName(scene, "sky_material");
    // Materials 0 and 2 now share the sky name while material 1 keeps its own, so there are two
    // candidates for the sky with different cubemaps.
    scene.materials[2].head.nameIndex = scene.materials[0].head.nameIndex;

    Loaded l(write(scene));
    ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();
    const SharedPtr<mwRenderer::Texture> sky =
        l.manager.getTextureWithSemantic(mwRenderer::TEXTURE_SEMANTIC_SKY);
    ASSERT_TRUE(sky);
    // Cubemap 0 belongs to the first sky material in file order, so the later one must not have
    // replaced it.
    EXPECT_EQ(sky.get(), l.loader->getCubemaps()[0].get());
    // Three materials of the lit effect's set 2 share one reservation of the last material's set.
    EXPECT_EQ(l.loader->getMaterials()[2]->getEffect(), l.loader->getEffects()[0].get());
}

TEST_F(AssetLoaderTest, ExplicitSrgbSwapsOnlyToAnExistingEffect) {
    // The loader is asked for explicit sRGB in both rounds; the only difference is whether the
    // file contains the variant effect.
    for (bool variantExists : {false, true}) {
        SCOPED_TRACE(variantExists ? "with the sRGB variant" : "without it");
        QarScene scene = makeFixtureScene();
        if (variantExists) {
            // The variant is a full copy of the lit descriptor under another name, so it has the
            // same set 2 and the material's resources fit it too. It is descriptor 2, hence effect
            // 2 below.
            scene.materialDescriptors.push_back(scene.materialDescriptors[0]);
            scene.materialDescriptors[2].head.nameIndex = qarAddName(scene, "opaqueLitExplicitSRGB");
        }
        Loaded l(write(scene), nullptr, true);
        ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();
        const mwRenderer::Effect* expected = l.loader->getEffects()[variantExists ? 2 : 0].get();
        EXPECT_EQ(l.loader->getMaterials()[0]->getEffect(), expected);
        // The set must be there after a swap as well, which shows that the material was bound
        // against the effect it ended up with.
        EXPECT_NE(l.loader->getMaterials()[0]->getDescriptorSet(2), nullptr);
    }
}

// Byte offset of a field in the written file, found from the checked records.
struct Patch {
    const char* what;
    // Gets the bytes to change and the records read from the unchanged file, which supply absolute
    // offsets such as that of a mesh's indices.
    std::function<void(std::vector<uint8_t>&, const QarRecords&)> apply;
    const char* message; // part of the refusal
};

TEST_F(AssetLoaderTest, DefaultsGiveTheUnitCubeForMeshSemanticZero) {
    Loaded l(write(makeFixtureScene()));
    LogCapture log;
    // The order needed is getDefaults, loadAll, generateDefaults. The first creates the cube while
    // the pool is still open, loadAll gives it memory along with the scene, and the last uploads
    // its data.
    EXPECT_FALSE(l.loader->generateDefaults()) << "nothing to upload before getDefaults and loadAll";
    ASSERT_TRUE(l.loader->getDefaults());
    // The reference is held across the load, so the checks below look at the very mesh that
    // getDefaults created.
    SharedPtr<mwRenderer::Mesh> cube = l.manager.getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    ASSERT_TRUE(cube);
    ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();
    ASSERT_NE(cube->getVertexBuffer(0)->getMwBuffer(), nullptr) << "placed when loadAll allocated the pool";
    EXPECT_EQ(l.loader->getMeshes().size(), makeFixtureScene().meshes.size()) << "not one of the file's meshes";
    ASSERT_TRUE(l.loader->generateDefaults());
    EXPECT_FALSE(l.loader->getDefaults()) << "the pool is allocated by now";
    EXPECT_TRUE(log.contains("getDefaults", "[ERROR] ")) << log.text();

    // 24 vertices of 12 floats (position, texture coordinate, normal, tangent), 36 32-bit indices, and
    // the sphere around the cube of edge 1: radius sqrt(3) / 2.
    EXPECT_EQ(cube->getVertexBufferStride(0), 48u);
    // Six faces of two triangles give 36 indices. Each face has four vertices of its own, 24 in
    // all, because normals and texture coordinates differ between faces that share a corner.
    EXPECT_EQ(cube->getIndexCount(), 36u);
    EXPECT_EQ(cube->getPrimitiveTopology(), 3u);
    // A corner lies 0.5 from the centre along each axis, so its distance is sqrt(3 * 0.25), about
    // 0.866.
    EXPECT_NEAR(cube->getBoundingSphere().w, std::sqrt(3.0f) / 2.0f, 1e-6f);
    EXPECT_EQ(cube->getBoundingSphere().x, 0.0f);
    const std::vector<uint8_t> vertices = bufferBytes(cube->getVertexBuffer(0)->getMwBuffer());
    // The size is asserted first because the copy below fills 24 * 12 floats, exactly these 1152
    // bytes, and would overrun them if the buffer were larger.
    ASSERT_EQ(vertices.size(), 24u * 48u);
    std::vector<float> floats(24 * 12);
    std::memcpy(floats.data(), vertices.data(), vertices.size());
    for (size_t v = 0; v < 24; ++v) {
        // The position is the first three of a vertex's twelve floats. The value 0.5 is exact in
        // binary, so it can be compared without a tolerance.
        for (size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(std::fabs(floats[v * 12 + c]), 0.5f) << "vertex " << v << " is a corner of the cube";
        }
    }
    const std::vector<uint8_t> indexBytes = bufferBytes(cube->getIndexBuffer()->getMwBuffer());
    ASSERT_EQ(indexBytes.size(), 36u * 4u);
    std::vector<uint32_t> indices(36);
    std::memcpy(indices.data(), indexBytes.data(), indexBytes.size());
    for (uint32_t index : indices) {
        // A valid index is at most 23, one below the number of vertices.
        EXPECT_LT(index, 24u);
    }
}

TEST_F(AssetLoaderTest, RefusedFilesCreateNothing) {
    using test::put32;
    using test::sectionOffset;
    // Each entry changes one thing in a file that is otherwise valid, so the refusal can be put
    // down to that change. The mesh index becomes 4, for example, where four vertices allow 0 to
    // 3.
    const Patch patches[] = {
        {"a texel level whose size does not match its extent",
         [](auto& b, const QarRecords&) { put32(b, sectionOffset(b, QarSection::Textures) + 36, 60); },
         "mip 0 layer 0 holds 60 bytes"},
        {"a material binding that names a missing texture",
         [](auto& b, const QarRecords&) { put32(b, sectionOffset(b, QarSection::UniformData) + 16, 9); },
         "texture 9 is past the 3"},
        {"a material that names a missing resource binding",
         [](auto& b, const QarRecords&) { put32(b, sectionOffset(b, QarSection::Materials) + 20, 5); },
         "resource binding 5 is past"},
        {"a mesh index past its vertices",
         [](auto& b, const QarRecords& r) { put32(b, r.meshes[0].indices.offset, 4); },
         "index 0 is 4, not below the 4 vertices"},
        {"a mesh record with blockSize 0",
         [](auto& b, const QarRecords&) { put32(b, sectionOffset(b, QarSection::Meshes), 0); },
         "blockSize 0 is smaller"},
        {"a shader that is not SPIR-V",
         [](auto& b, const QarRecords& r) {
             put32(b, sectionOffset(b, QarSection::Shaders) + 8, 1);
             (void)r;
         },
         "only SPIR-V"},
        {"a truncated file", [](auto& b, const QarRecords&) { b.resize(b.size() - 10); }, "past the end"},
    };
    const std::vector<uint8_t> good = write(makeFixtureScene());
    QarRecords records;
    {
        // The unchanged file is read once to learn where its parts lie; the same records serve
        // every patch, since each starts from a fresh copy of these bytes.
        QarMemoryStream stream(good.data(), good.size());
        QarReader reader(stream);
        ASSERT_TRUE(reader.readAll(records));
    }
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.what);
        // Clears the recorded calls, so that the creation counts below belong to this case alone.
        state().reset();
        LogCapture log;
        std::vector<uint8_t> bytes = good;
        p.apply(bytes, records);
        Loaded l(std::move(bytes));
        EXPECT_FALSE(l.loader->loadAll());
        EXPECT_NE(l.loader->error().find(p.message), std::string::npos) << l.loader->error();
        EXPECT_TRUE(log.contains("was refused", "[ERROR] "));
        // A sum of zero shows that the whole file is checked before the first graphics object is
        // made, so a refusal leaves nothing to undo.
        EXPECT_EQ(state().count("mwCreateImage") + state().count("mwCreateBuffer") +
                      state().count("mwCreateShaderModuleFromSPIRV") + state().count("mwCreateSampler"),
                  0u);
        EXPECT_TRUE(l.loader->getMeshHandles().empty());
        EXPECT_TRUE(l.loader->getMaterialHandles().empty());
        // No pool is handed out after a refusal, so a caller has to be ready for null here.
        EXPECT_EQ(l.loader->takeResourcePool(), nullptr);
    }
}

// The file's bytes, with every read that touches [badBegin, badEnd) failing: a read error that starts
// after the file was checked (a failing disk, a file cut short under the reader).
class FailingRangeBuf : public QarMemoryBuf {
public:
    FailingRangeBuf(const std::vector<uint8_t>& bytes, uint64_t badBegin, uint64_t badEnd)
        : QarMemoryBuf(bytes.data(), bytes.size()), badBegin_(badBegin), badEnd_(badEnd) {}

protected:
    // Bulk reads arrive here, and one fails when [position, position + n) overlaps the bad range.
    // With a bad range of 100 to 116, a read of 16 bytes at 84 ends at 100 and passes, while the
    // same read at 85 fails.
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        const uint64_t position = static_cast<uint64_t>(gptr() - eback());
        if (n > 0 && position < badEnd_ && position + uint64_t(n) > badBegin_) {
            // Delivering no bytes and leaving the position alone makes istream::read set its fail
            // state, as it does when data runs out.
            return 0;
        }
        return QarMemoryBuf::xsgetn(s, n);
    }

private:
    uint64_t badBegin_;
    uint64_t badEnd_;
};

TEST_F(AssetLoaderTest, ATexelReadErrorDuringTheUploadFailsTheLoad) {
    const std::vector<uint8_t> good = write(makeFixtureScene());
    QarRecords records;
    {
        QarMemoryStream stream(good.data(), good.size());
        QarReader reader(stream);
        ASSERT_TRUE(reader.readAll(records));
    }
    struct Case {
        const char* what;
        QarDataRange bad;
        const char* message;
    };
    // The ranges are taken from a good read of the same bytes. Level 9 of the cubemap is mip 1,
    // face 3, since 1 * 6 + 3 = 9.
    const Case cases[] = {
        {"mip 1 of texture 1", records.textures[1].levels[1], "the texels of texture 1 could not be read"},
        {"mip 1 face 3 of the cubemap", records.cubemaps[0].levels[9],
         "the texels of cubemap 0 could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state().reset();
        LogCapture log;
        // The bad range covers texel bytes alone, so the checks on the file still succeed and the
        // error appears when the upload asks its source for the data.
        FailingRangeBuf buf(good, c.bad.offset, c.bad.offset + c.bad.size);
        std::istream stream(&buf);
        mwRenderer::RenderResourceManager manager(state().manager());
        std::map<int, void*> shared;
        {
            // The loader has a block of its own so that it goes before the manager destroys what
            // it released, the same order that Loaded keeps for the other tests.
            AssetLoader loader(stream, "failing", &manager, shared, false);
            EXPECT_FALSE(loader.loadAll());
            EXPECT_NE(loader.error().find(c.message), std::string::npos) << loader.error();
            EXPECT_TRUE(log.contains(c.message, "[ERROR] "));
            // Textures uploaded before the error are dropped too: after a failure the loader shows
            // an empty scene, not a partial one.
            EXPECT_TRUE(loader.getTextures().empty());
            EXPECT_TRUE(loader.getCubemaps().empty());
            EXPECT_TRUE(loader.getMeshHandles().empty());
            EXPECT_TRUE(loader.getMaterialHandles().empty());
            EXPECT_EQ(loader.takeResourcePool(), nullptr);
        }
        // The uploads ran in one upload batch, which was closed although the load failed.
        EXPECT_EQ(state().sequence({"mwBeginUploadBatch", "mwEndUploadBatch"}),
                  (std::vector<std::string>{"mwBeginUploadBatch", "mwEndUploadBatch"}));
        manager.destroyPendingResources();
    }
}

// The scene's memory, every upload and every material's descriptor set count: a failure fails the load with
// a message naming what failed, and nothing of the scene is kept. Uploads run textures, meshes (indices,
// then vertices), cubemaps. The sets of "stone" are reserved first; its own allocation tries again.
TEST_F(AssetLoaderTest, AFailedAllocationOrUploadFailsTheLoadNamingTheResource) {
    const struct {
        const char* what;
        const char* call;
        // Counting starts at 0. Images upload as textures 0, 1 and 2, then the cubemap as 3.
        // Buffers go mesh 0 indices, mesh 0 vertices, mesh 1 indices, so 1 and 2 hit the two mesh
        // cases. The descriptor case fails both 0 and 1, because failing the reservation alone
        // would be made good by the material's own attempt.
        std::vector<uint64_t> later; // the calls that fail, counted from the next one
        const char* message;
    } cases[] = {
        {"no memory for the scene", "mwCreateAllocBlock", {0},
         "the GPU memory for the scene's 3 textures, 1 cubemaps and 2 meshes could not be allocated"},
        {"texture 1 refused", "mwUploadImageArray", {1}, "texture 1 \"normalBc7\" could not be uploaded"},
        {"the cubemap refused", "mwUploadImageArray", {3}, "cubemap 0 \"skyCube\" could not be uploaded"},
        {"the indices of mesh 1 refused", "mwUploadBuffer", {2}, "vertices or indices of mesh 1 could not be"},
        {"the vertices of mesh 0 refused", "mwUploadBuffer", {1}, "vertices or indices of mesh 0 could not be"},
        {"no descriptor set for material 0", "mwAllocateDescriptorSets", {0, 1},
         "material 0 \"stone\" got no descriptor set 2 from the graphics layer"},
    };
    const std::vector<uint8_t> bytes = write(makeFixtureScene());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state().reset();
        for (uint64_t later : c.later) {
            state().failCall(c.call, later);
        }
        LogCapture log;
        {
            // Lives in an inner block so that the loader and everything it released are gone
            // before the live objects are counted.
            Loaded l(bytes);
            EXPECT_FALSE(l.loader->loadAll());
            EXPECT_NE(l.loader->error().find(c.message), std::string::npos) << l.loader->error();
            EXPECT_TRUE(log.contains(c.message, "[ERROR] ")) << log.text();
            EXPECT_TRUE(l.loader->getTextures().empty());
            EXPECT_TRUE(l.loader->getCubemaps().empty());
            EXPECT_TRUE(l.loader->getMeshHandles().empty());
            EXPECT_TRUE(l.loader->getMaterialHandles().empty());
            EXPECT_EQ(l.loader->takeResourcePool(), nullptr);
        }
        // Zero of every kind means that objects made before the failing call were released as
        // well, such as the textures already uploaded when the cubemap is refused.
        for (const char* kind : {"image", "buffer", "block", "view", "sampler", "module"}) {
            EXPECT_EQ(state().live(kind), 0) << kind;
        }
    }
}

TEST_F(AssetLoaderTest, MaterialsThatDoNotMatchTheirEffectAreRefused) {
    struct Case {
        const char* what;
        // Changes the scene before it is written, so the file itself is well formed and what is
        // refused is a mismatch between a material, its descriptor and the limits.
        std::function<void(QarScene&)> change;
        const char* message;
    };
    // The limits are tried at their edge where possible: binding number 16 is the first one
    // refused, and two array elements are one more than is written. The value 1u << 28 is the
    // 268435456 in its message.
    const Case cases[] = {
        {"an image binding of the material's set left empty",
         [](QarScene& s) { s.materials[0].uniformDataIndices = {0}; },
         "material 0 gives no resource for binding 1 of set 2"},
        {"one binding filled twice",
         [](QarScene& s) {
             // Record 1 names entry 3 of the descriptor's binding list, so listing it twice fills
             // that one entry two times.
             s.materials[0].uniformDataIndices = {1, 1};
         },
         "fills binding block 3 of material descriptor 0 twice"},
        {"two bindings with one number in a set",
         [](QarScene& s) { s.materialDescriptors[0].bindings[3].block.binding = 0; },
         "bindings 2 and 3 both are binding 0 of set 2"},
        {"a binding number past the descriptor tables",
         [](QarScene& s) { s.materialDescriptors[1].bindings[0].block.binding = 16; },
         "binding number 16 is not below 16"},
        {"a binding array larger than a stage can bind",
         [](QarScene& s) { s.materialDescriptors[0].bindings[2].block.count = 1u << 28; },
         "binding 0 of set 2 has 268435456 array elements; the engine writes 1 descriptor to a binding"},
        {"a binding array of two elements, of which the engine writes one",
         [](QarScene& s) { s.materialDescriptors[0].bindings[2].block.count = 2; },
         "binding 0 of set 2 has 2 array elements; the engine writes 1 descriptor to a binding"},
        {"more vertex inputs than the UI effect takes",
         [](QarScene& s) { s.materialDescriptors[0].head.nameIndex = qarAddName(s, "imguiUIShader"); },
         "vertex layout 0 has 4 attributes; the effect takes at most 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state().reset();
        LogCapture log;
        QarScene scene = makeFixtureScene();
        c.change(scene);
        Loaded l(write(scene));
        EXPECT_FALSE(l.loader->loadAll());
        EXPECT_NE(l.loader->error().find(c.message), std::string::npos) << l.loader->error();
        // As with damaged files, these mismatches must be found before any graphics object is
        // created.
        EXPECT_EQ(state().count("mwCreateImage") + state().count("mwCreateBuffer") +
                      state().count("mwCreateShaderModuleFromSPIRV") + state().count("mwCreateSampler"),
                  0u);
        EXPECT_TRUE(l.loader->getMaterials().empty());
        EXPECT_TRUE(l.loader->getEffects().empty());
    }
}

TEST_F(AssetLoaderTest, UnreadableStreamsFailTheLoad) {
    LogCapture log;
    {
        asset_istream missing("/nonexistent/dir/scene.qar", NorvaneEngine::IAssetFile::Binary);
        mwRenderer::RenderResourceManager manager(state().manager());
        std::map<int, void*> shared;
        AssetLoader loader(missing, "missing", &manager, shared, false);
        // The constructor already logs the unusable stream but still yields an object, so the
        // failure reaches the caller through loadAll.
        EXPECT_TRUE(log.contains("ERROR AssetLoader::AssetLoader: Could not open t_file", "[ERROR] "));
        EXPECT_FALSE(loader.loadAll());
        EXPECT_EQ(loader.getSectionTable()[QarSection::Textures].size, 0u);
        // An entry that was not read has all bits set as its offset, which cannot be mistaken for
        // a section at offset 0.
        EXPECT_EQ(loader.getSectionTable()[QarSection::Textures].offset, ~uint64_t(0));
        // The header gives -2 for a stream that could not be read, against 1 after a successful
        // load.
        EXPECT_EQ(loader.handleHeader(), -2);
    }
    {
        // This stream opens without an error and just has no bytes, so it is the length check on
        // the header that refuses it.
        std::istringstream empty("");
        mwRenderer::RenderResourceManager manager(state().manager());
        std::map<int, void*> shared;
        AssetLoader loader(empty, "empty", &manager, shared, false);
        EXPECT_FALSE(loader.loadAll());
        EXPECT_NE(loader.error().find("fewer than the 264-byte header"), std::string::npos) << loader.error();
    }
    EXPECT_EQ(state().count("mwCreateImage"), 0u);
}

TEST_F(AssetLoaderTest, ReleasesEverythingAndHandsOverThePoolOnce) {
    {
        Loaded l(write(makeFixtureScene()));
        ASSERT_TRUE(l.loader->loadAll());
        EXPECT_FALSE(l.loader->loadAll()); // once only
        // One reference is the loader's own. Finding a texture by name through the manager
        // therefore does not keep it alive once the loader lets go.
        EXPECT_EQ(l.loader->getTextures()[0]->getRefCount(), 1u);
        EXPECT_EQ(l.loader->getEffects()[0]->getRefCount(), 2u); // the loader and the material
        // The first call hands the pool over and later ones give null, so a caller must keep the
        // pointer it got.
        mwRenderer::ResourcePool* pool = l.loader->takeResourcePool();
        EXPECT_NE(pool, nullptr);
        EXPECT_EQ(l.loader->takeResourcePool(), nullptr);
        EXPECT_EQ(l.loader->handleHeader(), 1);
        // Meshes are dropped at once and become pending in the manager, while the cubemaps stay
        // with the loader until it is destroyed.
        l.loader->unloadAll();
        EXPECT_TRUE(l.loader->getMeshes().empty());
        EXPECT_EQ(l.loader->getCubemaps().size(), 1u); // until the loader goes
        l.manager.destroyPendingResources();
    }
    // Manager and loader gone: every graphics object made was destroyed again.
    for (const char* kind : {"image", "buffer", "block", "view", "sampler", "module"}) {
        EXPECT_EQ(state().live(kind), 0) << kind;
    }
}

// The fixture as the scene resource of a package: sections 0 to 2 re-pointed to resource-id arrays
// appended to the file (textures 5, 6, 8; cubemap 9; shaders 7, 10, 11).
std::vector<uint8_t> packageScene() {
    // The ids are appended behind the existing data, so every offset already in the file stays
    // valid and just three table entries need rewriting.
    std::vector<uint8_t> bytes = write(makeFixtureScene());
    const std::vector<uint32_t> ids = {5, 6, 8, 9, 7, 10, 11};
    const uint64_t at = bytes.size();
    bytes.resize(at + 4 * ids.size());
    std::memcpy(bytes.data() + at, ids.data(), 4 * ids.size());
    // Offset and size in bytes at four per id: three textures take 12, one cubemap 4 and three
    // shaders 12, so the arrays begin 0, 12 and 16 bytes past the old end.
    const std::pair<uint64_t, uint64_t> sections[3] = {{at, 12}, {at + 12, 4}, {at + 16, 12}};
    for (uint64_t k = 0; k < 3; ++k) {
        // A table entry is 16 bytes, the offset in the first eight and the size in the next eight.
        // For section 2 they are written at 32 and 40.
        test::put64(bytes, 16 * k, sections[k].first);
        test::put64(bytes, 16 * k + 8, sections[k].second);
    }
    return bytes;
}

// Plays the part of a package that has already delivered its textures and shaders. The owner
// manager holds them and the loader under test uses another one, so the resources outlive each
// load.
class PackageSceneTest : public AssetLoaderTest {
protected:
    PackageSceneTest() {
        pool->allocate();
        for (int id : {5, 6, 8, 9}) {
            const bool cube = id == 9;
            textures.push_back(pool->createTexture(cube ? mwGfx::MW_IMAGE_TYPE_CUBE : mwGfx::MW_IMAGE_TYPE_2D,
                                                   4, 4, 1, mwGfx::MW_FORMAT_RGBA8_UNORM, 1, cube ? 6 : 1,
                                                   5));
            // The map holds plain pointers and no references; the textures and modules vectors are
            // what keep the objects alive.
            shared[id] = textures.back().get();
        }
        // Valid modules: the loader validates delivered shaders as it does its own.
        const QarScene fixture = makeFixtureScene();
        size_t k = 0;
        for (int id : {7, 10, 11}) {
            // The ids run in step with the fixture's shaders: 7 is shader 0, 10 is shader 1 and 11
            // is shader 2, the order in which packageScene lists them.
            const std::vector<uint32_t>& words = fixture.shaders[k++].code;
            modules.push_back(owner.createShaderModule("m", words.data(), words.size() * 4));
            shared[id] = modules.back().get();
        }
    }
    ~PackageSceneTest() override {
        textures.clear();
        modules.clear();
        owner.destroyResourcePool(pool);
        owner.destroyPendingResources();
    }

    mwRenderer::RenderResourceManager owner{state().manager()};
    // Its initialiser uses owner, which therefore has to be declared before it.
    mwRenderer::ResourcePool* pool = owner.createResourcePool(false);
    std::vector<SharedPtr<mwRenderer::Texture>> textures;
    std::vector<SharedPtr<mwRenderer::ShaderModule>> modules;
    std::map<int, void*> shared;
};

TEST_F(PackageSceneTest, TexturesAndShadersComeFromTheSharedResources) {
    {
        Loaded l(packageScene(), &shared);
        ASSERT_TRUE(l.loader->loadAll()) << l.loader->error();
        // The ids come out in section order, textures, cubemaps, then shaders, not sorted by
        // number.
        EXPECT_EQ(l.loader->getResourceIds(), (std::vector<uint32_t>{5, 6, 8, 9, 7, 10, 11}));
        ASSERT_EQ(l.loader->getTextures().size(), 3u);
        EXPECT_EQ(l.loader->getTextures()[1].get(), textures[1].get());
        EXPECT_EQ(l.loader->getCubemaps()[0].get(), textures[3].get());
        ASSERT_EQ(l.loader->getShaderModuleList().size(), 3u);
        EXPECT_EQ(l.loader->getShaderModuleList()[2].get(), modules[2].get());
        // One reference is the fixture's and one the loader's. The same check after the block
        // expects 1 again, so the loader gives back what it took and does not destroy it.
        EXPECT_EQ(textures[0]->getRefCount(), 2u);
        EXPECT_EQ(l.loader->getEffects()[1]->getShader(mwGfx::MW_SHADER_STAGE_COMPUTE), modules[2].get());
        // The material binds the delivered texture; nothing of the package is uploaded again.
        mwGfx::_MwImageView* const* views = nullptr;
        mwGfx::_MwSampler* const* samplers = nullptr;
        l.loader->getMaterials()[0]->fetchCachedImageViewForBinding(2, 0, 0, views, samplers);
        ASSERT_NE(views, nullptr);
        EXPECT_EQ(views[0]->image, textures[1]->getMwImage());
        // The textures were delivered ready for use, so no texels are uploaded; the meshes still
        // come from the scene's own data.
        EXPECT_TRUE(g_uploads.empty());
        EXPECT_EQ(l.loader->getMeshes().size(), 2u);
    }
    EXPECT_EQ(textures[0]->getRefCount(), 1u);
    EXPECT_EQ(modules[0]->getRefCount(), 1u);
}

TEST_F(PackageSceneTest, ResourcesThePackageDidNotDeliverAreRefusedWhereUsed) {
    struct Case {
        int missingId;
        const char* message;
    };
    // Messages count positions within a section, not package ids: id 10 is the second of the
    // shaders 7, 10 and 11 and so shader 1, while id 6 is texture 1 and id 9 cubemap 0.
    const Case cases[] = {
        {10, "material descriptor 0 uses shader 1, which the package did not provide"},
        {6, "material 0 uses texture 1, which the package did not provide"},
        {9, "material 0 uses cubemap 0, which the package did not provide"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missingId);
        // A copy for each case, because the loader adds entries to the map it is given.
        std::map<int, void*> delivered = shared;
        delivered.erase(c.missingId);
        Loaded l(packageScene(), &delivered);
        EXPECT_FALSE(l.loader->loadAll());
        EXPECT_NE(l.loader->error().find(c.message), std::string::npos) << l.loader->error();
        EXPECT_EQ(delivered.count(c.missingId), 1u); // looked up, and entered as null
        EXPECT_TRUE(l.loader->getMaterials().empty());
        EXPECT_TRUE(l.loader->getMeshes().empty());
    }
    // An id that nothing uses may stay undelivered.
    std::map<int, void*> delivered = shared;
    // Id 8 is texture 2, which no material in the fixture binds. Its place in the list stays and
    // holds null, so the positions of the other textures do not shift, and code that walks the
    // list has to allow for null.
    delivered.erase(8);
    Loaded l(packageScene(), &delivered);
    EXPECT_TRUE(l.loader->loadAll()) << l.loader->error();
    EXPECT_EQ(l.loader->getTextures()[2].get(), nullptr);
}

} // namespace
} // namespace mw
