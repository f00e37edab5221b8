// The clustered light culler's set-up and per-frame data without a device: tile grid and dispatch size per
// render size, the buffers and bindings of both variants, the bytes it uploads (light parameters with the
// render size, light records, cull records and shadow-index rows, in their fixed order), the clamps to the
// buffers' capacities, the work-group size, and the output it offers.

#include "gfx/CommandGroup.h"
#include "gfx/ComputeNode.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/ShaderPipeline.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "RoutineTestSupport.h"
#include "testing/LogCapture.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwRenderer;
using fakegfx::state;
using Pair = ShadowMapUpdateData::ShadowMapIndices;
using Sem = RenderRoutineDependencySemantic;

// makeEffect registers the effect under one of these two names, and the variants test expects the
// routine to end up with that very effect. The spelling must therefore match the name the routine
// asks for.
constexpr char kStorageEffect[] = "ClusteredLightCullingComputeStorageBounds";
constexpr char kUniformEffect[] = "ClusteredLightCullingComputeUboBounds";

// The buffer bindings written into descriptor sets, copied while the write's arrays are alive.
struct BufferBinding {
    mwGfx::_MwDescriptorSet* set;
    std::uint64_t binding;
    mwGfx::_MwBuffer* buffer;
    std::uint64_t offset;
    std::uint64_t size;
};
// The recorder is installed as a plain function pointer and cannot capture a fixture, so the list
// is a function-local static. It outlives a single test, which is why SetUp clears it, and the
// variants test clears it again for each case.
std::vector<BufferBinding>& bufferBindings() {
    static std::vector<BufferBinding> bindings;
    return bindings;
}
// Takes the place of the graphics table's mwSetDescriptorBindings. It appends one entry per update
// that carries buffers, in the order of the updates, so a test can check the order as well as the
// contents.
void recordBindings(mwGfx::GPUResourceManager*, mwGfx::_MwDescriptorSet* set,
                    MwDescriptorUpdate const* updates, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        MwDescriptorUpdate const& u = updates[i];
        if (u.buffers != nullptr) {
            // Only element 0 of the update's arrays is kept, which is enough while every binding
            // of the culling effect holds a single buffer. An array binding would need a loop
            // here.
            bufferBindings().push_back({set, u.binding, u.buffers[0], u.offsets[0], u.sizes[0]});
        }
    }
}

// The tests fill this by position, so the order of the fields matters: {{1, 0, 0}, 2.0f, 1.0f} is
// a light at x = 1 with radius 2, id 1 and no flags.
struct TestLight {
    glm::vec3 position;
    float radius = 1.0f;
    float id = 0.0f; // intensity.x, to recognise the light's record
    std::uint32_t flags = 0;
};

void fill(LightData& data, std::vector<TestLight> const& lights) {
    // Starting from an empty LightData drops the lights of an earlier call, so a test can refill
    // the same set between two frames with fewer lights.
    data = LightData();
    for (std::size_t i = 0; i < lights.size(); ++i) {
        data.addEntry(i, lights[i].flags);
        data.positionAndRadius[i] = glm::vec4(lights[i].position, lights[i].radius);
        // A fixed direction with one non-zero component makes the sign change visible: the
        // uploaded record must hold (0, 1, 0).
        data.directionIntensityFalloff[i].direction = glm::vec3(0.0f, -1.0f, 0.0f);
        // recordIds reads the id back from intensity[0]. The other two components are constants
        // and do not tell lights apart.
        data.directionIntensityFalloff[i].intensity = glm::vec3(lights[i].id, 2.0f, 3.0f);
        data.directionIntensityFalloff[i].falloff = glm::vec2(0.9f, 0.7f);
    }
}

// count lights around the origin, all inside the test view.
std::vector<TestLight> cluster(std::uint64_t count, std::uint32_t flags, float firstId) {
    std::vector<TestLight> lights;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The x position repeats every 50 lights, so x stays between 0 and 0.49 however large
        // count is. Light 50 sits exactly on light 0 and differs from it by its id alone.
        lights.push_back({{0.01f * float(i % 50), 0.0f, 0.0f}, 0.5f, firstId + float(i), flags});
    }
    return lights;
}

// Answers light i of type t with {100 t + i, t + 1}.
class AnsweringProvider : public ShadowMapProvider {
public:
    // Type 0 is points, 1 spots and 2 directional lights, and i counts within the type. The second
    // point light gets {1, 1}, the first spot {100, 2} and the first directional light {200, 3}.
    // The first values stay distinct across types as long as a type has at most 100 lights.
    void updateShadowMapDataForLights(ShadowMapUpdateData& data) override {
        for (std::uint32_t t = 0; t < 3; ++t) {
            for (std::uint64_t i = 0; i < data.counts[t]; ++i) {
                data.answers[t][i] = Pair{static_cast<std::uint32_t>(100 * t + i), t + 1};
            }
        }
    }
};

// The camera at (0, 0, 5) looking at the origin; view space is world space moved by -5 in z.
ViewSetup testView() {
    ViewSetup view;
    // With a vertical angle of 90 degrees the view reaches as far up and down as the distance from
    // the camera: 5 units at the origin, and about 8.9 units to each side at 16:9. The test lights
    // lie within about one unit of the origin, so culling by the frustum removes none of them.
    view.cameraProjection = glm::perspective(glm::radians(90.0f), 16.0f / 9.0f, 0.1f, 100.0f);
    view.projection = view.cameraProjection;
    view.view = glm::lookAt(glm::vec3(0, 0, 5), glm::vec3(0), glm::vec3(0, 1, 0));
    // Must stay equal to the eye point given to lookAt above, since the view matrix and the camera
    // position are handed over separately.
    view.cameraPosition = glm::vec4(0, 0, 5, 1);
    return view;
}

// The culling effects' compute pipelines: binding tables without a device, so the routine's recorder is
// made but gets no pipeline state.
mwGfx::_MwComputeShaderPipeline* createComputeStandIn(mwGfx::GPUResourceManager*, mwGfx::_MwShaderModule*) {
    // The object comes from new and is released by delete in destroyComputeStandIn, so the two
    // functions have to be installed as a pair. The shader module argument is ignored.
    return new mwGfx::_MwComputeShaderPipeline();
}
void destroyComputeStandIn(mwGfx::GPUResourceManager*, mwGfx::_MwComputeShaderPipeline* pipeline) {
    delete pipeline;
}

// A test calls build to get an initialised routine, fills the three light sets, calls runFrame,
// and then compares what the fake graphics layer recorded with the routine's staging arrays and
// counts. Build may be called several times in one test, and each call replaces the routine.
class ClusteredLightCullerTest : public routinetest::RoutineTest {
protected:
    ClusteredLightCullerTest() : RoutineTest("Light Routine", 1920, 1080) {}

    // The hooks are put in place before the base set-up runs, so anything created from there on
    // already goes through them.
    void SetUp() override {
        gfx().mwSetDescriptorBindings = &recordBindings;
        bufferBindings().clear();
        // The current table is copied and just its compute pair replaced, which leaves the other
        // shader pipeline functions as they were.
        ShaderPipelineFunctions functions = getShaderPipelineFunctions();
        functions.createCompute = &createComputeStandIn;
        functions.destroyCompute = &destroyComputeStandIn;
        setShaderPipelineFunctions(&functions);
        RoutineTest::SetUp();
    }
    void TearDown() override {
        // The routine goes first, while the provider, the pool and the effects it works with still
        // exist. The base fixture is torn down last.
        routine.reset();
        effects[0] = SharedPtr<Effect>();
        effects[1] = SharedPtr<Effect>();
        RoutineTest::TearDown();
    }

    // The culling effect of the variant: set 0 with the four bindings of the culling shader.
    SharedPtr<Effect> makeEffect(bool uniformVariant) {
        // Binding 2, the cull data, is the one place where the two effects' tables differ. Its
        // type has to agree with the usage the routine gives its cull buffer in the same variant.
        std::uint32_t const cullType =
            uniformVariant ? mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER : mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER;
        // The order is the contract that the variants test checks: binding 0 is the technique
        // data, 1 the light parameters, 2 the cull data and 3 the tile buffer.
        mwGfx::MwBindingDefinition const set0[4] = {
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_COMPUTE, 1, 0, 1},
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_COMPUTE, 1, 1, 1},
            {cullType, mwGfx::MW_SHADER_STAGE_COMPUTE, 1, 2, 1},
            {mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER, mwGfx::MW_SHADER_STAGE_COMPUTE, 1, 3, 2}};
        std::uint64_t const counts[1] = {4};
        mwGfx::MwBindingDefinition const* bindings[1] = {set0};
        char const* const name = uniformVariant ? kUniformEffect : kStorageEffect;
        ShaderPipelineDefinition definition;
        // The contents of the module do not matter here, because createComputeStandIn does not
        // look at it. It just has to exist for the effect's definition.
        std::uint32_t const words[2] = {0x07230203u, 0u};
        definition.stages[5].module = manager.createShaderModule(name, words, sizeof(words)); // compute
        SharedPtr<Effect> effect = manager.createEffect(name);
        effect->initialize(definition, 1, counts, bindings, nullptr, 0, 0);
        return effect;
    }

    // A routine initialised at the render size, its pool allocated and, with an effect present,
    // post-initialised.
    ClusteredLightCullerRoutine& build(bool uniformVariant, std::uint64_t maxLights,
                                       std::uint32_t width = 1920, std::uint32_t height = 1080,
                                       bool withEffect = true) {
        // The effect is created once per variant and reused by later builds; the bool serves as
        // the index, 0 for storage and 1 for uniform. Passing withEffect = false skips the
        // creation but does not remove an effect that an earlier build of the same test left in
        // effects.
        if (withEffect && !effects[uniformVariant]) {
            effects[uniformVariant] = makeEffect(uniformVariant);
        }
        effect = withEffect ? effects[uniformVariant] : SharedPtr<Effect>();
        // The assignment destroys the routine of an earlier build, so references and pointers
        // obtained from it are invalid from here on. The provider is passed as a raw pointer and
        // must outlive the routine.
        routine =
            std::make_unique<ClusteredLightCullerRoutine>(nullptr, &provider, uniformVariant, maxLights);
        // Every routine gets a pool of its own; the first also holds the technique data.
        if (pool->isAllocated()) {
            pool = addPool();
        }
        // The render size is overridden in the context alone, so one test can go through several
        // sizes without a new fixture.
        RenderRoutineInitContext c = context();
        c.renderWidth = width;
        c.renderHeight = height;
        // The order is fixed: initialize runs against a pool that is not allocated yet, then the
        // pool is allocated, and postInitialize follows once the buffers exist.
        routine->initialize(c);
        pool->allocate();
        // What compiling the execution pipeline gives the node: its tile buffer.
        mwGfx::MwComputeNode* node = routine->getComputeNode();
        // Maps the node's first slot to entry 0 of bufferSlots. This has to happen before
        // postInitialize, which writes the tile buffer into binding 3 of the descriptor set and
        // needs its address and size by then.
        node->slotIndex = {0};
        node->bufferSlots = {mwGfx::MwBufferSlotResource{&tileBuffer, 0, routine->getLightTileBufferSize()}};
        {
            // The capture is limited to this block, so it has ended before a test starts looking
            // at the log of its own frame.
            LogCapture quiet; // no device: the recorder reports that it has no pipeline state
            routine->postInitialize(sink);
        }
        return *routine;
    }

    // Hands the test's lights to the routine's culler and runs one update with the test view.
    void runFrame() {
        // The update carries pointers to the fixture's light sets, not to temporaries. A set that
        // a test did not fill is an empty LightData, so the pointers are valid in every test.
        LightManager::LightUpdate update{};
        update.pointLights = &points;
        update.spotLights = &spots;
        update.directionalLights = &directionals;
        routine->getLightCuller().lightsUpdated(update);
        // Clearing just before the update means that uploadSizes sees the uploads of this frame
        // and nothing left from build or an earlier frame.
        state().bufferUploads.clear();
        ViewSetup const view = testView();
        ViewSetup const* views[1] = {&view};
        RenderRoutineUpdateContext context;
        context.views = views;
        context.viewCount = 1;
        routine->update(context);
    }

    // Returns one size per upload to the buffer, in upload order. Comparing with a vector of one
    // element therefore also proves that there was exactly one upload, and an empty result means
    // that the buffer was not touched.
    std::vector<std::uint64_t> uploadSizes(RenderUtility::DynamicNonMappableBuffer const& buffer) const {
        std::vector<std::uint64_t> sizes;
        for (fakegfx::BufferUpload const& u : state().bufferUploads) {
            if (u.buffer == buffer.buffer) {
                EXPECT_EQ(u.offset, 0u);
                sizes.push_back(u.bytes.size());
            }
        }
        return sizes;
    }

    // The parameter buffer is mappable and is read from its mapped memory, not from the recorded
    // uploads. The slot is picked by the frame counter modulo 3, so this has to be called after
    // runFrame and before the counter moves on.
    GpuLightParameters mappedParameters() {
        GpuLightParameters p;
        std::memcpy(&p, state().mapSlot(routine->getLightParametersBuffer().buffer, state().frameCounter % 3),
                    sizeof(p));
        return p;
    }

    // The staging array is as long as the light capacity. Just the first getLightRecordCount
    // entries belong to the frame, so the loop stops there.
    static std::vector<float> recordIds(ClusteredLightCullerRoutine const& r) {
        std::vector<float> ids;
        for (std::uint64_t i = 0; i < r.getLightRecordCount(); ++i) {
            ids.push_back(r.getLightStaging()[i].intensity[0]);
        }
        return ids;
    }

    AnsweringProvider provider;
    // Its address is what counts: build puts it into the node's slot, and the binding at index 3
    // must point to it.
    mwGfx::_MwBuffer tileBuffer;
    SharedPtr<Effect> effects[2];
    // The effect of the latest build, empty if that build was made without one.
    SharedPtr<Effect> effect;
    std::unique_ptr<ClusteredLightCullerRoutine> routine;
    LightData points;
    LightData spots;
    LightData directionals;
};

TEST_F(ClusteredLightCullerTest, IdentityAndUpdateOrder) {
    ClusteredLightCullerRoutine& r = build(false, 2048);
    // The first check compares pointers and the second the text, so the id must be the same string
    // object and not merely an equal one.
    EXPECT_EQ(r.getID(), ClusteredLightCullerRoutine::s_routineID);
    EXPECT_STREQ(r.getID(), "ClusteredLightCullerRoutine");
    EXPECT_EQ(r.getUpdateOrder(), 300u);
}

TEST_F(ClusteredLightCullerTest, TileGridNodeAndDispatchFollowTheRenderSize) {
    struct Case {
        std::uint32_t width, height;
        std::uint32_t tilesX, tilesY;
        std::uint32_t groupsAt64;
    };
    // Tiles cover 32 by 32 pixels and are rounded up. At 1920 x 1080 that is 60 columns and 33.75,
    // so 34, rows; the 2040 tiles over 64 per group give 31.875, so 32 groups. At 33 x 31 one
    // extra pixel costs a second column, while 31 pixels still need a full row.
    Case const cases[] = {
        {1920, 1080, 60, 34, 32}, // 2040 tiles
        {200, 120, 7, 4, 1},      // partial last column and row
        {32, 32, 1, 1, 1},        {33, 31, 2, 1, 1}, {4096, 2048, 128, 64, 128}, // exactly 8192 tiles
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ClusteredLightCullerRoutine& r = build(false, 16, c.width, c.height);
        EXPECT_EQ(r.getTilesX(), c.tilesX);
        EXPECT_EQ(r.getTilesY(), c.tilesY);
        EXPECT_EQ(r.getTilesZ(), 1u);
        // The buffer takes 1040 bytes per tile, partial tiles included: 2040 * 1040 = 2,121,600
        // bytes at 1920 x 1080.
        std::uint64_t const bytes = std::uint64_t(c.tilesX) * c.tilesY * 1040;
        EXPECT_EQ(r.getLightTileBufferSize(), bytes);
        EXPECT_EQ(r.getDispatchGroupCount(), c.groupsAt64);

        mwGfx::MwComputeNode* node = r.getComputeNode();
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->getDebugName(), "Clustered Light Culler");
        // A fatal check, because the next line indexes the first definition.
        ASSERT_EQ(node->frameGraphNode->definitions.size(), 1u);
        mwGfx::FrameGraphResourceDefinition const& slot = node->frameGraphNode->definitions[0];
        EXPECT_EQ(slot.name, "Light Tile Data");
        EXPECT_EQ(slot.resourceType, mwGfx::kFrameGraphBufferSlot);
        EXPECT_EQ(slot.stages, std::uint32_t(mwGfx::MW_SHADER_STAGE_COMPUTE));
        EXPECT_EQ(slot.access, std::uint32_t(mwGfx::MW_ACCESS_WRITE));
        EXPECT_EQ(slot.bufferUsage, std::uint32_t(mwGfx::MW_BUFFER_USAGE_STORAGE));
        EXPECT_EQ(slot.size, bytes);

        // The output is the whole tile buffer, whatever the index.
        RenderRoutineOutput const output = r.getOutput({Sem::LightData, 2});
        ASSERT_EQ(output.size(), 1u);
        EXPECT_EQ(output[0].getNode().getBase(), node);
        EXPECT_EQ(output[0].getNode().getType(), Node::Compute);
        EXPECT_EQ(output[0].getSlot(), 0u);
        EXPECT_EQ(output[0].getResourceType(), NodeSubresource::BufferResource);
        EXPECT_EQ(output[0].getBufferRange().offset, 0u);
        EXPECT_EQ(output[0].getBufferRange().size, bytes);

        // The tile grid and the render size reach the shader with the light counts.
        runFrame();
        GpuLightParameters const p = mappedParameters();
        // Compared as raw memory, so a moved or resized field of GpuLightParameters fails here.
        // The zeros in front of the width and the height are the light counts of a frame without
        // lights. At 1920 x 1080 the third group of four is 60, 34, 1, 0 and the last 1, 60, 2040,
        // 0.
        std::uint32_t const expected[16] = {
            0, 0, 0, c.width, 0, 0, 0, c.height, c.tilesX, c.tilesY, 1, 0, 1, c.tilesX, c.tilesX * c.tilesY,
            0};
        EXPECT_EQ(std::memcmp(&p, expected, 64), 0);
        // Deinitialised by hand, because the next round's build destroys this routine.
        r.deinitialize();
    }
}

TEST_F(ClusteredLightCullerTest, VariantsChooseCapacityBuffersEffectAndBindings) {
    struct Case {
        bool uniformVariant;
        std::uint64_t maxLights;
        std::uint64_t capacity;
        std::uint32_t arrayUsage;
        char const* effectName;
    };
    std::uint32_t const upload = mwGfx::MW_BUFFER_USAGE_UPLOAD;
    // The uniform variant has 256 places whatever maxLights says, more than asked for in the case
    // of 16. The storage variant takes maxLights as it is.
    Case const cases[] = {
        {true, 2048, 256, upload | mwGfx::MW_BUFFER_USAGE_UNIFORM, kUniformEffect},
        {true, 16, 256, upload | mwGfx::MW_BUFFER_USAGE_UNIFORM, kUniformEffect},
        {false, 2048, 2048, upload | mwGfx::MW_BUFFER_USAGE_STORAGE, kStorageEffect},
        {false, 100, 100, upload | mwGfx::MW_BUFFER_USAGE_STORAGE, kStorageEffect},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.effectName) + " " + std::to_string(c.maxLights));
        // The check below expects exactly four entries, so those of the previous case have to go
        // before build writes new ones.
        bufferBindings().clear();
        ClusteredLightCullerRoutine& r = build(c.uniformVariant, c.maxLights);
        EXPECT_EQ(r.getLightCapacity(), c.capacity);
        EXPECT_EQ(r.getLightStaging().size(), c.capacity);
        EXPECT_EQ(r.getCullStaging().size(), c.capacity);
        // Each row holds two index pairs in 16 bytes, so 32 rows make 64 pairs and the 512 bytes
        // checked below. Neither the variant nor the light capacity changes this.
        EXPECT_EQ(r.getShadowIndexStaging().size(), 32u);

        mwGfx::_MwBuffer const* parameters = r.getLightParametersBuffer().buffer;
        mwGfx::_MwBuffer const* lights = r.getLightArrayBuffer().buffer;
        mwGfx::_MwBuffer const* cull = r.getCullDataBuffer().buffer;
        mwGfx::_MwBuffer const* shadow = r.getShadowIndexBuffer().buffer;
        ASSERT_TRUE(parameters && lights && cull && shadow);
        EXPECT_EQ(parameters->size, 64u);
        EXPECT_EQ(parameters->usage,
                  std::uint32_t(mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_MAPPABLE));
        // A light record takes 48 bytes and a cull record 16. With 256 lights that is 12,288 and
        // 4,096 bytes.
        EXPECT_EQ(lights->size, c.capacity * 48);
        EXPECT_EQ(lights->usage, c.arrayUsage);
        EXPECT_EQ(cull->size, c.capacity * 16);
        EXPECT_EQ(cull->usage, c.arrayUsage);
        EXPECT_EQ(shadow->size, 512u);
        EXPECT_EQ(shadow->usage, std::uint32_t(upload | mwGfx::MW_BUFFER_USAGE_UNIFORM));

        // The lit routines find the buffers in the sink.
        SinkSharedCommonLightData const* record = sink.getSharedDataEntry<SinkSharedCommonLightData>();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record, r.getSharedRecord());
        EXPECT_EQ(record->lightParameters, &r.getLightParametersBuffer());
        EXPECT_EQ(record->lightArray, &r.getLightArrayBuffer());
        EXPECT_EQ(record->shadowIndices, &r.getShadowIndexBuffer());
        EXPECT_EQ(record->lightArrayIsUniformBuffer, c.uniformVariant);

        // The variant's effect, set 0 with the technique data, the parameters, the cull data and the
        // tile buffer.
        EXPECT_EQ(r.getCullingEffect(), effect.get());
        ASSERT_NE(r.getDescriptorSet(), nullptr);
        ASSERT_EQ(bufferBindings().size(), 4u);
        mwGfx::_MwBuffer* const expected[4] = {
            techniqueBuffer.buffer, r.getLightParametersBuffer().buffer, r.getCullDataBuffer().buffer,
            mwGetComputeNodeBufferSlotDefinition(r.getComputeNode(), 0).buffer};
        // The cull binding spans the full capacity, not the number of lights in a frame, so the
        // descriptor set need not follow the light count.
        std::uint64_t const sizes[4] = {DefaultRenderPipelineUniform::kSize, 64, c.capacity * 16,
                                        mwGetComputeNodeBufferSlotDefinition(r.getComputeNode(), 0).size};
        for (std::uint64_t b = 0; b < 4; ++b) {
            BufferBinding const& w = bufferBindings()[b];
            EXPECT_EQ(w.set, r.getDescriptorSet());
            EXPECT_EQ(w.binding, b);
            EXPECT_EQ(w.buffer, expected[b]) << "binding " << b;
            EXPECT_EQ(w.size, sizes[b]) << "binding " << b;
        }
        ASSERT_NE(r.getComputeRecorder(), nullptr);
        // 64 x 1 is the work-group size a routine starts with. The dispatch counts of the tile
        // grid test rest on it.
        EXPECT_EQ(r.getComputeRecorder()->localSizeX, 64u);
        EXPECT_EQ(r.getComputeRecorder()->localSizeY, 1u);
        r.deinitialize();
        EXPECT_EQ(r.getComputeRecorder(), nullptr);
        EXPECT_EQ(r.getDescriptorSet(), nullptr);
    }
}

TEST_F(ClusteredLightCullerTest, WithoutItsEffectTheRoutineReportsItAndDispatchesNothing) {
    LogCapture log;
    ClusteredLightCullerRoutine& r = build(false, 16, 1920, 1080, false);
    EXPECT_EQ(r.getComputeRecorder(), nullptr);
    EXPECT_EQ(r.getDescriptorSet(), nullptr);
    // Must do nothing when there is no recorder: the node's command list for the frame stays
    // empty.
    r.execute();
    EXPECT_TRUE(r.getComputeNode()->frameBundles[0].empty());
    // The light data is still uploaded: the lit routines read it.
    runFrame();
    // 48 bytes are a single light record, which is uploaded even though this test sets no lights.
    EXPECT_EQ(uploadSizes(r.getLightArrayBuffer()), std::vector<std::uint64_t>{48});
    r.deinitialize();
}

TEST_F(ClusteredLightCullerTest, WithoutLightsOneRecordOfEachIsStillUploaded) {
    ClusteredLightCullerRoutine& r = build(false, 16);
    runFrame();
    GpuLightParameters const p = mappedParameters();
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(p.plainCounts[t], 0u);
        EXPECT_EQ(p.shadowCounts[t], 0u);
    }
    // The light array and the cull data have a minimum upload of one record, 48 and 16 bytes,
    // although all counts are zero. The shadow-index buffer has no such minimum and is skipped.
    EXPECT_EQ(uploadSizes(r.getLightArrayBuffer()), std::vector<std::uint64_t>{48});
    EXPECT_EQ(uploadSizes(r.getCullDataBuffer()), std::vector<std::uint64_t>{16});
    EXPECT_TRUE(uploadSizes(r.getShadowIndexBuffer()).empty());
}

TEST_F(ClusteredLightCullerTest, ThreePointLightsAndAShadowCastingSun) {
    ClusteredLightCullerRoutine& r = build(false, 16);
    fill(points, {{{1, 0, 0}, 2.0f, 1.0f}, {{0, 1, 0}, 3.0f, 2.0f}, {{0, 0, -1}, 4.0f, 3.0f}});
    // The sun has no position or radius. It fills a light record and a shadow pair but gets no
    // cull record, which is why three cull records stand beside four light records below.
    fill(directionals, {{{0, 0, 0}, 0.0f, 4.0f, ViewFrustumLightCuller::kShadowCastingFlag}});
    runFrame();

    GpuLightParameters const p = mappedParameters();
    // The three counts are points, spots and directional lights, in this order, in both arrays.
    EXPECT_EQ(std::vector<std::uint32_t>(p.plainCounts, p.plainCounts + 3),
              (std::vector<std::uint32_t>{3, 0, 0}));
    EXPECT_EQ(std::vector<std::uint32_t>(p.shadowCounts, p.shadowCounts + 3),
              (std::vector<std::uint32_t>{0, 0, 1}));
    EXPECT_EQ(recordIds(r), (std::vector<float>{1, 2, 3, 4}));
    // The records carry the light's own data, the direction negated.
    GpuLightRecord const& first = r.getLightStaging()[0];
    EXPECT_EQ(std::vector<float>(first.positionRadius, first.positionRadius + 4),
              (std::vector<float>{1, 0, 0, 2}));
    EXPECT_EQ(std::vector<float>(first.negatedDirection, first.negatedDirection + 3),
              (std::vector<float>{0, 1, 0}));
    EXPECT_FLOAT_EQ(first.falloffInner, 0.9f);
    EXPECT_FLOAT_EQ(first.falloffOuter, 0.7f);

    // Cull records: view-space positions (the camera sits at z = 5) and radii.
    ASSERT_EQ(r.getCullRecordCount(), 3u);
    // The view matrix just subtracts 5 from z, so the light at z = -1 ends at -6. Radii are not
    // transformed.
    float const cull[3][4] = {{1, 0, -5, 2}, {0, 1, -5, 3}, {0, 0, -6, 4}};
    for (int c = 0; c < 3; ++c) {
        GpuLightCullRecord const& rec = r.getCullStaging()[c];
        for (int k = 0; k < 3; ++k) {
            // The positions come out of a matrix product and are compared with a tolerance; the
            // radius is copied and must match exactly.
            EXPECT_NEAR(rec.viewPosition[k], cull[c][k], 1e-5f) << "record " << c;
        }
        EXPECT_EQ(rec.radius, cull[c][3]);
    }
    // The sun's pair {200, 3} in the first two components of row 0.
    ASSERT_EQ(r.getShadowPairCount(), 1u);
    GpuShadowIndexRow const& row = r.getShadowIndexStaging()[0];
    EXPECT_EQ(std::vector<std::uint32_t>(row.values, row.values + 4),
              (std::vector<std::uint32_t>{200, 3, 0, 0}));

    EXPECT_EQ(uploadSizes(r.getLightArrayBuffer()), std::vector<std::uint64_t>{4 * 48});
    EXPECT_EQ(uploadSizes(r.getCullDataBuffer()), std::vector<std::uint64_t>{3 * 16});
    // A single pair fills half a row, but whole rows are uploaded, hence 16 bytes.
    EXPECT_EQ(uploadSizes(r.getShadowIndexBuffer()), std::vector<std::uint64_t>{16});
}

TEST_F(ClusteredLightCullerTest, SixGroupsKeepTheirOrderAndCullRecordsMapOntoTheLightArray) {
    ClusteredLightCullerRoutine& r = build(false, 16);
    std::uint32_t const shadow = ViewFrustumLightCuller::kShadowCastingFlag;
    // Ids: 1x points, 2x spots, 3x directional lights.
    fill(points,
         {{{0, 0, 0}, 1, 10}, {{0, 1, 0}, 1, 11, shadow}, {{1, 0, 0}, 1, 12}, {{-1, 0, 0}, 1, 13, shadow}});
    fill(spots, {{{0, -1, 0}, 1, 20, shadow}, {{0, 0, 1}, 1, 21}});
    fill(directionals, {{{0, 0, 0}, 0, 30}, {{0, 0, 0}, 0, 31, shadow}, {{0, 0, 0}, 0, 32}});
    runFrame();

    // Plain point, plain spot, plain directional, then shadow-casting point, spot, directional.
    EXPECT_EQ(recordIds(r), (std::vector<float>{10, 12, 21, 30, 32, 11, 13, 20, 31}));
    GpuLightParameters const p = mappedParameters();
    EXPECT_EQ(std::vector<std::uint32_t>(p.plainCounts, p.plainCounts + 3),
              (std::vector<std::uint32_t>{2, 1, 2}));
    EXPECT_EQ(std::vector<std::uint32_t>(p.shadowCounts, p.shadowCounts + 3),
              (std::vector<std::uint32_t>{2, 1, 1}));

    // Cull record c describes light c below the plain point and spot lights, light c + plain directional
    // lights above.
    std::uint64_t const plainCulled = 3;
    std::uint64_t const plainDirectional = 2;
    ASSERT_EQ(r.getCullRecordCount(), 6u);
    glm::mat4 const view = testView().view;
    for (std::uint64_t c = 0; c < 6; ++c) {
        // Records 0 to 2 match lights 0 to 2. Lights 3 and 4 are the plain directional ones, 30
        // and 32, so record 3 belongs to light 5, the shadow-casting point 11.
        std::uint64_t const light = c < plainCulled ? c : c + plainDirectional;
        GpuLightRecord const& record = r.getLightStaging()[light];
        glm::vec4 const expected =
            view * glm::vec4(record.positionRadius[0], record.positionRadius[1], record.positionRadius[2], 1);
        GpuLightCullRecord const& cull = r.getCullStaging()[c];
        EXPECT_NEAR(cull.viewPosition[0], expected.x, 1e-5f) << "cull record " << c;
        EXPECT_NEAR(cull.viewPosition[1], expected.y, 1e-5f) << "cull record " << c;
        EXPECT_NEAR(cull.viewPosition[2], expected.z, 1e-5f) << "cull record " << c;
        EXPECT_EQ(cull.radius, record.positionRadius[3]);
    }

    // Pairs: the two shadow points {0, 1} {1, 1}, the spot {100, 2}, the sun {200, 3}; an odd row is left 0.
    ASSERT_EQ(r.getShadowPairCount(), 4u);
    std::vector<std::uint32_t> rows;
    for (int k = 0; k < 2; ++k) {
        GpuShadowIndexRow const& row = r.getShadowIndexStaging()[k];
        rows.insert(rows.end(), row.values, row.values + 4);
    }
    // The provider's index counts shadow-casting lights of a type, not input positions: point 13
    // is the fourth point light but gets index 1. Four pairs fill two rows without a gap.
    EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1, 1, 1, 100, 2, 200, 3}));
    EXPECT_EQ(uploadSizes(r.getShadowIndexBuffer()), std::vector<std::uint64_t>{32});
    EXPECT_EQ(uploadSizes(r.getLightArrayBuffer()), std::vector<std::uint64_t>{9 * 48});
    EXPECT_EQ(uploadSizes(r.getCullDataBuffer()), std::vector<std::uint64_t>{6 * 16});

    // Three pairs fill a row and a half: the second half of row 1 is cleared, and two rows go up.
    fill(points, {{{0, 1, 0}, 1, 11, shadow}});
    // Row 1 held {100, 2, 200, 3} in the previous frame. Now the spot's pair moves into row 0 and
    // the sun's to the front of row 1, so an uncleared second half would still show the old 200,
    // 3.
    runFrame();
    ASSERT_EQ(r.getShadowPairCount(), 3u);
    GpuShadowIndexRow const& second = r.getShadowIndexStaging()[1];
    EXPECT_EQ(std::vector<std::uint32_t>(second.values, second.values + 4),
              (std::vector<std::uint32_t>{200, 3, 0, 0}));
    EXPECT_EQ(uploadSizes(r.getShadowIndexBuffer()), std::vector<std::uint64_t>{32});
}

TEST_F(ClusteredLightCullerTest, VisibleLightsAreClampedToTheBuffersWithAWarning) {
    struct Case {
        char const* name;
        bool uniformVariant;
        std::uint64_t maxLights;
        std::uint64_t plainPoints, shadowPoints;
        std::uint32_t keptPlain, keptShadow;
    };
    // In the third case 110 lights compete for 100 places. The culler keeps all 20 shadow casters
    // and cuts the plain lights from 90 to 80. In the second case the light array has ample room
    // and the 64 pairs are the limit.
    Case const cases[] = {
        {"uniform buffers hold 256 lights", true, 2048, 300, 0, 256, 0},
        {"64 shadow-index pairs", false, 2048, 0, 70, 0, 64},
        {"plain lights go first", false, 100, 90, 20, 80, 20},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ClusteredLightCullerRoutine& r = build(c.uniformVariant, c.maxLights);
        std::vector<TestLight> lights = cluster(c.plainPoints, 0, 0.0f);
        std::vector<TestLight> const shadowLights =
            cluster(c.shadowPoints, ViewFrustumLightCuller::kShadowCastingFlag, 1000.0f);
        // Plain ids start at 0 and shadow-casting ones at 1000, so the two kinds remain
        // distinguishable in the records.
        lights.insert(lights.end(), shadowLights.begin(), shadowLights.end());
        fill(points, lights);
        // Created after build, so it holds just what the frames report.
        LogCapture log;
        runFrame();
        EXPECT_TRUE(log.contains("ViewFrustumLightCuller", "[WARNING] ")) << log.text();
        GpuLightParameters const p = mappedParameters();
        EXPECT_EQ(p.plainCounts[0], c.keptPlain);
        EXPECT_EQ(p.shadowCounts[0], c.keptShadow);
        std::uint64_t const kept = c.keptPlain + c.keptShadow;
        EXPECT_EQ(r.getLightRecordCount(), kept);
        EXPECT_EQ(uploadSizes(r.getLightArrayBuffer()), std::vector<std::uint64_t>{kept * 48});
        // All lights here are points, so there are as many cull records as light records.
        EXPECT_EQ(uploadSizes(r.getCullDataBuffer()), std::vector<std::uint64_t>{kept * 16});
        // Adding 1 before the integer division rounds an odd number of pairs up to a whole row: 64
        // pairs give 32 rows or 512 bytes, 20 pairs give 10 rows or 160 bytes.
        std::vector<std::uint64_t> const shadowUpload =
            c.keptShadow != 0 ? std::vector<std::uint64_t>{(c.keptShadow + 1) / 2 * 16}
                              : std::vector<std::uint64_t>{};
        EXPECT_EQ(uploadSizes(r.getShadowIndexBuffer()), shadowUpload);
        // The same excess next frame is not reported again.
        log.clear();
        runFrame();
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(ClusteredLightCullerTest, TheUploadClampsEvenWhenTheCullerDoesNot) {
    ClusteredLightCullerRoutine& r = build(true, 256);
    // Lifting the culler's limits lets all 300 visible lights through, so the clamp in the
    // routine's own upload is what is tested. This has to follow build, which creates the routine
    // and its culler.
    r.getLightCuller().setCapacities(ViewFrustumLightCuller::kUnlimited, ViewFrustumLightCuller::kUnlimited);
    std::vector<TestLight> lights = cluster(200, 0, 0.0f);
    std::vector<TestLight> const shadowLights =
        cluster(100, ViewFrustumLightCuller::kShadowCastingFlag, 1000.0f);
    lights.insert(lights.end(), shadowLights.begin(), shadowLights.end());
    fill(points, lights);
    LogCapture log;
    runFrame();
    EXPECT_TRUE(log.contains("ClusteredLightCullerRoutine: 300 lights do not fit", "[WARNING] "))
        << log.text();
    GpuLightParameters const p = mappedParameters();
    // This clamp fills the array in record order. The 200 plain lights come first and stay, and
    // the shadow casters get the remaining 56 places, the opposite of the culler's own choice,
    // which gives up plain lights.
    EXPECT_EQ(p.plainCounts[0], 200u);
    EXPECT_EQ(p.shadowCounts[0], 56u); // the light array is full at 256
    EXPECT_EQ(r.getShadowPairCount(), 56u);
    EXPECT_EQ(uploadSizes(r.getLightArrayBuffer()), std::vector<std::uint64_t>{256 * 48});
    EXPECT_EQ(uploadSizes(r.getCullDataBuffer()), std::vector<std::uint64_t>{256 * 16});
    // 56 pairs at two per row make 28 rows.
    EXPECT_EQ(uploadSizes(r.getShadowIndexBuffer()), std::vector<std::uint64_t>{28 * 16});

    // With room in the light array, the shadow-index rows are the limit.
    ClusteredLightCullerRoutine& big = build(false, 2048);
    big.getLightCuller().setCapacities(ViewFrustumLightCuller::kUnlimited,
                                       ViewFrustumLightCuller::kUnlimited);
    fill(points, cluster(100, ViewFrustumLightCuller::kShadowCastingFlag, 0.0f));
    LogCapture second;
    runFrame();
    // The count in the message is the number of visible lights. All 100 would fit in 2048 places,
    // but just 64 of them can have a shadow pair.
    EXPECT_TRUE(second.contains("100 lights do not fit", "[WARNING] ")) << second.text();
    EXPECT_EQ(mappedParameters().shadowCounts[0], 64u);
    EXPECT_EQ(uploadSizes(big.getShadowIndexBuffer()), std::vector<std::uint64_t>{512});
}

TEST_F(ClusteredLightCullerTest, WorkGroupSizeRebuildsTheRecorderOnlyWhenItChanges) {
    ClusteredLightCullerRoutine& r = build(false, 16);
    mwGfx::MwComputeCommandRecorder* const first = r.getComputeRecorder();
    ASSERT_NE(first, nullptr);
    mwGfx::MwComputeNode* node = r.getComputeNode();
    std::size_t const recorders = node->recorders.size();

    // Asking for the current size must be a no-op: the recorder keeps its address and the node
    // gains no entry.
    r.setLocalWorkGroupSize(64, 1, 1);
    EXPECT_EQ(r.getComputeRecorder(), first);
    EXPECT_EQ(node->recorders.size(), recorders);
    EXPECT_EQ(r.getDispatchGroupCount(), 32u);

    struct Case {
        std::uint64_t x;
        std::uint32_t groups; // of the 2040 tiles of 1920 x 1080
    };
    // The group count is rounded up: 2040 / 7 is about 291.4 and gives 292, 2040 / 128 is about
    // 15.9 and gives 16, and 2040 / 2 is exactly 1020.
    for (Case c : {Case{7, 292}, Case{128, 16}, Case{2, 1020}}) {
        SCOPED_TRACE(c.x);
        {
            // A new recorder reports again that it has no pipeline state.
            LogCapture quiet;
            r.setLocalWorkGroupSize(c.x, 1, 1);
        }
        ASSERT_NE(r.getComputeRecorder(), nullptr);
        EXPECT_EQ(r.getComputeRecorder()->localSizeX, c.x);
        EXPECT_EQ(r.getWorkGroupSizeX(), c.x);
        EXPECT_EQ(r.getDispatchGroupCount(), c.groups);
        // The old recorder is gone from the node: one live recorder, the new one.
        std::vector<mwGfx::MwComputeCommandRecorder*> live;
        // The node's list may hold null entries, so the live recorders are counted and not the
        // size of the list.
        std::copy_if(node->recorders.begin(), node->recorders.end(), std::back_inserter(live),
                     [](mwGfx::MwComputeCommandRecorder* rec) { return rec != nullptr; });
        EXPECT_EQ(live, std::vector<mwGfx::MwComputeCommandRecorder*>{r.getComputeRecorder()});
    }

    LogCapture log;
    mwGfx::MwComputeCommandRecorder* const kept = r.getComputeRecorder();
    r.setLocalWorkGroupSize(0, 1, 1);
    EXPECT_TRUE(log.contains("work-group size (0, 1, 1) refused", "[ERROR] ")) << log.text();
    EXPECT_EQ(r.getComputeRecorder(), kept);
    // The refused call leaves everything as it was, and 2 is the size set by the last case above.
    EXPECT_EQ(r.getWorkGroupSizeX(), 2u);
}

TEST_F(ClusteredLightCullerTest, OnlyTheLightDataOutputIsOffered) {
    ClusteredLightCullerRoutine& r = build(false, 16);
    for (Sem s : {Sem::Depth, Sem::Color, Sem::IndirectLighting, Sem::Normals, Sem::AlbedoMetalness,
                  Sem::ShadowMap}) {
        SCOPED_TRACE(getDependencySemanticName(s));
        // A new capture for every semantic, so one report cannot satisfy the check of the next.
        LogCapture log;
        // Despite the severity in the log, the call returns, and the caller gets an empty output
        // to deal with.
        EXPECT_TRUE(r.getOutput({s, 0}).empty());
        EXPECT_TRUE(log.contains("Case not handled", "[FATAL ERROR] ")) << log.text();
    }
    // Inputs are accepted silently.
    LogCapture log;
    r.setInput({Sem::Depth, 0}, RenderRoutineInput(mwCreateDepthStencilClear(1.0f, 0)));
    EXPECT_EQ(log.text(), "");
}

} // namespace
