// Effects set up from our own GLSL effect description on the real graphics layer (lavapipe, validation
// on): compiled through the shader cache, reflected, and turned into effects with device layouts.

#include "gfx/Device.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/tests/gpu_test_support.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace mwRenderer;

namespace {

namespace fs = std::filesystem;

// Runs one description file through createEffects on a device from mwInitializeWithMetal, then
// fetches the effects by name from the manager and checks their layouts, vertex inputs and
// pipelines. The modules and effects are held in an inner block, so those holders are gone before
// the manager is deleted, and the manager goes before the device is shut down. Shaders are cached
// in a temporary directory that is emptied first and removed at the end.
TEST(EffectCreationGpu, EffectsFromTheDescriptionFile) {
    gfxtest::Watchdog watchdog("effects from a description file");
    gfxtest::LogCapture log;
    // The process id in the name keeps test processes running at the same time out of each other's
    // cache; clearing the directory first drops what an earlier process with the same id left
    // behind.
    const fs::path cache = fs::temp_directory_path() / ("mw_effect_creation_gpu_" + std::to_string(getpid()));
    fs::remove_all(cache);
    fs::create_directories(cache);

    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    auto* manager = new RenderResourceManager(mwGetResourceManager(handle));
    {
        std::vector<SharedPtr<ShaderModule>> modules;
        std::vector<SharedPtr<Effect>> effects;
        const std::string file = std::string(MW_TEST_SOURCE_DIR) + "/data/effectcreation/effects.json";
        ASSERT_TRUE(createEffects(*manager, {file}, modules, effects, cache.string() + "/")) << log.text();
        EXPECT_EQ(modules.size(), 3u);
        ASSERT_EQ(effects.size(), 2u);
        for (const SharedPtr<ShaderModule>& module : modules) {
            EXPECT_NE(module->getMwShaderModule(), nullptr);
        }

        SharedPtr<Effect> textured = manager->getEffectForName("Textured");
        ASSERT_TRUE(textured);
        ASSERT_EQ(textured->getDescriptorSetCount(), 3u);
        // Indexed by set number. Each set holds exactly one binding, so bindings[0] describes the
        // whole set.
        const uint32_t types[3] = {mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER,
                                   mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER,
                                   mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER};
        for (uint64_t set = 0; set < 3; ++set) {
            SCOPED_TRACE(set);
            ASSERT_NE(textured->getDescriptorSetLayoutHandle(set), nullptr);
            const mwGfx::MwBindingDefinition* bindings = nullptr;
            uint64_t count = 0;
            textured->getDescriptorLayoutDefinition(set, bindings, count);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(bindings[0].type, types[set]);
        }
        // A descriptor set of the dynamic layout can be had from the device.
        mwGfx::_MwDescriptorSet* set = nullptr;
        // Allocation and return name the same set index, 2, and both happen while the effect is
        // still held.
        textured->allocateDescriptorSets(2, &set, 1);
        EXPECT_NE(set, nullptr);
        textured->deallocateDescriptorSets(2, &set, 1);

        const Effect::VertexShaderInput* inputs = nullptr;
        uint64_t count = 0;
        textured->getVertexInputLayout(inputs, count);
        ASSERT_EQ(count, 3u);
        // The low 16 bits of a semantic give its kind and the bits above them its index; 0, 1 and
        // 5 are all below 65536, so each has index 0.
        EXPECT_EQ(inputs[0].semantic, 0u);
        EXPECT_EQ(inputs[1].semantic, 1u);
        EXPECT_EQ(inputs[2].semantic, 5u);

        SharedPtr<Effect> fill = manager->getEffectForName("Fill");
        ASSERT_TRUE(fill);
        EXPECT_NE(fill->getDescriptorSetLayoutHandle(0), nullptr);

        // Pipelines exist only where the graphics layer's pipeline functions are installed.
        if (getShaderPipelineFunctions().createGraphics != nullptr) {
            EXPECT_NE(textured->getGraphicsShaderPipeline(), nullptr);
        }
        if (getShaderPipelineFunctions().createCompute != nullptr) {
            EXPECT_NE(fill->getComputeShaderPipeline(), nullptr);
        }
    }
    delete manager;
    mwShutdown(handle);
    fs::remove_all(cache);
}

} // namespace
