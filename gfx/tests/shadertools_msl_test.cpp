/*
 * Checks the translation of SPIR-V into Metal source, above all how pairs of set and binding are
 * flattened into the indices Metal uses for buffers, textures and samplers. Fixtures are compiled
 * to SPIR-V and given to spirvToMsl, and the tables, the maxima and the generated text are
 * compared with what is expected. Two tests call collapseBindingsForMetal on a compiler object
 * instead, to see the decorations it rewrites and how it treats a shader that already holds data.
 * The rest cover refused sets and bindings, broken modules and work-group sizes.
 */
#include "gfx/shadertools/MetalShader.h"

#include "shadertools_fixtures.h"

#include <spirv_cross/spirv_msl.hpp>

#include <gtest/gtest.h>

#include <regex>

using mwGfx::MetalShader;
using mwGfx::MetalShaderBindingDefinition;
using namespace shadertools_test;

namespace mwGfx {
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the type
// it prints. Elsewhere it would be ignored and a failed comparison would show raw bytes.
void PrintTo(MetalShaderBindingDefinition const& d, std::ostream* os) {
    *os << "{set " << d.set << ", binding " << d.binding << ", metal " << d.metalIndex << ", ordinal "
        << d.ordinal << "}";
}
} // namespace mwGfx

namespace {

using Table = std::vector<MetalShaderBindingDefinition>;

// The index attribute the generated source gives the named resource, e.g. "buffer" for [[buffer(3)]];
// -1 when the name is not found with such an attribute.
int mslIndex(std::string const& msl, std::string const& name, std::string const& kind) {
    // The word boundary keeps a search for "Map" from matching inside "baseMap". The name goes
    // into the pattern unescaped, so it must not contain regex characters. For example, "camera
    // [[buffer(5)]]" gives 5 for the kind "buffer".
    std::regex const pattern("\\b" + name + " \\[\\[" + kind + "\\(([0-9]+)\\)\\]\\]");
    std::smatch m;
    if (!std::regex_search(msl, m, pattern)) {
        return -1;
    }
    return std::stoi(m[1].str());
}

// Table entries are written as set, binding, Metal index, ordinal.
struct CollapseCase {
    char const* fixture;
    // Added to buffer indices only; textures and samplers take no base.
    uint64_t bufferBase;
    Table buffers;
    Table textures;
    Table samplers;
    // The two maxima are taken over all three tables and are 0 when the shader has no resources.
    // In the mixed fixture the 7 comes from a sampler.
    uint64_t maxSet;
    uint64_t maxBinding;
};

class CollapseTables : public testing::TestWithParam<CollapseCase> {};

TEST_P(CollapseTables, MatchExpectedTables) {
    CollapseCase const& c = GetParam();
    std::vector<uint32_t> const words = compileFixture(c.fixture);
    MetalShader shader;
    // The three zeros after the buffer base are the work-group sizes, and zero means that none is
    // given.
    ASSERT_TRUE(mwGfx::spirvToMsl(words, shader, c.bufferBase, 0, 0, 0));
    EXPECT_EQ(shader.buffers, c.buffers);
    EXPECT_EQ(shader.textures, c.textures);
    EXPECT_EQ(shader.samplers, c.samplers);
    EXPECT_EQ(shader.maxSet, c.maxSet);
    EXPECT_EQ(shader.maxBinding, c.maxBinding);
    // SPIRV-Cross renames the entry point because main is reserved in Metal.
    EXPECT_NE(shader.msl.find("main0"), std::string::npos);
    // The input words are kept beside the generated source.
    EXPECT_EQ(shader.spirv, words);
}

// A Metal index is the base plus the position in the sorted table, while the ordinal restarts with
// each set. With base 5, the buffers at (0,0), (0,2) and (1,0) get indices 5, 6 and 7 but ordinals
// 0, 1 and 0. In the mixed fixture the combined image-sampler at binding 1 is second among the
// textures and first among the samplers, so it has index 1 in one table and 0 in the other.
INSTANTIATE_TEST_SUITE_P(
    ShaderFixtures, CollapseTables,
    testing::Values(
        // Uniform buffers before storage buffers, then sorted by set and binding.
        CollapseCase{"collapse_buffers.vert", 0, {{0, 0, 0, 0}, {0, 2, 1, 1}, {1, 0, 2, 0}}, {}, {}, 1, 2},
        CollapseCase{"collapse_buffers.vert", 5, {{0, 0, 5, 0}, {0, 2, 6, 1}, {1, 0, 7, 0}}, {}, {}, 1, 2},
        // Combined image-samplers appear in both the texture and the sampler table.
        CollapseCase{"collapse_combined.frag",
                     0,
                     {},
                     {{1, 1, 0, 0}, {1, 3, 1, 1}},
                     {{1, 1, 0, 0}, {1, 3, 1, 1}},
                     1,
                     3},
        // Storage image, combined image-sampler, separate image and separate sampler in one set.
        CollapseCase{"collapse_mixed.frag",
                     0,
                     {{0, 3, 0, 0}},
                     {{0, 0, 0, 0}, {0, 1, 1, 1}, {0, 4, 2, 2}},
                     {{0, 1, 0, 0}, {0, 7, 1, 1}},
                     0,
                     7},
        // Ordinals count per set; texture and sampler indices start at 0 whatever the buffer base.
        CollapseCase{"collapse_sets.frag",
                     2,
                     {{0, 2, 2, 0}, {0, 5, 3, 1}, {2, 0, 4, 0}, {2, 1, 5, 1}},
                     {{2, 2, 0, 0}, {2, 4, 1, 1}, {3, 0, 2, 0}},
                     {{2, 2, 0, 0}, {2, 4, 1, 1}, {3, 0, 2, 0}},
                     3,
                     5},
        CollapseCase{"no_resources.frag", 0, {}, {}, {}, 0, 0}));

TEST(SpirvToMsl, GeneratedSourcePlacesResourcesAtTheirTableIndices) {
    MetalShader vertex;
    ASSERT_TRUE(mwGfx::spirvToMsl(compileFixture("collapse_buffers.vert"), vertex, 0, 0, 0, 0));
    // The tables alone could be right while the text disagrees with them, so the attributes are
    // read back from the generated source.
    EXPECT_EQ(mslIndex(vertex.msl, "camera", "buffer"), 0);
    EXPECT_EQ(mslIndex(vertex.msl, "skin", "buffer"), 1);
    EXPECT_EQ(mslIndex(vertex.msl, "object", "buffer"), 2);

    MetalShader based;
    ASSERT_TRUE(mwGfx::spirvToMsl(compileFixture("collapse_buffers.vert"), based, 5, 0, 0, 0));
    EXPECT_EQ(mslIndex(based.msl, "camera", "buffer"), 5);
    EXPECT_EQ(mslIndex(based.msl, "object", "buffer"), 7);

    MetalShader fragment;
    ASSERT_TRUE(mwGfx::spirvToMsl(compileFixture("collapse_combined.frag"), fragment, 0, 0, 0, 0));
    EXPECT_EQ(mslIndex(fragment.msl, "baseMap", "texture"), 0);
    // SPIRV-Cross splits a combined image-sampler into two Metal arguments and names the sampler
    // half with the suffix "Smplr".
    EXPECT_EQ(mslIndex(fragment.msl, "baseMapSmplr", "sampler"), 0);
    EXPECT_EQ(mslIndex(fragment.msl, "detailMap", "texture"), 1);
    EXPECT_EQ(mslIndex(fragment.msl, "detailMapSmplr", "sampler"), 1);

    // Textures of every kind follow the texture table.
    MetalShader mixed;
    ASSERT_TRUE(mwGfx::spirvToMsl(compileFixture("collapse_mixed.frag"), mixed, 0, 0, 0, 0));
    // Bindings 0, 1 and 4 close up to 0, 1 and 2 although they belong to three different resource
    // kinds.
    EXPECT_EQ(mslIndex(mixed.msl, "outputImage", "texture"), 0);
    EXPECT_EQ(mslIndex(mixed.msl, "combinedMap", "texture"), 1);
    EXPECT_EQ(mslIndex(mixed.msl, "separateTexture", "texture"), 2);
    EXPECT_EQ(mslIndex(mixed.msl, "params", "buffer"), 0);
}

TEST(CollapseBindingsForMetal, RewritesDecorationsOfBuffersAndTexturesOnly) {
    spirv_cross::CompilerMSL compiler(compileFixture("collapse_mixed.frag"));
    MetalShader shader;
    // The buffer starts at binding 3, so a base of 4 makes the rewritten value differ from the
    // original.
    ASSERT_TRUE(mwGfx::collapseBindingsForMetal(&compiler, shader, 4));

    // The resources are listed after the collapse, and the two helpers below read the decorations
    // as they stand now.
    spirv_cross::ShaderResources const resources = compiler.get_shader_resources();
    auto binding = [&](spirv_cross::Resource const& r) {
        return compiler.get_decoration(r.id, spv::DecorationBinding);
    };
    auto hasSet = [&](spirv_cross::Resource const& r) {
        return compiler.has_decoration(r.id, spv::DecorationDescriptorSet);
    };
    ASSERT_EQ(resources.uniform_buffers.size(), 1u);
    EXPECT_EQ(binding(resources.uniform_buffers[0]), 4u);
    EXPECT_FALSE(hasSet(resources.uniform_buffers[0]));
    ASSERT_EQ(resources.storage_images.size(), 1u);
    EXPECT_EQ(binding(resources.storage_images[0]), 0u);
    ASSERT_EQ(resources.sampled_images.size(), 1u);
    // A combined image-sampler has one binding decoration, and it receives the texture index 1,
    // not the sampler index 0.
    EXPECT_EQ(binding(resources.sampled_images[0]), 1u);
    EXPECT_FALSE(hasSet(resources.sampled_images[0]));
    ASSERT_EQ(resources.separate_images.size(), 1u);
    EXPECT_EQ(binding(resources.separate_images[0]), 2u);
    // Separate samplers keep their decorations.
    ASSERT_EQ(resources.separate_samplers.size(), 1u);
    // The 7 is still the GLSL binding, although the sampler table gives this sampler Metal index
    // 1. Code that needs the Metal index must read the table.
    EXPECT_EQ(binding(resources.separate_samplers[0]), 7u);
    EXPECT_TRUE(hasSet(resources.separate_samplers[0]));
}

TEST(CollapseBindingsForMetal, RefillsTablesOfAReusedShader) {
    spirv_cross::CompilerMSL compiler(compileFixture("collapse_combined.frag"));
    MetalShader shader;
    // This entry and the maxSet of 12 stand for an earlier use. The fixture's highest set is 1, so
    // a maximum that was not reset first would stay at 12.
    shader.buffers = {{9, 9, 9, 9}};
    shader.maxSet = 12;
    ASSERT_TRUE(mwGfx::collapseBindingsForMetal(&compiler, shader, 0));
    EXPECT_TRUE(shader.buffers.empty());
    EXPECT_EQ(shader.textures.size(), 2u);
    EXPECT_EQ(shader.maxSet, 1u);
}

// The numbers are strings because they are pasted into #define lines before the shader is
// compiled.
struct LimitCase {
    char const* set;
    char const* binding;
    bool accepted;
};

class SetAndBindingLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(SetAndBindingLimits, SixteenAndAboveAreRejectedWithALog) {
    LimitCase const& c = GetParam();
    // Both lines are kept in named strings because compileFixture receives bare pointers to their
    // text.
    std::string const setLine = std::string("#define SET ") + c.set;
    std::string const bindingLine = std::string("#define BINDING ") + c.binding;
    std::vector<uint32_t> const words =
        compileFixture("set_binding.frag", {setLine.c_str(), bindingLine.c_str()});
    // GLSL compilation has to succeed even for the refused values, so that the refusal below comes
    // from the Metal step.
    ASSERT_FALSE(words.empty());

    LogCapture log;
    MetalShader shader;
    EXPECT_EQ(mwGfx::spirvToMsl(words, shader, 0, 0, 0, 0), c.accepted);
    if (c.accepted) {
        EXPECT_TRUE(log.text().empty()) << log.text();
        ASSERT_EQ(shader.buffers.size(), 1u);
        EXPECT_EQ(shader.buffers[0].set, std::stoul(c.set));
        EXPECT_EQ(shader.buffers[0].binding, std::stoul(c.binding));
    } else {
        EXPECT_NE(log.text().find("[ERROR]"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("params"), std::string::npos) << log.text();
        // A refused shader leaves no partial output behind: source, tables and the copy of the
        // words are all empty.
        EXPECT_TRUE(shader.msl.empty());
        EXPECT_TRUE(shader.buffers.empty());
        EXPECT_TRUE(shader.spirv.empty());
    }
}

// 15 is the highest value accepted for either number. Set and binding are each tried at 16 on
// their own, and set 40 shows that values further out are refused too.
INSTANTIATE_TEST_SUITE_P(MetalLimits, SetAndBindingLimits,
                         testing::Values(LimitCase{"15", "15", true}, LimitCase{"16", "0", false},
                                         LimitCase{"0", "16", false}, LimitCase{"40", "3", false}));

TEST(SpirvToMsl, MalformedModulesGiveFalseAndALog) {
    std::vector<uint32_t> const valid = compileFixture("no_resources.frag");
    ASSERT_GT(valid.size(), 10u);
    // Each broken module departs from a valid one in a single way: a wrong magic number, the
    // second half cut off, or a bare five-word header with no entry point.
    std::vector<uint32_t> badMagic = valid;
    badMagic[0] = 0x12345678u;
    std::vector<uint32_t> const truncated(valid.begin(), valid.begin() + valid.size() / 2);
    std::vector<uint32_t> const headerOnly(valid.begin(), valid.begin() + 5);

    for (auto const& words :
         {std::vector<uint32_t>{}, std::vector<uint32_t>{1, 2, 3}, badMagic, truncated, headerOnly}) {
        LogCapture log;
        MetalShader shader;
        // Old contents are planted so that the checks below prove that failure clears them, not
        // merely that nothing was written.
        shader.msl = "stale";
        shader.textures = {{0, 0, 0, 0}};
        EXPECT_FALSE(mwGfx::spirvToMsl(words, shader, 0, 0, 0, 0)) << words.size() << " words";
        EXPECT_NE(log.text().find("SPIR-V to Metal translation failed"), std::string::npos) << log.text();
        EXPECT_TRUE(shader.msl.empty());
        EXPECT_TRUE(shader.textures.empty());
    }
}

TEST(SpirvToMsl, WorkGroupSizeIsAppliedOnlyWhenGiven) {
    // The work-group size constants become function constants whose defaults are the given sizes.
    std::regex const defaults("_tmp : ([0-9]+)u;");
    // Returns the defaults in the order in which they appear in the source, which is x, y, z.
    auto defaultSizes = [&](std::string const& msl) {
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(msl.begin(), msl.end(), defaults); it != std::sregex_iterator();
             ++it) {
            found.push_back((*it)[1].str());
        }
        return found;
    };
    std::vector<uint32_t> const words = compileFixture("workgroup.comp");
    MetalShader sized;
    // Three different sizes are used so that swapped axes would show.
    ASSERT_TRUE(mwGfx::spirvToMsl(words, sized, 0, 8, 4, 2));
    EXPECT_EQ(defaultSizes(sized.msl), (std::vector<std::string>{"8", "4", "2"})) << sized.msl;

    MetalShader unsized;
    ASSERT_TRUE(mwGfx::spirvToMsl(words, unsized, 0, 0, 0, 0));
    // Zeros are not written as sizes; the constants keep the default of 1.
    EXPECT_EQ(defaultSizes(unsized.msl), (std::vector<std::string>{"1", "1", "1"})) << unsized.msl;
}

} // namespace
