// Shader pipelines on the device: GLSL compiled to SPIR-V, translated with collapsed bindings, and
// libraries whose binding tables place every descriptor at its collapsed Metal index; failures give no
// pipeline and a log line naming the stage.

#include "gfx/ShaderPipeline.h"

#include "node_test_support.h"

#include <algorithm>
#include <tuple>

namespace {

using namespace mwGfx;
using gfxtest::LogCapture;
using nodetest::compileGlsl;
using nodetest::NodeGpuTest;
using Kind = mtl::DescriptorKind;

// The buffers are declared as (0, 0), (1, 0), (0, 2), so indices handed out in declaration order
// would differ from the sorted ones the test expects.
const char* const kVertex = R"(#version 450
layout(set = 0, binding = 0) uniform A { vec4 a; } ua;
layout(set = 1, binding = 0) uniform B { vec4 b; } ub;
layout(set = 0, binding = 2) buffer C { vec4 c[]; } sc;
void main() { gl_Position = ua.a + ub.b + sc.c[0]; }
)";

const char* const kFragmentCombined = R"(#version 450
layout(set = 1, binding = 3) uniform sampler2D t3;
layout(set = 1, binding = 1) uniform sampler2D t1;
layout(location = 0) out vec4 colour;
void main() { colour = texture(t3, vec2(0.5)) + texture(t1, vec2(0.5)); }
)";

// Has one resource of each image and sampler kind, at bindings 0, 1, 4 and 7, so that numbering
// within a kind differs from numbering by binding: the sampler at 7 gets Metal index 1, not 3.
const char* const kFragmentMixed = R"(#version 450
layout(set = 0, binding = 0, rgba8) uniform writeonly image2D storage;
layout(set = 0, binding = 4) uniform texture2D separate;
layout(set = 0, binding = 7) uniform sampler samp;
layout(set = 0, binding = 1) uniform sampler2D combined;
layout(location = 0) out vec4 colour;
void main() {
    imageStore(storage, ivec2(0), vec4(1.0));
    colour = texture(sampler2D(separate, samp), vec2(0.5)) + texture(combined, vec2(0.5));
}
)";

const char* const kFragmentPlain = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0); }
)";

// This is valid GLSL and compiles to SPIR-V, so the refusal has to come from pipeline creation.
const char* const kFragmentPushConstants = R"(#version 450
layout(push_constant) uniform P { vec4 tint; } p;
layout(location = 0) out vec4 colour;
void main() { colour = p.tint; }
)";

const char* const kPlainVertex = R"(#version 450
void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }
)";

using BindingRow = std::tuple<std::uint32_t, std::uint32_t, Kind, std::uint32_t, std::uint32_t>;

// Turns a binding table into sorted tuples, so the order of its entries does not matter;
// duplicates are kept. Expected tables are not sorted here and must be written in ascending (set,
// binding) order.
std::vector<BindingRow> rows(std::vector<mtl::ShaderBinding> const& bindings) {
    std::vector<BindingRow> out;
    for (mtl::ShaderBinding const& b : bindings) {
        // Only a combined image-sampler takes a sampler slot besides its texture slot. For other
        // kinds the sampler index is replaced by 0, so whatever that field holds cannot fail a
        // comparison.
        out.emplace_back(b.set, b.binding, b.kind, b.metalIndex,
                         b.kind == Kind::CombinedImageSampler ? b.metalSamplerIndex : 0u);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ShaderPipelineGpu : public NodeGpuTest {};

TEST_F(ShaderPipelineGpu, LibrariesCarryTheCollapsedBindingTables) {
    LogCapture log;
    struct Case {
        const char* name;
        const char* fragment;
        std::vector<BindingRow> fragmentBindings; // (set, binding, kind, Metal index, sampler index)
    };
    // In the mixed case the combined image-sampler at binding 1 takes texture 1 and sampler 0, and
    // the separate sampler at binding 7 takes sampler 1. Textures and samplers are counted apart,
    // which is why Metal index 1 occurs twice.
    Case const cases[] = {
        {"combined image-samplers of set 1",
         kFragmentCombined,
         {{1, 1, Kind::CombinedImageSampler, 0, 0}, {1, 3, Kind::CombinedImageSampler, 1, 1}}},
        // Textures: storage, then combined, then separate images; samplers: separate, then combined.
        {"storage, separate and combined images with a separate sampler",
         kFragmentMixed,
         {{0, 0, Kind::StorageImage, 0, 0},
          {0, 1, Kind::CombinedImageSampler, 1, 0},
          {0, 4, Kind::SampledImage, 2, 0},
          {0, 7, Kind::Sampler, 1, 0}}},
        {"no resources", kFragmentPlain, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        _MwGraphicsShaderPipeline* p = newGraphicsPipeline(kVertex, c.fragment);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->vertex.function);
        ASSERT_TRUE(p->fragment.function);
        EXPECT_FALSE(p->tessellationControl.function);
        EXPECT_FALSE(p->tessellationEvaluation.function);
        // Buffers by (set, binding): (0, 0), (0, 2), (1, 0) at 0, 1, 2.
        EXPECT_EQ(p->vertex.shader.buffers,
                  (std::vector<MetalShaderBindingDefinition>{{0, 0, 0, 0}, {0, 2, 1, 1}, {1, 0, 2, 0}}));
        EXPECT_EQ(rows(p->vertex.library->description().bindings),
                  (std::vector<BindingRow>{{0, 0, Kind::UniformBuffer, 0, 0},
                                           {0, 2, Kind::StorageBuffer, 1, 0},
                                           {1, 0, Kind::UniformBuffer, 2, 0}}));
        EXPECT_EQ(rows(p->fragment.library->description().bindings), c.fragmentBindings);
        EXPECT_EQ(p->fragment.library->source(), p->fragment.shader.msl);
        // Metal Shading Language does not allow an entry point named main, so the GLSL main has to
        // appear as main0.
        EXPECT_NE(p->fragment.shader.msl.find("main0"), std::string::npos);
    }
    // The capture began before the first pipeline was made, so an error line from any case fails
    // here.
    EXPECT_FALSE(log.contains("[ERROR]"));
}

TEST_F(ShaderPipelineGpu, VertexOnlyPipelineHasNoFragmentFunction) {
    _MwGraphicsShaderPipeline* p = newGraphicsPipeline(kPlainVertex, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->vertex.function);
    EXPECT_FALSE(p->fragment.function);
    // Both destroy calls get null, not p, and pass by simply returning.
    mwDestroyGraphicsShaderPipeline(manager.get(), nullptr);
    mwDestroyComputeShaderPipeline(manager.get(), nullptr);
}

TEST_F(ShaderPipelineGpu, TheResourceManagerMakesAndDestroysPipelines) {
    _MwShaderModule vertex{compileGlsl(EShLangVertex, kPlainVertex)};
    _MwShaderModule fragment{compileGlsl(EShLangFragment, kFragmentPlain)};
    MwGraphicsShaderPipelineDefinition definition;
    definition.stages = MW_SHADER_STAGE_VERTEX | MW_SHADER_STAGE_FRAGMENT;
    definition.vertex = &vertex;
    definition.fragment = &fragment;
    _MwGraphicsShaderPipeline* graphics = manager->createGraphicsShaderPipeline(&definition);
    ASSERT_NE(graphics, nullptr);
    EXPECT_TRUE(graphics->vertex.function);
    EXPECT_TRUE(graphics->fragment.function);
    EXPECT_NE(graphics->fragment.shader.msl.find("main0"), std::string::npos);
    manager->destroyGraphicsShaderPipeline(graphics);
    manager->destroyGraphicsShaderPipeline(nullptr);

    _MwShaderModule compute{compileGlsl(EShLangCompute, "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n")};
    MwComputeShaderPipelineDefinition computeDefinition{&compute};
    _MwComputeShaderPipeline* computePipeline = manager->createComputeShaderPipeline(&computeDefinition);
    ASSERT_NE(computePipeline, nullptr);
    EXPECT_TRUE(computePipeline->function);
    manager->destroyComputeShaderPipeline(computePipeline);
    manager->destroyComputeShaderPipeline(nullptr);

    // Capturing starts only now, so the Geometry line must come from the call below. The
    // definition is the one that worked above with one stage bit added, which leaves that bit as
    // the cause of the refusal.
    LogCapture log;
    definition.stages |= MW_SHADER_STAGE_GEOMETRY;
    EXPECT_EQ(manager->createGraphicsShaderPipeline(&definition), nullptr);
    EXPECT_TRUE(log.contains("Geometry", "[ERROR] ")) << log.text();
}

TEST_F(ShaderPipelineGpu, FailuresGiveNoPipelineAndALogLine) {
    _MwShaderModule vertex{compileGlsl(EShLangVertex, kPlainVertex)};
    _MwShaderModule pushConstants{compileGlsl(EShLangFragment, kFragmentPushConstants)};
    // Five header words in SPIR-V's form (magic number, version 1.0, generator, id bound 5,
    // schema), then one instruction word. Its upper half, 0xDEAD, claims an instruction of 57005
    // words where only one is present, so the module cannot be parsed.
    _MwShaderModule malformed{{0x07230203u, 0x00010000u, 0u, 5u, 0u, 0xDEADBEEFu}};
    struct Case {
        const char* name;
        std::uint32_t stages;
        _MwShaderModule* fragment;
        const char* logged;
    };
    Case const cases[] = {
        {"malformed fragment SPIR-V", MW_SHADER_STAGE_VERTEX | MW_SHADER_STAGE_FRAGMENT, &malformed,
         "fragment could not be translated"},
        {"push constants", MW_SHADER_STAGE_VERTEX | MW_SHADER_STAGE_FRAGMENT, &pushConstants,
         "push constant"},
        {"geometry stage", MW_SHADER_STAGE_VERTEX | MW_SHADER_STAGE_GEOMETRY, nullptr, "Geometry"},
        {"geometry stage alone", MW_SHADER_STAGE_GEOMETRY, nullptr, "Geometry"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps a line logged by an earlier case from satisfying this
        // one.
        LogCapture log;
        MwGraphicsShaderPipelineDefinition definition;
        definition.stages = c.stages;
        definition.vertex = &vertex;
        // Set in every case, though only some have the geometry stage bit. The push constant case
        // must still fail on its push constants, so the pointer without the bit must not count.
        definition.geometry = &vertex;
        definition.fragment = c.fragment;
        EXPECT_EQ(mwCreateGraphicsShaderPipeline(manager.get(), &definition), nullptr);
        EXPECT_TRUE(log.contains(c.logged, "[ERROR] ")) << log.text();
    }
    LogCapture log;
    MwComputeShaderPipelineDefinition compute{&malformed};
    EXPECT_EQ(mwCreateComputeShaderPipeline(manager.get(), &compute), nullptr);
    EXPECT_TRUE(log.contains("compute could not be translated"));
}

} // namespace
