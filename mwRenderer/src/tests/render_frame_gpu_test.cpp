// A whole renderer frame on the device (lavapipe, validation on), ten times over: a pipeline of the test's
// own draws the render sets it is given (a static chunk of 1000 cubes, and the debug shapes of the debug
// draw's dynamic chunk) into an image through a recorder cache, and a fullscreen pass reads that image
// and writes the checked output. The renderer's per-frame work on the main thread, and the fullscreen
// pass's recording on the worker, allocate nothing once the first frame is done.

#include "gfx/CommandGroup.h"
#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/DebugDraw.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/MaterialSorter.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "testing/AllocationCounter.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// At namespace scope, because the static record callback counts from a worker thread while the
// test resets and reads the numbers. The first covers prepare and update, the second the
// fullscreen pass's recording, the third all threads during a frame.
mwtest::AllocationCount g_mainThread{0};
mwtest::AllocationCount g_fullscreenPass{0};
mwtest::AllocationCount g_all{0};

} // namespace

namespace {

using namespace mwGfx;
using namespace mwRenderer;

// 40 x 25 cells of 4 x 4 pixels; one cube of edge 0.5 in the middle of every cell.
constexpr std::uint32_t kColumns = 40;
constexpr std::uint32_t kRows = 25;
constexpr std::uint32_t kCell = 4;
// 40 x 4 = 160 pixels wide and 25 x 4 = 100 high.
constexpr std::uint32_t kWidth = kColumns * kCell;
constexpr std::uint32_t kHeight = kRows * kCell;
constexpr int kFrameCount = 10;

// Draws every render set it is given with the material's effect, grouped by recorder, then the
// fullscreen pass over the result.
class FramePipeline final : public RenderPipeline {
public:
    // The set is borrowed from the renderer and the sorter is owned, which makes the struct
    // move-only. The descriptor set is not freed by destruction: release has to run before an
    // entry is dropped.
    struct SetDraw {
        RenderSet* set = nullptr;
        std::unique_ptr<RenderElementByMaterialSorter> sorter;
        _MwDescriptorSet* objectSet = nullptr; // set 1: the chunk's object and view memory
    };

    // Builds a two-node graph: the scene node draws into its colour slot, and an edge hands that
    // image to the fullscreen pass. Nothing is drawn here; the group later calls record with this
    // object as its data, so the pipeline must stay at its address while the group can run.
    void initialize(RenderPipelineInitializeContext const& context) override {
        renderer = context.renderer;
        manager = renderer->getRenderResourceManager();
        utility = renderer->getPostProcessUtility();
        group = mwCreateCommandGroup(context.executionPipeline, "frame");
        FrameGraphResourceDefinition const slots[] = {
            createImageDefinition("scene colour", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE,
                                  MW_IMAGE_USAGE_COLOR_ATTACHMENT, MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 1,
                                  1, kWidth, kHeight, 1),
        };
        sceneNode = mwCreateRenderNode(group, "scene", slots, 1);
        // Opaque black is what the background checks rely on: with red and green both zero, it
        // stays zero through the pass's exchange of the two.
        mwSetRenderNodeClear(sceneNode, 0, mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 1.0f));
        MwColorBlendAttachmentState blend;
        RenderUtility::fillDefaultRenderTechniqueDescription(description, float(kWidth), float(kHeight),
                                                             &blend, 1);
        // Without a depth test, later draws cover earlier ones. The box check therefore needs the
        // debug sets drawn after the cubes' set. Culling is off, so the winding of the meshes does
        // not matter.
        description.rasterization.cullMode = MW_CULL_MODE_NONE;
        description.depthStencil.depthTestEnable = 0;
        description.depthStencil.depthWriteEnable = 0;
        technique = description.getTechniqueData();
        // The recorders are made for this node, so it has to be known before the first
        // getOrCreateRecorder in drawSet.
        cache.setRenderNode(sceneNode);

        // The pass info takes the address of this local, which has to live until
        // fullscreenPassInitialize returns.
        std::uint32_t const format = MW_FORMAT_RGBA8_UNORM;
        PostProcessUtility::PassInitializationInfo info;
        info.commandGroup = group;
        info.formats = &format;
        info.formatCount = 1;
        info.width = kWidth;
        info.height = kHeight;
        // Room for four floats, of which update writes the first.
        info.parameterBufferSize = 16;
        utility->fullscreenPassInitialize("check", pass, info, 1, false);
        // Slot 0 of the scene node is the image it writes; slot 1 of the pass is its input, since
        // its slot 0 is the target the test reads back.
        mwCreateEdge(context.executionPipeline, mwGetRenderNodeImageResourceHandle(sceneNode, 0),
                     mwGetRenderNodeImageResourceHandle(pass.renderNode, 1));
        mwSetCommandGroupCallback(group, &FramePipeline::record, this);
    }

    void postInitialize() override {
        // A refusal is only remembered here, not raised, so set-up as a whole still succeeds and
        // the tests look at the flag. The effect is looked up by name at this point, so passEffect
        // must be set before the pipeline is handed to the renderer.
        posted = utility->fullscreenPassPostInitialize(pass, passEffect, utility->getSamplerPointClamp());
    }

    void deinitialize() override {
        // The descriptor sets and sorters go first, then the recorders, then the pass with its
        // group.
        for (SetDraw& draw : draws) {
            release(draw);
        }
        draws.clear();
        cache.shutdown();
        utility->deinitializeFullscreenPass(pass, group);
    }

    void prepare() override {}

    void updateRenderSets(RenderSetUpdate const& update) override {
        // Removals come before additions, and the scratch space is sized last, when the list of
        // draws is final. A removed set that has no entry is passed over.
        for (std::uint64_t i = 0; i < update.removedCount; ++i) {
            for (std::uint64_t k = 0; k < update.removed[i].count; ++k) {
                for (auto it = draws.begin(); it != draws.end(); ++it) {
                    if (it->set == update.removed[i].renderSets[k]) {
                        release(*it);
                        // erase invalidates the iterator, so the inner loop must be left at once.
                        // Each set has one entry, so there is no more to find.
                        draws.erase(it);
                        break;
                    }
                }
            }
        }
        for (std::uint64_t i = 0; i < update.addedCount; ++i) {
            for (std::uint64_t k = 0; k < update.added[i].count; ++k) {
                // The descriptor set stays null for now: its layout comes from an effect, and
                // update makes it once the sorter has a group to take one from.
                SetDraw draw;
                draw.set = update.added[i].renderSets[k];
                draw.sorter = std::make_unique<RenderElementByMaterialSorter>();
                draw.sorter->init(draw.set);
                draws.push_back(std::move(draw));
            }
        }
        // Room for every element once: drawing allocates nothing in this pipeline.
        std::uint64_t capacity = 0;
        // Sums the capacity of all sets, although a batch holds the elements of one group only.
        // That is an upper bound for any batch, also after a set fills up to its capacity.
        for (SetDraw const& draw : draws) {
            capacity += draw.set->capacity;
        }
        indexCounts.reserve(capacity);
        vertexBuffers.reserve(capacity);
        vertexOffsets.reserve(capacity);
        indexBuffers.reserve(capacity);
        // Every draw takes three descriptor sets and two dynamic offsets. With 1000 elements that
        // is 3000 and 2000 entries.
        sets.reserve(capacity * 3);
        dynamicOffsets.reserve(capacity * 2);
        firstIndices.reserve(capacity);
        baseVertices.reserve(capacity);
    }

    void update(UpdateContext const&) override {
        // The pass parameter for this frame.
        auto* parameters = static_cast<float*>(
            gfx().mwMapBufferForThisFrame(manager->getGPUResourceManager(), pass.parameterBuffer.buffer));
        // The mapping is valid for the current frame only, so the value is written anew in every
        // update even though it never changes.
        parameters[0] = 1.0f;
        for (SetDraw& draw : draws) {
            // A sorter without groups has no effect to give the layout. The draw is then skipped
            // by drawSet, and the attempt is repeated in the next frame.
            if (draw.objectSet == nullptr && draw.sorter->groups.size() != 0) {
                createObjectSet(draw);
            }
            // The entries are dropped here; drawSet fetches them again on the worker. Fetching
            // first on the main thread, and only while something changed, puts this step inside
            // the measured frame step.
            if (draw.sorter->changed) {
                RenderElementByMaterialSorter::PerMaterialEntry* entries = nullptr;
                std::uint64_t count = 0;
                draw.sorter->fetchMaterialSortedElements(entries, count);
                draw.sorter->setChangedStatus(false);
            }
        }
    }

    // Runs on the worker that records the group.
    static void record(void* data) {
        // The pointer is the one given to mwSetCommandGroupCallback. The list of draws and the
        // scratch vectors are used without a lock, so update and updateRenderSets must not run
        // while the group records.
        auto* self = static_cast<FramePipeline*>(data);
        MwRenderCommandBundle* bundle = mwGetTemporaryRenderCommandBundle(self->sceneNode);
        for (SetDraw const& draw : self->draws) {
            self->drawSet(draw, bundle);
        }
        // The bundle is finalised after the last draw and before it is submitted; nothing may be
        // recorded into it afterwards.
        mwFinalizeRenderCommandBundle(self->sceneNode, bundle);
        mwSubmitRenderCommandBundle(self->sceneNode, bundle);

        // The counter is set for this worker only and taken away right after the pass, so neither
        // the scene draws above nor later work on the same thread is counted.
        mwtest::threadAllocationCounter = &g_fullscreenPass;
        self->executed = self->utility->fullscreenPassExecute(self->pass, true, nullptr);
        mwtest::threadAllocationCounter = nullptr;
    }

    // Issues at most one batch for each entry of the sorter. The visible elements of an entry are
    // gathered into parallel arrays and drawn with one recorder.
    void drawSet(SetDraw const& draw, MwRenderCommandBundle* bundle) {
        RenderSet const& set = *draw.set;
        RenderElementByMaterialSorter::PerMaterialEntry* entries = nullptr;
        std::uint64_t count = 0;
        draw.sorter->fetchMaterialSortedElements(entries, count);
        RenderUtility::PerObjectMemory const& objects = set.data.memoryUtility->objectMemory;
        // Only the first view is drawn, so its memory and its bit in the visibility mask are the
        // ones used below.
        RenderUtility::PerObjectMemory const& views = *set.data.perViewMemories[0];
        for (std::uint64_t g = 0; g < count; ++g) {
            if (entries[g].count == 0 || draw.objectSet == nullptr) {
                continue;
            }
            // clear keeps the capacity reserved in updateRenderSets, which is what lets the pushes
            // below run without allocating.
            indexCounts.clear();
            vertexBuffers.clear();
            vertexOffsets.clear();
            indexBuffers.clear();
            sets.clear();
            dynamicOffsets.clear();
            firstIndices.clear();
            baseVertices.clear();
            RecorderCache::RecorderCacheResult recorder;
            for (std::uint64_t e = 0; e < entries[g].count; ++e) {
                RenderSet::RenderElement const& element =
                    set.getElementForHandle(entries[g].elementHandles[e]);
                // Bit 0 is the culling result for view 0. The mask is indexed by primitive, not by
                // element, so all elements of a primitive share it.
                if ((set.data.visibilityMasks[element.primitiveIndex] & 1u) == 0) {
                    continue;
                }
                Mesh const* mesh = element.mesh;
                // The first visible mesh picks the recorder for the whole entry, so the meshes of
                // one entry must share a vertex layout. If everything is culled, no recorder is
                // requested and no batch is issued.
                if (recorder.recorder == nullptr) {
                    recorder = cache.getOrCreateRecorder(entries[g].effect, mesh, technique);
                }
                indexCounts.push_back(static_cast<std::uint32_t>(mesh->getIndexCount()));
                vertexBuffers.push_back(
                    mesh->getVertexBuffer(recorder.vertexBufferIndices[0])->getMwBuffer());
                vertexOffsets.push_back(static_cast<std::uint32_t>(
                    mesh->getVertexBufferOffsetInBytes(recorder.vertexBufferIndices[0])));
                indexBuffers.push_back(mesh->getIndexBuffer()->getMwBuffer());
                // Three entries per draw, in the order of the set numbers: set 0 is unused, set 1
                // is the object memory, set 2 the material. The null keeps the other two in their
                // places.
                sets.push_back(nullptr);
                sets.push_back(draw.objectSet);
                sets.push_back(element.material->getDescriptorSet(2));
                // The order matches bindings 0 and 1 of the object set. With a stride of 256,
                // primitive 3 reads its matrices at byte 768. This is how one descriptor set
                // serves all primitives of the chunk.
                dynamicOffsets.push_back(element.primitiveIndex * objects.stride);
                dynamicOffsets.push_back(element.primitiveIndex * views.stride);
                // Index and vertex start are passed separately, so meshes that lie at different
                // places in a shared buffer can go into the same batch.
                firstIndices.push_back(static_cast<std::uint32_t>(mesh->getIndexDrawOffset()));
                baseVertices.push_back(static_cast<std::uint32_t>(mesh->getVertexDrawOffset()));
            }
            if (!indexCounts.empty()) {
                // For n draws the per-draw arrays hold n entries, the sets 3n and the dynamic
                // offsets 2n. The last two counts are totals over the batch, not per draw.
                mwDrawBatch(recorder.recorder, bundle, indexCounts.data(), vertexBuffers.data(),
                            vertexOffsets.data(), indexBuffers.data(), sets.data(), dynamicOffsets.data(),
                            firstIndices.data(), baseVertices.data(), indexCounts.size(), sets.size(),
                            dynamicOffsets.size());
            }
        }
    }

    void createObjectSet(SetDraw& draw) {
        // The first group's effect stands for all groups of the set, so their effects must agree
        // on the layout of set 1. The caller has checked that there is a group.
        Effect const* effect = draw.sorter->groups.begin()->first.effect;
        draw.objectSet = RenderUtility::getDescriptorSet(1, effect);
        RenderUtility::PerObjectMemory const& objects = draw.set->data.memoryUtility->objectMemory;
        RenderUtility::PerObjectMemory const& views = *draw.set->data.perViewMemories[0];
        // Each binding covers the size of one object, not the whole buffer; the dynamic offset of
        // a draw moves that window to its primitive.
        RenderUtility::DescriptorSetBufferUpdate const writes[2] = {
            {0, objects.memory.buffer, objects.objectSize, 0, MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER},
            {1, views.memory.buffer, views.objectSize, 0, MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER},
        };
        RenderUtility::updateDescriptorSet(manager, draw.objectSet, 2, writes, 0, nullptr);
        objectSetEffect = effect;
    }

    // Frees what the entry holds but leaves it in the list, which is the caller's to shorten. The
    // descriptor set may still be null if no update has run since the set was added.
    void release(SetDraw& draw) {
        draw.sorter->shutdown();
        if (draw.objectSet != nullptr) {
            RenderUtility::freeDescriptorSet(1, objectSetEffect, draw.objectSet);
            draw.objectSet = nullptr;
        }
    }

    Renderer* renderer = nullptr;
    RenderResourceManager* manager = nullptr;
    PostProcessUtility* utility = nullptr;
    MwCommandGroup* group = nullptr;
    MwRenderNode* sceneNode = nullptr;
    RenderUtility::RenderTechniqueDescription description;
    MwRenderTechniqueData technique;
    RecorderCache cache;
    PostProcessUtility::FullscreenPass pass;
    std::vector<SetDraw> draws;
    Effect const* objectSetEffect = nullptr;
    std::string passEffect = "fullscreenCheck";
    // posted can be read as soon as set-up returns. executed is written by the worker in each
    // frame, so the tests read it after mwWaitForPipelineCompletion; it tells of the last recorded
    // frame.
    bool posted = false;
    bool executed = false;
    // Draw scratch, kept between frames.
    std::vector<std::uint32_t> indexCounts;
    std::vector<_MwBuffer*> vertexBuffers;
    std::vector<std::uint32_t> vertexOffsets;
    std::vector<_MwBuffer*> indexBuffers;
    std::vector<_MwDescriptorSet*> sets;
    std::vector<std::uint32_t> dynamicOffsets;
    std::vector<std::uint32_t> firstIndices;
    std::vector<std::uint32_t> baseVertices;
};

class RenderFrameGpu : public renderertest::ShaderCacheGpuTest {
protected:
    RenderFrameGpu() : ShaderCacheGpuTest("mw_render_frame_gpu_") {}
};

// Engine clip space (z in [-1, 1]) to the layer's (z in [0, 1]); y stays up.
glm::mat4 engineToPlatform() {
    // glm takes the columns in turn, so the new z is 0.5 z + 0.5 w: with w = 1, -1 becomes 0 and 1
    // becomes 1.
    return glm::mat4(glm::vec4(1, 0, 0, 0), glm::vec4(0, 1, 0, 0), glm::vec4(0, 0, 0.5f, 0),
                     glm::vec4(0, 0, 0.5f, 1));
}

TEST_F(RenderFrameGpu, ThousandCubesDebugShapesAndAFullscreenPassForTenFrames) {
    gfxtest::Watchdog watchdog("renderer frame with chunks, debug shapes and a fullscreen pass",
                               std::chrono::seconds(120));
    // Captures from before the renderer exists, so an error logged during set-up also fails the
    // check at the end.
    gfxtest::LogCapture log;

    // The renderer uses the other two, and the resources use the manager, so they are built in
    // this order and given up in the reverse one at the end of the test.
    auto frameScheduler = std::make_unique<MwScheduler>(manager.get(), kFrames, queue);
    auto resources = std::make_unique<RenderResourceManager>(manager.get());
    auto renderer = std::make_unique<Renderer>(frameScheduler.get(), resources.get());
    renderer->init(nullptr, 0);
    ASSERT_NE(renderer->getPostProcessUtility(), nullptr);

    // These keep the modules and effects alive for the whole run; they are cleared by hand before
    // the resource manager goes.
    std::vector<SharedPtr<ShaderModule>> modules;
    std::vector<SharedPtr<Effect>> effects;
    const std::string file = std::string(MW_TEST_SOURCE_DIR) + "/data/renderframe/effects.json";
    ASSERT_TRUE(createEffects(*resources, {file}, modules, effects, cache.string() + "/")) << log.text();
    SharedPtr<Effect> unlit = resources->getEffectForName("simplePrimitiveUnlit");
    ASSERT_TRUE(unlit);
    // The pipeline writes two buffers into set 1 and the material one into set 2. Another layout
    // would make those descriptor updates wrong, so the test stops here instead.
    ASSERT_EQ(unlit->getDescriptorBindingsCount(1), 2u);
    ASSERT_EQ(unlit->getDescriptorBindingsCount(2), 1u);

    // The cubes' material: the unlit effect in green.
    ResourcePool* colourPool = resources->createResourcePool(false);
    SharedPtr<Buffer> green = colourPool->createBuffer(16, MW_BUFFER_USAGE_UNIFORM | MW_BUFFER_USAGE_UPLOAD);
    // The buffer gets its memory from the pool's allocate call, so the upload has to come after
    // it.
    colourPool->allocate();
    glm::vec4 const greenValue(0.0f, 1.0f, 0.0f, 1.0f);
    green->upload(16, 0, &greenValue);
    SharedPtr<Material> material = resources->createMaterial();
    material->initialize(unlit.get(), resources->getRenderTypeIDForName("OPAQUE"));
    {
        // The update holds addresses of these locals, so they must stay in scope until the
        // descriptor set has been written.
        _MwBuffer* buffer = green->getMwBuffer();
        std::uint64_t const offset = 0, size = 16;
        MwDescriptorUpdate write;
        write.buffers = &buffer;
        write.descriptorCount = 1;
        write.binding = 0;
        write.offsets = &offset;
        write.sizes = &size;
        material->allocateAndPopulateDescriptorSet(2, &write, 1);
    }

    SharedPtr<Mesh> cube = resources->getMeshWithSemantic(MESH_SEMANTIC_UNIT_CUBE);
    StaticRenderChunk* chunk = renderer->allocateStaticRenderChunk(kColumns * kRows, 1);
    for (std::uint32_t i = 0; i < kColumns * kRows; ++i) {
        RenderPrimitive* primitive = chunk->getRenderPrimitiveAtIndex(i);
        primitive->setMesh(cube);
        primitive->setMaterials(&material, 1);
        // Cells are numbered row by row from the bottom: i = 41 is column 1, row 1, with its
        // centre at (1.5, 1.5).
        glm::vec3 const centre(float(i % kColumns) + 0.5f, float(i / kColumns) + 0.5f, 0.0f);
        // The scale is applied first, so the centre is not halved. The cube of cell 0 reaches from
        // 0.25 to 0.75, which at 4 pixels per unit is pixels 1 and 2 of the cell.
        primitive->setTransform(glm::scale(glm::translate(glm::mat4(1.0f), centre), glm::vec3(0.5f)));
        primitive->setVisibility(true);
    }

    // Debug shapes: a red box over cells 8..11 x 4..5 (low in the image), a red sphere on cell (30, 20),
    // a blue cylinder and a blue cone. (Line shapes are drawn on the device by the debug-draw routine's
    // test.)
    renderer->enableDebugDrawing();
    DebugDrawManager* debug = renderer->getDebugDrawManager();
    ASSERT_TRUE(debug->isInitialized());
    glm::vec4 const red(1.0f, 0.0f, 0.0f, 1.0f);
    // All four parts are zero, unlike the identity quaternion, whose w is 1. The box check expects
    // an unrotated shape from it.
    glm::quat const none(0.0f, 0.0f, 0.0f, 0.0f);
    // The second vector is the full size: 10 - 2 to 10 + 2 in x and 5 - 1 to 5 + 1 in y, which are
    // exactly cells 8 to 11 and 4 to 5.
    debug->createBox(glm::vec3(10.0f, 5.0f, 0.0f), glm::vec3(4.0f, 2.0f, 0.5f), none, red, false);
    debug->createSphere(glm::vec3(30.5f, 20.5f, 0.0f), 1.2f, red, false);
    debug->createCylinder(glm::vec3(20.5f, 12.5f, 0.0f), glm::vec3(2.0f), none, glm::vec4(0, 0, 1, 1), false);
    debug->createCone(glm::vec3(35.0f, 5.0f, 0.0f), 0.8f, 2.0f, none, glm::vec4(0, 0, 1, 1), false);

    // Lives on the stack and is only borrowed by the renderer, so renderer->shutdown has to run
    // before the test returns.
    FramePipeline pipeline;
    RenderPipeline* pipelines[] = {&pipeline};
    // Set-up runs the pipeline's initialize and postInitialize, which is why posted is meaningful
    // on the next line.
    ASSERT_TRUE(renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0)) << log.text();
    ASSERT_TRUE(pipeline.posted) << log.text();

    ViewSetup view;
    // One world unit is one cell, or 4 pixels. The camera projection keeps the engine's depth
    // range, and the drawing projection has the conversion applied on its left, after the
    // projection.
    view.cameraProjection = glm::ortho(0.0f, float(kColumns), 0.0f, float(kRows), -10.0f, 10.0f);
    view.projection = engineToPlatform() * view.cameraProjection;
    view.view = glm::mat4(1.0f);
    view.cameraPosition = glm::vec4(0, 0, 0, 1);
    // Holds the address of the view, which must outlive the loop.
    UpdateContext context{&view, 1, 0.0f, 0.016f};
    std::vector<std::uint64_t> mainThread, fullscreen, everywhere;
    for (int f = 0; f < kFrameCount; ++f) {
        // Reset before the counters are installed, so each frame is counted by itself.
        g_mainThread = 0;
        g_fullscreenPass = 0;
        g_all = 0;
        mwtest::allThreadsAllocationCounter = &g_all;
        manager->frameStart();
        // Covers prepare and update alone. Starting the frame, ending it and executing the graph
        // count only towards the number for all threads.
        mwtest::threadAllocationCounter = &g_mainThread;
        renderer->prepare();
        renderer->update(context);
        mwtest::threadAllocationCounter = nullptr;
        manager->frameEnd();
        frameScheduler->execute();
        mwtest::allThreadsAllocationCounter = nullptr;
        mainThread.push_back(g_mainThread.load());
        fullscreen.push_back(g_fullscreenPass.load());
        everywhere.push_back(g_all.load());
    }
    // The device and the workers must be done before the flag and the image are read.
    mwWaitForPipelineCompletion(frameScheduler.get());
    EXPECT_TRUE(pipeline.executed) << log.text();

    // After the first frame the renderer's frame step (prepare and update, with the chunks, the debug
    // drawing and the pipeline's update) allocates nothing. The fullscreen pass's recording allocates only
    // inside the graphics layer (its temporary bundle and batch), reported with the whole process.
    for (int f = 1; f < kFrameCount; ++f) {
        // Frame 0 is left out, since it may build recorders, sort data and scratch space. The
        // other counts are printed but not asserted.
        EXPECT_EQ(mainThread[f], 0u) << "frame " << f;
    }
    std::printf("allocations per frame: renderer frame step first %llu, last %llu; fullscreen pass recording "
                "(graphics layer calls) last %llu; whole process (device and recording included) first %llu, "
                "last %llu\n",
                static_cast<unsigned long long>(mainThread.front()),
                static_cast<unsigned long long>(mainThread.back()),
                static_cast<unsigned long long>(fullscreen.back()),
                static_cast<unsigned long long>(everywhere.front()),
                static_cast<unsigned long long>(everywhere.back()));
    EXPECT_EQ(pipeline.cache.getRecorderCount(), 2u); // the cubes' layout and the debug meshes' layout

    ASSERT_NE(pipeline.pass.renderNode, nullptr);
    // Reads the target of the fullscreen pass, not the scene image, so a correct pixel proves both
    // nodes and the edge between them.
    std::vector<std::uint8_t> const pixels = gfxtest::readTexture(
        device.get(), pipeline.pass.renderNode->getRenderTargetResource(0)->texture.get(), 0, 0);
    ASSERT_EQ(pixels.size(), std::size_t(kWidth) * kHeight * 4);
    // Four bytes per pixel in rows without padding: pixel (2, 1) starts at (160 + 2) x 4 = 648.
    auto at = [&](std::uint32_t x, std::uint32_t y) { return &pixels[(std::size_t(y) * kWidth + x) * 4]; };
    // Engine y grows upwards, image rows downwards.
    auto pixelRow = [](std::uint32_t row, std::uint32_t inCell) {
        return (kRows - 1 - row) * kCell + inCell;
    };
    int wrong = 0;
    auto expect = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, const char* what) {
        std::uint8_t const* p = at(x, y);
        // Blue carries v: (y + 0.5) / height, growing downwards.
        int const blue = int((float(y) + 0.5f) / float(kHeight) * 255.0f + 0.5f);
        // All mismatches are counted, but only the first six are printed, so one broken draw does
        // not flood the log. The increment sits behind the comparison and runs for wrong pixels
        // only. Blue may be off by 1 for rounding; the expected value is 1 in the top row and 254
        // in the bottom one.
        if ((p[0] != r || p[1] != g || std::abs(int(p[2]) - blue) > 1 || p[3] != 255) && ++wrong <= 6) {
            ADD_FAILURE() << what << " at (" << x << ", " << y << "): " << int(p[0]) << " " << int(p[1])
                          << " " << int(p[2]) << " " << int(p[3]);
        }
    };
    // Cells near a debug shape are left to the shape checks.
    auto nearShape = [](std::uint32_t c, std::uint32_t r) {
        // Each range leaves a margin around its shape, so a rounded outline cannot spoil a cube or
        // background check. The blue cylinder and cone get no check of their own, because the
        // output's blue comes from the position.
        return (c >= 7 && c <= 12 && r >= 3 && r <= 6) || (c >= 28 && c <= 33 && r >= 18 && r <= 23) ||
               (c >= 18 && c <= 23 && r >= 10 && r <= 15) || (c >= 32 && c <= 38 && r >= 2 && r <= 8);
    };
    for (std::uint32_t r = 0; r < kRows; ++r) {
        for (std::uint32_t c = 0; c < kColumns; ++c) {
            if (nearShape(c, r)) {
                continue;
            }
            // The cube covers the middle 2 x 2 pixels of its cell: green, which the pass turns into red.
            expect(c * kCell + 1, pixelRow(r, 1), 255, 0, "cube");
            expect(c * kCell + 2, pixelRow(r, 2), 255, 0, "cube");
            // The cube ends 0.25 units, or one pixel, inside the cell, so pixels 0 and 3 show the
            // clear colour. Together with the two checks above, they pin its size as well as its
            // place.
            expect(c * kCell, pixelRow(r, 0), 0, 0, "background");
            expect(c * kCell + 3, pixelRow(r, 3), 0, 0, "background");
        }
    }
    // The red box covers whole cells, corners included; red comes out green.
    for (std::uint32_t r = 4; r <= 5; ++r) {
        for (std::uint32_t c = 8; c <= 11; ++c) {
            expect(c * kCell + 1, pixelRow(r, 1), 0, 255, "box");
            // The outer pixel of a cell is background where only a cube is drawn, so this one
            // shows that the box itself is there.
            expect(c * kCell, pixelRow(r, 0), 0, 255, "box corner");
        }
    }
    // The box is low in the image: its mirror cell at the top still shows a cube.
    expect(9 * kCell + 1, pixelRow(kRows - 1 - 4, 1), 255, 0, "cube above the box's mirror");
    // The centre of this pixel is at about (30.38, 20.63), well inside the radius of 1.2 around
    // (30.5, 20.5).
    expect(30 * kCell + 1, pixelRow(20, 1), 0, 255, "sphere");
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(log.contains("[ERROR]")) << log.text();

    // Iterates over a copy, because destroying an object may change the list it is taken from.
    for (DebugDrawObject* object : std::vector<DebugDrawObject*>(debug->objects)) {
        debug->destroyObject(object);
    }
    // The chunk goes back while the renderer is still up, and the test's own references follow
    // around the shutdown.
    renderer->deallocateRenderChunk(chunk);
    cube.reset();
    renderer->shutdown();
    material.reset();
    green.reset();
    unlit.reset();
    // Everything taken from the colour pool must be gone before the pool is destroyed, hence the
    // reset of material and buffer and this first flush. The effects and modules come after it and
    // need the second flush below.
    resources->destroyPendingResources();
    resources->destroyResourcePool(colourPool);
    effects.clear();
    modules.clear();
    resources->destroyPendingResources();
    renderer.reset();
    resources.reset();
    frameScheduler.reset();
}

TEST_F(RenderFrameGpu, AFullscreenPassWhoseShaderFailsTranslationIsRefusedAtSetUp) {
    gfxtest::Watchdog watchdog("a fullscreen pass over an effect without a shader pipeline");
    gfxtest::LogCapture log;
    auto frameScheduler = std::make_unique<MwScheduler>(manager.get(), kFrames, queue);
    auto resources = std::make_unique<RenderResourceManager>(manager.get());
    auto renderer = std::make_unique<Renderer>(frameScheduler.get(), resources.get());
    renderer->init(nullptr, 0);

    // An effect laid out like a fullscreen pass (set 0: the input image and the parameters; position and
    // texture coordinate) whose modules are not valid SPIR-V, so that translation fails on the device.
    std::uint32_t const malformed[6] = {0x07230203u, 0x00010000u, 0u, 5u, 0u, 0xDEADBEEFu};
    ShaderPipelineDefinition definition;
    // The vertex stage is slot 0 and the fragment stage slot 4. The definition holds references to
    // both modules until it is overwritten at the end.
    definition.stages[0] = {resources->createShaderModule("broken.vert", malformed, sizeof(malformed)), "main"};
    definition.stages[4] = {resources->createShaderModule("broken.frag", malformed, sizeof(malformed)), "main"};
    MwBindingDefinition const set0[2] = {{MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, MW_SHADER_STAGE_FRAGMENT, 1, 0, 1},
                                         {MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_FRAGMENT, 1, 1, 1}};
    // One descriptor set with two bindings; the counts and the binding arrays run in parallel, one
    // entry per set.
    std::uint64_t const counts[1] = {2};
    MwBindingDefinition const* bindings[1] = {set0};
    Effect::VertexShaderInput const inputs[2] = {{makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0), 0},
                                                 {makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0), 1}};
    SharedPtr<Effect> broken = resources->createEffect("brokenFullscreen");
    broken->initialize(definition, 1, counts, bindings, inputs, 2, 0);
    // Initialising must survive the failure: the effect exists and can be found by name, but has
    // no pipeline. The rest of the test depends on exactly this state.
    ASSERT_EQ(broken->getGraphicsShaderPipeline(), nullptr) << log.text();
    EXPECT_TRUE(log.contains("could not be translated")) << log.text();

    FramePipeline pipeline;
    // Has to be set before set-up, which reads the name in postInitialize.
    pipeline.passEffect = "brokenFullscreen";
    RenderPipeline* pipelines[] = {&pipeline};
    // Set-up still succeeds: the refusal of one pass shows in posted, in the log and in the
    // missing recorder, not in this result.
    ASSERT_TRUE(renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0)) << log.text();
    EXPECT_FALSE(pipeline.posted);
    EXPECT_TRUE(log.contains("\"brokenFullscreen\" has no graphics shader pipeline", "[ERROR] ")) << log.text();
    EXPECT_EQ(pipeline.pass.recorder, nullptr);

    // The frames run; the pass draws nothing instead of recording with the missing pipeline.
    ViewSetup view;
    view.cameraProjection = glm::ortho(0.0f, float(kColumns), 0.0f, float(kRows), -10.0f, 10.0f);
    view.projection = engineToPlatform() * view.cameraProjection;
    UpdateContext context{&view, 1, 0.0f, 0.016f};
    // The test adds no chunk and does not enable debug drawing. What matters is that recording
    // reaches fullscreenPassExecute with a pass that has no recorder and comes back false.
    for (int f = 0; f < 3; ++f) {
        manager->frameStart();
        renderer->prepare();
        renderer->update(context);
        manager->frameEnd();
        frameScheduler->execute();
    }
    mwWaitForPipelineCompletion(frameScheduler.get());
    EXPECT_FALSE(pipeline.executed);

    renderer->shutdown();
    broken.reset();
    // Overwriting the definition drops its module references, so that the flush on the next line
    // can release the modules while the resource manager still exists.
    definition = ShaderPipelineDefinition{};
    resources->destroyPendingResources();
    renderer.reset();
    resources.reset();
    frameScheduler.reset();
}

} // namespace
