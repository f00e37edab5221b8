// The shadow map routine without a device: its render nodes, clears, sampler and technique state; the
// frustum tables and pass resources of an atlas in both recorder modes; the answers and warnings of the
// light request; a frame's per-frustum tasks (on the pool's threads), caster matrices, technique data and
// shadow receiver records; the bundles of execute; a later, smaller atlas resizing the passes at the next
// prepare; and the refusal of an atlas the receiver data cannot hold.

#include "RoutineTestSupport.h"
#include "framework_render_sets.h"

#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "testing/LogCapture.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mwRenderer;
using namespace rendersettest;
using Indices = ShadowMapUpdateData::ShadowMapIndices;

// One point light (six 512 x 512 faces in a 3 x 2 grid of texture 0), one spot light (texture 1, top
// left quarter) and one directional light with two cascades (texture 1, right half; texture 2 whole), on
// 2048 x 1024 textures.
struct NineFrusta {
    // The light descriptions below hold pointers into this object's own arrays, so a copied
    // NineFrusta would still point at the source. The arrays stand before the descriptions that
    // refer to them.
    ShadowMapFrustumDistribution faces[6];
    ShadowMapFrustumDistribution spot{0, 0, 1024, 512, 1};
    ShadowMapFrustumDistribution cascades[2] = {{1024, 0, 1024, 1024, 1}, {0, 0, 2048, 1024, 2}};
    PointLightDistribution point{faces};
    SpotLightDistribution spotLight{&spot};
    DirectionalLightDistribution directional{cascades, 2};

    NineFrusta() {
        for (int i = 0; i < 6; ++i) {
            // The column is i % 3 and the row i / 3, so face 4 starts at (512, 512). The six faces
            // fill 1536 x 1024 of texture 0 and leave its right quarter unused.
            faces[i] = {512 * (i % 3), 512 * (i / 3), 512, 512, 0};
        }
    }
};

// Copies the 64 bytes instead of casting the pointer, because an offset into a mapped buffer or an
// upload need not be aligned for a matrix. The caller must have 64 readable bytes there.
glm::mat4 readMatrix(std::uint8_t const* bytes) {
    glm::mat4 m;
    std::memcpy(&m, bytes, sizeof(m));
    return m;
}

// The byte-copy counterpart of readMatrix for N floats. N = 1 still returns a vector, so single
// floats are read through .x.
template <int N> glm::vec<N, float> readVector(std::uint8_t const* bytes) {
    glm::vec<N, float> v;
    std::memcpy(&v, bytes, sizeof(v));
    return v;
}

// Compares element by element, so a failure names its column and row. The tolerance is absolute;
// matrices with large entries need a wider one than the default.
void expectNear(glm::mat4 const& a, glm::mat4 const& b, float tolerance = 1e-5f) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(a[c][r], b[c][r], tolerance) << "column " << c << " row " << r;
        }
    }
}

// The routine's stage over the render-set fixture's fake and resource manager.
class ShadowRoutineTest : public ::testing::Test, public RenderSetFixture, public routinetest::RoutineStage {
protected:
    // The stage is given the manager while the bases are still being constructed, which works only
    // because RenderSetFixture precedes RoutineStage in the base list.
    ShadowRoutineTest() : RoutineStage(manager, "Shadow Routine", 256, 144) {}

    void SetUp() override {
        setUpStage();
        auto* bytes = reinterpret_cast<std::uint8_t*>(&cameraData);
        // Gives the camera data a byte pattern instead of zeros, so a copied range can be told
        // from one never written. As 7 is odd, the pattern repeats only after 256 bytes; byte 192,
        // for example, holds 1347 mod 256 = 67.
        for (std::size_t i = 0; i < sizeof(cameraData); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        // The stage's technique points at the fixture's own struct. The frame test expects its
        // bytes from 192 on in every frustum's technique buffer.
        technique->cpuData = &cameraData;

        // The two directional entries have different directions, so a test can tell from a
        // projector's direction which entry it was given.
        directional.addEntry(0, 1);
        directional.addEntry(1, 1);
        directional.directionIntensityFalloff[0].direction = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));
        directional.directionIntensityFalloff[1].direction = glm::vec3(0, -1, 0);
        points.addEntry(2, 1);
        points.positionAndRadius[0] = glm::vec4(0, 2, 0, 10);
        spots.addEntry(3, 1);
        spots.positionAndRadius[0] = glm::vec4(0, 6, 0, 20);
        spots.directionIntensityFalloff[0].direction = glm::vec3(0, -1, 0);
        spots.directionIntensityFalloff[0].falloff = glm::vec2(0.8f, 0.7f);

        view.view = glm::lookAt(glm::vec3(0, 3, 10), glm::vec3(0, 0, 0), glm::vec3(0, 1, 0));
        view.cameraProjection = glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f);
        // The platform's clip-space conversion is applied after the camera projection, so it
        // stands on the left. cameraProjection keeps the unconverted matrix.
        view.projection = getFromEngineToPlatformNDC() * view.cameraProjection;
        view.cameraPosition = glm::vec4(0, 3, 10, 1);
        view.zNear = 0.1f;
        view.zFar = 100.0f;
    }
    void TearDown() override {
        // The routine has to go before the stage it was initialised on. Tests that reset it
        // themselves leave the pointer null. Others reach this point without ever calling
        // initialize, or after their own deinitialize, so deinitialize must put up with both.
        if (routine) {
            routine->deinitialize();
            routine.reset();
        }
        tearDownStage();
    }

    // Creates the routine under test and hands out a reference to it. The fixture owns the
    // routine, so the reference ends with the next make or with routine.reset().
    ShadowMapRoutine& make(std::uint32_t textures, bool dynamicViewports = false,
                           ShadowMapRoutine::ShadowMapSampling sampling = ShadowMapRoutine::DepthOnly,
                           std::uint64_t workers = mwGfx::ThreadPool::defaultWorkerCount(),
                           glm::vec2 size = glm::vec2(2048, 1024)) {
        // The new routine is built before the assignment destroys an older one. Tests that must
        // not have two alive at once reset the pointer first.
        routine = std::make_unique<ShadowMapRoutine>(size, textures, sampling, dynamicViewports,
                                                     mwGfx::MW_CULL_MODE_BACK, workers);
        return *routine;
    }
    void setupNine(ShadowMapRoutine& r) {
        // A fatal assertion in a helper leaves only the helper, so the calling test carries on
        // with whatever atlas the routine had before.
        ASSERT_TRUE(r.setupShadowAtlas(1, &nine.point, 1, &nine.spotLight, 1, &nine.directional));
    }
    // initialize, allocate the pipeline's pool, postInitialize.
    void start(ShadowMapRoutine& r) {
        r.initialize(context());
        // Tests that loop over several routines call this once per routine on the same stage pool,
        // so from the second round on the pool may already be allocated.
        if (!pool->isAllocated()) {
            pool->allocate();
        }
        r.postInitialize(sink);
    }

    // Requests shadows for the given numbers of lights of each type (light k of a type is entry 0 for
    // point and spot, entry k % 2 for directional).
    std::vector<Indices> request(ShadowMapRoutine& r, std::uint64_t pointCount, std::uint64_t spotCount,
                                 std::uint64_t directionalCount) {
        // The answers start as {77, 77}, a value no layout here produces, so an answer the routine
        // failed to write is not mistaken for the {0, 0} of a refused light.
        std::vector<Indices> answers(pointCount + spotCount + directionalCount, Indices{77, 77});
        // Point and spot lights share this list of zeros, so each of them is entry 0 of its light
        // data. It has four entries, so a test may ask for at most four point or four spot lights.
        lightIndices.assign({0, 0, 0, 0});
        directionalIndices.clear();
        // Directional lights alternate between the two entries of the fixture: three requests
        // would give 0, 1, 0.
        for (std::uint64_t k = 0; k < directionalCount; ++k) {
            directionalIndices.push_back(k % 2);
        }
        ShadowMapUpdateData data;
        data.lightData[0] = &points;
        data.lightData[1] = &spots;
        data.lightData[2] = &directional;
        data.lightIndices[0] = lightIndices.data();
        data.lightIndices[1] = lightIndices.data();
        data.lightIndices[2] = directionalIndices.data();
        // One array holds the answers of all types, in the order point, spot, directional. With 3
        // point and 2 spot lights the spot answers start at index 3 and the directional ones at
        // index 5.
        data.answers[0] = answers.data();
        data.answers[1] = answers.data() + pointCount;
        data.answers[2] = answers.data() + pointCount + spotCount;
        data.counts[0] = pointCount;
        data.counts[1] = spotCount;
        data.counts[2] = directionalCount;
        r.updateShadowMapDataForLights(data);
        return answers;
    }

    // The thread that updated frustum f in the last frame (the caller or one of the pool's workers).
    static std::thread::id updaterOf(ShadowMapRoutine const& r, std::uint64_t f) {
        // The index is not checked, so f must be below the frustum count of the last rebuild.
        std::thread::id const id = r.getLastTaskThreads()[f];
        // A default-constructed id stands for no thread. It is what a frustum without a task
        // keeps, so this helper is only for frusta that were active in the frame.
        EXPECT_NE(id, std::thread::id());
        return id;
    }

    void update(ShadowMapRoutine& r) {
        // The view list lives on this stack frame, so the context is valid only for the one update
        // call below.
        ViewSetup const* views[1] = {&view};
        RenderRoutineUpdateContext c;
        c.views = views;
        c.viewCount = 1;
        c.time = 1.0f;
        c.deltaTime = 1.0f / 60.0f;
        r.update(c);
    }

    // A caster set of two elements of one effect (primitives 1 and 3) with their transforms.
    struct Casters {
        // Four transforms exist but only primitives 1 and 3 become elements. An element's place in
        // the sorted list (0, 1) therefore differs from its primitive index (1, 3), and mixing up
        // the two gives a wrong matrix that the tests notice.
        explicit Casters(ShadowRoutineTest& t) : chunk(4) {
            transforms = {glm::mat4(1.0f), glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)),
                          glm::mat4(2.0f), glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -2))};
            // The set refers to the vector's storage without owning it. The vector must not grow
            // after this line, and a copied Casters would leave its set pointing at the source's
            // transforms.
            chunk.set->data.transforms = transforms.data();
            for (int i = 0; i < 4; ++i) {
                // The bounding sphere is centred on the translation column of the transform, with
                // 1 in its fourth component.
                chunk.spheres[i] = glm::vec4(glm::vec3(transforms[i][3]), 1.0f);
            }
            e = t.effect();
            m = t.material(e);
            // The set gets only raw pointers to the material. Members are destroyed in reverse
            // order, so m goes before chunk; the fixture's reference keeps the material alive
            // until the set is gone.
            t.materials.push_back(m);
            chunk.set->addRenderElement(t.cube.get(), m.get(), 1);
            chunk.set->addRenderElement(t.cube.get(), m.get(), 3);
        }
        ChunkData chunk;
        std::vector<glm::mat4> transforms;
        SharedPtr<Effect> e;
        SharedPtr<Material> m;
    };
    void add(ShadowMapRoutine& r, Casters& c) {
        // addRenderSet takes an array of set pointers, so a single set is passed as the address of
        // a local. The routine outlives a test's local Casters, which is why the tests that add
        // one also remove it before it goes out of scope.
        RenderSet* set = c.chunk.set.get();
        r.addRenderSet(1, &set);
    }
    void remove(ShadowMapRoutine& r, Casters& c) {
        RenderSet* set = c.chunk.set.get();
        r.removeRenderSets(1, &set);
    }
    // Gives the CPU view of a buffer through the fake graphics layer, so a test can read back what
    // the routine wrote in its last update at the byte offsets of the technique and caster
    // layouts.
    static std::uint8_t* mapped(mwGfx::_MwBuffer* buffer) {
        return static_cast<std::uint8_t*>(gfx().mwMapBufferForThisFrame(fakegfx::state().manager(), buffer));
    }
    // The last receiver-data upload of the routine.
    fakegfx::BufferUpload const* lastReceiverUpload(ShadowMapRoutine const& r) const {
        // Walks the whole upload list without stopping, so the latest match wins, and returns null
        // when the routine has uploaded nothing. The result points into the fake's own list, so
        // read it before anything else uploads.
        fakegfx::BufferUpload const* last = nullptr;
        for (fakegfx::BufferUpload const& u : fakegfx::state().bufferUploads) {
            if (u.buffer == r.getReceiverDataBuffer().buffer) {
                last = &u;
            }
        }
        return last;
    }

    CommonTechniqueData cameraData;
    LightData points;
    LightData spots;
    LightData directional;
    std::vector<std::uint64_t> lightIndices;
    std::vector<std::uint64_t> directionalIndices;
    ViewSetup view;
    // The distributions handed to setupShadowAtlas point into this member, which lives as long as
    // the fixture.
    NineFrusta nine;
    SharedPtr<Mesh> cube = mesh();
    std::vector<SharedPtr<Material>> materials;
    // Declared last, so it is the first member to be destroyed, ahead of the lights, the mesh and
    // the materials it may refer to.
    std::unique_ptr<ShadowMapRoutine> routine;
};

TEST_F(ShadowRoutineTest, NodesClearsSamplerAndTechniqueStateFollowTheSampling) {
    struct Case {
        ShadowMapRoutine::ShadowMapSampling sampling;
        // The three lists run in parallel: entry s of each describes image slot s of a render
        // node. The two-channel case has a colour slot first and its depth buffer second.
        std::vector<std::string> slots;
        std::vector<std::uint32_t> formats;
        std::vector<std::uint32_t> usages;
        std::uint32_t colourAttachments;
        std::uint32_t filter; // min and mag
        std::uint32_t mipMode;
        std::uint32_t format; // getShadowMapFormat
    };
    Case const cases[] = {
        {ShadowMapRoutine::DepthOnly, {"Shadow map"}, {93}, {32}, 0, 0, 1, 93},
        {ShadowMapRoutine::TwoChannelFloat,
         {"Shadow map atlas", "Shadow routine depth buffer"},
         {51, 93},
         {16, 32},
         1,
         1,
         2,
         51},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "sampling " << c.sampling);
        // The fake keeps the sampler parameters of earlier routines. Clearing them lets the size
        // check further down count only the sampler of this round.
        fakegfx::state().samplerParams.clear();
        ShadowMapRoutine& r = make(3, false, c.sampling);
        setupNine(r);
        // postInitialize is not called here: the nodes, the sampler, the receiver buffer and the
        // shared entry must all exist after initialize alone.
        r.initialize(context());

        ASSERT_EQ(r.getRenderNodes().size(), 3u);
        for (std::uint64_t i = 0; i < 3; ++i) {
            mwGfx::MwRenderNode* node = r.getRenderNodes()[i];
            EXPECT_EQ(std::string(node->getDebugName()), "Shadow map " + std::to_string(i));
            auto const& defs = node->frameGraphNode->definitions;
            ASSERT_EQ(defs.size(), c.slots.size());
            for (std::size_t s = 0; s < defs.size(); ++s) {
                EXPECT_EQ(defs[s].name, c.slots[s]);
                EXPECT_EQ(defs[s].format, c.formats[s]);
                EXPECT_EQ(defs[s].imageUsage, c.usages[s]);
                EXPECT_EQ(defs[s].stages, 16u);
                EXPECT_EQ(defs[s].access, 2u);
                EXPECT_EQ(defs[s].width, 2048u);
                EXPECT_EQ(defs[s].height, 1024u);
            }
            // Colour slots clear to white, depth slots to 1.
            ASSERT_EQ(node->clears.size(), c.slots.size());
            // The clears are keyed by slot index, so the slot's format in the case table decides
            // which member of the clear value is meaningful.
            for (auto const& [slot, clear] : node->clears) {
                if (c.formats[slot] == 93) {
                    EXPECT_EQ(clear.depthStencil.depth, 1.0f);
                    EXPECT_EQ(clear.depthStencil.stencil, 0u);
                } else {
                    for (int k = 0; k < 4; ++k) {
                        EXPECT_EQ(clear.color.float32[k], 1.0f);
                    }
                }
            }
        }
        RenderUtility::RenderTechniqueDescription const& base = r.getBaseTechniqueDescription();
        EXPECT_EQ(base.rasterization.cullMode, mwGfx::MW_CULL_MODE_BACK);
        EXPECT_EQ(base.colorBlend.colorBlendAttachmentCount, c.colourAttachments);
        EXPECT_EQ(base.dynamicStates, 0u);
        // Before any frustum is applied, the base description covers the whole texture. The
        // rectangles of the single frusta come in with the pass resources.
        EXPECT_EQ(base.viewport.width, 2048.0f);
        EXPECT_EQ(std::uint32_t(r.getShadowMapFormat()), c.format);

        ASSERT_EQ(fakegfx::state().samplerParams.size(), 1u);
        mwGfx::MwSamplerParams const& s = fakegfx::state().samplerParams[0];
        EXPECT_EQ(s.mipMode, c.mipMode);
        EXPECT_EQ(s.minFilter, c.filter);
        EXPECT_EQ(s.magFilter, c.filter);
        EXPECT_EQ(s.addressModeU, 2u);
        EXPECT_EQ(s.addressModeV, 2u);
        EXPECT_EQ(s.addressModeW, 2u);
        EXPECT_EQ(s.anisotropyEnable, 0u);
        EXPECT_EQ(s.compareFunction, 7u);
        EXPECT_EQ(s.borderColor, 4u);

        SinkSharedShadowMapData* entry = sink.getSharedDataEntry<SinkSharedShadowMapData>();
        // Both rounds use the same sink, so in the second one this also shows that the entry
        // belongs to the new routine and not to the one destroyed before it.
        ASSERT_EQ(entry, r.getSharedData());
        EXPECT_EQ(entry->receiverData, &r.getReceiverDataBuffer());
        EXPECT_TRUE(static_cast<bool>(entry->shadowSampler));
        ASSERT_NE(r.getReceiverDataBuffer().buffer, nullptr);
        // The buffer is sized for the largest atlas, not for the nine frusta set up here: a header
        // of 16 bytes plus 64 records of 112 bytes, 16 + 7168 = 7184.
        EXPECT_EQ(r.getReceiverDataBuffer().size, 7184u);
        EXPECT_NE(r.getReceiverDataBuffer().buffer->usage & mwGfx::MW_BUFFER_USAGE_UNIFORM, 0u);
        // The CPU copy is zeroed until the first update writes its records.
        EXPECT_EQ(r.getReceiverData(), std::vector<std::uint8_t>(7184, 0));
        routine.reset();
    }
}

TEST_F(ShadowRoutineTest, OutputIsEveryShadowTextureAndNothingElse) {
    ShadowMapRoutine& r = make(3);
    setupNine(r);
    r.initialize(context());
    LogCapture log;
    // The number 5 in the request does not pick a texture: the result has one entry per shadow
    // texture, in texture order.
    RenderRoutineOutput const out = r.getOutput({RenderRoutineDependencySemantic::ShadowMap, 5});
    ASSERT_EQ(out.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].getNode().getBase(), r.getRenderNodes()[i]);
        // Slot 0 is the texture that receivers sample in either sampling mode: the depth map
        // itself for DepthOnly, the colour atlas when a separate depth buffer takes slot 1.
        EXPECT_EQ(out[i].getSlot(), 0u);
        EXPECT_EQ(out[i].getResourceType(), NodeSubresource::ImageResource);
        EXPECT_EQ(out[i].getImageSubresource().arrayLayer, 0u);
        EXPECT_EQ(out[i].getImageSubresource().mipLevel, 0u);
    }
    // The log must still be empty here, so that the fatal message checked below can only come from
    // the request for an unsupported semantic.
    EXPECT_TRUE(log.text().empty()) << log.text();
    EXPECT_TRUE(r.getOutput({RenderRoutineDependencySemantic::Color, 0}).empty());
    EXPECT_TRUE(log.contains("Case not handled", "[FATAL ERROR] ")) << log.text();
    EXPECT_EQ(r.getUpdateOrder(), 400u);
    EXPECT_EQ(r.getID(), ShadowMapRoutine::s_routineID);
    EXPECT_STREQ(ShadowMapRoutine::s_routineID, "ShadowMapRoutine");
}

// The nine-frustum layout and the pass resources of both recorder modes.
TEST_F(ShadowRoutineTest, NineFrustaGetTheirTablesAndPassResourcesInBothModes) {
    for (bool dynamicViewports : {false, true}) {
        SCOPED_TRACE(dynamicViewports ? "dynamic viewports" : "baked viewports");
        ShadowMapRoutine& r = make(3, dynamicViewports);
        setupNine(r);
        ShadowAtlas const& atlas = r.getAtlas();
        // Six faces, one spot frustum and two cascades make nine frusta, while the projectors
        // count lights, so there are three.
        ASSERT_EQ(atlas.getFrustumCount(), 9u);
        ASSERT_EQ(atlas.getProjectorCount(), 3u);
        // Frusta are numbered by light type: point faces 0 to 5, the spot light 6, the cascades 7
        // and 8. The pass, answer and record checks in the other tests rely on this order.
        EXPECT_EQ(atlas.ranges[0].firstFrustum, 0u);
        EXPECT_EQ(atlas.ranges[0].frustumCount, 6u);
        EXPECT_EQ(atlas.ranges[1].firstFrustum, 6u);
        EXPECT_EQ(atlas.ranges[1].frustumCount, 1u);
        EXPECT_EQ(atlas.ranges[2].firstFrustum, 7u);
        EXPECT_EQ(atlas.ranges[2].frustumCount, 2u);
        for (std::uint64_t f = 0; f < 9; ++f) {
            EXPECT_FALSE(r.isFrustumActive(f)) << "frustum " << f;
        }
        // Setting up the atlas only fills its tables and marks a rebuild. The pass resources are
        // made during start, which clears the mark.
        EXPECT_TRUE(r.isRebuildPending());
        start(r);
        EXPECT_FALSE(r.isRebuildPending());

        ASSERT_EQ(r.getPassResources().size(), 9u);
        ASSERT_EQ(r.getLastTaskThreads().size(), 9u);
        EXPECT_EQ(r.getSelector().getFrustumCount(), 9u);
        std::set<RecorderCache*> caches;
        for (std::uint64_t f = 0; f < 9; ++f) {
            SCOPED_TRACE(testing::Message() << "frustum " << f);
            ShadowMapFrustumDistribution const& d = atlas.distributions[f];
            ShadowMapRoutine::ShadowPassResources const& pass = *r.getPassResources()[f];
            EXPECT_EQ(pass.textureIndex, d.textureIndex);
            ASSERT_NE(pass.techniqueBuffer.buffer, nullptr);
            // The size is three 64-byte matrices (view at 0, projection at 64, caster at 128)
            // followed by 100 bytes of the camera's technique data at 192.
            EXPECT_EQ(pass.techniqueBuffer.size, 292u);
            ASSERT_EQ(pass.techniqueDescriptorSets.bufferUpdates.size(), 1u);
            EXPECT_EQ(pass.techniqueDescriptorSets.bufferUpdates[0].buffer, pass.techniqueBuffer.buffer);
            EXPECT_EQ(pass.techniqueDescriptorSets.bufferUpdates[0].descriptorType,
                      std::uint32_t(mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER));
            ASSERT_NE(pass.recorderCache, nullptr);
            // A recorder cache is tied to a render node, so the pass must use the cache of the
            // node that owns its texture, whichever way caches are shared.
            EXPECT_EQ(pass.recorderCache->renderNode, r.getRenderNodes()[d.textureIndex]);
            caches.insert(pass.recorderCache);

            ASSERT_NE(pass.techniqueData, nullptr);
            mwGfx::MwViewport const expected{float(d.x), float(d.y), float(d.width), float(d.height), 0, 1};
            // The rectangle is stored in one of two places: in the pass's dynamic state, set while
            // recording, or baked into the technique's viewport and scissor state.
            mwGfx::MwViewport const* viewport =
                dynamicViewports ? pass.dynamicState.viewports : pass.techniqueData->viewportState->viewports;
            mwGfx::MwRect2D const* scissor =
                dynamicViewports ? pass.dynamicState.scissors : pass.techniqueData->scissorState->scissors;
            ASSERT_NE(viewport, nullptr);
            ASSERT_NE(scissor, nullptr);
            EXPECT_EQ(viewport->x, expected.x);
            EXPECT_EQ(viewport->y, expected.y);
            EXPECT_EQ(viewport->width, expected.width);
            EXPECT_EQ(viewport->height, expected.height);
            EXPECT_EQ(viewport->minDepth, 0.0f);
            EXPECT_EQ(viewport->maxDepth, 1.0f);
            // The scissor repeats the viewport rectangle. Frusta share textures, so it is what
            // keeps one frustum's draws, and with them its depth, out of its neighbour.
            EXPECT_EQ(scissor->x, d.x);
            EXPECT_EQ(scissor->y, d.y);
            EXPECT_EQ(scissor->width, d.width);
            EXPECT_EQ(scissor->height, d.height);
            EXPECT_EQ(pass.techniqueData->rasterizationState->cullMode, mwGfx::MW_CULL_MODE_BACK);
            if (dynamicViewports) {
                EXPECT_EQ(pass.dynamicState.viewportCount, 1u);
                EXPECT_EQ(pass.dynamicState.scissorCount, 1u);
                EXPECT_EQ(*pass.techniqueData->dynamicStates, 3u);
                // With the rectangle out of the technique nothing in it differs between frusta, so
                // all passes point at the technique data of pass 0.
                EXPECT_EQ(pass.techniqueData, r.getPassResources()[0]->techniqueData);
            } else {
                EXPECT_EQ(pass.dynamicState.viewports, nullptr);
                EXPECT_EQ(pass.dynamicState.scissors, nullptr);
                EXPECT_EQ(*pass.techniqueData->dynamicStates, 0u);
            }
        }
        // One recorder cache per texture, or one per frustum.
        EXPECT_EQ(caches.size(), dynamicViewports ? 3u : 9u);
        routine->deinitialize();
        routine.reset();
        // Released resources are only queued at first. Destroying them here keeps those of the
        // first mode from lingering into the second.
        manager.destroyPendingResources();
    }
}

// Every requested light of a type takes the projector at its position; lights beyond the projectors get
// {0, 0} and one warning each per request.
TEST_F(ShadowRoutineTest, LightRequestAnswersAndWarnings) {
    // Each of these frusta fills a whole 2048 x 2048 texture, which is why the routines of this
    // test are made with that size and not with the fixture's default.
    ShadowMapFrustumDistribution const whole[3] = {
        {0, 0, 2048, 2048, 0}, {0, 0, 2048, 2048, 1}, {0, 0, 2048, 2048, 2}};
    DirectionalLightDistribution const highEnd{whole, 3};
    DirectionalLightDistribution const lowEnd{whole, 1};
    char const* const directionalWarning =
        "ShadowMapRoutine got request for more shadow casting directional lights than what is configured "
        "(requested 2, configured 1). May result in spurious visual artifacts (shadows disappearing and "
        "reappearing)";
    char const* const pointWarning =
        "ShadowMapRoutine got request for more shadow casting point lights than what is configured "
        "(requested 3, configured 1). May result in spurious visual artifacts (shadows disappearing and "
        "reappearing)";
    char const* const spotWarning =
        "ShadowMapRoutine got request for more shadow casting spot lights than what is configured "
        "(requested 2, configured 1). May result in spurious visual artifacts (shadows disappearing and "
        "reappearing)";

    struct Case {
        char const* name;
        int layout; // 0 high-end, 1 low-end, 2 nine frusta
        std::uint64_t pointCount, spotCount, directionalCount;
        // Expected answers in the order request lays them out: point lights, then spot lights,
        // then directional ones.
        std::vector<Indices> answers;
        // Projectors are ordered by type as well. The high-end and low-end layouts have a single
        // projector, so their list has one entry.
        std::vector<bool> active; // per projector
        std::vector<char const*> warnings;
    };
    Case const cases[] = {
        {"high-end", 0, 0, 0, 1, {{0, 3}}, {true}, {}},
        {"low-end", 1, 0, 0, 1, {{0, 1}}, {true}, {}},
        {"two directional lights, one projector", 1, 0, 0, 2, {{0, 1}, {0, 0}}, {true}, {directionalWarning}},
        {"nothing requested", 2, 0, 0, 0, {}, {false, false, false}, {}},
        {"nine frusta", 2, 1, 1, 1, {{0, 6}, {6, 1}, {7, 2}}, {true, true, true}, {}},
        {"surplus point and spot lights",
         2,
         3,
         2,
         0,
         {{0, 6}, {0, 0}, {0, 0}, {6, 1}, {0, 0}},
         {true, true, false},
         {pointWarning, pointWarning, spotWarning}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ShadowMapRoutine& r = make(3, false, ShadowMapRoutine::DepthOnly, 1, glm::vec2(2048, 2048));
        if (c.layout == 2) {
            setupNine(r);
        } else {
            ASSERT_TRUE(r.setupShadowAtlas(0, nullptr, 0, nullptr, 1, c.layout == 0 ? &highEnd : &lowEnd));
        }
        // The second round repeats the same request to show that the warnings come back with every
        // request and that the answers do not depend on the one before.
        for (int frame = 0; frame < 2; ++frame) {
            LogCapture log;
            std::vector<Indices> const answers = request(r, c.pointCount, c.spotCount, c.directionalCount);
            ASSERT_EQ(answers.size(), c.answers.size());
            for (std::size_t i = 0; i < answers.size(); ++i) {
                EXPECT_EQ(answers[i].firstFrustum, c.answers[i].firstFrustum) << "light " << i;
                // The count is what marks a refused light: a first frustum of 0 is also the valid
                // answer for the first light, as {0, 6} and {0, 0} show.
                EXPECT_EQ(answers[i].frustumCount, c.answers[i].frustumCount) << "light " << i;
            }
            for (std::size_t p = 0; p < c.active.size(); ++p) {
                EXPECT_EQ(r.isProjectorActive(p), c.active[p]) << "projector " << p;
            }
            // The number of lines has to be checked on its own. Two surplus point lights log the
            // same text twice, and the search below would be satisfied by one copy.
            EXPECT_EQ(log.lines().size(), c.warnings.size()) << log.text();
            for (char const* warning : c.warnings) {
                EXPECT_TRUE(log.contains(warning, "[WARNING] ")) << log.text();
            }
        }
        routine.reset();
    }

    // The light served is the one requested this time: the second request's light replaces the first's.
    ShadowMapRoutine& r = make(1, false, ShadowMapRoutine::DepthOnly, 1, glm::vec2(2048, 2048));
    ASSERT_TRUE(r.setupShadowAtlas(0, nullptr, 0, nullptr, 1, &lowEnd));
    request(r, 0, 0, 1);
    EXPECT_EQ(r.getAtlas().cascadedProjectors[0].getLightDirection(),
              directional.directionIntensityFalloff[0].direction);
    directionalIndices = {1};
    // Filled by hand because request would pick entry 0 for a single light. Only the directional
    // slot is set; the other types stay at their defaults.
    ShadowMapUpdateData data;
    Indices answer;
    data.lightData[2] = &directional;
    data.lightIndices[2] = directionalIndices.data();
    data.answers[2] = &answer;
    data.counts[2] = 1;
    r.updateShadowMapDataForLights(data);
    // The projector count is still one, so entry 1 must have taken over the projector that served
    // entry 0 in the first request.
    EXPECT_EQ(r.getAtlas().cascadedProjectors[0].getLightDirection(), glm::vec3(0, -1, 0));
}

// A point or spot light whose radius leaves no usable frustum is answered {0, 0} and stays inactive.
TEST_F(ShadowRoutineTest, LightWithoutUsableFrustumGetsNoShadow) {
    ShadowMapRoutine& r = make(3, false, ShadowMapRoutine::DepthOnly, 1);
    setupNine(r);
    // The lights are changed before the request, because it is the request that positions the
    // projectors and decides whether their frusta are usable.
    points.positionAndRadius[0].w = 0.001f;
    spots.positionAndRadius[0].w = 0.0f;
    std::vector<Indices> const answers = request(r, 1, 1, 1);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].frustumCount, 0u);
    EXPECT_EQ(answers[1].frustumCount, 0u);
    // The numbering does not close up when lights drop out: the cascades still start at 7,
    // although frusta 0 to 6 are inactive.
    EXPECT_EQ(answers[2].firstFrustum, 7u);
    EXPECT_EQ(answers[2].frustumCount, 2u);
    EXPECT_FALSE(r.isProjectorActive(0));
    EXPECT_FALSE(r.isProjectorActive(1));
    EXPECT_TRUE(r.isProjectorActive(2));
}

// Enough casters for the frame's work to be split over several workers: two render sets of 1000 and
// 1700 elements in nine frusta, so splits fall inside both sets and between frusta. Every caster
// matrix of every frustum is written, whichever chunk holds it, by the caller or one of the 3 workers.
TEST_F(ShadowRoutineTest, LargeFramesSplitOverWorkersWriteEveryCasterMatrix) {
    ShadowMapRoutine& r = make(3, false, ShadowMapRoutine::DepthOnly, 3);
    setupNine(r);
    start(r);
    SharedPtr<Effect> e = effect();
    SharedPtr<Material> m = material(e);
    materials.push_back(m);
    std::uint64_t const sizes[2] = {1000, 1700};
    // The chunks are held by pointer, so their sets keep their addresses when the vector grows;
    // sets and the routine both refer to them.
    std::vector<std::unique_ptr<ChunkData>> chunks;
    // The outer vector has its final size from the start, so the inner vectors stay in place.
    std::vector<std::vector<glm::mat4>> transforms(2);
    std::vector<RenderSet*> sets;
    for (int c = 0; c < 2; ++c) {
        chunks.push_back(std::make_unique<ChunkData>(sizes[c]));
        for (std::uint64_t i = 0; i < sizes[c]; ++i) {
            // x counts the element and y the set, so no two casters share a transform and a matrix
            // written to another caster's slot shows up as wrong.
            transforms[c].push_back(glm::translate(glm::mat4(1.0f), glm::vec3(float(i), float(c), 0.5f)));
        }
        // Taken only after the vector is complete, as a push_back can move the storage.
        chunks[c]->set->data.transforms = transforms[c].data();
        for (std::uint64_t i = 0; i < sizes[c]; ++i) {
            chunks[c]->set->addRenderElement(cube.get(), m.get(), std::uint32_t(i));
        }
        sets.push_back(chunks[c]->set.get());
    }
    r.addRenderSet(2, sets.data());
    request(r, 1, 1, 1);
    update(r);

    ShadowAtlas const& atlas = r.getAtlas();
    std::set<std::thread::id> threads;
    for (std::uint64_t f = 0; f < 9; ++f) {
        SCOPED_TRACE(testing::Message() << "frustum " << f);
        threads.insert(updaterOf(r, f));
        ShadowFrustumMatrices const fm = atlas.getFrustumMatrices(f);
        EXPECT_EQ(readMatrix(mapped(r.getPassResources()[f]->techniqueBuffer.buffer) + 128), fm.caster);
        for (int c = 0; c < 2; ++c) {
            MultiViewRenderHandle* handle = r.getRenderSets().findHandle(sets[c]);
            ASSERT_NE(handle, nullptr);
            MultiViewRenderHandle::PerPass const& pass = handle->passes[f];
            std::uint8_t const* caster = mapped(pass.casterMemory.memory.buffer);
            LightProjector::SortedElements const sorted = handle->getSortedElements();
            // k runs on across the groups: the caster matrices lie one after another in sorted
            // order, without a gap where a group ends.
            std::uint64_t k = 0;
            std::uint64_t wrong = 0;
            for (std::uint64_t g = 0; g < sorted.groupCount; ++g) {
                for (std::uint64_t i = 0; i < sorted.groups[g].count; ++i, ++k) {
                    // The sorted position says where the matrix is stored, the element's primitive
                    // index which transform it was made from.
                    std::uint32_t const primitive =
                        sets[c]->getElementForHandle(sorted.groups[g].elementHandles[i]).primitiveIndex;
                    glm::mat4 const expected = fm.caster * transforms[c][primitive];
                    // An exact comparison is meant here. Mismatches are counted and reported once
                    // per set, since a broken split could otherwise log thousands of failures.
                    if (readMatrix(caster + k * pass.casterMemory.stride) != expected) {
                        ++wrong;
                    }
                }
            }
            // Shows that the groups together cover each element of the set, without which a short
            // walk would pass with no mismatch.
            EXPECT_EQ(k, sizes[c]);
            EXPECT_EQ(wrong, 0u) << "set " << c;
        }
    }
    // Three workers and the caller. There is no lower bound, because how many of them get a chunk
    // depends on scheduling.
    EXPECT_LE(threads.size(), 4u);
    // 9 x 2700 = 24300 caster updates: two threads' worth (8192 each), split into 23 chunks of about
    // 1024, whichever threads took them.
    EXPECT_EQ(r.getLastChunkCount(), 23u);
    r.removeRenderSets(2, sets.data());
}

TEST_F(ShadowRoutineTest, NoLightRequestedRunsNoTaskButWritesEveryReceiverRecord) {
    ShadowMapRoutine& r = make(3);
    setupNine(r);
    start(r);
    // Casters are present on purpose, so that the missing tasks and draws follow from the lights
    // alone.
    Casters casters(*this);
    add(r, casters);
    request(r, 0, 0, 0);
    update(r);
    for (std::thread::id const& id : r.getLastTaskThreads()) {
        EXPECT_EQ(id, std::thread::id());
    }
    EXPECT_EQ(r.getLastChunkCount(), 0u);
    fakegfx::BufferUpload const* upload = lastReceiverUpload(r);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->offset, 0u);
    // Only the records in use are uploaded: 16 + 9 * 112 = 1024 bytes of the 7184 the buffer
    // holds.
    ASSERT_EQ(upload->bytes.size(), 16u + 9u * 112u);
    EXPECT_EQ(readVector<4>(upload->bytes.data()), glm::vec4(2048, 1024, 1.0f / 2048, 1.0f / 1024));
    for (std::uint64_t f = 0; f < 9; ++f) {
        // Record f starts after the header, so record 2 is at 16 + 224 = 240. Bounds and texture
        // index depend on the atlas alone and are therefore written for inactive frusta too.
        std::uint8_t const* record = upload->bytes.data() + 16 + 112 * f;
        EXPECT_EQ(readVector<4>(record + 80),
                  r.calculateShadowFrustumTextureBounds(r.getAtlas().distributions[f]))
            << "frustum " << f;
        EXPECT_EQ(readVector<1>(record + 96).x, float(r.getAtlas().distributions[f].textureIndex));
    }
    r.execute();
    // Nothing at all is recorded, not even an empty bundle for a texture without active frusta.
    EXPECT_TRUE(Recording::get().calls.empty());
    remove(r, casters);
}

// One frame with every light served: the frame is small, so it stays on the calling thread, which wrote
// the caster matrices of every pass and the technique data of every frustum; execute culls and draws every frustum into one bundle
// per texture; the receiver records hold the cropped receiver matrices and the projectors' values.
TEST_F(ShadowRoutineTest, FrameWritesCastersTechniqueDataAndReceiverRecords) {
    // Both worker counts must give the same frame. Two elements in nine frusta are only 18 caster
    // updates, too few to be worth splitting.
    for (std::uint64_t workers : {std::uint64_t(1), std::uint64_t(3)}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        Recording::get() = Recording{};
        // The recording is global and would otherwise still refer to the previous round's routine.
        // It gets its new source below, once the routine exists.
        Recording::get().source = nullptr;
        ShadowMapRoutine& r = make(3, false, ShadowMapRoutine::DepthOnly, workers);
        EXPECT_EQ(r.getWorkerCount(), workers);
        setupNine(r);
        // Set after the atlas exists, as the projectors are created with it. Index 1 is the second
        // cascade, which is frustum 8.
        r.getAtlas().cascadedProjectors[0].setShadowDepthBiasParams(1, 0.1f, 0.2f, 0.3f);
        start(r);
        Casters casters(*this);
        add(r, casters);
        Recording::get().source = &r.getRenderSets().tempContainers;
        request(r, 1, 1, 1);
        update(r);

        ShadowAtlas const& atlas = r.getAtlas();
        MultiViewRenderHandle* handle = r.getRenderSets().findHandle(casters.chunk.set.get());
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->passes.size(), 9u);
        // The element positions 0 and 1 in the caster memory stand for primitives 1 and 3.
        std::vector<std::uint32_t> const sortedPrimitives = {1, 3};
        std::set<std::thread::id> threads;
        for (std::uint64_t f = 0; f < 9; ++f) {
            SCOPED_TRACE(testing::Message() << "frustum " << f);
            threads.insert(updaterOf(r, f));

            ShadowFrustumMatrices const m = atlas.getFrustumMatrices(f);
            MultiViewRenderHandle::PerPass const& pass = handle->passes[f];
            std::uint8_t const* caster = mapped(pass.casterMemory.memory.buffer);
            for (std::size_t k = 0; k < sortedPrimitives.size(); ++k) {
                expectNear(readMatrix(caster + k * pass.casterMemory.stride),
                           m.caster * casters.transforms[sortedPrimitives[k]]);
            }
            std::uint8_t const* technique = mapped(r.getPassResources()[f]->techniqueBuffer.buffer);
            EXPECT_EQ(readMatrix(technique), m.view);
            EXPECT_EQ(readMatrix(technique + 64), m.projection);
            EXPECT_EQ(readMatrix(technique + 128), m.caster);
            // The frustum's three matrices replace the first 192 bytes of the camera data. The
            // remaining 100 bytes must be the fixture's pattern unchanged, up to the buffer's end
            // at 292.
            EXPECT_EQ(
                std::memcmp(technique + 192, reinterpret_cast<std::uint8_t const*>(&cameraData) + 192, 100),
                0);
        }
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        EXPECT_EQ(r.getLastChunkCount(), 1u);

        // Receiver records: crop x receiver matrix, range, inverse texel size, bounds, layer, bias.
        fakegfx::BufferUpload const* upload = lastReceiverUpload(r);
        ASSERT_NE(upload, nullptr);
        ASSERT_EQ(upload->bytes.size(), 16u + 9u * 112u);
        ShadowMapPointLightProjector const& point = atlas.pointProjectors[0];
        ShadowMapSpotLightProjector const& spot = atlas.spotProjectors[0];
        ShadowMapCascadedProjector const& sun = atlas.cascadedProjectors[0];
        for (std::uint64_t f = 0; f < 9; ++f) {
            SCOPED_TRACE(testing::Message() << "record " << f);
            // A record's 112 bytes are a matrix at 0, the distance range at 64, the inverse texel
            // size at 72, the bounds at 80, the texture index at 96 and the bias at 100.
            std::uint8_t const* record = upload->bytes.data() + 16 + 112 * f;
            ShadowMapFrustumDistribution const& d = atlas.distributions[f];
            glm::mat4 receiver;
            // Only cascades have a distance range. For point and spot lights the record must hold
            // zeros, which this initial value stands for.
            glm::vec2 range(0.0f);
            glm::vec2 texel;
            glm::vec3 bias;
            if (f < 6) {
                receiver = point.getReceiverMatrixForFrustum(std::uint32_t(f));
                texel = point.getWorldTexelSize(std::uint32_t(f));
                bias = point.getShadowDepthBiasParams();
            } else if (f == 6) {
                receiver = spot.getReceiverMatrixForFrustum();
                texel = spot.getWorldTexelSize();
                bias = spot.getShadowDepthBiasParams();
            } else {
                // The cascades start at frustum 7, so record 8 belongs to cascade 1.
                std::uint32_t const j = std::uint32_t(f - 7);
                receiver = sun.getReceiverMatrixForFrustum(j);
                range = sun.getDistanceRange(j);
                texel = sun.getWorldTexelSize(j);
                bias = sun.getShadowDepthBiasParams(j);
            }
            glm::mat4 const stored = readMatrix(record);
            // The record maps the frustum's clip square onto its rectangle: centre and corners.
            glm::vec4 const bounds = readVector<4>(record + 80);
            // For frustum 7, the right half of texture 1, this gives (0.5, 0, 1, 1).
            EXPECT_EQ(bounds, glm::vec4(float(d.x) / 2048, float(d.y) / 1024, float(d.x + d.width) / 2048,
                                        float(d.y + d.height) / 1024));
            glm::mat4 cropped = receiver;
            // Works in place on the matrix, so the untouched receiver is kept for the check below.
            r.applyCropMatrixForShadowFrustum(d, cropped);
            expectNear(stored, cropped);
            // Multiplying by the inverse receiver matrix cancels it and leaves the crop alone. The
            // clip corner (-1, 1) must land on the rectangle's top left, so y is flipped; for
            // frustum 7 that is (0.5, 0). The inverse costs some precision, hence the wider
            // tolerance.
            glm::vec4 const corner = stored * glm::inverse(receiver) * glm::vec4(-1, 1, 0.5f, 1);
            EXPECT_NEAR(corner.x / corner.w, bounds.x, 1e-4f);
            EXPECT_NEAR(corner.y / corner.w, bounds.y, 1e-4f);
            EXPECT_EQ(readVector<2>(record + 64), range);
            // The record stores the reciprocal of the projector's world texel size, so that size
            // must not be zero.
            EXPECT_EQ(readVector<2>(record + 72), glm::vec2(1.0f / texel.x, 1.0f / texel.y));
            EXPECT_EQ(readVector<1>(record + 96).x, float(d.textureIndex));
            EXPECT_EQ(readVector<3>(record + 100), bias);
        }
        // Record 8 starts at 16 + 896 = 912, so its bias takes bytes 1012 to 1023, the last of the
        // upload. The values are those set on cascade 1 before the start.
        EXPECT_EQ(readVector<3>(upload->bytes.data() + 16 + 112 * 8 + 100), glm::vec3(0.1f, 0.2f, 0.3f));
        EXPECT_GT(readVector<2>(upload->bytes.data() + 16 + 112 * 8 + 64).y, 0.0f);

        // Execute: one bundle per texture that holds an active frustum, finalised and submitted once.
        r.execute();
        Recording const& rec = Recording::get();
        // Nine active frusta still make only three bundles, because frusta on the same texture are
        // recorded into the same one.
        EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "bundle"), 3);
        EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "submit"), 3);
        EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "draw from unexpected lists"), 0);
        EXPECT_EQ(rec.finalized.size(), 3u);
        // The last calls are the three finalize/submit pairs.
        ASSERT_GE(rec.calls.size(), 6u);
        // No finalize may come before the last draw: the bundles are all recorded first, then each
        // is finalised and submitted in turn.
        EXPECT_EQ(
            std::vector<std::string>(rec.calls.end() - 6, rec.calls.end()),
            (std::vector<std::string>{"finalize", "submit", "finalize", "submit", "finalize", "submit"}));
        // Culling reached every pass: each element's visibility was written (0 or 1).
        for (std::uint64_t f = 0; f < 9; ++f) {
            for (std::uint64_t k = 0; k < 2; ++k) {
                EXPECT_LE(handle->passes[f].visibility[k], 1u);
            }
        }
        remove(r, casters);
        // Released and destroyed within the loop, so the next worker count starts without this
        // round's buffers.
        routine->deinitialize();
        routine.reset();
        manager.destroyPendingResources();
    }
}

// A later, smaller atlas leaves the passes alone until the next prepare, which resizes the pass
// resources and every handle's passes.
TEST_F(ShadowRoutineTest, SmallerAtlasResizesPassesAtTheNextPrepare) {
    ShadowMapRoutine& r = make(3);
    setupNine(r);
    start(r);
    Casters casters(*this);
    add(r, casters);
    // The handle is kept across the rebuild below: its passes are resized in place, and the render
    // set is not added again.
    MultiViewRenderHandle* handle = r.getRenderSets().findHandle(casters.chunk.set.get());
    ASSERT_EQ(handle->passes.size(), 9u);
    request(r, 1, 1, 1);
    update(r);

    ShadowMapFrustumDistribution const one{0, 0, 1024, 1024, 0};
    DirectionalLightDistribution const single{&one, 1};
    ASSERT_TRUE(r.setupShadowAtlas(0, nullptr, 0, nullptr, 1, &single));
    // The atlas tables switch at once, while the passes and handles still have nine entries. Until
    // prepare has run, the two counts disagree.
    EXPECT_EQ(r.getAtlas().getFrustumCount(), 1u);
    EXPECT_EQ(r.getAtlas().pointProjectors.size(), 0u);
    EXPECT_TRUE(r.isRebuildPending());
    EXPECT_EQ(handle->passes.size(), 9u);
    EXPECT_EQ(r.getPassResources().size(), 9u);

    r.prepare();
    EXPECT_FALSE(r.isRebuildPending());
    EXPECT_EQ(handle->passes.size(), 1u);
    EXPECT_EQ(r.getPassResources().size(), 1u);
    EXPECT_EQ(r.getLastTaskThreads().size(), 1u);
    // The handle counts as changed after the resize, although its elements are the same.
    EXPECT_TRUE(handle->sorter.changed);
    // A request is needed again, since the new atlas has a new projector that no light has been
    // given yet.
    std::vector<Indices> const answers = request(r, 0, 0, 1);
    EXPECT_EQ(answers[0].frustumCount, 1u);
    update(r);
    EXPECT_NE(r.getLastTaskThreads()[0], std::thread::id());
    fakegfx::BufferUpload const* upload = lastReceiverUpload(r);
    ASSERT_NE(upload, nullptr);
    // The header and one record: the upload shrinks with the atlas.
    EXPECT_EQ(upload->bytes.size(), 16u + 112u);
    remove(r, casters);
}

// The routine's own buffers: one technique buffer per frustum and, per render set, one caster memory per
// frustum. A rebuild frees the surplus ones, deinitialize the rest.
// The frusta's technique buffers live in a pool of the routine's own: without its memory the shadow
// passes would read unbacked buffers, so the set-up fails.
TEST_F(ShadowRoutineTest, PassBuffersWithoutMemoryFailTheSetUp) {
    ShadowMapRoutine& r = make(3);
    setupNine(r);
    r.initialize(context());
    pool->allocate();
    // Armed only after the stage's pool has its memory, so the failure hits the routine's own pool
    // in postInitialize.
    fakegfx::state().failCall("mwCreateAllocBlock");
    LogCapture log;
    r.postInitialize(sink);
    // Nine buffers, one technique buffer for each frustum.
    EXPECT_TRUE(log.contains("Resource pool: the graphics layer gave no memory for its 9 buffers", "[ERROR] "))
        << log.text();
    EXPECT_TRUE(r.hasSetupFailed());
    r.deinitialize();
    EXPECT_FALSE(r.hasSetupFailed()) << "a later set-up starts afresh";
}

TEST_F(ShadowRoutineTest, RebuildAndDeinitializeFreeThePerFrustumBuffers) {
    ShadowMapRoutine& r = make(3);
    setupNine(r);
    // The steps of start are spelled out so that the count can be taken between them, after the
    // buffers initialize makes and before the per-frustum ones.
    r.initialize(context());
    pool->allocate();
    std::int64_t const base = fakegfx::state().live("buffer");
    r.postInitialize(sink);
    Casters casters(*this);
    add(r, casters);
    // Nine technique buffers and, for the one render set, nine caster memories.
    EXPECT_EQ(fakegfx::state().live("buffer") - base, 9 + 9);

    ShadowMapFrustumDistribution const one{0, 0, 1024, 1024, 0};
    DirectionalLightDistribution const single{&one, 1};
    ASSERT_TRUE(r.setupShadowAtlas(0, nullptr, 0, nullptr, 1, &single));
    r.prepare();
    // prepare gives the surplus buffers up but leaves them pending, so they must be destroyed
    // before they disappear from the live count.
    manager.destroyPendingResources();
    EXPECT_EQ(fakegfx::state().live("buffer") - base, 1 + 1);

    r.deinitialize();
    manager.destroyPendingResources();
    EXPECT_EQ(fakegfx::state().live("buffer") - base, 0);
    // The set is removed only after deinitialize, so the removal must also work once the routine
    // has given up its buffers.
    remove(r, casters);
}

TEST_F(ShadowRoutineTest, AtlasBeyondTheReceiverDataIsRefused) {
    ShadowMapRoutine& r = make(1);
    setupNine(r);
    // The six faces share one rectangle and all lights share these faces. Overlap is not checked,
    // so only the number of frusta matters here.
    std::vector<ShadowMapFrustumDistribution> faces(6, ShadowMapFrustumDistribution{0, 0, 64, 64, 0});
    std::vector<PointLightDistribution> pointLights(11, PointLightDistribution{faces.data()});
    // 11 point lights: 66 frusta.
    LogCapture log;
    EXPECT_FALSE(r.setupShadowAtlas(11, pointLights.data(), 0, nullptr, 0, nullptr));
    EXPECT_TRUE(log.contains("66 frusta refused", "[ERROR] ")) << log.text();
    // A refused atlas changes nothing: the nine frusta set up before are still in place.
    EXPECT_EQ(r.getAtlas().getFrustumCount(), 9u);
    EXPECT_EQ(r.getAtlas().pointProjectors.size(), 1u);
    // Exactly 64 fit: ten point lights and four spot lights.
    std::vector<SpotLightDistribution> spotLights(4, SpotLightDistribution{faces.data()});
    // 10 * 6 + 4 = 64, the number of records that fit into the receiver data. Each spot light
    // reads just the first entry of faces.
    EXPECT_TRUE(r.setupShadowAtlas(10, pointLights.data(), 4, spotLights.data(), 0, nullptr));
    EXPECT_EQ(r.getAtlas().getFrustumCount(), 64u);
}

} // namespace
