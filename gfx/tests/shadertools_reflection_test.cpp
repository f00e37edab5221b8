/*
 * Checks what MwShaderReflection reads out of SPIR-V: the stage, the stage inputs and outputs,
 * block members, images, samplers and push constants. Its constructor fills per-kind lists in data
 * and from them come the flat allBindings list, the bindings grouped by descriptor set and the
 * binding definitions, so several tests compare these views with each other. The free functions
 * for stages, offsets and variable types are also tested on their own with small tables. The final
 * test edits compiled words by hand to reach array sizes that would overflow a product.
 */
#include "gfx/shadertools/ShaderReflection.h"

#include "shadertools_fixtures.h"

#include <spirv_cross/spirv_common.hpp>

#include <gtest/gtest.h>

using namespace mwGfx::mwShaderTools;
using namespace shadertools_test;

namespace mwGfx::mwShaderTools {
// Without these printers a mismatch would be shown as bytes. They print the fields in the order
// used by the brace lists below, which makes the two easy to compare.
void PrintTo(BasicReflection const& r, std::ostream* os) {
    *os << "{set " << r.set << ", binding " << r.binding << ", array " << r.arraySize << ", kind " << r.kind
        << ", access " << r.access << ", \"" << r.name << "\"}";
}
void PrintTo(StructMemberReflection const& m, std::ostream* os) {
    *os << "{offset " << m.offset << ", stride " << m.arrayStride << ", array " << m.arraySize
        << ", matrix stride " << m.matrixStride << ", \"" << m.name << "\", type " << m.type << "}";
}
void PrintTo(DescriptorSetBindings const& d, std::ostream* os) {
    *os << "{set " << d.set << ", bindings " << testing::PrintToString(d.bindings) << "}";
}
} // namespace mwGfx::mwShaderTools

namespace {

// Returns a pointer into the list, so it is valid only as long as the list exists and is not
// changed. Null means that the name was not found, and callers assert on that before reading.
BasicReflection const* findRecord(std::vector<BasicReflection> const& list, std::string const& name) {
    for (auto const& r : list) {
        if (r.name == name) {
            return &r;
        }
    }
    return nullptr;
}

// The words are destroyed when this function returns, so the reflection must not depend on them
// afterwards.
MwShaderReflection reflectFixture(char const* name) {
    std::vector<uint32_t> const words = compileFixture(name);
    return MwShaderReflection(words.data(), words.size());
}

// Looking variables up by name keeps the tests independent of the order in which the compiler
// lists them.
StageIOReflection const* findVariable(std::vector<StageIOReflection> const& list, std::string const& name) {
    for (auto const& v : list) {
        if (v.name == name) {
            return &v;
        }
    }
    return nullptr;
}

TEST(ShaderReflection, StageComesFromTheEntryPoint) {
    EXPECT_EQ(reflectFixture("reflect_vertex.vert").stage, 1u);
    EXPECT_EQ(reflectFixture("no_resources.frag").stage, 16u);
    EXPECT_EQ(reflectFixture("reflect_compute.comp").stage, 32u);

    // Models 0 to 5 map to a single bit, 1 shifted left by the model, so 4 gives 16. Any other
    // model tried here, 6 and 5313, falls back to 1, which is also the result for model 0.
    struct {
        uint32_t model;
        uint32_t stage;
    } const table[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 1}, {5313, 1}};
    for (auto const& row : table) {
        EXPECT_EQ(getCorrespondingShaderStageFromExecutionModel(row.model), row.stage) << row.model;
    }
}

TEST(ShaderReflection, VertexInputsArePackedByLocation) {
    MwShaderReflection const r = reflectFixture("reflect_vertex.vert");
    ASSERT_EQ(r.data.stageInputs.size(), 4u);
    struct {
        char const* name;
        uint32_t location;
        uint32_t baseType;
        uint32_t vectorSize;
        uint64_t size;
        uint64_t offset;
    } const expected[] = {
        {"position", 0, 13, 3, 12, 0},
        {"texcoord", 1, 13, 2, 8, 12},
        // Unsigned integers get no size, so later offsets do not grow by them.
        {"boneindex", 2, 8, 4, 0, 20},
        {"color", 3, 13, 4, 16, 20},
    };
    // The offsets are running sums of the sizes at lower locations: 12 after position, 12 + 8 = 20
    // after texcoord, and still 20 for color because boneindex adds 0.
    for (auto const& e : expected) {
        StageIOReflection const* v = findVariable(r.data.stageInputs, e.name);
        ASSERT_NE(v, nullptr) << e.name;
        EXPECT_EQ(v->location, e.location) << e.name;
        EXPECT_EQ(v->baseType, e.baseType) << e.name;
        EXPECT_EQ(v->vectorSize, e.vectorSize) << e.name;
        EXPECT_EQ(v->componentWidth, 32u) << e.name;
        EXPECT_EQ(v->columnCount, 1u) << e.name;
        EXPECT_EQ(v->size, e.size) << e.name;
        EXPECT_EQ(v->offset, e.offset) << e.name;
    }

    // Built-in outputs (gl_Position) are not stage outputs.
    ASSERT_EQ(r.data.stageOutputs.size(), 2u);
    StageIOReflection const* color = findVariable(r.data.stageOutputs, "outColor");
    ASSERT_NE(color, nullptr);
    // Outputs are packed in the same way, so the other output accounts for the 8 bytes ahead of
    // this one.
    EXPECT_EQ(color->offset, 8u);
}

TEST(ShaderReflection, CalculateAttributeOffsetsUsesTheLastSizeOfALocation) {
    // The list is deliberately out of order and has gaps. Location 0 counts 8 bytes, location 2
    // starts at 8 and adds 16, and location 5 starts at 24. The missing locations add nothing, and
    // both entries at location 0 share offset 0.
    std::vector<StageIOReflection> list(4);
    list[0].location = 2;
    list[0].size = 16;
    list[1].location = 0;
    list[1].size = 4;
    list[2].location = 0;
    list[2].size = 8; // replaces the size 4 of location 0
    list[3].location = 5;
    list[3].size = 12;
    calculateAttributeOffsets(list);
    EXPECT_EQ(list[0].offset, 8u);
    EXPECT_EQ(list[1].offset, 0u);
    EXPECT_EQ(list[2].offset, 0u);
    EXPECT_EQ(list[3].offset, 24u);
}

TEST(ShaderReflection, UniformBlockMembers) {
    MwShaderReflection const r = reflectFixture("reflect_vertex.vert");
    ASSERT_EQ(r.data.uniformBlocks.size(), 1u);
    // This refers into r, which therefore has to stay alive for the rest of the test.
    BufferReflection const& block = r.data.uniformBlocks[0];
    EXPECT_EQ(block.basic.name, "Transforms"); // a block is named by its type
    EXPECT_EQ(block.basic.set, 0u);
    EXPECT_EQ(block.basic.binding, 0u);
    EXPECT_EQ(block.basic.arraySize, 1u);
    EXPECT_EQ(block.basic.kind, 4u);
    EXPECT_EQ(block.basic.access, 0u);
    // Only the presence of the fallback names is checked, because their spelling depends on ids
    // chosen during compilation.
    EXPECT_FALSE(block.fallbackName.empty());
    EXPECT_FALSE(block.blockFallbackName.empty());

    // std140: mat4 at 0, float[4] (stride 16) at 64, vec3 at 128, float at 140, mat3 (3 columns of 16)
    // at 144, ivec2 at 192, bool at 200, uint at 204.
    EXPECT_EQ(block.declaredSize, 208u);
    // Each row gives offset, array stride, array size, matrix stride, name and type. A member that
    // is not an array has size 1 and stride 0. The array "weights" takes 4 x 16 = 64 bytes, which
    // puts "tint" at 128; "tint" uses 12 bytes, so "scale" fits right behind it at 140.
    std::vector<StructMemberReflection> const expected = {
        {0, 0, 1, 16, "world", VARIABLE_TYPE_MAT4},
        {64, 16, 4, 0, "weights", VARIABLE_TYPE_FLOAT},
        {128, 0, 1, 0, "tint", VARIABLE_TYPE_VEC3},
        {140, 0, 1, 0, "scale", VARIABLE_TYPE_FLOAT},
        {144, 0, 1, 16, "normalMatrix", VARIABLE_TYPE_MAT3},
        {192, 0, 1, 0, "counts", VARIABLE_TYPE_IVEC2},
        // A bool in a block is stored as a 32-bit unsigned integer.
        {200, 0, 1, 0, "flag", VARIABLE_TYPE_UNKNOWN},
        {204, 0, 1, 0, "mask", VARIABLE_TYPE_UNKNOWN},
    };
    ASSERT_EQ(block.members.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(block.members[i], expected[i]) << block.members[i].name;
    }
}

TEST(ShaderReflection, ImagesSamplersAndAccess) {
    MwShaderReflection const r = reflectFixture("reflect_images.frag");
    ASSERT_EQ(r.data.combinedImageSamplers.size(), 2u);
    // The rows give set, binding, array size, kind, access and name. Binding 2 comes before
    // binding 0, so the list is not sorted by binding.
    EXPECT_EQ(r.data.combinedImageSamplers[0], (BasicReflection{0, 2, 1, 0, 3, "first"}));
    EXPECT_EQ(r.data.combinedImageSamplers[1], (BasicReflection{0, 0, 4, 0, 3, "second"}));

    // Access from NonWritable / NonReadable.
    ASSERT_EQ(r.data.storageImages.size(), 3u);
    // Access is a pair of bits, 1 for reading and 2 for writing. An image that may do both has 3,
    // and each qualifier takes one bit away.
    struct {
        char const* name;
        uint32_t binding;
        uint32_t access;
    } const storage[] = {{"writeImage", 0, 2}, {"readImage", 1, 1}, {"readWriteImage", 2, 3}};
    for (auto const& e : storage) {
        BasicReflection const* record = findRecord(r.data.storageImages, e.name);
        ASSERT_NE(record, nullptr) << e.name;
        EXPECT_EQ(*record, (BasicReflection{1, e.binding, 1, 7, e.access, e.name}));
    }

    ASSERT_EQ(r.data.sampledImages.size(), 1u);
    EXPECT_EQ(r.data.sampledImages[0], (BasicReflection{2, 0, 1, 2, 3, "plainTexture"}));
    ASSERT_EQ(r.data.samplers.size(), 1u);
    EXPECT_EQ(r.data.samplers[0], (BasicReflection{2, 1, 1, 1, 3, "plainSampler"}));

    // All bindings: combined, storage images, sampled images, samplers, each kind in reflection order.
    std::vector<BasicReflection> expectedAll = r.data.combinedImageSamplers;
    expectedAll.insert(expectedAll.end(), r.data.storageImages.begin(), r.data.storageImages.end());
    expectedAll.push_back(r.data.sampledImages[0]);
    expectedAll.push_back(r.data.samplers[0]);
    // The order matters because descriptorSets and bindingDefinitions both follow it.
    EXPECT_EQ(r.allBindings, expectedAll);

    // Sets in first-use order, bindings in the order of the all-bindings list, repeats kept.
    std::vector<DescriptorSetBindings> const sets = {
        {0, {2, 0}},
        {1,
         {r.data.storageImages[0].binding, r.data.storageImages[1].binding, r.data.storageImages[2].binding}},
        {2, {0, 1}}};
    // The bindings expected for set 1 are taken from the reflected list itself, since the order of
    // the three storage images is not fixed by this test.
    EXPECT_EQ(r.descriptorSets, sets);

    uint64_t const readIndex = r.getBasicReflectionIndex("readImage");
    // The list size is the answer for a name that is not found, so an index must be compared with
    // it before use. Matching is case-sensitive, and an empty name matches nothing here.
    ASSERT_LT(readIndex, r.allBindings.size());
    EXPECT_EQ(r.allBindings[readIndex].name, "readImage");
    EXPECT_EQ(r.getBasicReflectionIndex("first"), 0u);
    EXPECT_EQ(r.getBasicReflectionIndex("readimage"), r.allBindings.size());
    EXPECT_EQ(r.getBasicReflectionIndex(""), r.allBindings.size());

    // Binding definitions follow the records; storage images are always write, whatever their own access.
    ASSERT_EQ(r.bindingDefinitions.size(), r.allBindings.size());
    // These follow the flat list: two combined image-samplers, three storage images, one sampled
    // image and one sampler. The values differ from those in the records, where a sampled image
    // has access 3 and "readImage" has 1.
    uint32_t const definitionAccess[] = {1, 1, 2, 2, 2, 1, 1};
    for (size_t i = 0; i < r.allBindings.size(); ++i) {
        EXPECT_EQ(r.bindingDefinitions[i].type, r.allBindings[i].kind) << i;
        EXPECT_EQ(r.bindingDefinitions[i].stages, 16u) << i;
        EXPECT_EQ(r.bindingDefinitions[i].descriptorCount, r.allBindings[i].arraySize) << i;
        EXPECT_EQ(r.bindingDefinitions[i].binding, r.allBindings[i].binding) << i;
        EXPECT_EQ(r.bindingDefinitions[i].access, definitionAccess[i]) << i;
    }
}

TEST(ShaderReflection, StorageBlocksAndPushConstants) {
    MwShaderReflection const r = reflectFixture("reflect_compute.comp");
    ASSERT_EQ(r.data.storageBlocks.size(), 1u);
    BufferReflection const& block = r.data.storageBlocks[0];
    EXPECT_EQ(block.basic, (BasicReflection{0, 1, 1, 5, 0, "Particles"}));
    EXPECT_EQ(block.declaredSize, 0u); // a runtime array only
    ASSERT_EQ(block.members.size(), 1u);
    // A runtime array has no known length and is reported with array size 0, but its stride of 16
    // is still given.
    EXPECT_EQ(block.members[0], (StructMemberReflection{0, 16, 0, 0, "positions", VARIABLE_TYPE_VEC4}));

    ASSERT_EQ(r.data.pushConstants.size(), 1u);
    PushConstantReflection const& push = r.data.pushConstants[0];
    EXPECT_EQ(push.name, "push");
    EXPECT_EQ(push.reserved, 0u);
    // Only the members the shader uses are active.
    std::vector<BufferRangeReflection> const ranges = {{0, 0, 4}, {2, 8, 4}};
    // A range holds member index, offset and size. Members 0 and 2 appear with 4 bytes each at
    // offsets 0 and 8; member 1 is left out, so an index here is not a position in the list.
    EXPECT_EQ(push.ranges, ranges);

    // The push constant gets no binding definition, which leaves the storage block alone in the
    // list.
    ASSERT_EQ(r.bindingDefinitions.size(), 1u);
    EXPECT_EQ(r.bindingDefinitions[0].type, 5u);
    EXPECT_EQ(r.bindingDefinitions[0].stages, 32u);
    // The definition says 2 although the block's own record has access 0.
    EXPECT_EQ(r.bindingDefinitions[0].access, 2u);
    EXPECT_EQ(r.bindingDefinitions[0].binding, 1u);
    EXPECT_TRUE(r.data.stageInputs.empty());
}

TEST(ShaderReflection, CopiesAreDeep) {
    MwShaderReflection const original = reflectFixture("reflect_images.frag");
    MwShaderReflection copy(original);
    // One edit changes a string inside an element and the other empties a nested list, so sharing
    // at either level would show in the original.
    copy.allBindings[0].name = "changed";
    copy.data.storageImages.clear();
    EXPECT_EQ(original.allBindings[0].name, "first");
    EXPECT_EQ(original.data.storageImages.size(), 3u);
}

TEST(ShaderReflection, MalformedModuleIsLoggedAndLeavesAnEmptyReflection) {
    // The first five words form a plausible header with the right magic number. The next word
    // claims an instruction of 65535 words when only two remain, so reading has to stop there.
    uint32_t const garbage[] = {0x07230203u, 0x00010000u, 0, 100, 0, 0xFFFFFFFFu, 42};
    LogCapture log;
    MwShaderReflection const r(garbage, std::size(garbage));
    EXPECT_NE(log.text().find("Shader reflection failed"), std::string::npos) << log.text();
    // 0 is not among the results of the stage mapping above, so it marks a reflection that was
    // never filled.
    EXPECT_EQ(r.stage, 0u);
    EXPECT_TRUE(r.allBindings.empty());
    EXPECT_TRUE(r.bindingDefinitions.empty());
}

TEST(ShaderReflectionTypes, VariableTypeSizeAndFinalType) {
    // Sets only the three fields that these rows vary and leaves the others at their defaults.
    auto type = [](spirv_cross::SPIRType::BaseType base, uint32_t vecsize, uint32_t columns) {
        spirv_cross::SPIRType t;
        t.basetype = base;
        t.vecsize = vecsize;
        t.columns = columns;
        return t;
    };
    using B = spirv_cross::SPIRType;
    // For matrices the column count picks the type: 4 rows by 2 columns still gives MAT2. Unsigned
    // and double types have no match and give UNKNOWN.
    struct {
        spirv_cross::SPIRType type;
        VariableType expected;
    } const types[] = {
        {type(B::Boolean, 1, 1), VARIABLE_TYPE_BOOL}, {type(B::Boolean, 3, 1), VARIABLE_TYPE_BVEC3},
        {type(B::Int, 1, 1), VARIABLE_TYPE_INT},      {type(B::Int, 4, 1), VARIABLE_TYPE_IVEC4},
        {type(B::Float, 1, 1), VARIABLE_TYPE_FLOAT},  {type(B::Float, 2, 1), VARIABLE_TYPE_VEC2},
        {type(B::Float, 4, 2), VARIABLE_TYPE_MAT2},   {type(B::Float, 3, 3), VARIABLE_TYPE_MAT3},
        {type(B::Float, 4, 4), VARIABLE_TYPE_MAT4},   {type(B::Struct, 1, 1), VARIABLE_TYPE_STRUCT},
        {type(B::UInt, 2, 1), VARIABLE_TYPE_UNKNOWN}, {type(B::Double, 1, 1), VARIABLE_TYPE_UNKNOWN},
    };
    for (auto const& row : types) {
        EXPECT_EQ(getVariableType(row.type), row.expected) << row.type.basetype << " " << row.type.vecsize;
    }

    // The result is the size of one element times the count, so type 13 with count 3 gives 12 x 3
    // = 36. Types 17 and 18 give 0 whatever the count.
    struct {
        uint32_t type, count, size;
    } const sizes[] = {{0, 3, 3},   {3, 2, 2},   {4, 2, 8},  {11, 1, 4}, {12, 2, 16},
                       {13, 3, 36}, {14, 1, 16}, {17, 5, 0}, {18, 5, 0}};
    for (auto const& row : sizes) {
        EXPECT_EQ(getVariableTypeSize(row.type, row.count), row.size) << row.type << " x " << row.count;
    }

    // A count moves a base type along to its wider relative: 8 with 3 becomes 10, and 12 with 4
    // becomes 14. A count of 1 or 5 leaves type 8 as it is, and type 9 is not widened at all.
    struct {
        uint32_t type, count, result;
    } const finals[] = {{8, 3, 10},  {8, 1, 8},   {8, 5, 8},   {0, 4, 3}, {4, 2, 5},
                        {12, 4, 14}, {12, 3, 13}, {12, 2, 12}, {9, 3, 9}};
    for (auto const& row : finals) {
        EXPECT_EQ(getFinalType(row.type, row.count), row.result) << row.type << ", " << row.count;
    }
}

} // namespace

// Nested input arrays take the product of their sizes in locations. Four sizes of 65536 multiply to 2^64,
// which wraps a 64-bit product to 0: the input must still count as more locations than any stage has.
TEST(ShaderReflection, NestedInputArraySizesDoNotWrapToFewLocations) {
    std::vector<uint32_t> words = compileSource(EShLangVertex, R"(#version 450
layout(location = 0) in vec4 many[2][2][2][2];
void main() { gl_Position = many[1][1][1][1]; }
)");
    ASSERT_FALSE(words.empty());
    std::vector<uint32_t> locations;
    ASSERT_TRUE(reflectInputLocations(words.data(), words.size(), locations));
    // Each vec4 takes one location, so 2 x 2 x 2 x 2 elements give 16. This confirms the normal
    // product before the sizes are changed.
    EXPECT_EQ(locations.size(), 16u);

    // Every OpConstant of value 2 is an array size here (the indices are 1): make each 65536.
    constexpr uint32_t kOpConstant = 43;
    uint32_t patched = 0;
    // The walk starts behind the five-word header. The upper half of an instruction's first word
    // is its length in words and the lower half its opcode. An OpConstant of four words holds its
    // value in the last one, at + 3.
    for (size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xFFFF) == kOpConstant && (words[at] >> 16) == 4 && words[at + 3] == 2) {
            words[at + 3] = 65536;
            ++patched;
        }
        // A length of 0 would keep the loop on the same word forever, so it is caught before the
        // step is taken.
        ASSERT_NE(words[at] >> 16, 0u);
    }
    // One match is enough, because all four dimensions can refer to the same constant.
    ASSERT_GE(patched, 1u);
    ASSERT_TRUE(reflectInputLocations(words.data(), words.size(), locations));
    // A product wrapped to 0 would fall far below this bound, and so would the 16 entries left
    // from the first call.
    EXPECT_GT(locations.size(), 64u);
}
