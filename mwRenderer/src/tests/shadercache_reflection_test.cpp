// The renderer's reflection wrapper: vertex-input semantics, attribute formats, binding lists, the merge of
// an effect's bindings into set layouts, and the round trip through a reflection file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "mwRenderer/src/ShaderReflectionWrapper.h"
#include "mwRenderer/src/ShaderSourceCompiler.h"
#include "testing/LogCapture.h"

using mwRenderer::ShaderReflection;

namespace {

// Compiles GLSL text without definitions, extensions or include folders and reflects the words
// that come out. The stage is the raw flag value: 1 vertex, 16 fragment, 32 compute. ASSERT macros
// need a void function, so a failed compile is recorded with its source and the test runs on. The
// words end with this call, so the tests rely on the result keeping no pointer into them.
ShaderReflection reflect(uint32_t stage, const std::string& source) {
    std::vector<uint32_t> words;
    const bool ok =
        mwRenderer::ShaderUtility::parseToSpirv(static_cast<mwGfx::MwShaderStageFlags>(stage), source.c_str(),
                                                nullptr, 0, nullptr, 0, nullptr, 0, words, nullptr);
    EXPECT_TRUE(ok) << source;
    return ShaderReflection(words.data(), words.size());
}

TEST(ShaderReflectionWrapper, InputNamesGiveSemanticTypeAndIndex) {
    struct Case {
        const char* name;
        uint32_t semantic;
    };
    // The type sits in the low 16 bits and the index above it: texcoord1 is 1 * 65536 + 5 = 65541.
    // Case does not matter, underscores between name and digits are skipped, and a name without
    // digits has index 0. Only 8 bits of the index survive, so texcoord300 becomes 300 - 256 = 44.
    const Case cases[] = {
        {"position", 0},
        {"normal", 1},
        {"tangent", 2},
        {"bitangent", 3},
        {"color", 4},
        {"texcoord", 5},
        {"boneindex", 6},
        {"boneweight", 7},
        {"texcoord1", 1 * 65536 + 5},
        {"Color_2", 2 * 65536 + 4},
        {"BONEWEIGHT__3", 3 * 65536 + 7},
        {"normal_", 1},
        {"texcoord300", 44 * 65536 + 5},
        // Far more digits than any integer holds: still the low 8 bits of the value (99999999999 % 256).
        {"texcoord99999999999", 255 * 65536 + 5},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(mwRenderer::semanticForInputName(test.name), test.semantic);
    }
}

TEST(ShaderReflectionWrapper, InputNamesOutsideTheTableAreLoggedAsFatal) {
    // The whole name has to match: position2x fails on the letter after its digit, and _position
    // because underscores are skipped only behind the name. The empty name is refused as well.
    for (const char* name : {"inPosition", "uv", "position2x", "", "_position"}) {
        SCOPED_TRACE(name);
        // Has to exist before the call below, which writes the message it is asked about.
        LogCapture log;
        EXPECT_EQ(mwRenderer::semanticForInputName(name), mwRenderer::c_invalidAttributeSemantic);
        EXPECT_TRUE(
            log.contains(std::string("Vertex shader input '") + name + "' is not valid!", "[FATAL ERROR] "));
    }
}

TEST(ShaderReflectionWrapper, ConvertToMwFormat) {
    struct Case {
        uint32_t baseType, width, components, format;
    };
    // Within a supported base type and width the formats follow each other by component count:
    // type 13 with 32 bits starts at 50, so 3 components give 50 + 3 - 1 = 52. Unsupported
    // combinations give 94, and so do component counts of 0 and 5.
    const Case cases[] = {
        {4, 8, 1, 8},    {4, 8, 4, 11},   {6, 16, 1, 30},  {6, 16, 4, 33},  {8, 32, 1, 42},  {8, 32, 4, 45},
        {12, 16, 1, 38}, {12, 16, 4, 41}, {13, 32, 1, 50}, {13, 32, 3, 52}, {13, 32, 4, 53}, {7, 32, 2, 94},
        {2, 1, 1, 94},   {14, 64, 2, 94}, {13, 32, 5, 94}, {13, 32, 0, 94},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.baseType << " x" << test.components);
        EXPECT_EQ(mwRenderer::convertToMwFormat(test.baseType, test.width, test.components), test.format);
    }
}

TEST(ShaderReflectionWrapper, VertexInputsOfACompiledShader) {
    // Declared in the order of locations 0, 2, 1, so that offsets counted in declaration order
    // would show: Color_2 would then start at 12 + 8 = 20 instead of 12.
    const ShaderReflection vertex = reflect(1, R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 2) in vec2 texcoord1;
layout(location = 1) in vec4 Color_2;
void main() { gl_Position = vec4(position, 1.0) + Color_2 + vec4(texcoord1, 0.0, 0.0); }
)");
    EXPECT_EQ(vertex.getShaderStage(), mwGfx::MW_SHADER_STAGE_VERTEX);
    ASSERT_EQ(vertex.getVertexShaderInputCount(), 3u);
    struct Expected {
        uint32_t semantic, vectorSize;
        uint64_t size, offset;
    };
    // By location: position 0 (12 bytes), Color_2 1 (16 bytes), texcoord1 2 (8 bytes).
    const std::map<std::string, Expected> expected = {
        {"position", {0, 3, 12, 0}},
        {"Color_2", {2 * 65536 + 4, 4, 16, 12}},
        {"texcoord1", {65536 + 5, 2, 8, 28}},
    };
    // Looks each input up by its name, so the order in which the reflection lists them is left
    // open.
    for (uint64_t i = 0; i < vertex.getVertexShaderInputCount(); ++i) {
        const mwRenderer::VertexShaderInputReflection input = vertex.getVertexShaderInput(i);
        SCOPED_TRACE(input.name);
        // Stops the test on an unexpected name, for which at() below would throw.
        ASSERT_EQ(expected.count(input.name), 1u);
        const Expected& e = expected.at(input.name);
        EXPECT_EQ(input.semantic, e.semantic);
        EXPECT_EQ(input.vectorSize, e.vectorSize);
        EXPECT_EQ(input.componentBytes, 4u);
        EXPECT_EQ(input.baseType, 13u);
        // 94 holds for all three vector sizes here, although convertToMwFormat answers 52 for base
        // type 13 with 32 bits and 3 components.
        EXPECT_EQ(input.format, 94u);
        EXPECT_EQ(input.size, e.size);
        EXPECT_EQ(input.offset, e.offset);
    }
}

// Shares the block at set 0, binding 0 with the fragment shader below and adds binding 1 to set 2.
// Neither shader uses set 1, which leaves the gap that the merge tests look for.
const char* const c_vertexWithBlock = R"(#version 450
layout(set = 0, binding = 0) uniform View { mat4 viewProjection; } view;
layout(set = 2, binding = 1) uniform Object { mat4 world; } object;
layout(location = 0) in vec3 position;
void main() { gl_Position = view.viewProjection * object.world * vec4(position, 1.0); }
)";

// Uses bindings 0 and 3 of set 2, around the vertex shader's 1, so the merged set holds 0, 1 and 3
// and a binding's number differs from its place in the list.
const char* const c_fragmentWithBlock = R"(#version 450
layout(set = 0, binding = 0) uniform View { mat4 viewProjection; } view;
layout(set = 2, binding = 0) uniform sampler2D albedo;
layout(set = 2, binding = 3) buffer Lights { vec4 values[]; } lights;
layout(location = 0) out vec4 color;
void main() { color = view.viewProjection[0] + texture(albedo, vec2(0.5)) + lights.values[0]; }
)";

TEST(ShaderReflectionWrapper, BindingListAndLookupByName) {
    const ShaderReflection fragment = reflect(16, c_fragmentWithBlock);
    ASSERT_EQ(fragment.getBindingReflectionCount(), 3u);
    const uint64_t albedo = fragment.getBindingReflectionIndex("albedo");
    // An unknown name gives the binding count, here 3, so this also proves that the name was found
    // before the index is used.
    ASSERT_LT(albedo, 3u);
    const mwRenderer::BindingReflection binding = fragment.getBindingReflection(albedo);
    EXPECT_EQ(binding.name, "albedo");
    EXPECT_EQ(binding.set, 2u);
    EXPECT_EQ(binding.binding, 0u);
    EXPECT_EQ(binding.arraySize, 1u);
    EXPECT_EQ(binding.kind, mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER);
    EXPECT_EQ(fragment.getBindingReflectionIndex("no such binding"), fragment.getBindingReflectionCount());
}

// Searches by binding number because the lists have no entries for unused numbers. The result
// points into the given vector and is good only while that vector is unchanged; null means the set
// has no such binding.
const mwGfx::MwBindingDefinition* find(const std::vector<mwGfx::MwBindingDefinition>& set, uint32_t binding) {
    const auto it = std::find_if(set.begin(), set.end(), [binding](const mwGfx::MwBindingDefinition& d) {
        return d.binding == binding;
    });
    return it == set.end() ? nullptr : &*it;
}

TEST(ShaderReflectionWrapper, StagesMergeIntoSetLayouts) {
    const ShaderReflection vertex = reflect(1, c_vertexWithBlock);
    const ShaderReflection fragment = reflect(16, c_fragmentWithBlock);
    // Holds plain pointers, so the stage reflections must live until the layouts are deduced.
    // Stages that the effect lacks are simply not set.
    mwRenderer::ShaderReflections reflections;
    reflections.vertex = &vertex;
    reflections.fragment = &fragment;

    std::vector<uint64_t> counts;
    std::vector<std::vector<mwGfx::MwBindingDefinition>> sets;
    std::vector<const mwGfx::MwBindingDefinition*> pointers;
    mwRenderer::deduceDescriptorSetLayoutsFromEffectShaders(reflections, {}, counts, sets, pointers);

    // Sets 0 and 2 are used, set 1 is not.
    ASSERT_EQ(counts, (std::vector<uint64_t>{1, 0, 3}));
    // The outputs are indexed by set number up to the highest one used, so sets 0 and 2 give three
    // entries.
    ASSERT_EQ(sets.size(), 3u);
    ASSERT_EQ(pointers.size(), 3u);
    // The pointers lead into the storage of sets and are null for an empty set. Changing or
    // dropping sets afterwards would leave them dangling.
    EXPECT_EQ(pointers[0], sets[0].data());
    EXPECT_EQ(pointers[1], nullptr);
    EXPECT_EQ(pointers[2], sets[2].data());

    const mwGfx::MwBindingDefinition& view = sets[0][0];
    EXPECT_EQ(view.binding, 0u);
    // The block appears in both stages but is listed once, with the stage flags joined: 1 | 16 =
    // 17.
    EXPECT_EQ(view.stages, 17u); // vertex and fragment
    EXPECT_EQ(view.type, mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER);
    EXPECT_EQ(view.descriptorCount, 1u);

    ASSERT_NE(find(sets[2], 1), nullptr);
    EXPECT_EQ(find(sets[2], 1)->stages, 1u);
    ASSERT_NE(find(sets[2], 0), nullptr);
    EXPECT_EQ(find(sets[2], 0)->type, mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER);
    EXPECT_EQ(find(sets[2], 0)->stages, 16u);
    ASSERT_NE(find(sets[2], 3), nullptr);
    EXPECT_EQ(find(sets[2], 3)->type, mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER);
}

TEST(ShaderReflectionWrapper, ListedBindingsBecomeDynamicInTheirSetOnly) {
    const ShaderReflection vertex = reflect(1, c_vertexWithBlock);
    const ShaderReflection fragment = reflect(16, c_fragmentWithBlock);
    mwRenderer::ShaderReflections reflections;
    reflections.vertex = &vertex;
    reflections.fragment = &fragment;

    // Set 2: the uniform buffer at 1 and the storage buffer at 3; set 1 has nothing to change.
    const mwRenderer::DynamicBindingMap dynamic = {{2, {1, 3}}, {1, {0}}};
    std::vector<uint64_t> counts;
    std::vector<std::vector<mwGfx::MwBindingDefinition>> sets;
    std::vector<const mwGfx::MwBindingDefinition*> pointers;
    mwRenderer::deduceDescriptorSetLayoutsFromEffectShaders(reflections, dynamic, counts, sets, pointers);
    ASSERT_EQ(sets.size(), 3u);
    // Binding 0 is listed for set 1 only, so binding 0 of set 0 keeps its type, and so does the
    // sampler at binding 0 of set 2.
    EXPECT_EQ(sets[0][0].type, mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER);
    EXPECT_EQ(find(sets[2], 1)->type, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER);
    EXPECT_EQ(find(sets[2], 3)->type, mwGfx::MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER);
    EXPECT_EQ(find(sets[2], 0)->type, mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER);
}

TEST(ShaderReflectionWrapper, ComputeOnlyEffectHasOneSetAndNoVertexInputs) {
    const ShaderReflection compute = reflect(32, R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 2) buffer Data { uint values[]; } data;
void main() { data.values[0] = 1u; }
)");
    EXPECT_EQ(compute.getVertexShaderInputCount(), 0u);
    mwRenderer::ShaderReflections reflections;
    reflections.compute = &compute;
    std::vector<uint64_t> counts;
    std::vector<std::vector<mwGfx::MwBindingDefinition>> sets;
    std::vector<const mwGfx::MwBindingDefinition*> pointers;
    mwRenderer::deduceDescriptorSetLayoutsFromEffectShaders(reflections, {}, counts, sets, pointers);
    ASSERT_EQ(counts, std::vector<uint64_t>{1});
    // The only binding has number 2 but stands at index 0: the list is packed, not indexed by
    // binding number.
    EXPECT_EQ(sets[0][0].stages, 32u);
    EXPECT_EQ(sets[0][0].binding, 2u);
}

TEST(ShaderReflectionWrapper, FileRoundTripAndRefusedFiles) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that share the temporary folder apart.
    const fs::path dir = fs::temp_directory_path() / ("mw_reflection_wrapper_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "frag.reflection").string();

    const ShaderReflection fragment = reflect(16, c_fragmentWithBlock);
    ASSERT_TRUE(fragment.serialize(path));
    ShaderReflection loaded;
    ASSERT_TRUE(loaded.deserialize(path));
    EXPECT_EQ(loaded.getReflection().data, fragment.getReflection().data);
    EXPECT_EQ(loaded.getReflection().allBindings, fragment.getReflection().allBindings);
    EXPECT_EQ(loaded.getReflection().descriptorSets, fragment.getReflection().descriptorSets);
    EXPECT_EQ(loaded.getShaderStage(), mwGfx::MW_SHADER_STAGE_FRAGMENT);

    ShaderReflection untouched;
    EXPECT_FALSE(untouched.deserialize((dir / "missing").string()));
    // Cuts the end off a file that loaded a moment ago, so the missing 3 bytes are the only reason
    // to refuse it.
    fs::resize_file(path, fs::file_size(path) - 3);
    EXPECT_FALSE(untouched.deserialize(path));
    // Neither the absent file nor the shortened one may leave bindings behind in the object.
    EXPECT_EQ(untouched.getBindingReflectionCount(), 0u);
    // Serializing does not create parent folders; it reports failure.
    EXPECT_FALSE(fragment.serialize((dir / "no/such/folder/file").string()));
    fs::remove_all(dir);
}

} // namespace
