// Effects created from reflected shaders: set layouts merged over the stages with dynamic bindings, vertex
// inputs as semantics sorted by location, the named effect and the pipeline kind its stages give.

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mwRenderer/src/EffectCreation.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ShaderSourceCompiler.h"
#include "testing/LogCapture.h"

using namespace mwRenderer;
using fakegfx::state;

namespace {

// Turns GLSL snippets into SPIR-V words, reflects them and checks the effects and vertex inputs
// derived from them against a fake graphics layer. The effect tests use the same words twice: a
// ShaderReflection reads the interface, and module() makes the shader module for the matching
// stage slot, so the two have to come from one compile. A failed compile is reported together with
// its source, but does not stop the test, and the words are returned as they are.
std::vector<uint32_t> compile(uint32_t stage, const char* source) {
    std::vector<uint32_t> words;
    EXPECT_TRUE(ShaderUtility::parseToSpirv(static_cast<mwGfx::MwShaderStageFlags>(stage), source, nullptr, 0,
                                            nullptr, 0, nullptr, 0, words, nullptr))
        << source;
    return words;
}

// The inputs are declared in the order 2, 0, 1, so a list sorted by location cannot come from
// declaration order. The names also vary in case and in how the index is attached: texcoord1
// against Color_2.
const char* const c_vertex = R"(#version 450
layout(set = 0, binding = 0) uniform View { mat4 viewProjection; } view;
layout(location = 2) in vec2 texcoord1;
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 Color_2;
layout(location = 0) out vec4 outColor;
void main() {
    outColor = Color_2 + vec4(texcoord1, 0.0, 0.0);
    gl_Position = view.viewProjection * vec4(position, 1.0);
}
)";

// Declares the same View block at set 0, binding 0 as the vertex shader, so the two stages have to
// be merged into one binding. In set 1, binding 2 is declared ahead of binding 1.
const char* const c_fragment = R"(#version 450
layout(set = 0, binding = 0) uniform View { mat4 viewProjection; } view;
layout(set = 1, binding = 2) buffer Lights { vec4 values[]; } lights;
layout(set = 1, binding = 1) uniform sampler2D albedo;
layout(location = 0) in vec4 inColor;
layout(location = 0) out vec4 color;
void main() { color = inColor * texture(albedo, vec2(0.5)) + lights.values[0] + view.viewProjection[0]; }
)";

// The only binding has number 3, so its number and its index in the layout, 0, differ.
const char* const c_compute = R"(#version 450
layout(local_size_x = 4) in;
layout(set = 0, binding = 3) buffer Data { uint values[]; } data;
void main() { data.values[gl_GlobalInvocationID.x] = 1u; }
)";

class EffectCreationTest : public ::testing::Test {
protected:
    // Must stay ahead of the manager: members are built in order, and the manager's initializer
    // already asks the fake for its resource manager. Destruction runs in reverse, so the manager
    // goes while the fake still stands.
    fakegfx::Scope fake;
    RenderResourceManager manager{state().manager()};

    // createShaderModule takes the size in bytes, while ShaderReflection takes a count of words.
    SharedPtr<ShaderModule> module(const std::vector<uint32_t>& words) {
        return manager.createShaderModule("module", words.data(), words.size() * sizeof(uint32_t));
    }
};

TEST_F(EffectCreationTest, VertexAndFragmentEffect) {
    const std::vector<uint32_t> vertexWords = compile(1, c_vertex);
    const std::vector<uint32_t> fragmentWords = compile(16, c_fragment);
    const ShaderReflection vertex(vertexWords.data(), vertexWords.size());
    const ShaderReflection fragment(fragmentWords.data(), fragmentWords.size());
    ShaderReflections reflections;
    // ShaderReflections holds plain pointers, so the reflection objects have to outlive the
    // createEffectFromShaders call.
    reflections.vertex = &vertex;
    reflections.fragment = &fragment;

    ShaderPipelineDefinition definition;
    // The slot is the bit position of the stage flag: vertex is 1 = 1 << 0, so slot 0, and
    // fragment is 16 = 1 << 4, so slot 4.
    definition.stages[0].module = module(vertexWords);
    definition.stages[4].module = module(fragmentWords);

    // Set 1 binding 2 is a storage buffer made dynamic; the same binding number in set 0 stays as it is.
    const DynamicBindingMap dynamic = {{1, {2}}, {0, {2}}};
    SharedPtr<Effect> effect = createEffectFromShaders(manager, definition, reflections, dynamic, "Lit",
                                                       Effect::EFFECT_FLAG_DIRECT_LIGHTING);
    ASSERT_TRUE(effect);
    EXPECT_EQ(manager.getEffectForName("Lit"), effect);
    EXPECT_EQ(effect->getEffectFlags(), 1u);

    ASSERT_EQ(effect->getDescriptorSetCount(), 2u);
    const mwGfx::MwBindingDefinition* bindings = nullptr;
    uint64_t count = 0;
    effect->getDescriptorLayoutDefinition(0, bindings, count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(bindings[0].binding, 0u);
    // The dynamic map's entry for set 0 names binding 2, which neither shader declares there, so
    // binding 0 remains a plain uniform buffer.
    EXPECT_EQ(bindings[0].type, mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER);
    EXPECT_EQ(bindings[0].stages, 17u); // vertex and fragment share the block
    effect->getDescriptorLayoutDefinition(1, bindings, count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(bindings[0].binding, 1u);
    EXPECT_EQ(bindings[0].type, mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER);
    EXPECT_EQ(bindings[0].stages, 16u);
    EXPECT_EQ(bindings[1].binding, 2u);
    EXPECT_EQ(bindings[1].type, mwGfx::MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER);
    EXPECT_NE(effect->getDescriptorSetLayoutHandle(0), nullptr);
    EXPECT_NE(effect->getDescriptorSetLayoutHandle(1), nullptr);

    // Inputs by location, with the semantics their names give.
    const Effect::VertexShaderInput* inputs = nullptr;
    effect->getVertexInputLayout(inputs, count);
    ASSERT_EQ(count, 3u);
    // Each row is semantic, then location. A semantic is index * 65536 + kind: Color_2 gives 2 *
    // 65536 + 4 = 131076, texcoord1 gives 65536 + 5 = 65541, and position has index 0 and kind 0.
    const uint32_t expected[3][2] = {{0, 0}, {2 * 65536 + 4, 1}, {65536 + 5, 2}};
    for (uint64_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(inputs[i].semantic, expected[i][0]);
        EXPECT_EQ(inputs[i].location, expected[i][1]);
    }

    EXPECT_EQ(effect->getShader(mwGfx::MW_SHADER_STAGE_VERTEX), definition.stages[0].module.get());
    EXPECT_EQ(effect->getShader(mwGfx::MW_SHADER_STAGE_FRAGMENT), definition.stages[4].module.get());
    ASSERT_EQ(state().pipelines.size(), 1u);
    // Both stages go into a single pipeline, whose mask is 1 + 16 = 17.
    EXPECT_EQ(state().pipelines[0]->stageMask, 17u);
    EXPECT_NE(effect->getGraphicsShaderPipeline(), nullptr);
    EXPECT_EQ(effect->getComputeShaderPipeline(), nullptr);
}

TEST_F(EffectCreationTest, ComputeOnlyEffectHasNoInputs) {
    const std::vector<uint32_t> words = compile(32, c_compute);
    const ShaderReflection compute(words.data(), words.size());
    ShaderReflections reflections;
    reflections.compute = &compute;
    ShaderPipelineDefinition definition;
    definition.stages[5].module = module(words);

    SharedPtr<Effect> effect = createEffectFromShaders(manager, definition, reflections, {}, "Fill",
                                                       static_cast<Effect::EffectFlags>(0));
    ASSERT_TRUE(effect);
    const Effect::VertexShaderInput* inputs = nullptr;
    // Starts at a value other than 0, so the 0 checked below must have been written by
    // getVertexInputLayout.
    uint64_t count = 7;
    effect->getVertexInputLayout(inputs, count);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(effect->getDescriptorSetCount(), 1u);
    const mwGfx::MwBindingDefinition* bindings = nullptr;
    effect->getDescriptorLayoutDefinition(0, bindings, count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(bindings[0].binding, 3u);
    EXPECT_EQ(bindings[0].stages, 32u);
    EXPECT_EQ(bindings[0].type, mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER);
    EXPECT_NE(effect->getComputeShaderPipeline(), nullptr);
    EXPECT_EQ(effect->getGraphicsShaderPipeline(), nullptr);
}

// Calls deduceVertexShaderInputs directly on a list that already has an entry: it has to append
// one entry for each shader input and leave the existing one in front.
TEST_F(EffectCreationTest, DeducedInputsAreAppendedPerStageInput) {
    const std::vector<uint32_t> words = compile(1, R"(#version 450
layout(location = 3) in vec4 inPosition;
layout(location = 5) in vec3 tangent;
void main() { gl_Position = inPosition + vec4(tangent, 0.0); }
)");
    const ShaderReflection vertex(words.data(), words.size());
    // Semantic 7 at location 9 matches neither shader input, so the old entry cannot be mistaken
    // for a deduced one.
    std::vector<Effect::VertexShaderInput> inputs = {{7, 9}};
    LogCapture log;
    deduceVertexShaderInputs(vertex, inputs);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].semantic, 7u); // kept
    // Appended entries are told apart by location, so the test does not depend on the order in
    // which reflection lists them.
    for (size_t i = 1; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        if (inputs[i].location == 3) {
            // A name outside the semantic table matches no mesh attribute.
            EXPECT_EQ(inputs[i].semantic, c_invalidAttributeSemantic);
        } else {
            EXPECT_EQ(inputs[i].location, 5u);
            EXPECT_EQ(inputs[i].semantic, 2u);
        }
    }
    // The unknown name is reported, yet its entry is still appended, which is why the list has
    // three elements and not two.
    EXPECT_TRUE(log.contains("Vertex shader input 'inPosition' is not valid!", "[FATAL ERROR] "));
}

} // namespace
