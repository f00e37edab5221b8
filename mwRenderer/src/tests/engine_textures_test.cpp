// Built-in engine textures (their descriptions, contents and data files) and effects set up from effect
// description files through the shader cache.

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "testing/LogCapture.h"

using namespace mwRenderer;
using fakegfx::state;

namespace {

namespace fs = std::filesystem;

// The texel bytes of every image upload, copied while the call lasts: image -> entries in call order.
std::map<const mwGfx::_MwImage*, std::vector<std::vector<uint8_t>>> g_uploadedTexels;
// Whole copies of the texel records, in step with the bytes above, for checking width, depth and
// format. Both maps are globals because the function table takes a plain function pointer, which
// cannot carry a test object.
std::map<const mwGfx::_MwImage*, std::vector<mwGfx::TexelData>> g_uploadedRecords;

// Stands in for the fake upload and calls it first, so failures requested from the fake still take
// effect. A refused upload records nothing, which lets tests read a missing key as "not filled".
bool copyingUpload(mwGfx::GPUResourceManager* gpu, mwGfx::_MwImage* image, uint32_t mips, uint32_t slices,
                   mwGfx::TexelData const* const* texels) {
    if (!fakegfx::mwUploadImageArray(gpu, image, mips, slices, texels)) {
        return false;
    }
    // One entry per mip and slice; the sky with one mip and six layers gives six. The product is
    // taken in 64 bits so that it cannot overflow.
    for (uint64_t i = 0; i < uint64_t(mips) * slices; ++i) {
        g_uploadedTexels[image].push_back(texels[i]->bytes);
        g_uploadedRecords[image].push_back(*texels[i]);
    }
    return true;
}

// Byte i is seed + 7 * i, cut to eight bits: seed 1 gives 1, 8, 15, and at i = 37 the sum 260
// becomes 4. The pattern repeats after 256 bytes, and different seeds make the two data files
// distinguishable.
std::vector<uint8_t> bytesOf(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class EngineTexturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's fake is already installed when this runs, so the copy holds the fake's
        // functions and only the upload entry is replaced.
        mwRenderer::GfxFunctions functions = gfx();
        functions.mwUploadImageArray = &copyingUpload;
        setGfxFunctions(&functions); // the fake scope restores the real table
        // The maps outlive a test, and a later image may get the address of an earlier one, so old
        // entries could pass for new uploads.
        g_uploadedTexels.clear();
        g_uploadedRecords.clear();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("mw_engine_textures_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(root);
        fs::create_directories(root / "assets");
        assets = (root / "assets").string() + "/";
    }
    void TearDown() override { fs::remove_all(root); }

    // Follows the order an upload relies on: describe the textures in a pool, then allocate the
    // pool so that the images exist. A test of the state before creation leaves this call out.
    ResourcePool* makeTextures() {
        ResourcePool* pool = manager.createResourcePool(true);
        createEngineTextures(pool, textures);
        pool->allocate();
        return pool;
    }

    // Member order matters. The fake has to exist before the manager is built from its state, and
    // destruction runs backwards: textures first, then the manager, then the fake.
    fakegfx::Scope fake;
    RenderResourceManager manager{state().manager()};
    std::vector<SharedPtr<Texture>> textures;
    fs::path root;
    std::string assets;
};

TEST_F(EngineTexturesTest, TexturesAreCreatedInTableOrder) {
    makeTextures();
    struct Expected {
        const char* name;
        uint32_t type, width, height, depth, format, layers;
    };
    // The order is part of what is checked, since other code here picks textures by index: 0 sky,
    // 1 gradient, 2 vignette, 3 BRDF table.
    const Expected expected[4] = {
        {"mw_sky", 3, 1, 1, 1, 3, 6},
        {"mw_colorGradient", 2, 16, 16, 16, 3, 1},
        {"mw_vignette", 1, 1, 1, 1, 3, 1},
        {"mw_brdfLut", 1, 128, 128, 1, 39, 1},
    };
    ASSERT_EQ(textures.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        const mwGfx::_MwImage* image = textures[i]->getMwImage();
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->type, expected[i].type);
        EXPECT_EQ(image->width, expected[i].width);
        EXPECT_EQ(image->height, expected[i].height);
        EXPECT_EQ(image->depth, expected[i].depth);
        EXPECT_EQ(image->format, expected[i].format);
        EXPECT_EQ(image->mipCount, 1u);
        EXPECT_EQ(image->layerCount, expected[i].layers);
        EXPECT_EQ(image->usage, 5u); // receives uploads, sampled
        // The name has to lead to the same object as the list, not to an equal copy.
        EXPECT_EQ(manager.getTextureForName(expected[i].name), textures[i]);
    }
}

TEST_F(EngineTexturesTest, UploadsFillEveryTexture) {
    makeTextures();
    // 16 * 16 * 16 texels of four bytes make 16384. The BRDF table has 128 * 128 texels of two
    // 16-bit floats, also four bytes each, which makes 65536.
    const std::vector<uint8_t> gradient = bytesOf(16384, 1);
    const std::vector<uint8_t> brdf = bytesOf(65536, 2);
    writeFile(assets + "colorGradient.data", gradient);
    writeFile(assets + "brdfLut.data", brdf);

    LogCapture log;
    EXPECT_TRUE(uploadEngineTexturesData(manager, textures, assets)) << log.text();
    EXPECT_EQ(manager.getTextureWithSemantic(TEXTURE_SEMANTIC_SKY), textures[0]);

    // Sky layers +X, -X, +Y, -Y, +Z, -Z: grey sides, a light top and a dark bottom, opaque.
    const auto& sky = g_uploadedTexels[textures[0]->getMwImage()];
    ASSERT_EQ(sky.size(), 6u);
    const uint8_t grey[6] = {128, 128, 196, 64, 128, 128};
    for (size_t layer = 0; layer < 6; ++layer) {
        SCOPED_TRACE(layer);
        EXPECT_EQ(sky[layer], (std::vector<uint8_t>{grey[layer], grey[layer], grey[layer], 255}));
        EXPECT_EQ(g_uploadedRecords[textures[0]->getMwImage()][layer].width, 1u);
    }

    const auto& gradientUpload = g_uploadedRecords[textures[1]->getMwImage()];
    // A volume texture is uploaded as one record with a depth of 16, not as 16 slices.
    ASSERT_EQ(gradientUpload.size(), 1u);
    EXPECT_EQ(gradientUpload[0].bytes, gradient);
    EXPECT_EQ(gradientUpload[0].depth, 16u);
    EXPECT_EQ(gradientUpload[0].format, mwGfx::MW_FORMAT_RGBA8_UNORM);

    // The vignette is a single opaque white texel and needs no data file.
    EXPECT_EQ(g_uploadedTexels[textures[2]->getMwImage()],
              (std::vector<std::vector<uint8_t>>{{255, 255, 255, 255}}));

    const auto& brdfUpload = g_uploadedRecords[textures[3]->getMwImage()];
    ASSERT_EQ(brdfUpload.size(), 1u);
    EXPECT_EQ(brdfUpload[0].bytes, brdf);
    EXPECT_EQ(brdfUpload[0].width, 128u);
    EXPECT_EQ(brdfUpload[0].format, mwGfx::MW_FORMAT_RG16_FLOAT);
}

TEST_F(EngineTexturesTest, DataFilesOfTheWrongSizeAreNotUploaded) {
    struct Case {
        const char* what;
        long long gradientSize; // -1: no file
        long long brdfSize;
        const char* message;
    };
    // The size has to match exactly: one byte too few and one too many are both refused, as are an
    // empty file and a missing one. Only gradientSize may be -1, because the BRDF file is written
    // in every case and its size is converted to an unsigned type.
    const Case cases[] = {
        {"missing gradient", -1, 65536, "Could not open engine texture data"},
        {"short gradient", 16383, 65536, "has 16383 bytes, mw_colorGradient needs 16384"},
        {"long BRDF table", 16384, 65537, "has 65537 bytes, mw_brdfLut needs 65536"},
        {"empty BRDF table", 16384, 0, "has 0 bytes, mw_brdfLut needs 65536"},
    };
    makeTextures();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Clears the files of the previous round, so a case without a file does not find an old
        // one.
        fs::remove(assets + "colorGradient.data");
        fs::remove(assets + "brdfLut.data");
        if (test.gradientSize >= 0) {
            writeFile(assets + "colorGradient.data", bytesOf(size_t(test.gradientSize), 3));
        }
        writeFile(assets + "brdfLut.data", bytesOf(size_t(test.brdfSize), 4));
        // The textures are shared by all rounds, so without this an upload from an earlier round
        // would be counted again.
        g_uploadedTexels.clear();

        LogCapture log;
        EXPECT_FALSE(uploadEngineTexturesData(manager, textures, assets));
        EXPECT_TRUE(log.contains(test.message, "[ERROR] ")) << log.text();
        // Each file is judged on its own. A bad gradient makes the call return false, but the BRDF
        // table is still uploaded, and the other way round.
        const bool gradientGood = test.gradientSize == 16384;
        const bool brdfGood = test.brdfSize == 65536;
        EXPECT_EQ(g_uploadedTexels.count(textures[1]->getMwImage()), gradientGood ? 1u : 0u);
        EXPECT_EQ(g_uploadedTexels.count(textures[3]->getMwImage()), brdfGood ? 1u : 0u);
        // The built-in contents do not depend on the files.
        EXPECT_EQ(g_uploadedTexels.count(textures[0]->getMwImage()), 1u);
        EXPECT_EQ(g_uploadedTexels.count(textures[2]->getMwImage()), 1u);
    }
}

// Uploads run in table order: sky, gradient, vignette, BRDF table. A refused one fails the set-up, names
// its texture, and the others are still filled.
TEST_F(EngineTexturesTest, ARefusedUploadFailsAndNamesItsTexture) {
    writeFile(assets + "colorGradient.data", bytesOf(16384, 1));
    writeFile(assets + "brdfLut.data", bytesOf(65536, 2));
    makeTextures();
    // In the same order as the texture list and the uploads, so one index serves as call number,
    // name and texture.
    const char* names[4] = {"mw_sky", "mw_colorGradient", "mw_vignette", "mw_brdfLut"};
    for (std::uint64_t refused = 0; refused < 4; ++refused) {
        SCOPED_TRACE(names[refused]);
        g_uploadedTexels.clear();
        // The number is counted from this request on: earlier rounds have already made four upload
        // calls each, yet 0 to 3 still select a call of the coming round.
        state().failCall("mwUploadImageArray", refused);
        LogCapture log;
        EXPECT_FALSE(uploadEngineTexturesData(manager, textures, assets));
        EXPECT_TRUE(log.contains(std::string("Engine texture ") + names[refused] + " could not be uploaded",
                                 "[ERROR] "))
            << log.text();
        // Checks that the loop over the textures goes on after a refusal instead of stopping
        // there: three of the four are filled in every round.
        for (std::uint64_t i = 0; i < 4; ++i) {
            EXPECT_EQ(g_uploadedTexels.count(textures[i]->getMwImage()), i == refused ? 0u : 1u) << names[i];
        }
    }
}

// The texture list is empty because makeTextures() is not called. The refusal has to come before
// the first upload, which the call count confirms.
TEST_F(EngineTexturesTest, UploadBeforeCreationIsRefused) {
    LogCapture log;
    EXPECT_FALSE(uploadEngineTexturesData(manager, textures, assets));
    EXPECT_TRUE(log.contains("Engine textures have not been created", "[ERROR] "));
    EXPECT_EQ(state().count("mwUploadImageArray"), 0u);
}

// Effects from data/effectcreation through a cache in a fresh folder.
class CreateEffectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("mw_create_effects_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(root);
        fs::create_directories(root / "cache");
        // Works on a copy, so whatever happens beside the shader sources stays out of the source
        // tree. The cache folder starts empty, so no module can come from an earlier run.
        fs::copy(fs::path(MW_TEST_SOURCE_DIR) / "data" / "effectcreation", root / "src",
                 fs::copy_options::recursive);
        cacheDir = (root / "cache").string() + "/";
    }
    void TearDown() override { fs::remove_all(root); }

    std::string file(const char* name) const { return (root / "src" / name).string(); }

    // As in the fixture above, the fake comes before the manager, and the modules and effects
    // after it, so that they are released before the things they were made from.
    fakegfx::Scope fake;
    RenderResourceManager manager{state().manager()};
    std::vector<SharedPtr<ShaderModule>> modules;
    std::vector<SharedPtr<Effect>> effects;
    fs::path root;
    std::string cacheDir;
};

TEST_F(CreateEffectsTest, EveryDescribedEffectGetsItsModulesAndLayouts) {
    LogCapture log;
    ASSERT_TRUE(createEffects(manager, {file("effects.json")}, modules, effects, cacheDir)) << log.text();
    ASSERT_EQ(effects.size(), 2u);
    ASSERT_EQ(modules.size(), 3u);

    SharedPtr<Effect> textured = manager.getEffectForName("Textured");
    SharedPtr<Effect> fill = manager.getEffectForName("Fill");
    ASSERT_TRUE(textured);
    ASSERT_TRUE(fill);
    // Both stages of an effect become modules named after it.
    std::map<std::string, int> moduleNames;
    // Counted by name because the order of the modules is not part of what is promised: two for
    // the graphics effect and one for the compute effect.
    for (const SharedPtr<ShaderModule>& module : modules) {
        ++moduleNames[module->getName()];
    }
    EXPECT_EQ(moduleNames, (std::map<std::string, int>{{"Fill", 1}, {"Textured", 2}}));
    EXPECT_NE(textured->getShader(mwGfx::MW_SHADER_STAGE_VERTEX), nullptr);
    EXPECT_NE(textured->getShader(mwGfx::MW_SHADER_STAGE_FRAGMENT), nullptr);
    EXPECT_NE(fill->getShader(mwGfx::MW_SHADER_STAGE_COMPUTE), nullptr);

    EXPECT_EQ(textured->getEffectFlags(), 1u); // RECEIVES_DIRECT_LIGHTING
    ASSERT_EQ(textured->getDescriptorSetCount(), 3u);
    struct Expected {
        uint64_t set;
        uint32_t binding, type, stages;
    };
    // The stages are bit masks: 17 is 1 for vertex plus 16 for fragment, so the shared block is
    // one binding visible to both stages and not two separate bindings.
    const Expected expected[] = {
        {0, 0, mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 17}, // the included block, in both stages
        {1, 1, mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, 16},
        {2, 0, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1}, // listed as a dynamic buffer
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.set);
        const mwGfx::MwBindingDefinition* bindings = nullptr;
        uint64_t count = 0;
        textured->getDescriptorLayoutDefinition(e.set, bindings, count);
        // The test has to stop here on a wrong count, because the lines below read the first
        // binding.
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(bindings[0].binding, e.binding);
        EXPECT_EQ(bindings[0].type, e.type);
        EXPECT_EQ(bindings[0].stages, e.stages);
    }
    const Effect::VertexShaderInput* inputs = nullptr;
    uint64_t count = 0;
    textured->getVertexInputLayout(inputs, count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(inputs[0].semantic, 0u); // position
    EXPECT_EQ(inputs[1].semantic, 1u); // normal
    EXPECT_EQ(inputs[2].semantic, 5u); // texcoord

    // Each effect gets the pipeline that suits its stages: graphics for vertex plus fragment,
    // compute for the single compute stage.
    EXPECT_NE(textured->getGraphicsShaderPipeline(), nullptr);
    EXPECT_NE(fill->getComputeShaderPipeline(), nullptr);
}

TEST_F(CreateEffectsTest, EffectsWithUnloadableStagesAreNotCreated) {
    LogCapture log;
    // The broken file comes first, so the test also shows that later files are still processed.
    // The result is false as soon as one effect is refused, even though others were created, so a
    // caller cannot read false as "nothing was made".
    EXPECT_FALSE(
        createEffects(manager, {file("broken.json"), file("effects.json")}, modules, effects, cacheDir));
    EXPECT_TRUE(log.contains("Effect MissingSource is not created: shader shaders/no_such_file.frag has no "
                             "compiled code in the shader cache",
                             "[ERROR] "))
        << log.text();
    EXPECT_TRUE(log.contains("Effect UnknownStage is not created: shader shaders/textured.frag has no known "
                             "shader stage",
                             "[ERROR] "))
        << log.text();
    // An unknown name gives an empty pointer, so a refused effect is not registered even in part.
    EXPECT_FALSE(manager.getEffectForName("MissingSource"));
    EXPECT_FALSE(manager.getEffectForName("UnknownStage"));
    // The sound effects of both files are still made; the refused ones leave no modules behind.
    EXPECT_TRUE(manager.getEffectForName("Textured"));
    EXPECT_TRUE(manager.getEffectForName("Fill"));
    EXPECT_EQ(effects.size(), 2u);
    // The same three modules as when effects.json is used alone.
    EXPECT_EQ(modules.size(), 3u);
    // Looks at the modules the graphics layer was asked for, not just those in the list: a stage
    // without code must be caught before a module is created from it.
    for (const void* module : state().handles("mwCreateShaderModuleFromSPIRV")) {
        EXPECT_FALSE(static_cast<const mwGfx::_MwShaderModule*>(module)->code.empty());
    }
}

} // namespace
