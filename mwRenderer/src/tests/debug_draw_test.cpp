// Debug drawing with the recording fake and a renderer whose pipeline sorts the debug render set: shape
// generators, the built-in meshes in the shared buffers, object creation and transforms, chunk
// spill-over and return, the delayed release of destroyed objects' pools, and the reuse of a destroyed
// shape's primitive (its old mesh, material and pool go only after its elements are gone).

#include "fake/ExecutionStandIns.h"
#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "mwRenderer/src/DebugDraw.h"
#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/MaterialSorter.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "testing/LogCapture.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace mwRenderer;
using fakegfx::state;

namespace {

// Checks the generators' counts, and that each index names an existing vertex. A sphere of N has N
// rings of S vertices: 20 gives 20 * 10 = 200 vertices and 19 * 10 * 6 = 1140 triangle indices.
// For N = 3 the 9 vertices mean S is 3, not half of N.
TEST(MeshUtilityTest, ShapeSizes) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; each fixes
        // its shape's parameters and leaves only the choice between lines and triangles open.
        void (*make)(std::vector<glm::vec3>&, std::vector<std::uint32_t>&, bool);
        std::size_t vertices;
        std::size_t triangleIndices;
        std::size_t lineIndices;
    };
    const Case cases[] = {
        {"box", [](auto& p, auto& i, bool l) { MeshUtility::getBox(p, i, l); }, 8, 36, 24},
        {"sphere 20", [](auto& p, auto& i, bool l) { MeshUtility::getSpehere(p, i, 20, l); }, 200, 1140, 740},
        {"sphere 3", [](auto& p, auto& i, bool l) { MeshUtility::getSpehere(p, i, 3, l); }, 9, 36, 18},
        {"sphere 10", [](auto& p, auto& i, bool l) { MeshUtility::getSpehere(p, i, 10, l); }, 50, 270, 170},
        {"cylinder 20x2",
         [](auto& p, auto& i, bool l) { MeshUtility::getCylinder(p, i, 20, 2, 0.5f, 0.5f, 1.0f, l); }, 42,
         240, 160},
        {"cylinder 2x1 as 3x2",
         [](auto& p, auto& i, bool l) { MeshUtility::getCylinder(p, i, 2, 1, 0.5f, 0.5f, 1.0f, l); }, 8, 36,
         24},
    };
    for (Case const& c : cases) {
        for (bool lines : {false, true}) {
            std::vector<glm::vec3> positions;
            std::vector<std::uint32_t> indices;
            c.make(positions, indices, lines);
            EXPECT_EQ(positions.size(), c.vertices) << c.name;
            EXPECT_EQ(indices.size(), lines ? c.lineIndices : c.triangleIndices)
                << c.name << " lines " << lines;
            // An index past the end would make the GPU read outside the vertices. ASSERT stops at
            // the first bad one instead of reporting hundreds.
            for (std::uint32_t index : indices) {
                ASSERT_LT(index, positions.size()) << c.name;
            }
        }
    }
}

TEST(MeshUtilityTest, SphereAndConeGeometry) {
    std::vector<glm::vec3> positions;
    std::vector<std::uint32_t> indices;
    MeshUtility::getSpehere(positions, indices, 20, false);
    // Ring-major: ring 0 is the north pole, the last ring the south pole; every vertex on the unit sphere.
    EXPECT_NEAR(positions[0].y, 1.0f, 1e-6f);
    EXPECT_NEAR(positions.back().y, -1.0f, 1e-6f);
    for (glm::vec3 const& p : positions) {
        EXPECT_NEAR(glm::length(p), 1.0f, 1e-5f);
    }
    // First triangle of ring 0, segment 0: P0 Q1 Q0 with S = 10.
    EXPECT_EQ(indices[0], 0u);
    // Ring 1 starts at vertex 10, so Q0 is 10 and Q1 is 11. The order 0, 11, 10 also fixes the
    // winding of the triangle.
    EXPECT_EQ(indices[1], 11u);
    EXPECT_EQ(indices[2], 10u);

    // The vectors are emptied first so that the fixed positions checked below count from the
    // cone's own first vertex.
    positions.clear();
    indices.clear();
    const float angle = 0.6f;
    MeshUtility::getCone(positions, indices, 20, angle, 2.0f, false);
    // Apex ring at +1 with radius 0, base ring at -1 with radius 2 / tan(angle).
    EXPECT_EQ(positions[1], glm::vec3(0.0f, 1.0f, 0.0f));
    // Vertex 21 is the base centre, so 22 is the first rim vertex. With height 2 and angle 0.6 the
    // radius is 2 / tan(0.6), about 2.92; the angle is therefore measured between the base and the
    // side.
    EXPECT_NEAR(positions[22].x, 2.0f / std::tan(angle), 1e-5f);
    EXPECT_NEAR(positions[22].y, -1.0f, 1e-6f);
    // The centres of the rings start each ring: 0 and N = 21.
    EXPECT_EQ(positions[21], glm::vec3(0.0f, -1.0f, 0.0f));
}

TEST(DebugDrawObjectTest, SettersMarkDirtyOnlyOnChangeAndTheTransformIsTRS) {
    DebugDrawObject object(nullptr, 0, nullptr, nullptr);
    // Cleared by hand so that the setters alone decide the flag. The three values that follow
    // equal what a new object holds, including its all-zero rotation, and so must not cause an
    // update.
    object.dirty = false;
    object.setPosition(glm::vec3(0.0f));
    object.setScale(glm::vec3(1.0f));
    object.setRotation(glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_FALSE(object.dirty);
    object.setPosition(glm::vec3(NAN, 0.0f, 0.0f)); // unordered: counts as equal
    EXPECT_FALSE(object.dirty);
    object.setPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_TRUE(object.dirty);

    // The all-zero rotation is no rotation.
    const glm::mat4 t = DebugDrawObject::calculateTransform(glm::vec3(1, 2, 3), glm::vec3(2, 3, 4),
                                                            glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
    // The scale takes (1, 1, 1) to (2, 3, 4) and the translation adds (1, 2, 3), giving (3, 5, 7).
    // These small whole numbers are exact in float, so the comparison needs no tolerance.
    const glm::vec4 p = t * glm::vec4(1, 1, 1, 1);
    EXPECT_EQ(p, glm::vec4(3, 5, 7, 1));
    // A quarter turn about z, applied after the scale.
    const glm::quat quarter = glm::angleAxis(1.5707964f, glm::vec3(0, 0, 1));
    // Scaling first stretches (1, 0, 0) to (2, 0, 0), which the turn carries to (0, 2, 0).
    // Rotating first would leave y at 1, since the y scale is 1, so the result tells the two
    // orders apart.
    const glm::vec4 q = DebugDrawObject::calculateTransform(glm::vec3(0), glm::vec3(2, 1, 1), quarter) *
                        glm::vec4(1, 0, 0, 1);
    EXPECT_NEAR(q.x, 0.0f, 1e-6f);
    EXPECT_NEAR(q.y, 2.0f, 1e-6f);
}

// A pipeline that sorts every render set it is given, as the debug-draw routine does: removing an
// element reads its material's effect, so a material destroyed under an element shows up (under the
// sanitizers) here.
class SortingPipeline final : public RenderPipeline {
public:
    void initialize(RenderPipelineInitializeContext const&) override {}
    void postInitialize() override {}
    // Drops the sorters without the shutdown() call that a removed set gets in updateRenderSets.
    void deinitialize() override { sorters.clear(); }
    void prepare() override {}
    // Keeps one sorter for each render set present. Removals are handled before additions, so a
    // set that is named in both lists loses its old sorter and gets a new one rather than ending
    // up with none.
    void updateRenderSets(RenderSetUpdate const& update) override {
        for (std::uint64_t i = 0; i < update.removedCount; ++i) {
            for (std::uint64_t k = 0; k < update.removed[i].count; ++k) {
                RenderSet* set = update.removed[i].renderSets[k];
                for (auto it = sorters.begin(); it != sorters.end(); ++it) {
                    if ((*it)->renderSet == set) {
                        (*it)->shutdown();
                        // Erasing invalidates the iterator, so the search has to stop here.
                        // Nothing is missed as long as a set is added only once before it is
                        // removed.
                        sorters.erase(it);
                        break;
                    }
                }
            }
        }
        for (std::uint64_t i = 0; i < update.addedCount; ++i) {
            for (std::uint64_t k = 0; k < update.added[i].count; ++k) {
                sorters.push_back(std::make_unique<RenderElementByMaterialSorter>());
                sorters.back()->init(update.added[i].renderSets[k]);
            }
        }
    }
    void update(UpdateContext const&) override {}

    // Adds up the group sizes of all sorters, whatever the material. The tests read it after a
    // frame(), because sets and elements reach the sorters through the renderer's update and not
    // when a shape is created.
    std::uint64_t sortedElements() const {
        std::uint64_t n = 0;
        for (auto const& sorter : sorters) {
            RenderElementByMaterialSorter::PerMaterialEntry* entries = nullptr;
            std::uint64_t count = 0;
            sorter->fetchMaterialSortedElements(entries, count);
            for (std::uint64_t g = 0; g < count; ++g) {
                n += entries[g].count;
            }
        }
        return n;
    }

    std::vector<std::unique_ptr<RenderElementByMaterialSorter>> sorters;
};

// Supplies a real Renderer over the fake graphics, with the effect debug drawing needs already
// registered. A test normally calls start() once, creates or destroys shapes, and calls frame() to
// let the change reach the pipeline.
class DebugDrawTest : public ::testing::Test {
protected:
    DebugDrawTest() {
        // "simplePrimitiveUnlit": position input, the colour at set 2 binding 0.
        static const mwGfx::MwBindingDefinition colour[1] = {
            {mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 16, 1, 0, 1}};
        const std::uint64_t counts[3] = {0, 0, 1};
        mwGfx::MwBindingDefinition const* bindings[3] = {nullptr, nullptr, colour};
        const Effect::VertexShaderInput input{makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0), 0};
        ShaderPipelineDefinition definition;
        // The effect is made under this name before the debug draw manager is initialised, because
        // that initialisation fails when the effect does not exist.
        effect = manager.createEffect("simplePrimitiveUnlit");
        effect->initialize(definition, 3, counts, bindings, &input, 1, 0);
    }
    ~DebugDrawTest() override {
        // Shuts down in the destructor body because pipeline is declared after renderer and would
        // otherwise be destroyed before it. The effect is let go next, and the last call destroys
        // what was handed over while the manager still exists. shutDown keeps a test that shut
        // down itself from doing it twice.
        if (!shutDown) {
            renderer->shutdown();
        }
        renderer.reset();
        effect.reset();
        manager.destroyPendingResources();
    }

    // A failed ASSERT in here returns from start() only, not from the calling test, which would
    // then go on with a half-prepared renderer.
    void start() {
        renderer->init(nullptr, 0);
        ASSERT_TRUE(renderer->getDebugDrawManager()->init(renderer.get()));
        RenderPipeline* pipelines[] = {&pipeline};
        ASSERT_TRUE(renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0));
    }
    // One whole frame: the fake's counter moves on before the renderer prepares and updates. Each
    // call also advances the debug draw manager's own frameCounter by one, which the tests of
    // delayed release count on.
    void frame() {
        ++state().frameCounter;
        renderer->prepare();
        renderer->update(context);
    }
    DebugDrawManager& debug() { return *renderer->getDebugDrawManager(); }
    // Pools handed over are destroyed by the resource manager; a live one still owns its block.
    static bool blockIsLive(mwGfx::_MwAllocBlock const* block) {
        // Searches the whole call history, so a block counts as gone from its first recorded
        // destruction onwards. Only the pointer is compared, never read, so it may be used after
        // the pool is gone.
        for (fakegfx::Call const& call : state().calls) {
            if (call.name == "mwDestroyAllocBlock" && call.handle == block) {
                return false;
            }
        }
        return true;
    }

    // Member order matters from here on: the fake must exist before the manager asks for its
    // state, the manager before the renderer that keeps a pointer to it, and the view before the
    // context that stores its address.
    fakegfx::Scope fake;
    fakegfx::ScopedExecutionStandIns rendererGfx{fakegfx::placeholderExecutionPipeline()};
    RenderResourceManager manager{fakegfx::state().manager()};
    SharedPtr<Effect> effect;
    std::unique_ptr<Renderer> renderer = std::make_unique<Renderer>(nullptr, &manager);
    SortingPipeline pipeline;
    ViewSetup view = [] {
        ViewSetup v;
        v.projection = v.cameraProjection = v.view = glm::mat4(1.0f);
        v.cameraPosition = glm::vec4(0, 0, 0, 1);
        return v;
    }();
    UpdateContext context{&view, 1, 0.0f, 0.016f};
    bool shutDown = false;
};

TEST_F(DebugDrawTest, InitPlacesTheSixBuiltInMeshesInTheSharedBuffers) {
    start();
    DebugDrawManager& d = debug();
    EXPECT_TRUE(d.isInitialized());
    EXPECT_EQ(d.usedVertices, 500u);
    EXPECT_EQ(d.usedIndices, 2340u);
    EXPECT_EQ(d.vertexBuffer->getSize(), 16384u);
    EXPECT_EQ(d.vertexBuffer->getUsage(), 17u);
    EXPECT_EQ(d.indexBuffer->getUsage(), 33u);
    // Offsets count vertices and indices, not bytes, and each is the running sum of the sizes
    // before it. The sphere starts at vertex 8 + 8 = 16 and index 36 + 24 = 60, its line form at
    // 16 + 200 = 216 and 60 + 1140 = 1200. The last mesh ends at 458 + 42 = 500 and 2180 + 160 =
    // 2340, the totals checked above.
    struct Expected {
        Mesh* mesh;
        std::uint64_t vertexOffset, indexOffset, indexCount;
        std::uint32_t topology;
    };
    const Expected meshes[] = {
        {d.boxMesh.get(), 0, 0, 36, 3},
        {d.boxLineMesh.get(), 8, 36, 24, 1},
        {d.sphereMesh.get(), 16, 60, 1140, 3},
        {d.sphereLineMesh.get(), 216, 1200, 740, 1},
        {d.cylinderMesh.get(), 416, 1940, 240, 3},
        {d.cylinderLineMesh.get(), 458, 2180, 160, 1},
    };
    for (Expected const& e : meshes) {
        ASSERT_NE(e.mesh, nullptr);
        EXPECT_EQ(e.mesh->getVertexDrawOffset(), e.vertexOffset);
        EXPECT_EQ(e.mesh->getIndexDrawOffset(), e.indexOffset);
        EXPECT_EQ(e.mesh->getIndexCount(), e.indexCount);
        EXPECT_EQ(e.mesh->getPrimitiveTopology(), e.topology);
        EXPECT_EQ(e.mesh->getBoundingSphere(), glm::vec4(0, 0, 0, 10));
        EXPECT_EQ(e.mesh->getVertexBuffer(0), d.vertexBuffer.get());
    }
    // A second init changes nothing.
    EXPECT_TRUE(d.init(renderer.get()));
    // Had the meshes been placed again, this would read 1000, and a second chunk would have
    // appeared.
    EXPECT_EQ(d.usedVertices, 500u);
    EXPECT_EQ(d.chunks.size(), 1u);
}

TEST_F(DebugDrawTest, WithoutItsEffectDebugDrawingStaysOffAndUpdateDoesNothing) {
    effect.reset();
    // Releasing the reference is not enough: the effect can be found by name until the manager has
    // destroyed it. start() is not used here, since it asserts that debug drawing comes up.
    manager.destroyPendingResources();
    renderer->init(nullptr, 0);
    mwCommon::Logger::getInstance().setSink([](std::string const&) {});
    EXPECT_FALSE(debug().init(renderer.get()));
    mwCommon::Logger::getInstance().setSink(nullptr);
    EXPECT_FALSE(debug().isInitialized());
    debug().update();
    // The counter has not moved, so update() returned before doing any of its work.
    EXPECT_EQ(debug().frameCounter, 0u);
}

TEST_F(DebugDrawTest, WithoutMemoryForItsSharedBuffersDebugDrawingStaysOff) {
    ASSERT_TRUE(renderer->init(nullptr, 0));
    // Armed only after the renderer's own init, so that a block allocated there cannot use up the
    // failure meant for the debug draw manager. The failure strikes once, which is why the second
    // init below can succeed.
    state().failCall("mwCreateAllocBlock");
    LogCapture log;
    EXPECT_FALSE(debug().init(renderer.get()));
    EXPECT_TRUE(log.contains("shared vertex and index buffers got no GPU memory", "[ERROR] ")) << log.text();
    EXPECT_FALSE(debug().isInitialized());
    EXPECT_TRUE(debug().chunks.empty());
    debug().update();
    EXPECT_EQ(debug().frameCounter, 0u);
    // Nothing of the failed start is kept: a later init starts afresh and succeeds.
    EXPECT_TRUE(debug().init(renderer.get()));
    EXPECT_EQ(debug().usedVertices, 500u);
}

TEST_F(DebugDrawTest, BuiltInShapesThatCannotBeUploadedLeaveDebugDrawingOff) {
    ASSERT_TRUE(renderer->init(nullptr, 0));
    // The baseline is taken after the renderer's init, so it includes the renderer's own memory
    // and leaves debug drawing as the one source of a difference.
    const std::int64_t blocks = state().live("block");
    // The second argument is the number of calls let through first. Each mesh uploads vertices and
    // then indices, so box and line box take calls 0 to 3, the sphere's vertices call 4 and its
    // indices call 5.
    state().failCall("mwUploadBuffer", 5); // the sphere's indices
    LogCapture log;
    EXPECT_FALSE(debug().init(renderer.get()));
    EXPECT_TRUE(log.contains("its built-in shapes could not be uploaded", "[ERROR] ")) << log.text();
    EXPECT_FALSE(debug().isInitialized());
    EXPECT_TRUE(debug().chunks.empty());
    EXPECT_EQ(debug().sphereMesh.get(), nullptr);
    // Released pools wait in the manager until this call, so the block count would still be too
    // high without it.
    manager.destroyPendingResources();
    EXPECT_EQ(state().live("block"), blocks) << "the shared pool is given back";
    EXPECT_TRUE(debug().init(renderer.get()));
    EXPECT_EQ(debug().usedVertices, 500u);
}

// A shape whose memory, uploads or descriptor set are refused is not made: null, an error, and nothing of
// it kept. The descriptor-set case comes first, while the effect's set allocator has no free set yet.
TEST_F(DebugDrawTest, AShapeThatGetsNoMemoryUploadOrDescriptorSetIsNotMade) {
    start();
    const glm::vec4 colour(1.0f);
    // Creation is wrapped in lambdas because it has to run inside the loop, after the failure for
    // that case has been armed.
    const auto sphere = [&] { return debug().createSphere(glm::vec3(0), 1.0f, colour, false); };
    const auto cone = [&] {
        return debug().createCone(glm::vec3(0), 0.5f, 1.0f, glm::quat(0, 0, 0, 0), colour, true);
    };
    struct Case {
        const char* what;
        std::function<DebugDrawObject*()> make;
        const char* call;
        // How many calls of that name succeed before one is refused. A sphere uses the shared mesh
        // and uploads only its colour, so 0 hits the colour. A cone uploads vertices, indices and
        // colour in that order, so its colour is 2.
        std::uint64_t later;
        const char* message;
    };
    const Case cases[] = {
        {"sphere, descriptor set", sphere, "mwAllocateDescriptorSets", 0, "got no descriptor set"},
        {"sphere, colour buffer", sphere, "mwCreateAllocBlock", 0, "colour buffer got no GPU memory"},
        {"sphere, colour upload", sphere, "mwUploadBuffer", 0, "colour could not be uploaded"},
        {"cone, buffers", cone, "mwCreateAllocBlock", 0, "buffers got no GPU memory"},
        {"cone, vertex upload", cone, "mwUploadBuffer", 0, "vertices or indices could not be uploaded"},
        {"cone, index upload", cone, "mwUploadBuffer", 1, "vertices or indices could not be uploaded"},
        {"cone, colour upload", cone, "mwUploadBuffer", 2, "colour could not be uploaded"},
    };
    frame(); // the chunk takes its memory
    // Counted after a frame, so the chunk's own block is part of the baseline and is not mistaken
    // for a leaked one.
    const std::int64_t blocks = state().live("block");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state().failCall(c.call, c.later);
        LogCapture log;
        EXPECT_EQ(c.make(), nullptr);
        EXPECT_TRUE(log.contains(c.message, "[ERROR] ")) << log.text();
        EXPECT_TRUE(debug().objects.empty());
        // One frame is enough to return the pool of a shape that was never made. It does not go
        // through the five-update wait of a destroyed object, as nothing was drawn with it.
        frame();
        EXPECT_EQ(pipeline.sortedElements(), 0u) << "no primitive of the shape is drawn";
        EXPECT_EQ(state().live("block"), blocks) << "the shape's pool is given back";
    }
    // Nothing is left failing: the next shapes are made.
    for (DebugDrawObject* made : {sphere(), cone()}) {
        ASSERT_NE(made, nullptr);
        debug().destroyObject(made);
    }
}

TEST_F(DebugDrawTest, AColourThatCannotBeUploadedIsNotTaken) {
    start();
    DebugDrawObject* box =
        debug().createBox(glm::vec3(0), glm::vec3(1), glm::quat(0, 0, 0, 0), glm::vec4(0.5f), false);
    ASSERT_NE(box, nullptr);
    // Armed after the box exists, because creating it uploads its first colour and would have met
    // the failure instead.
    state().failCall("mwUploadBuffer");
    LogCapture log;
    EXPECT_FALSE(box->setColor(glm::vec4(1.0f)));
    EXPECT_TRUE(log.contains("new colour could not be uploaded", "[ERROR] ")) << log.text();
    // The stored colour changes only when the upload succeeds, so getColor() keeps agreeing with
    // what the GPU buffer holds. The next call shows that a refused change can simply be tried
    // again.
    EXPECT_EQ(box->getColor(), glm::vec4(0.5f));
    EXPECT_TRUE(box->setColor(glm::vec4(0.25f)));
    EXPECT_EQ(box->getColor(), glm::vec4(0.25f));
    debug().destroyObject(box);
}

TEST_F(DebugDrawTest, ASphereIsAColouredPrimitiveOfTheDebugRenderType) {
    start();
    const glm::vec4 colour(0.25f, 0.5f, 0.75f, 1.0f);
    DebugDrawObject* sphere = debug().createSphere(glm::vec3(1, 2, 3), 0.25f, colour, false);
    // The shared mesh is a unit sphere, so the radius becomes a uniform scale and no new vertices
    // are needed.
    EXPECT_EQ(sphere->getScale(), glm::vec3(0.25f));
    EXPECT_EQ(sphere->getPosition(), glm::vec3(1, 2, 3));
    EXPECT_EQ(sphere->primitive->getMesh(), debug().sphereMesh.get());
    Material* material = sphere->primitive->getMaterial(0);
    EXPECT_EQ(material->getEffect(), effect.get());
    EXPECT_EQ(material->getRenderTypeId(), manager.getRenderTypeIDForName("DEBUGDRAW"));
    // The colour buffer: 16 bytes, uniform and filled by upload, holding the colour, bound at set 2.
    EXPECT_EQ(sphere->colorBuffer->getSize(), 16u);
    EXPECT_EQ(sphere->colorBuffer->getUsage(), 5u);
    EXPECT_NE(material->getDescriptorSet(2), nullptr);
    bool uploaded = false;
    for (fakegfx::BufferUpload const& u : state().bufferUploads) {
        // One matching upload among all recorded ones is enough. The size is tested before memcmp,
        // which would otherwise read past the end of a shorter upload.
        uploaded |= u.buffer == sphere->colorBuffer->getMwBuffer() && u.bytes.size() == 16 &&
                    std::memcmp(u.bytes.data(), &colour, 16) == 0;
    }
    EXPECT_TRUE(uploaded);

    frame();
    EXPECT_EQ(pipeline.sortedElements(), 1u);
    EXPECT_FALSE(sphere->dirty);
    DynamicRenderChunk* chunk = debug().chunks[0];
    EXPECT_EQ(
        chunk->transforms[sphere->primitive->index],
        DebugDrawObject::calculateTransform(glm::vec3(1, 2, 3), glm::vec3(0.25f), glm::quat(0, 0, 0, 0)));

    // Shapes with meshes of their own.
    DebugDrawObject* cone = debug().createCone(glm::vec3(0), 0.5f, 1.0f, glm::quat(0, 0, 0, 0), colour, true);
    EXPECT_EQ(cone->primitive->getMesh()->getPrimitiveTopology(), 1u);
    // The same 160 indices as the line cylinder of 20 segments and two rings, so the cone is built
    // with 20 segments too.
    EXPECT_EQ(cone->primitive->getMesh()->getIndexCount(), 160u);
    DebugDrawObject* custom =
        debug().createFromVerticesAndIndices({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, colour, 3);
    EXPECT_EQ(custom->primitive->getMesh()->getIndexCount(), 3u);
    frame();
    EXPECT_EQ(pipeline.sortedElements(), 3u);
    // Walks a copy, because destroyObject() may change the manager's list while the loop is
    // running.
    for (DebugDrawObject* o : std::vector<DebugDrawObject*>(debug().objects)) {
        debug().destroyObject(o);
    }
    frame();
    EXPECT_EQ(pipeline.sortedElements(), 0u);
}

TEST_F(DebugDrawTest, ADestroyedObjectsPoolIsHandedOverFiveUpdatesLater) {
    start();
    // Moves the counter away from zero, so that the frame recorded on the pending pool can be told
    // from a default value.
    for (int i = 0; i < 7; ++i) {
        frame();
    }
    ASSERT_EQ(debug().frameCounter, 7u);
    DebugDrawObject* box =
        debug().createBox(glm::vec3(0), glm::vec3(1), glm::quat(0, 0, 0, 0), glm::vec4(1), false);
    // Fetched now, since the box must not be touched once it has been destroyed.
    mwGfx::_MwAllocBlock const* block = box->pool->getAllocBlock();
    debug().destroyObject(box);
    ASSERT_EQ(debug().pendingPools.size(), 1u);
    EXPECT_EQ(debug().pendingPools.front().frame, 7u);
    // Updates starting at 7, 8, 9, 10, 11 keep it; the one starting at 12 hands it over.
    for (std::uint64_t start = 7; start < 12; ++start) {
        // The pool was marked with frame 7 and is due at 7 + 5 = 12. The counter is read as the
        // update starts, so five updates pass with the pool kept and the sixth releases it.
        // Commands of earlier frames may still be using the memory during that wait.
        frame();
        EXPECT_EQ(debug().pendingPools.size(), 1u) << "update starting at " << start;
    }
    frame();
    EXPECT_TRUE(debug().pendingPools.empty());
    EXPECT_TRUE(blockIsLive(block)); // handed over; destroyed at the start of the next update
    frame();
    EXPECT_FALSE(blockIsLive(block));
}

TEST_F(DebugDrawTest, TheHundredAndFirstObjectGoesIntoASecondChunkAndCreationReturnsToTheFirst) {
    start();
    std::vector<DebugDrawObject*> first;
    // A chunk takes 100 objects, so this fills the first one exactly and the next creation has to
    // find another.
    for (int i = 0; i < 100; ++i) {
        first.push_back(debug().createSphere(glm::vec3(0), 1.0f, glm::vec4(1), true));
    }
    DebugDrawObject* spilled = debug().createSphere(glm::vec3(0), 1.0f, glm::vec4(1), true);
    EXPECT_EQ(spilled->chunkIndex, 1u);
    EXPECT_EQ(debug().chunks.size(), 2u);
    frame();
    EXPECT_EQ(pipeline.sortedElements(), 101u);

    // Frees one place in each chunk. After the update, creation starts again from chunk 0, so the
    // place there is taken before the one in chunk 1.
    debug().destroyObject(first[0]);
    debug().destroyObject(spilled);
    frame();
    EXPECT_EQ(debug().currentChunk, 0u);
    DebugDrawObject* again = debug().createSphere(glm::vec3(0), 1.0f, glm::vec4(1), true);
    EXPECT_EQ(again->chunkIndex, 0u);
    // The first chunk is full again: the next one takes the (empty) second chunk, no third is made.
    DebugDrawObject* next = debug().createSphere(glm::vec3(0), 1.0f, glm::vec4(1), true);
    EXPECT_EQ(next->chunkIndex, 1u);
    EXPECT_EQ(debug().chunks.size(), 2u);
    frame();
    // 101 elements less the two destroyed plus the two created: the count is back where it was,
    // with no stale element left in either chunk.
    EXPECT_EQ(pipeline.sortedElements(), 101u);
    for (DebugDrawObject* o : std::vector<DebugDrawObject*>(debug().objects)) {
        debug().destroyObject(o);
    }
    frame();
}

TEST_F(DebugDrawTest, AReusedPrimitiveLetsGoOfTheDestroyedShapesResourcesOnlyAfterItsElements) {
    start();
    DebugDrawObject* cone =
        debug().createCone(glm::vec3(0), 0.7f, 1.0f, glm::quat(0, 0, 0, 0), glm::vec4(1), false);
    // The raw pointers are collected while the cone is alive, and are used later to follow its
    // resources without holding a reference that would change the counts.
    RenderPrimitive* primitive = cone->primitive;
    mwGfx::_MwAllocBlock const* coneBlock = cone->pool->getAllocBlock();
    Mesh* coneMesh = primitive->getMesh();
    Material* coneMaterial = primitive->getMaterial(0);
    frame();
    ASSERT_EQ(pipeline.sortedElements(), 1u);

    // Destroyed and replaced before the next update: the box gets the same primitive, which starts
    // empty; the cone's mesh and material stay alive until its element has left the render set.
    debug().destroyObject(cone);
    EXPECT_EQ(primitive->getMesh(), nullptr);
    DebugDrawObject* box =
        debug().createBox(glm::vec3(0), glm::vec3(1), glm::quat(0, 0, 0, 0), glm::vec4(1), false);
    ASSERT_EQ(box->primitive, primitive);
    EXPECT_EQ(primitive->getMesh(), debug().boxMesh.get());
    // A single reference remains on each, although the primitive already shows the box's mesh.
    // Without it both would be released here, and the sorter would read a destroyed material when
    // the cone's element is removed.
    EXPECT_EQ(coneMesh->getRefCount(), 1u);
    EXPECT_EQ(coneMaterial->getRefCount(), 1u);

    frame(); // the cone's element leaves the set (the sorter reads its material), the box's comes in
    EXPECT_EQ(pipeline.sortedElements(), 1u);
    // Once the old element has left the set, the primitive no longer needs to hold the cone's
    // material.
    EXPECT_EQ(primitive->retiredMaterials.size(), 0u);
    // The cone was destroyed at counter 1, so its pool is due in the update starting at 6. The
    // frame above started at 1 and these six start at 2 to 7: the fifth hands the pool over and
    // the sixth destroys the block.
    for (int i = 0; i < 6; ++i) {
        frame();
    }
    EXPECT_FALSE(blockIsLive(coneBlock));
    EXPECT_EQ(pipeline.sortedElements(), 1u);
    debug().destroyObject(box);
    frame();
}

TEST_F(DebugDrawTest, ShutdownReleasesEverythingTheManagerHeld) {
    start();
    DebugDrawObject* box =
        debug().createBox(glm::vec3(0), glm::vec3(1), glm::quat(0, 0, 0, 0), glm::vec4(1), true);
    frame();
    debug().destroyObject(box);
    // Only one update follows the destruction, so the box's pool is still waiting. Shutdown
    // therefore has to release pending pools as well, without the usual delay.
    frame();
    renderer->shutdown();
    // Tells the fixture's destructor that shutdown has already been done.
    shutDown = true;
    manager.destroyPendingResources();
    // Only the renderer's own managed pool (the unit cube) is left.
    EXPECT_EQ(state().live("block"), 1);
}

} // namespace
