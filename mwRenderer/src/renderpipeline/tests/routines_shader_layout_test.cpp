// The uniform blocks of the routines' test effects, reflected from their compiled SPIR-V, lie byte for byte
// where the routines and the pipeline write them: the 292-byte common technique data, the light parameters
// and 48-byte light records, the per-primitive memories, the sky matrix and the UI's depth-range matrix.

#include "gfx/shadertools/GlslTools.h"
#include "gfx/shadertools/ShaderReflection.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"
#include "mwRenderer/src/renderpipeline/UIRoutine.h"

#include <glslang/Public/ShaderLang.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace mwGfx::mwShaderTools;

// MW_TEST_SOURCE_DIR has to expand to a string literal. Wrapping it in std::string first makes
// each + a string concatenation, since two char pointers can't be added.
std::string shaderPath(char const* name) {
    return std::string(MW_TEST_SOURCE_DIR) + "/data/routines/shaders/" + name;
}

// Runs one shader source through preprocessing, SPIR-V generation and reflection. The checks are
// EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which a function
// returning a reflection can't do. A failed step is therefore recorded under the shader's name and
// execution carries on.
MwShaderReflection reflectFile(char const* name, EShLanguage stage) {
    std::string const path = shaderPath(name);
    glslang::TShader shader(stage);
    auto includer = getDefaultIncluder({path});
    std::vector<std::uint32_t> words;
    EXPECT_TRUE(preProcessShaderCodeFromFile(path.c_str(), *includer, nullptr, 0, nullptr, 0, shader, true))
        << name;
    // Has to follow the preprocessing call, which loads the source into the same shader object
    // that is turned into SPIR-V here.
    EXPECT_TRUE(generateSpirv(shader, words)) << name;
    // The second argument counts 32-bit words, not bytes.
    return MwShaderReflection(words.data(), words.size());
}

// Set and binding together identify a block, since binding 0 occurs in both set 0 and set 1. The
// result points into the reflection passed in, so callers keep that in a named local while they
// use the pointer. Null means that no uniform block sits at that slot.
BufferReflection const* findBlock(MwShaderReflection const& reflection, std::uint32_t set,
                                  std::uint32_t binding) {
    for (BufferReflection const& block : reflection.data.uniformBlocks) {
        if (block.basic.set == set && block.basic.binding == binding) {
            return &block;
        }
    }
    return nullptr;
}

// The offset is in bytes from the start of the block.
struct Member {
    char const* name;
    std::uint32_t offset;
};

// One expected block. Members must be listed in the order reflection reports them, because the
// test pairs the two lists by index.
struct BlockCase {
    char const* shader;
    EShLanguage stage;
    std::uint32_t set;
    std::uint32_t binding;
    std::uint64_t size; // the bytes the routines or the pipeline bind
    std::vector<Member> members;
};

class ShaderLayoutTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ShaderLayoutTest, BlockMatchesTheWrittenBytes) {
    BlockCase const& c = GetParam();
    MwShaderReflection const reflection = reflectFile(c.shader, c.stage);
    BufferReflection const* block = findBlock(reflection, c.set, c.binding);
    ASSERT_NE(block, nullptr) << c.shader << " declares no block at set " << c.set << " binding "
                              << c.binding;
    // The match is exact, with no allowance for padding: the common data ends at 292, which is not
    // a multiple of 16, so a size rounded up to 304 would fail.
    EXPECT_EQ(block->declaredSize, c.size) << block->basic.name;
    // Must stop the test on a mismatch, as the loop below indexes both lists with one counter.
    ASSERT_EQ(block->members.size(), c.members.size()) << block->basic.name;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
        EXPECT_EQ(block->members[i].name, c.members[i].name);
        EXPECT_EQ(block->members[i].offset, c.members[i].offset) << c.members[i].name;
    }
}

// Sizes come mostly from the renderer's own constants while offsets are literals, so a change on
// either the C++ or the shader side alone fails here. Each offset also fixes the room left for the
// member before it: viewMatrix has 0 to 64, and pipelineConstant the last 4 bytes, 288 to 292. A
// shader with two blocks under test gets one entry per binding.
INSTANTIATE_TEST_SUITE_P(
    Routines, ShaderLayoutTest,
    ::testing::Values(
        BlockCase{"opaque.frag",
                  EShLangFragment,
                  0,
                  0,
                  mwRenderer::DefaultRenderPipelineUniform::kSize,
                  {{"viewMatrix", 0},
                   {"projectionMatrix", 64},
                   {"viewProjectionMatrix", 128},
                   {"ndcToTextureScaleBias", 192},
                   {"assetUvScaleBias", 208},
                   {"cameraPosition", 224},
                   {"oscillationA", 240},
                   {"oscillationB", 244},
                   {"constantVectorXY", 248},
                   {"constantVectorZW", 256},
                   {"reserved", 264},
                   {"nearPlane", 272},
                   {"farPlane", 276},
                   {"timeStep", 280},
                   {"totalTime", 284},
                   {"pipelineConstant", 288}}},
        BlockCase{"opaque.frag",
                  EShLangFragment,
                  0,
                  1,
                  64,
                  {{"plainCounts", 0}, {"shadowCounts", 16}, {"tiles", 32}, {"tileStrides", 48}}},
        // Four 48-byte light records.
        BlockCase{"transparent.frag", EShLangFragment, 0, 2, 4 * 48, {{"lights", 0}}},
        BlockCase{"mesh.vert",
                  EShLangVertex,
                  1,
                  0,
                  mwRenderer::RenderObjectMemoryUtility::kObjectBlockSize,
                  {{"model", 0}, {"normalMatrix", 64}}},
        BlockCase{"mesh.vert",
                  EShLangVertex,
                  1,
                  1,
                  mwRenderer::RenderObjectMemoryUtility::kViewBlockSize,
                  {{"mvp", 0}}},
        BlockCase{
            "sky.vert", EShLangVertex, 0, 0, mwRenderer::SkyRoutine::kSkyMatrixSize, {{"skyMatrix", 0}}},
        BlockCase{"ui.vert",
                  EShLangVertex,
                  0,
                  1,
                  mwRenderer::UIRoutine::kNdcTransformSize,
                  {{"engineToPlatform", 0}}}),
    [](::testing::TestParamInfo<BlockCase> const& info) {
        // gtest accepts only letters, digits and underscores in these names and requires them to
        // be unique. The dot is therefore replaced, and set and binding tell apart the two
        // opaque.frag entries, giving for example opaque_frag_set0_binding1.
        std::string name = info.param.shader;
        std::replace(name.begin(), name.end(), '.', '_');
        return name + "_set" + std::to_string(info.param.set) + "_binding" +
               std::to_string(info.param.binding);
    });

// Covers what the table can't express: a 192-byte block with one member at offset 0 would also fit
// three records of 64 bytes. Checking stride 48 and count 4 settles how the bytes are divided.
TEST(ShaderLayout, LightRecordsAre48BytesApart) {
    MwShaderReflection const reflection = reflectFile("opaque.frag", EShLangFragment);
    BufferReflection const* block = findBlock(reflection, 0, 2);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->members.size(), 1u);
    EXPECT_EQ(block->members[0].arrayStride, 48u);
    EXPECT_EQ(block->members[0].arraySize, 4u);
}

} // namespace
