// The fullscreen-pass utility with the recording fake and stand-in node, recorder and bundle functions:
// the triangle meshes and samplers, slot lists of the render node, the fixed-function state, the
// parameter buffer, the recorder's vertex layout, draws with one or two sets, and refused passes (an
// effect whose inputs do not match the triangle drawn, a missing effect).

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace mwRenderer;
using fakegfx::state;

namespace {

struct Draw {
    mwGfx::MwRenderCommandRecorder* recorder = nullptr;
    std::uint32_t indexCount = 0;
    mwGfx::_MwBuffer* vertexBuffer = nullptr;
    mwGfx::_MwBuffer* indexBuffer = nullptr;
    std::vector<mwGfx::_MwDescriptorSet*> sets;
    std::vector<std::uint32_t> dynamicOffsets;
};

struct Seen {
    std::vector<std::string> slotNames;
    std::vector<mwGfx::FrameGraphResourceDefinition> slots;
    // The structs are copied shallowly, so after the creation call their array pointers must not
    // be followed. Read plain fields such as stride here and take the attribute arrays from
    // formats, locations and offsets.
    std::vector<MwRecorderVertexBufferLayout> layouts; // pointers not kept
    std::vector<std::uint32_t> formats, locations, offsets;
    std::vector<MwCommandRecorderDescriptorLayoutDefinition> descriptorLayouts;
    std::uint32_t topology = 0;
    MwRenderTechniqueData technique;
    int recordersCreated = 0;
    int recordersDestroyed = 0;
    std::vector<Draw> draws;
    int submits = 0;
    // An arbitrary non-null view that the slot lookup hands back for whichever slot is asked.
    mwGfx::_MwImageView* slotView = reinterpret_cast<mwGfx::_MwImageView*>(0x77);

    static Seen& get() {
        static Seen seen;
        return seen;
    }
};

mwGfx::MwRenderNode* const kNode = reinterpret_cast<mwGfx::MwRenderNode*>(0x50);
mwGfx::MwRenderCommandRecorder* const kRecorder = reinterpret_cast<mwGfx::MwRenderCommandRecorder*>(0x60);

struct ScopedPostProcessFunctions {
    ScopedPostProcessFunctions() {
        // The record is static and survives from test to test, so it is replaced here; otherwise
        // draws and counters of an earlier test would be counted in this one.
        Seen::get() = Seen{};
        PostProcessGfxFunctions f;
        f.createRenderNode = [](mwGfx::MwCommandGroup*, const char*,
                                mwGfx::FrameGraphResourceDefinition const* d, std::uint64_t count) {
            // The definitions are copied in order, which lets a test check slot positions as well
            // as contents. A later node creation replaces the list.
            Seen::get().slots.assign(d, d + count);
            return kNode;
        };
        f.getRenderNodeImageSlotDefinition = [](mwGfx::MwRenderNode*, std::uint64_t) {
            mwGfx::MwImageSlotResource r;
            r.view = Seen::get().slotView;
            return r;
        };
        f.createRecorder = [](mwGfx::MwRenderNode*, MwRenderTechniqueData technique,
                              MwCommandRecorderDescriptorLayoutDefinition const* layouts, std::uint64_t count,
                              mwGfx::_MwGraphicsShaderPipeline*,
                              mwGfx::MwCommandRecorderVertexLayout vertex) {
            Seen& s = Seen::get();
            s.technique = technique;
            s.descriptorLayouts.assign(layouts, layouts + count);
            s.layouts.assign(vertex.buffers, vertex.buffers + vertex.bufferCount);
            // Only the first vertex buffer is unpacked, so the caller must pass at least one. The
            // attribute arrays are copied now because the pointers belong to the caller.
            const MwRecorderVertexBufferLayout& b = vertex.buffers[0];
            s.formats.assign(b.formats, b.formats + b.attributeCount);
            s.locations.assign(b.locations, b.locations + b.attributeCount);
            s.offsets.assign(b.offsets, b.offsets + b.attributeCount);
            s.topology = vertex.topology;
            ++s.recordersCreated;
            return kRecorder;
        };
        f.destroyRecorder = [](mwGfx::MwRenderNode*, mwGfx::MwRenderCommandRecorder*) {
            ++Seen::get().recordersDestroyed;
        };
        f.getTemporaryBundle = [](mwGfx::MwRenderNode*) {
            return reinterpret_cast<mwGfx::MwRenderCommandBundle*>(0x70);
        };
        f.drawBatch = [](mwGfx::MwRenderCommandRecorder* recorder, mwGfx::MwCommandBundle*,
                         std::uint32_t const* indexCounts, mwGfx::_MwBuffer* const* vertexBuffers,
                         std::uint32_t const*, mwGfx::_MwBuffer* const* indexBuffers,
                         mwGfx::_MwDescriptorSet* const* sets, std::uint32_t const* dynamicOffsets,
                         std::uint32_t const*, std::uint32_t const*, std::uint64_t, std::uint64_t,
                         std::uint64_t) {
            Draw d;
            d.recorder = recorder;
            d.indexCount = indexCounts[0];
            d.vertexBuffer = vertexBuffers[0];
            d.indexBuffer = indexBuffers[0];
            // Two set slots are always passed; the second is the extra set or null.
            d.sets.assign(sets, sets + 2);
            // Eight offsets are copied however many the sets use, so the caller's array must hold
            // at least eight entries.
            d.dynamicOffsets.assign(dynamicOffsets, dynamicOffsets + 8);
            Seen::get().draws.push_back(d);
        };
        f.finalizeBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
        f.submitBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) { ++Seen::get().submits; };
        setPostProcessGfxFunctions(&f);
    }
    ~ScopedPostProcessFunctions() { setPostProcessGfxFunctions(nullptr); }
};

constexpr AttributeSemantic kPosition = makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0);
constexpr AttributeSemantic kTexcoord = makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0);

// Collects log lines while it is alive. The sink captures this object's address, so the destructor
// has to remove it before the line list goes away, and the object must not be copied or moved
// while installed.
struct LogCapture {
    LogCapture() {
        mwCommon::Logger::getInstance().setSink([this](std::string const& line) { lines.push_back(line); });
    }
    ~LogCapture() { mwCommon::Logger::getInstance().setSink(nullptr); }
    // Searches each line separately, so a text that spans two log lines is not found.
    bool contains(std::string const& text) const {
        for (std::string const& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> lines;
};

class PostProcessTest : public ::testing::Test {
protected:
    // The meshes go before their pool.
    ~PostProcessTest() override {
        owned->shutdown();
        owned.reset();
        manager.destroyPendingResources();
    }

    // Set 0: the image at binding 0 and a dynamic uniform buffer at binding 1.
    SharedPtr<Effect> makeEffect(std::vector<Effect::VertexShaderInput> const& inputs, bool extraSet = false,
                                 std::string const& name = "pass", bool withPipeline = true) {
        static const mwGfx::MwBindingDefinition set0[2] = {
            {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, 16, 1, 0, 1},
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 16, 1, 1, 1}};
        static const mwGfx::MwBindingDefinition set1[1] = {
            {mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 16, 1, 0, 1}};
        // Both set pointers are passed in either case and the count decides whether set 1 exists.
        // Without the extra set the counts are {2, 0} and a recorder is expected to get one
        // descriptor layout; with it they are {2, 1} and two layouts.
        const std::uint64_t counts[2] = {2, extraSet ? 1u : 0u};
        mwGfx::MwBindingDefinition const* bindings[2] = {set0, set1};
        // A vertex module, so that the effect has a graphics pipeline to draw with; without one it is an
        // effect whose shader failed to translate.
        const std::uint32_t words[2] = {0x07230203u, 0u};
        ShaderPipelineDefinition definition;
        if (withPipeline) {
            // The module name is derived from the effect's name, so effects with different names
            // in one test do not share a module name.
            definition.stages[0] = {manager.createShaderModule(name + ".vert", words, sizeof(words)), "main"};
        }
        SharedPtr<Effect> effect = manager.createEffect(name);
        // The inputs pair a semantic with a shader location. They are what the utility has to
        // match against the triangle's attributes, so most refusal cases differ in this argument
        // alone.
        effect->initialize(definition, 2, counts, bindings, inputs.data(), inputs.size(), 0);
        return effect;
    }

    // Common settings for a 64 by 32 pass. The format pointer refers to the fixture's own array,
    // so the result is usable for as long as the fixture lives. A size of zero asks for no
    // parameter buffer.
    PostProcessUtility::PassInitializationInfo info(std::uint64_t parameterBytes = 0) const {
        PostProcessUtility::PassInitializationInfo i;
        i.formats = formats;
        i.formatCount = 2;
        i.width = 64;
        i.height = 32;
        i.parameterBufferSize = parameterBytes;
        return i;
    }

    fakegfx::Scope fake;
    ScopedPostProcessFunctions functions;
    RenderResourceManager manager{fakegfx::state().manager()};
    Renderer renderer{nullptr, &manager};
    // Held through a pointer so that the fixture's destructor can end the utility's life before
    // the manager's pending resources are destroyed.
    std::unique_ptr<PostProcessUtility> owned = std::make_unique<PostProcessUtility>(&renderer);
    // Shorthand for the tests. It refers to the object in owned, so it must not be used once the
    // destructor has reset that pointer.
    PostProcessUtility& utility = *owned;
    std::uint32_t formats[2] = {mwGfx::MW_FORMAT_RGBA8_UNORM, 39};
};

// The expected texture coordinates follow u = (x + 1) / 2 and v = (1 - y) / 2. Vertex (3, -1)
// gives u = 2 and v = 1, and vertex (-1, 3) gives u = 0 and v = -1. The viewport corner (1, 1)
// lies exactly on the long edge, where x + y = 2, so the whole square is covered.
TEST(FullscreenPrimitive, CoversTheViewportAtTheFarPlaneWithVGrowingDownwards) {
    // Position and texture coordinate of each vertex, worked by hand: the square (-1, -1) .. (1, 1) is
    // inside the triangle and maps to (0, 1) .. (1, 0).
    const float expected[3][5] = {{-1, -1, 1, 0, 1}, {3, -1, 1, 2, 1}, {-1, 3, 1, 0, -1}};
    FullscreenPrimitive const& triangle = getPlatformSpecificFullscreenPrimitiveAtFarPlane();
    for (int v = 0; v < 3; ++v) {
        for (int c = 0; c < 5; ++c) {
            EXPECT_EQ(triangle.vertices[v][c], expected[v][c]) << "vertex " << v << " component " << c;
        }
    }
    // Compares addresses, not contents: two calls have to return the same object.
    EXPECT_EQ(&triangle, &getPlatformSpecificFullscreenPrimitiveAtFarPlane()) << "one shared triangle";
}

// Checks the utility's shared resources straight after construction, with no pass initialized.
TEST_F(PostProcessTest, TrianglesAndSamplers) {
    Mesh* posUv = utility.getFullscreenQuadPosUv();
    Mesh* pos = utility.getFullscreenQuadPos();
    ASSERT_NE(posUv, nullptr);
    ASSERT_NE(pos, nullptr);
    // Position is three floats, 12 bytes, and the texture coordinate adds two floats, 8 bytes,
    // which gives 20. The position-only mesh has just the 12.
    EXPECT_EQ(posUv->getVertexBufferStride(0), 20u);
    EXPECT_EQ(pos->getVertexBufferStride(0), 12u);
    EXPECT_EQ(posUv->getIndexCount(), 3u);
    EXPECT_EQ(posUv->getPrimitiveTopology(), 3u);

    // The uploads: x y z u v for the first mesh, x y z for the second, and 0 1 2.
    auto uploadOf = [](mwGfx::_MwBuffer* buffer) {
        for (fakegfx::BufferUpload const& u : state().bufferUploads) {
            if (u.buffer == buffer) {
                return u.bytes;
            }
        }
        return std::vector<std::uint8_t>{};
    };
    std::vector<std::uint8_t> bytes = uploadOf(posUv->getVertexBuffer(0)->getMwBuffer());
    // Three vertices of 20 bytes each. The size has to be an assertion rather than an expectation
    // because the comparison reads all 60 bytes.
    ASSERT_EQ(bytes.size(), 60u);
    const float expectedTriangle[15] = {-1, -1, 1, 0, 1, 3, -1, 1, 2, 1, -1, 3, 1, 0, -1};
    EXPECT_EQ(std::memcmp(bytes.data(), expectedTriangle, 60), 0);
    bytes = uploadOf(pos->getVertexBuffer(0)->getMwBuffer());
    ASSERT_EQ(bytes.size(), 36u);
    const float expectedPositions[9] = {-1, -1, 1, 3, -1, 1, -1, 3, 1};
    EXPECT_EQ(std::memcmp(bytes.data(), expectedPositions, 36), 0);
    bytes = uploadOf(pos->getIndexBuffer()->getMwBuffer());
    const std::uint32_t indices[3] = {0, 1, 2};
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(std::memcmp(bytes.data(), indices, 12), 0);

    struct Expected {
        Sampler* sampler;
        std::uint32_t filter;
        std::uint32_t address;
    };
    // The three samplers differ in filter and address mode alone. The linear and point clamp
    // samplers share the address value 2, and the two point samplers share the filter value 0; the
    // loop then checks the settings common to all three.
    const Expected samplers[] = {{utility.getSamplerLinearClamp(), 1, 2},
                                 {utility.getSamplerPointClamp(), 0, 2},
                                 {utility.getSamplerPointMirror(), 0, 1}};
    for (Expected const& e : samplers) {
        ASSERT_NE(e.sampler, nullptr);
        mwGfx::MwSamplerParams const& p = e.sampler->getParams();
        EXPECT_EQ(p.mipMode, 1u);
        EXPECT_EQ(p.minFilter, e.filter);
        EXPECT_EQ(p.magFilter, e.filter);
        EXPECT_EQ(p.addressModeU, e.address);
        EXPECT_EQ(p.addressModeV, e.address);
        EXPECT_EQ(p.addressModeW, e.address);
        EXPECT_EQ(p.maxLod, 0.0f);
        EXPECT_EQ(p.compareFunction, 7u);
        EXPECT_EQ(p.borderColor, 4u);
    }
}

// Slot order matters because later code finds inputs by index: with two outputs the first input is
// slot 2.
TEST_F(PostProcessTest, SlotsAreOutputsThenInputsNamedAfterThePass) {
    struct Case {
        std::uint32_t outputs;
        std::uint32_t inputs;
        std::uint32_t formatCount;
        std::vector<std::string> names;
        std::vector<std::uint32_t> slotFormats;
    };
    // The first case has a format for each output. The second has three outputs but one format,
    // and expects that format to be repeated for outputs 1 and 2. The input's expected format is
    // not taken from the list in the pass information.
    const Case cases[] = {
        {2, 1, 2, {"bloom render target 0", "bloom render target 1", "bloom input 0"}, {3, 39, 94}},
        {3, 0, 1, {"bloom render target 0", "bloom render target 1", "bloom render target 2"}, {3, 3, 3}},
    };
    for (Case const& c : cases) {
        PostProcessUtility::FullscreenPass pass;
        PostProcessUtility::PassInitializationInfo i = info();
        i.formatCount = c.formatCount;
        // One blend state per output, since the call receives the output count and a bare pointer
        // with no length of its own.
        std::vector<mwGfx::MwColorBlendAttachmentState> states(c.outputs);
        utility.fullscreenPassInitialize("bloom", pass, i, c.inputs, c.outputs, states.data());
        std::vector<mwGfx::FrameGraphResourceDefinition> const& slots = Seen::get().slots;
        ASSERT_EQ(slots.size(), c.names.size());
        for (std::size_t k = 0; k < slots.size(); ++k) {
            EXPECT_EQ(slots[k].name, c.names[k]);
            EXPECT_EQ(slots[k].format, c.slotFormats[k]);
            // Outputs fill the first slots, so the index tells the two kinds apart. Outputs carry
            // the pass's size, 64 by 32, whereas inputs are expected to leave width and height at
            // zero.
            const bool output = k < c.outputs;
            EXPECT_EQ(slots[k].access, output ? 2u : 1u);
            EXPECT_EQ(slots[k].imageUsage, output ? 16u : 4u);
            EXPECT_EQ(slots[k].width, output ? 64u : 0u);
            EXPECT_EQ(slots[k].height, output ? 32u : 0u);
        }
        EXPECT_EQ(pass.renderNode, kNode);
        EXPECT_EQ(pass.description.colorBlend.colorBlendAttachmentCount, c.outputs);
        EXPECT_EQ(pass.description.depthStencil.depthTestEnable, 0u);
        EXPECT_EQ(pass.description.depthStencil.depthWriteEnable, 0u);
        EXPECT_EQ(pass.description.viewport.width, 64.0f);
        // The pass information asked for zero parameter bytes, so no buffer may be created.
        EXPECT_EQ(pass.parameterBuffer.buffer, nullptr);
    }
}

// The flag changes blendEnable and nothing else that is checked: the factors are the same with
// blending off, so turning it on adds source and destination at full weight.
TEST_F(PostProcessTest, SingleOutputFormBlendsAdditivelyWhenAsked) {
    for (bool blend : {false, true}) {
        PostProcessUtility::FullscreenPass pass;
        utility.fullscreenPassInitialize("sky", pass, info(), 1, blend);
        ASSERT_EQ(pass.description.colorBlend.colorBlendAttachmentCount, 1u);
        mwGfx::MwColorBlendAttachmentState const& s = pass.description.colorBlendAttachmentStorage[0];
        EXPECT_EQ(s.blendEnable, blend ? 1u : 0u);
        EXPECT_EQ(s.srcColorBlendFactor, 1u);
        EXPECT_EQ(s.dstColorBlendFactor, 1u);
        EXPECT_EQ(s.dstAlphaBlendFactor, 1u);
        EXPECT_EQ(s.colorWriteMask, 15u);
        // One output plus the one input requested. The two formats in the pass information do not
        // add a second output.
        EXPECT_EQ(Seen::get().slots.size(), 2u);
    }
}

// Ownership is shown by the pool field of the parameter buffer: set when the pass made its own
// pool, null when the buffer lives in a pool the caller supplied.
TEST_F(PostProcessTest, ParameterBufferInTheCallersPoolIsNotDestroyedWithThePass) {
    ResourcePool* pool = manager.createResourcePool(false);
    PostProcessUtility::FullscreenPass own;
    PostProcessUtility::FullscreenPass borrowed;
    utility.fullscreenPassInitialize("own", own, info(48), 1, false);
    PostProcessUtility::PassInitializationInfo i = info(48);
    i.parameterPool = pool;
    utility.fullscreenPassInitialize("borrowed", borrowed, i, 1, false);
    // The borrowed buffer sits in the caller's pool, so allocating that pool is the caller's job
    // and comes after the pass has added its buffer.
    pool->allocate();
    ASSERT_NE(own.parameterBuffer.pool, nullptr);
    EXPECT_EQ(own.parameterBuffer.size, 48u);
    EXPECT_EQ(borrowed.parameterBuffer.pool, nullptr);
    ASSERT_NE(borrowed.parameterBuffer.buffer, nullptr);
    EXPECT_NE(borrowed.parameterBuffer.buffer->usage & mwGfx::MW_BUFFER_USAGE_MAPPABLE, 0u);

    // Pending resources are counted before either pass is released. The borrowed pass must leave
    // the count unchanged, and the pass with its own pool must raise it by exactly one.
    const std::uint64_t poolsBefore = manager.getPendingCount();
    utility.deinitializeFullscreenPass(borrowed, nullptr);
    EXPECT_EQ(manager.getPendingCount(), poolsBefore);
    utility.deinitializeFullscreenPass(own, nullptr);
    EXPECT_EQ(manager.getPendingCount(), poolsBefore + 1);
    // The caller still owns this pool after the borrowed pass has gone and has to give it up
    // itself.
    manager.destroyResourcePool(pool);
    manager.destroyPendingResources();
}

// Follows one pass from slots to recorder. With a single output the image input is slot 1, and its
// view has to end up in binding 0 of the effect's set 0.
TEST_F(PostProcessTest, PostInitializeBindsSlotOneAndTheParameterBufferAndLaysOutTheTriangle) {
    SharedPtr<Effect> effect = makeEffect({{kPosition, 0}, {kTexcoord, 1}});
    PostProcessUtility::FullscreenPass pass;
    utility.fullscreenPassInitialize("tonemap", pass, info(32), 1, false);
    ASSERT_TRUE(utility.fullscreenPassPostInitialize(pass, "pass", utility.getSamplerPointClamp()));
    EXPECT_EQ(pass.effect, effect.get());
    EXPECT_EQ(pass.recorder, kRecorder);

    Seen const& s = Seen::get();
    // The attributes must pair up by index: format 52 at location 0 and offset 0 for the position,
    // format 51 at location 1 and offset 12 for the texture coordinate that follows it.
    EXPECT_EQ(s.formats, (std::vector<std::uint32_t>{52, 51}));
    EXPECT_EQ(s.locations, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(s.offsets, (std::vector<std::uint32_t>{0, 12}));
    ASSERT_EQ(s.layouts.size(), 1u);
    EXPECT_EQ(s.layouts[0].stride, 20u);
    EXPECT_EQ(s.topology, 3u);
    // The effect declares two sets, but set 1 has no bindings here, so one layout is passed.
    ASSERT_EQ(s.descriptorLayouts.size(), 1u);
    EXPECT_EQ(s.descriptorLayouts[0].layout, effect->getDescriptorSetLayoutHandle(0));
    // The technique data points into the pass's own description rather than at a copy, so the pass
    // must stay at its address while that data is in use.
    EXPECT_EQ(s.technique.depthStencilState, &pass.description.depthStencil);

    // One write of the image at binding 0 and of the parameter buffer at binding 1 (buffer first). The
    // fake keeps shallow copies, so only the plain fields are read.
    ASSERT_FALSE(state().descriptorWrites.empty());
    // The last write is the one of interest, since earlier writes may have been recorded too.
    fakegfx::DescriptorWrite const& write = state().descriptorWrites.back();
    EXPECT_EQ(write.set, pass.techniqueSet.descriptorSet);
    ASSERT_EQ(write.updates.size(), 2u);
    EXPECT_EQ(write.updates[0].binding, 1u);
    EXPECT_EQ(write.updates[0].descriptorCount, 1u);
    EXPECT_EQ(write.updates[1].binding, 0u);
    EXPECT_EQ(write.updates[1].descriptorCount, 1u);
    // Set 0 has one dynamic uniform buffer, and the combined image needs no offset.
    EXPECT_EQ(pass.techniqueSet.dynamicOffsetCount, 1u);
    utility.deinitializeFullscreenPass(pass, nullptr);
    EXPECT_EQ(Seen::get().recordersDestroyed, 1);
    EXPECT_EQ(pass.renderNode, nullptr);
}

// The effect has a second set that the pass does not fill itself; the caller supplies it on each
// execute call.
TEST_F(PostProcessTest, ExecuteBindsTheExtraSetAndOnlyTheTechniqueSetsOffsets) {
    SharedPtr<Effect> effect = makeEffect({{kPosition, 0}, {kTexcoord, 1}}, true);
    PostProcessUtility::FullscreenPass pass;
    utility.fullscreenPassInitialize("blur", pass, info(16), 1, false);
    ASSERT_TRUE(utility.fullscreenPassPostInitialize(pass, "pass", utility.getSamplerLinearClamp()));
    EXPECT_EQ(Seen::get().descriptorLayouts.size(), 2u);
    // Set by hand to a recognisable value, so that both draws can be checked for taking their
    // offset from the pass's technique set.
    pass.techniqueSet.dynamicOffsets[0] = 512;

    auto* extra = reinterpret_cast<mwGfx::_MwDescriptorSet*>(0x90);
    // A null extra set is accepted even though the effect declares set 1: the draw still happens,
    // with null in the second position.
    ASSERT_TRUE(utility.fullscreenPassExecute(pass, true, nullptr));
    ASSERT_TRUE(utility.fullscreenPassExecute(pass, true, extra));
    ASSERT_EQ(Seen::get().draws.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        Draw const& d = Seen::get().draws[k];
        EXPECT_EQ(d.recorder, kRecorder);
        EXPECT_EQ(d.indexCount, 3u);
        EXPECT_EQ(d.vertexBuffer, utility.getFullscreenQuadPosUv()->getVertexBuffer(0)->getMwBuffer());
        EXPECT_EQ(d.sets[0], pass.techniqueSet.descriptorSet);
        EXPECT_EQ(d.sets[1], k == 0 ? nullptr : extra);
        EXPECT_EQ(d.dynamicOffsets[0], 512u);
    }
    EXPECT_EQ(Seen::get().submits, 2);
    utility.deinitializeFullscreenPass(pass, nullptr);
}

// Refusal can come at two points. An effect whose inputs fit neither triangle fails
// post-initialize; one that fits a triangle passes, but executing it with the other triangle
// fails.
TEST_F(PostProcessTest, APassWhoseEffectDoesNotMatchTheTriangleIsRefused) {
    struct Case {
        std::vector<Effect::VertexShaderInput> inputs;
        bool withTexCoords;
        bool posted;
        bool drawn;
    };
    // A position-only effect draws the position mesh and is refused with the textured one, and an
    // effect with both inputs behaves the other way round. No inputs, or a second texture
    // coordinate input at location 2, match neither mesh, so post-initialize already fails.
    const Case cases[] = {
        {{{kPosition, 0}}, false, true, true},
        {{{kPosition, 0}}, true, true, false},
        {{{kPosition, 0}, {kTexcoord, 1}}, true, true, true},
        {{{kPosition, 0}, {kTexcoord, 1}}, false, true, false},
        {{}, false, false, false},
        {{{kPosition, 0}, {kTexcoord, 1}, {kTexcoord, 2}}, true, false, false},
    };
    int n = 0;
    for (Case const& c : cases) {
        LogCapture log;
        // A new name per case keeps the lookup by name from finding an effect made for an earlier
        // case.
        const std::string name = "case" + std::to_string(n++);
        SharedPtr<Effect> effect = makeEffect(c.inputs, false, name);
        PostProcessUtility::FullscreenPass pass;
        utility.fullscreenPassInitialize(name, pass, info(), 1, false);
        // The draw list accumulates over the whole test, so it is emptied to count this case's
        // draws alone.
        Seen::get().draws.clear();
        EXPECT_EQ(utility.fullscreenPassPostInitialize(pass, name, utility.getSamplerPointClamp()), c.posted)
            << name;
        // Executed even when post-initialize has failed, because such a pass must refuse to draw
        // rather than use a missing recorder.
        EXPECT_EQ(utility.fullscreenPassExecute(pass, c.withTexCoords, nullptr), c.drawn) << name;
        EXPECT_EQ(Seen::get().draws.size(), c.drawn ? 1u : 0u) << name;
        // An error is expected exactly when nothing is drawn, whichever of the two calls refused.
        // The capture is new for each case, so errors of earlier cases do not count.
        EXPECT_EQ(log.contains("[ERROR]"), !c.drawn) << name;
        if (c.drawn) {
            const Mesh* mesh =
                c.withTexCoords ? utility.getFullscreenQuadPosUv() : utility.getFullscreenQuadPos();
            EXPECT_EQ(Seen::get().draws[0].vertexBuffer, mesh->getVertexBuffer(0)->getMwBuffer());
        }
        utility.deinitializeFullscreenPass(pass, nullptr);
    }
}

// The node already exists when the lookup by name fails, so the pass is half set up: it has no
// recorder, refuses to execute, and still goes through deinitialize.
TEST_F(PostProcessTest, AMissingEffectFailsPostInitialize) {
    LogCapture log;
    PostProcessUtility::FullscreenPass pass;
    utility.fullscreenPassInitialize("fog", pass, info(), 1, false);
    EXPECT_FALSE(utility.fullscreenPassPostInitialize(pass, "noSuchEffect", utility.getSamplerPointClamp()));
    EXPECT_TRUE(log.contains("noSuchEffect"));
    EXPECT_EQ(pass.recorder, nullptr);
    EXPECT_FALSE(utility.fullscreenPassExecute(pass, false, nullptr));
    utility.deinitializeFullscreenPass(pass, nullptr);
}

TEST_F(PostProcessTest, AnEffectWhoseShaderFailedTranslationIsRefusedAtSetUp) {
    // Both forms of post-initialize: by the effect's name and with the effect set on the pass.
    for (bool byName : {true, false}) {
        SCOPED_TRACE(byName ? "by name" : "effect set on the pass");
        LogCapture log;
        const std::string name = byName ? "brokenTonemap" : "brokenSky";
        SharedPtr<Effect> effect = makeEffect({{kPosition, 0}, {kTexcoord, 1}}, false, name, false);
        // Confirms the premise: with no vertex module the effect exists and can be found, but has
        // no pipeline.
        ASSERT_EQ(effect->getGraphicsShaderPipeline(), nullptr);
        PostProcessUtility::FullscreenPass pass;
        utility.fullscreenPassInitialize(name, pass, info(), 1, false);
        // The record is not reset between the two rounds, so the counters are cleared here to
        // judge each form alone.
        Seen::get().recordersCreated = 0;
        Seen::get().draws.clear();
        if (byName) {
            EXPECT_FALSE(utility.fullscreenPassPostInitialize(pass, name, utility.getSamplerPointClamp()));
            EXPECT_TRUE(log.contains("\"brokenTonemap\"")) << "the message names the effect";
        } else {
            // This overload takes no name and uses the effect already stored in the pass. It is
            // given no images or other updates, so the missing pipeline is the cause of the
            // failure.
            pass.effect = effect.get();
            EXPECT_FALSE(utility.fullscreenPassPostInitialize(pass, nullptr, 0, nullptr, 0));
        }
        EXPECT_TRUE(log.contains("[ERROR]"));
        EXPECT_TRUE(log.contains("no graphics shader pipeline"));
        // The pipeline must be checked before anything is built: no recorder is created and no
        // descriptor set is left on the pass.
        EXPECT_EQ(Seen::get().recordersCreated, 0);
        EXPECT_EQ(pass.recorder, nullptr);
        EXPECT_EQ(pass.techniqueSet.descriptorSet, nullptr);
        EXPECT_FALSE(utility.fullscreenPassExecute(pass, true, nullptr));
        EXPECT_TRUE(Seen::get().draws.empty());
        utility.deinitializeFullscreenPass(pass, nullptr);
    }
}

// Replacing the images of an initialized pass makes a new descriptor set instead of rewriting the
// old one. The old set is reported as unused, and the recorder is kept.
TEST_F(PostProcessTest, UpdateTechniqueDescriptorReplacesTheSet) {
    SharedPtr<Effect> effect = makeEffect({{kPosition, 0}});
    PostProcessUtility::FullscreenPass pass;
    utility.fullscreenPassInitialize("copy", pass, info(), 1, false);
    ASSERT_TRUE(utility.fullscreenPassPostInitialize(pass, "pass", utility.getSamplerPointClamp()));
    // Remembered before the update, because the pass's field is overwritten with the new handle.
    mwGfx::_MwDescriptorSet* first = pass.techniqueSet.descriptorSet;
    RenderUtility::DescriptorSetImageUpdate image;
    image.entries.push_back({reinterpret_cast<mwGfx::_MwImageView*>(0x88), nullptr});
    ASSERT_TRUE(utility.fullscreenPassUpdateTechniqueDescriptor(pass, nullptr, 0, &image, 1));
    EXPECT_NE(pass.techniqueSet.descriptorSet, first);
    // The most recent release must name the old set; releasing the new one by mistake would leave
    // the pass with a handle it no longer holds.
    EXPECT_EQ(state().handles("mwSignalDescriptorSetUnused").back(), first);
    EXPECT_EQ(pass.recorder, kRecorder);
    EXPECT_EQ(Seen::get().recordersCreated, 1);
    utility.deinitializeFullscreenPass(pass, nullptr);
}

} // namespace
