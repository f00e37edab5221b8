// The asset loader on the real graphics layer (lavapipe, validation on): a small written scene becomes
// GPU textures, a cubemap, samplers, meshes and materials, and the texels and mesh data read back as
// written.

#include "gfx/Device.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/tests/gpu_test_support.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ShaderSourceCompiler.h"
#include "src/loader/AssetLoader.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "tools/qarwriter/QarWriter.h"
#include "tools/qarwriter/tests/support/QarFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace mw {
namespace {

// The fixture scene without its BC7 texture (not every device samples BC formats) and without shader
// stages, whose code is only a stand-in: effects get no pipelines, materials still get their sets.
QarScene gpuScene() {
    QarScene scene = test::makeFixtureScene();
    scene.textures.erase(scene.textures.begin() + 1);
    scene.uniformData[0].words[0] = 0; // "albedo"
    scene.meshes[1].indices.clear();   // a mesh drawn without indices: an empty index buffer
    scene.shaders.clear();
    for (QarMaterialDescriptor& descriptor : scene.materialDescriptors) {
        descriptor.stages.clear();
    }
    return scene;
}

// Real shaders for the fixture's effects: the lit effect's vertex and fragment stages read its sets 0 to
// 2, the compute effect writes its storage buffer.
const char* const kVertexSource = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv0;
layout(set = 0, binding = 0) uniform Common { mat4 viewProjection; } common_;
layout(set = 1, binding = 0) uniform PerObject { mat4 model; } object_;
layout(location = 0) out vec2 uv;
void main() {
    uv = uv0;
    gl_Position = common_.viewProjection * object_.model * vec4(position, 1.0);
}
)";
const char* const kFragmentSource = R"(#version 450
layout(set = 2, binding = 0) uniform sampler2D albedo;
layout(set = 2, binding = 1) uniform samplerCube sky;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() { color = texture(albedo, uv) + texture(sky, vec3(uv, 1.0)); }
)";
const char* const kComputeSource = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Data { uint values[]; } data;
void main() { data.values[gl_GlobalInvocationID.x] += 1u; }
)";

TEST(AssetLoaderGpu, EffectsGetShaderPipelines) {
    ASSERT_NE(mwRenderer::getShaderPipelineFunctions().createGraphics, nullptr);
    gfxtest::Watchdog watchdog("asset loader effects on the device");
    gfxtest::LogCapture log;
    QarScene scene = test::makeFixtureScene();
    scene.textures.erase(scene.textures.begin() + 1);
    scene.uniformData[0].words[0] = 0;
    const std::pair<mwGfx::MwShaderStageFlags, const char*> sources[3] = {
        {mwGfx::MW_SHADER_STAGE_VERTEX, kVertexSource},
        {mwGfx::MW_SHADER_STAGE_FRAGMENT, kFragmentSource},
        {mwGfx::MW_SHADER_STAGE_COMPUTE, kComputeSource},
    };
    for (int i = 0; i < 3; ++i) {
        scene.shaders[i].code.clear();
        ASSERT_TRUE(mwRenderer::ShaderUtility::parseToSpirv(sources[i].first, sources[i].second, nullptr, 0,
                                                            nullptr, 0, nullptr, 0, scene.shaders[i].code,
                                                            nullptr))
            << i;
    }

    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    {
        mwRenderer::RenderResourceManager manager(mwGetResourceManager(handle));
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(writeQar(scene, bytes, &error)) << error;
        QarMemoryStream stream(bytes.data(), bytes.size());
        std::map<int, void*> shared;
        auto loader = std::make_unique<AssetLoader>(stream, "gpu", &manager, shared, false);
        ASSERT_TRUE(loader->loadAll()) << loader->error();
        ASSERT_EQ(loader->getEffects().size(), 2u);
        EXPECT_NE(loader->getEffects()[0]->getGraphicsShaderPipeline(), nullptr);
        EXPECT_EQ(loader->getEffects()[0]->getComputeShaderPipeline(), nullptr);
        EXPECT_NE(loader->getEffects()[1]->getComputeShaderPipeline(), nullptr);
        EXPECT_NE(loader->getMaterials()[0]->getDescriptorSet(2), nullptr);
        loader.reset();
        manager.destroyPendingResources();
        EXPECT_EQ(manager.getPendingCount(), 0u);
    }
    EXPECT_EQ(log.count("[ERROR]") + log.count("[FATAL ERROR]"), 0u);
    mwShutdown(handle);
}

TEST(AssetLoaderGpu, SceneResourcesReadBackAsWritten) {
    gfxtest::Watchdog watchdog("asset loader on the device");
    gfxtest::LogCapture log;
    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    mtl::Device* device = mwGetMetalDevice(handle);
    {
        mwRenderer::RenderResourceManager manager(mwGetResourceManager(handle));
        const QarScene scene = gpuScene();
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(writeQar(scene, bytes, &error)) << error;
        QarMemoryStream stream(bytes.data(), bytes.size());
        std::map<int, void*> shared;
        auto loader = std::make_unique<AssetLoader>(stream, "gpu", &manager, shared, false);
        ASSERT_TRUE(loader->loadAll()) << loader->error();

        // Section-0 textures: every level, the last ones of the 8x2 chain at 1x1.
        ASSERT_EQ(loader->getTextures().size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            mtl::Texture* texture = loader->getTextures()[i]->getMwImage()->texture;
            ASSERT_NE(texture, nullptr);
            for (uint32_t m = 0; m < scene.textures[i].levels.size(); ++m) {
                EXPECT_EQ(gfxtest::readTexture(device, texture, m, 0), scene.textures[i].levels[m])
                    << "texture " << i << " mip " << m;
            }
        }
        // The cubemap: mip m, face l is image m * 6 + l of the file.
        mtl::Texture* cube = loader->getCubemaps()[0]->getMwImage()->texture;
        ASSERT_NE(cube, nullptr);
        for (uint32_t m = 0; m < 2; ++m) {
            for (uint32_t face = 0; face < 6; ++face) {
                EXPECT_EQ(gfxtest::readTexture(device, cube, m, face), scene.cubemaps[0].levels[m * 6 + face])
                    << "mip " << m << " face " << face;
            }
        }
        // Meshes: vertex and index buffers.
        ASSERT_EQ(loader->getMeshes().size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const mwRenderer::Mesh* mesh = loader->getMeshes()[i].get();
            const auto& words = scene.meshes[i].vertexWords;
            const auto& indices = scene.meshes[i].indices;
            const std::vector<uint8_t> vertices = gfxtest::readBuffer(
                device, mesh->getVertexBuffer(0)->getMwBuffer()->buffer, 0, words.size() * 4);
            const std::vector<uint8_t> readIndices = gfxtest::readBuffer(
                device, mesh->getIndexBuffer()->getMwBuffer()->buffer, 0, indices.size() * 4);
            // (A mesh without indices reads back nothing, and memcmp must not see the empty vector's null.)
            EXPECT_TRUE(vertices.empty() || std::memcmp(vertices.data(), words.data(), vertices.size()) == 0)
                << "mesh " << i;
            EXPECT_TRUE(readIndices.empty() ||
                        std::memcmp(readIndices.data(), indices.data(), readIndices.size()) == 0)
                << "mesh " << i;
        }
        // Samplers and the material's set on the device's objects.
        ASSERT_EQ(loader->getSamplers().size(), 2u);
        EXPECT_NE(loader->getSamplers()[0]->getMwSampler()->state.get(), nullptr);
        const mwRenderer::Material* stone = loader->getMaterials()[0].get();
        mwGfx::_MwDescriptorSet* set = stone->getDescriptorSet(2);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->imageViews.at(mwGfx::MW_SHADER_STAGE_FRAGMENT)[0]->image,
                  loader->getTextures()[0]->getMwImage());
        EXPECT_EQ(set->samplers.at(mwGfx::MW_SHADER_STAGE_FRAGMENT)[1],
                  loader->getSamplers()[1]->getMwSampler());

        // Everything released in a frame goes at its end.
        for (int frame = 0; frame < 2; ++frame) {
            mwBeginFrame(handle);
            if (frame == 0) {
                loader.reset();
            }
            mwExecuteFrame(handle);
            manager.destroyPendingResources();
        }
        EXPECT_EQ(manager.getPendingCount(), 0u);
        EXPECT_FALSE(manager.getTextureForName("albedo"));
    }
    EXPECT_EQ(log.count("[ERROR]") + log.count("[FATAL ERROR]"), 0u);
    mwShutdown(handle);
}

} // namespace
} // namespace mw
